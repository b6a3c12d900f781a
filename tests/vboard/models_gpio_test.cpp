// GPIO ports: register widths, reset values, ODR through BSRR and BRR, pin modes,
// the LED rule and the pin history.
#include <gtest/gtest.h>

#include "models_fixture.h"

namespace vbtest {
namespace {

// Every test in the fixture gets its own Rig with the clocks already enabled, so no register or
// history entry carries over from one test to the next.
class ModelsGpio : public ::testing::Test {
 protected:
  void SetUp() override { rig.enable_clocks(); }
  // Bus address of a port B register. The rig's rd and wr take such addresses, while Gpio::read
  // and Gpio::write take the bare offset.
  uint32_t b(uint32_t offset) const { return gpio_base('B') + offset; }
  Rig rig;
};

TEST_F(ModelsGpio, ResetValues) {
  // Port A keeps its debug pins PA13 and PA14 in alternate function, PA13
  // pulled up and PA14 pulled down; everything else is an input.
  EXPECT_EQ(rig.rd(gpio_base('A') + MODER, 4), 0x28000000u);
  // Pull-up is 01 and pull-down is 10: bit 26 for PA13 plus bit 29 for PA14.
  EXPECT_EQ(rig.rd(gpio_base('A') + PUPDR, 4), 0x24000000u);
  for (char port : {'B', 'C', 'D', 'F'}) {
    EXPECT_EQ(rig.rd(gpio_base(port) + MODER, 4), 0u) << port;
    EXPECT_EQ(rig.rd(gpio_base(port) + ODR, 2), 0u) << port;
    EXPECT_EQ(rig.rd(gpio_base(port) + OTYPER, 2), 0u) << port;
  }
  EXPECT_EQ(rig.models.gpio('A').mode(13), vb::PinMode::Alternate);
  EXPECT_EQ(rig.models.gpio('B').mode(12), vb::PinMode::Input);
}

TEST_F(ModelsGpio, BsrrSetsLowHalfClearsHighHalfSetWins) {
  rig.wr(b(ODR), 2, 0x00F0);
  rig.wr(b(BSRR), 4, 0x000F0030);  // set 4,5 (already set); clear 0..3 (already clear)
  EXPECT_EQ(rig.rd(b(ODR), 2), 0x00F0u);
  // From 0x00F0, clearing 6 and 7 leaves 0x0030, and setting 0 and 1 gives 0x0033. Pins named in
  // neither half keep their level.
  rig.wr(b(BSRR), 4, 0x00C00003);  // clear 6,7; set 0,1
  EXPECT_EQ(rig.rd(b(ODR), 2), 0x0033u);
  rig.wr(b(BSRR), 4, 0x01000100);  // pin 8 both set and cleared: set wins
  EXPECT_EQ(rig.rd(b(ODR), 2), 0x0133u);
  EXPECT_EQ(rig.rd(b(BSRR), 4), 0u);  // reads 0
}

TEST_F(ModelsGpio, BrrClearsOnlyItsPins) {
  rig.wr(b(ODR), 2, 0xFFFF);
  // 0x0240 is pins 9 and 6, so 0xFFFF becomes 0xFDBF.
  rig.wr(b(BRR), 2, 0x0240);
  EXPECT_EQ(rig.rd(b(ODR), 2), 0xFDBFu);
  // Only 1 bits act: a write of zero leaves ODR alone.
  rig.wr(b(BRR), 2, 0);
  EXPECT_EQ(rig.rd(b(ODR), 2), 0xFDBFu);
  EXPECT_EQ(rig.rd(b(BRR), 2), 0u);
}

TEST_F(ModelsGpio, GpioInitOfPins5To9) {
  // Output, speed level 3, push-pull, no pull on pins 5..9 of a zeroed port.
  for (int pin = 5; pin <= 9; ++pin) {
    // Two-bit fields are cleared before they are set because set only ORs: an old 10 in MODER ORed
    // with 01 would end as 11 instead of output.
    rig.clear(b(OSPEEDR), 4, 3u << (2 * pin));
    rig.set(b(OSPEEDR), 4, 3u << (2 * pin));
    rig.clear(b(OTYPER), 2, 1u << pin);
    rig.clear(b(MODER), 4, 3u << (2 * pin));
    rig.set(b(MODER), 4, 1u << (2 * pin));
    rig.clear(b(PUPDR), 4, 3u << (2 * pin));
  }
  // 01 in the fields of pins 5..9 sets bits 10, 12, 14, 16 and 18. OSPEEDR has both bits of each
  // field, so bits 10..19.
  EXPECT_EQ(rig.rd(b(MODER), 4), 0x00055400u);
  EXPECT_EQ(rig.rd(b(OSPEEDR), 4), 0x000FFC00u);
  EXPECT_EQ(rig.rd(b(OTYPER), 2), 0u);
  EXPECT_EQ(rig.rd(b(PUPDR), 4), 0u);
  for (int pin = 0; pin < 16; ++pin) {
    EXPECT_EQ(rig.models.gpio('B').mode(pin), pin >= 5 && pin <= 9 ? vb::PinMode::Output : vb::PinMode::Input) << pin;
  }
}

struct Led {
  uint32_t moder_field;  // mode of the pin
  bool odr;
  bool lit;
};

class ModelsGpioLed : public ::testing::TestWithParam<Led> {};

// An LED counts as lit only if its pin is an output (mode 1) and ODR is low; low ODR in another
// mode lights nothing.
TEST_P(ModelsGpioLed, LitOnlyAsOutputDrivenLow) {
  const Led& l = GetParam();
  Rig rig;
  rig.enable_clocks();
  const uint32_t c = gpio_base('C');
  // The mode field of pin 15 starts at bit 30, twice the pin number.
  rig.wr(c + MODER, 4, l.moder_field << 30);  // PC15
  rig.wr(c + ODR, 2, l.odr ? 0x8000 : 0x0000);
  EXPECT_EQ(rig.models.led_lit('C', 15), l.lit);
  EXPECT_FALSE(rig.models.led_lit('C', 14));  // an input next to it
  // level() has a value only for an output; the other three modes give nullopt, whatever ODR
  // holds.
  EXPECT_EQ(rig.models.gpio('C').level(15), l.moder_field == 1 ? std::optional<bool>(l.odr) : std::nullopt);
}

// Four of the cases keep ODR low so that the mode alone decides. The name generator joins mode and
// level, a pair that must stay unique because gtest rejects duplicate names.
INSTANTIATE_TEST_SUITE_P(Models, ModelsGpioLed,
                         ::testing::Values(Led{1, false, true}, Led{1, true, false}, Led{0, false, false}, Led{2, false, false},
                                           Led{3, false, false}),
                         [](const auto& info) {
                           return "mode" + std::to_string(info.param.moder_field) + (info.param.odr ? "_high" : "_low");
                         });

TEST_F(ModelsGpio, HistoryRecordsWhenAnLedLitAndWentDark) {
  const uint32_t c = gpio_base('C');
  // ODR is 0 from reset, so the mode change alone makes the pin drive low and is recorded as the
  // first event.
  rig.wr(c + MODER, 4, 1u << 30);  // PC15 output, ODR 0: lit
  // Taken before another access moves the clock, so it must equal the cycle stamped on the event.
  const uint64_t lit_at = rig.clock.now();
  rig.wr(c + BSRR, 4, 0x8000);  // dark
  const uint64_t dark_at = rig.clock.now();
  rig.wr(c + BSRR, 4, 0x8000);  // no change: no event
  rig.clock.advance(1000);
  rig.wr(c + BRR, 2, 0x8000);  // lit again
  const uint64_t relit_at = rig.clock.now();
  const auto& h = rig.models.gpio('C').history();
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h[0].cycle, lit_at);
  EXPECT_EQ(h[0].pin, 15);
  EXPECT_TRUE(h[0].drives_low());
  EXPECT_EQ(h[1].cycle, dark_at);
  EXPECT_FALSE(h[1].drives_low());
  EXPECT_EQ(h[2].cycle, relit_at);
  // low_since() reports the start of the present low stretch, not the first time the pin went low
  // (lit_at).
  EXPECT_EQ(rig.models.gpio('C').low_since(15), relit_at);
  rig.wr(c + BSRR, 4, 0x8000);
  // While the pin drives high there is no low stretch to report.
  EXPECT_FALSE(rig.models.gpio('C').low_since(15).has_value());
}

TEST_F(ModelsGpio, OnlyChangedPinsAreRecorded) {
  rig.wr(b(MODER), 4, 0x00055400);
  // Pins 5..9 became outputs (ODR already 0).
  ASSERT_EQ(rig.models.gpio('B').history().size(), 5u);
  // One register write that changes several pins yields one event per pin, lowest pin first.
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(rig.models.gpio('B').history()[i].pin, 5 + i);
  rig.wr(b(ODR), 2, 0x0000);
  EXPECT_EQ(rig.models.gpio('B').history().size(), 5u);
}

TEST_F(ModelsGpio, HistoryKeepsItsLimit) {
  vb::ModelOptions o;
  o.pin_history_limit = 4;
  Rig small(o);
  small.enable_clocks();
  // The first write stores 0 over 0 and is no event; the other nine each toggle pin 0. With a
  // limit of 4, five are dropped. The pins are still inputs here, so ODR changes are recorded
  // whatever the mode.
  for (int i = 0; i < 10; ++i) small.wr(gpio_base('B') + ODR, 2, i % 2 ? 0x0001 : 0x0000);
  EXPECT_EQ(small.models.gpio('B').history().size(), 4u);
  EXPECT_EQ(small.models.gpio('B').dropped_events(), 5u);  // 9 changes
}

struct Width {
  uint32_t offset;
  unsigned width;  // the register's width
};

class ModelsGpioWidths : public ::testing::TestWithParam<Width> {};

// Calls the port directly with register offsets. The return value tells whether the access was
// accepted, which must hold for the register's own width and fail for the other two.
TEST_P(ModelsGpioWidths, OtherWidthsAreRefused) {
  Rig rig;
  vb::Gpio& port = rig.models.gpio('B');
  uint32_t v = 0;
  for (unsigned w : {1u, 2u, 4u}) {
    EXPECT_EQ(port.read(GetParam().offset, w, v), w == GetParam().width) << "width " << w;
    EXPECT_EQ(port.write(GetParam().offset, w, 0), w == GetParam().width) << "width " << w;
  }
}

INSTANTIATE_TEST_SUITE_P(Models, ModelsGpioWidths,
                         ::testing::Values(Width{MODER, 4}, Width{OTYPER, 2}, Width{OSPEEDR, 4}, Width{PUPDR, 4}, Width{ODR, 2},
                                           Width{BSRR, 4}, Width{BRR, 2}),
                         [](const auto& info) { return "offset" + std::to_string(info.param.offset); });

TEST(ModelsGpioMap, UndeclaredOffsetsAreRefused) {
  Rig rig;
  uint32_t v = 0;
  // Both widths that the port's registers use are tried, so a refusal is due to the offset and not
  // to the width.
  for (uint32_t off : {0x10u, 0x1Cu, 0x20u, 0x24u, 0x2Cu}) {
    EXPECT_FALSE(rig.models.gpio('A').read(off, 4, v)) << off;
    EXPECT_FALSE(rig.models.gpio('A').read(off, 2, v)) << off;
  }
}

TEST(ModelsGpioMap, UnknownPortOrPinIsAnError) {
  Rig rig;
  EXPECT_THROW(rig.models.gpio('E'), vb::Error);
  // Pins run from 0 to 15: 16 is the first one past the end, and -1 below covers the other side.
  EXPECT_THROW(rig.models.led_lit('B', 16), vb::Error);
  EXPECT_THROW((void)rig.models.gpio('B').mode(-1), vb::Error);
}

}  // namespace
}  // namespace vbtest

namespace vbtest {
namespace {

TEST(ModelsGpioReset, ResetRestoresModesAndStartsANewHistory) {
  Rig rig;
  rig.enable_clocks();
  rig.wr(gpio_base('B') + MODER, 4, 0x00055400);
  // Bit 6 lies among the output pins 5..9, so pin 6 has both a mode and a level for the reset to
  // undo.
  rig.wr(gpio_base('B') + ODR, 2, 0x0040);
  ASSERT_FALSE(rig.models.gpio('B').history().empty());
  rig.clock.reset();
  rig.models.reset();
  // The reset changes pins back without recording that as events.
  EXPECT_TRUE(rig.models.gpio('B').history().empty());
  EXPECT_EQ(rig.models.gpio('B').mode(6), vb::PinMode::Input);
  EXPECT_FALSE(rig.models.gpio('B').odr(6));
  // Port A returns to its own reset value, with the debug pins in alternate function, rather than
  // to all inputs.
  EXPECT_EQ(rig.models.gpio('A').mode(14), vb::PinMode::Alternate);
}

}  // namespace
}  // namespace vbtest

namespace vbtest {
namespace {

// What a port's listener hears of its level registers: a write that changes a
// pin's output bit, and nothing of one that drives the pins to the levels they
// have (the firmware drives its pins on every turn of a loop).
class LevelsHeard : public vb::BlockListener {
 public:
  void block_sync() override { ++syncs; }
  void block_changed() override { ++changes; }
  void block_levels_changed() override { ++levels; }
  int syncs = 0, changes = 0, levels = 0;
};

struct LevelWrite {
  uint32_t offset;
  unsigned width;
  uint32_t value;
  uint32_t odr_after;
  bool heard;
};

class ModelsGpioLevelsHeard : public ::testing::TestWithParam<LevelWrite> {};

TEST_P(ModelsGpioLevelsHeard, OnlyAChangeOfLevelIsHeard) {
  const LevelWrite& c = GetParam();
  vb::Clock clock;
  vb::Gpio port('B', clock);
  ASSERT_TRUE(port.write(vb::Gpio::kODR, 2, 0x00F0));  // pins 4..7 high
  LevelsHeard heard;
  port.set_hooks(vb::BlockHooks{&heard});
  ASSERT_TRUE(port.write(c.offset, c.width, c.value));
  EXPECT_EQ(port.peek(vb::Gpio::kODR), c.odr_after);
  EXPECT_EQ(heard.levels, c.heard ? 1 : 0);
  EXPECT_EQ(heard.changes, 0);
  EXPECT_EQ(heard.syncs, 0);
}

INSTANTIATE_TEST_SUITE_P(Writes, ModelsGpioLevelsHeard,
                         ::testing::Values(LevelWrite{vb::Gpio::kBSRR, 4, 0x00000030, 0x00F0, false},  // set, already set
                                           LevelWrite{vb::Gpio::kBSRR, 4, 0x000F0000, 0x00F0, false},  // clear, already clear
                                           LevelWrite{vb::Gpio::kBSRR, 4, 0x00000000, 0x00F0, false},
                                           LevelWrite{vb::Gpio::kBSRR, 4, 0x00000001, 0x00F1, true},
                                           LevelWrite{vb::Gpio::kBSRR, 4, 0x00100000, 0x00E0, true},
                                           LevelWrite{vb::Gpio::kBRR, 2, 0x000F, 0x00F0, false},
                                           LevelWrite{vb::Gpio::kBRR, 2, 0x0080, 0x0070, true},
                                           LevelWrite{vb::Gpio::kODR, 2, 0x00F0, 0x00F0, false},
                                           LevelWrite{vb::Gpio::kODR, 2, 0x00F8, 0x00F8, true}));

// A pin whose mode was set with no write (a poke) has an event still to record:
// a write of the levels that leaves them records it, and it is heard.
TEST(ModelsGpioLevels, AnUnrecordedModeChangeIsHeardWithTheNextLevelWrite) {
  vb::Clock clock;
  vb::Gpio port('B', clock);
  LevelsHeard heard;
  port.set_hooks(vb::BlockHooks{&heard});
  port.poke(vb::Gpio::kMODER, 0x00000001);  // pin 0 an output
  ASSERT_TRUE(port.write(vb::Gpio::kBRR, 2, 0x0001));  // pin 0 already low
  EXPECT_EQ(heard.levels, 1);
  ASSERT_EQ(port.history().size(), 1u);
  EXPECT_TRUE(port.history().back().drives_low());
}

}  // namespace
}  // namespace vbtest
