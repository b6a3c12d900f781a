// The demonstration application: LED_Init's register sequence and the pins it
// leaves, KEY_Scan for every class of key number, and main's set-up and loop.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "boot_fixture.h"

namespace tk_boot {
namespace {

// The application's LED pins per port, as GPIO_Init pin masks.
constexpr uint32_t kPortBPins = 0x000003E0;  // PB5..PB9
// The masks take in the spare pins with the LED pins: PC12 here and PB5 in port B's mask. That is
// why LED_Init is expected to set up ten pins for eight LEDs.
constexpr uint32_t kPortCPins = 0x0000F000;  // PC12..PC15
constexpr uint32_t kPortFPins = 0x00000002;  // PF1

// The register operations expected of LED_Init, in order: three clock enables, then for ports B, C
// and F the GPIO_Init steps followed by one BSRR store per pin. An output pin takes eight steps,
// so port B gives 5 * 8 + 5 = 45, port C 36 and port F 9, which with the clocks makes 93.
std::vector<Op> LedInitSequence() {
  std::vector<Op> ops = {Or("RCC.AHBENR", kPortBClock), Or("RCC.AHBENR", kPortCClock), Or("RCC.AHBENR", kPortFClock)};
  auto append = [&ops](const std::vector<Op>& more) { ops.insert(ops.end(), more.begin(), more.end()); };
  append(GpioInitSteps('B', kPortBPins, kModeOut, kSpeedLevel3, kPushPull, kNoPull));
  // A bit in the low half of BSRR drives its pin high, which leaves an LED dark. The pins are
  // expected one store at a time from PB5 up, so a single store of 0x03E0 would not match.
  for (uint32_t mask : {0x0020u, 0x0040u, 0x0080u, 0x0100u, 0x0200u}) ops.push_back(Store("GPIOB.BSRR", mask));
  append(GpioInitSteps('C', kPortCPins, kModeOut, kSpeedLevel3, kPushPull, kNoPull));
  for (uint32_t mask : {0x1000u, 0x2000u, 0x4000u, 0x8000u}) ops.push_back(Store("GPIOC.BSRR", mask));
  append(GpioInitSteps('F', kPortFPins, kModeOut, kSpeedLevel3, kPushPull, kNoPull));
  ops.push_back(Store("GPIOF.BSRR", 0x0002));
  return ops;
}

// Every LED pin and the two spare pins.
std::vector<LedPin> OutputPins() {
  // A copy, because Leds() returns a reference to a shared constant list that must not grow.
  std::vector<LedPin> pins = Leds();
  pins.insert(pins.end(), SparePins().begin(), SparePins().end());
  return pins;
}

// Calls the application's functions directly on a traced board, without running main. googletest
// builds a new fixture for each test, so a test that needs the pins as outputs has to call
// LED_Init itself.
class AppTest : public ::testing::Test {
 protected:
  AppTest() : board_(TOUCHKEY_IMAGE, vb::traced()) {}

  // Drops the pin events recorded so far, so that a later look at a port's history shows just what
  // the calls after this one changed.
  void FreshHistory() {
    for (char p : {'A', 'B', 'C', 'D', 'F'}) board_.models().gpio(p).clear_history();
  }
  // The LEDs lit now, by key.
  std::vector<int> LitKeys() const {
    // Follows the order of Leds(), so the keys come out ascending and can be compared with a
    // literal vector.
    std::vector<int> lit;
    for (const auto& l : Leds()) {
      if (board_.models().led_lit(l.port, l.pin)) lit.push_back(l.key);
    }
    return lit;
  }
  // The level is optional: a pin without a defined level compares unequal to true and so does not
  // count as high.
  bool High(const LedPin& p) const { return board_.models().gpio(p.port).level(p.pin) == std::optional<bool>(true); }

  vb::Board board_;
};

// ================================================================ LED_Init

TEST_F(AppTest, LedInitClocksTheThreePortsThenConfiguresAndDrivesEachPortInTurn) {
  // The comparison starts at trace index 0, so whatever was recorded before the call has to go
  // first.
  board_.bus().clear_trace();
  board_.call("LED_Init");
  EXPECT_TRUE(tk_test::TraceIs(board_, 0, LedInitSequence()));
}

TEST_F(AppTest, LedInitLeavesTenOutputsPushPullLevel3NoPullAllHigh) {
  board_.call("LED_Init");
  for (const LedPin& p : OutputPins()) {
    SCOPED_TRACE(fmt::format("P{}{}", p.port, p.pin));
    const vb::Gpio& g = board_.models().gpio(p.port);
    EXPECT_EQ(g.mode(p.pin), vb::PinMode::Output);
    EXPECT_TRUE(g.odr(p.pin)) << "driven high";
    // OSPEEDR and PUPDR hold two bits per pin and OTYPER one, hence the different shifts: PB9's
    // speed is in bits 19:18, its output type in bit 9.
    EXPECT_EQ((g.peek(kOspeedr) >> (2 * p.pin)) & 3u, kSpeedLevel3);
    EXPECT_EQ((g.peek(kOtyper) >> p.pin) & 1u, kPushPull);
    EXPECT_EQ((g.peek(kPupdr) >> (2 * p.pin)) & 3u, kNoPull);
  }
  EXPECT_TRUE(LitKeys().empty());
  const uint32_t ahbenr = board_.models().rcc().peek(vb::Rcc::kAHBENR);
  EXPECT_EQ(ahbenr & (kPortBClock | kPortCClock | kPortFClock), kPortBClock | kPortCClock | kPortFClock);
}

TEST_F(AppTest, LedInitLeavesTheOtherPinsOfTheThreePortsAlone) {
  // The ports as a program that ran before left them: every pin analog, open
  // drain, speed level 2 fields of 0b10, pull-down.
  for (char port : {'B', 'C', 'F'}) {
    vb::Gpio& g = board_.models().gpio(port);
    // With the mode fields at 0b11, OR-ing in output mode 0b01 without clearing first would leave
    // the pin analog, so these values also show that old settings are removed.
    g.poke(kModer, 0xFFFFFFFF);
    g.poke(kOtyper, 0xFFFF);
    g.poke(kOspeedr, 0xAAAAAAAA);
    g.poke(kPupdr, 0xAAAAAAAA);
  }
  const uint32_t ahbenr = board_.models().rcc().peek(vb::Rcc::kAHBENR);
  board_.call("LED_Init");
  struct Expected {
    char port;
    uint32_t moder, otyper, ospeedr, pupdr, odr;
  };
  // Port B as an example: pins 5 to 9 own bits 19:10 of the two-bit registers. Five fields of 0b01
  // there turn MODER 0xFFFFFFFF into 0xFFF557FF, 0b11 turns OSPEEDR into 0xAAAFFEAA, and 0b00
  // turns PUPDR into 0xAAA002AA. OTYPER loses bits 9:5, giving 0xFC1F.
  for (const Expected& e : {Expected{'B', 0xFFF557FF, 0xFC1F, 0xAAAFFEAA, 0xAAA002AA, 0x03E0},
                            Expected{'C', 0x55FFFFFF, 0x0FFF, 0xFFAAAAAA, 0x00AAAAAA, 0xF000},
                            Expected{'F', 0xFFFFFFF7, 0xFFFD, 0xAAAAAAAE, 0xAAAAAAA2, 0x0002}}) {
    SCOPED_TRACE(PortName(e.port));
    const vb::Gpio& g = board_.models().gpio(e.port);
    EXPECT_EQ(g.peek(kModer), e.moder) << fmt::format("0x{:08X}", g.peek(kModer));
    EXPECT_EQ(g.peek(kOtyper), e.otyper) << fmt::format("0x{:04X}", g.peek(kOtyper));
    EXPECT_EQ(g.peek(kOspeedr), e.ospeedr) << fmt::format("0x{:08X}", g.peek(kOspeedr));
    EXPECT_EQ(g.peek(kPupdr), e.pupdr) << fmt::format("0x{:08X}", g.peek(kPupdr));
    EXPECT_EQ(g.peek(kOdr), e.odr) << fmt::format("0x{:04X}", g.peek(kOdr));
  }
  EXPECT_EQ(board_.models().rcc().peek(vb::Rcc::kAHBENR), ahbenr | kPortBClock | kPortCClock | kPortFClock)
      << "no other clock-enable bit changes";
}

// ================================================================ KEY_Scan

class KeyScanTest : public AppTest, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    board_.call("LED_Init");
    // Another LED lit before, so the call has a pin to darken.
    previous_ = GetParam() == 16 ? 9 : 16;
    // The earlier key is 16, or 9 when 16 itself is under test, so it always differs from the
    // parameter.
    board_.call("KEY_Scan", {static_cast<uint32_t>(previous_)});
    // A fatal failure here makes googletest skip the test body, which relies on this starting
    // state.
    ASSERT_EQ(LitKeys(), std::vector<int>{previous_});
    board_.bus().clear_trace();
    FreshHistory();
  }
  int previous_ = 0;
};

TEST_P(KeyScanTest, MakesEightStoresInKeyOrderAndLightsOnlyTheKeysLed) {
  const int key = GetParam();
  const bool has_led = key >= 9 && key <= 16;
  board_.call("KEY_Scan", {static_cast<uint32_t>(key)});

  std::vector<Op> expected;
  for (const LedPin& l : Leds()) {
    const bool lit = l.key == key;
    // BRR drives a pin low and lights its LED; BSRR drives it high. For key 12 the fourth store is
    // 0x4000 to GPIOC.BRR and the other seven go to BSRR; for key 0 all eight go to BSRR.
    expected.push_back(Store(PortName(l.port) + (lit ? ".BRR" : ".BSRR"), 1u << l.pin));
  }
  EXPECT_TRUE(tk_test::TraceIs(board_, 0, expected));
  for (const vb::Access& a : board_.bus().trace()) {
    const bool brr = board_.bus().register_name(a.address).ends_with(".BRR");
    // BRR is expected as a halfword store, BSRR as a word store.
    EXPECT_EQ(a.width, brr ? 2 : 4) << board_.bus().describe(a);
  }

  EXPECT_EQ(LitKeys(), has_led ? std::vector<int>{key} : std::vector<int>{});
  for (const LedPin& l : Leds()) {
    if (l.key != key) {
      EXPECT_TRUE(High(l)) << "key " << l.key << "'s pin";
    }
  }
  for (const LedPin& p : SparePins()) {
    EXPECT_TRUE(High(p)) << fmt::format("P{}{}", p.port, p.pin);
    // The final level alone would miss a short low pulse, so the history is searched too. Ports B
    // and C also carry LEDs, hence the filter by pin.
    for (const vb::PinEvent& e : board_.models().gpio(p.port).history()) {
      EXPECT_NE(e.pin, p.pin) << fmt::format("P{}{} changed", p.port, p.pin);
    }
  }
}

// Keys 9 to 16 each; 0; keys 1 to 8 and 17 to 24 without an LED; and values
// beyond any key.
INSTANTIATE_TEST_SUITE_P(KeyNumbers, KeyScanTest,
                         ::testing::Values(9, 10, 11, 12, 13, 14, 15, 16, 0, 1, 5, 8, 17, 20, 24, 25, 100, 128, 200, 255),
                         [](const auto& info) { return "key" + std::to_string(info.param); });

TEST_F(AppTest, AKeyThatStaysTheStrongestKeepsItsLedWithNoTransition) {
  board_.call("LED_Init");
  board_.call("KEY_Scan", {12});
  // Removes the transition that first lit key 12. The repeated calls still store to all eight
  // pins, but a store that leaves the level as it was adds no event.
  FreshHistory();
  board_.call("KEY_Scan", {12});
  board_.call("KEY_Scan", {12});
  for (char p : {'B', 'C', 'F'}) EXPECT_TRUE(board_.models().gpio(p).history().empty()) << "a pin of port " << p;
  EXPECT_EQ(LitKeys(), std::vector<int>{12});
}

// KEY_Scan writes key 9's pin first and key 16's last, so the new LED lights before the old one
// goes dark.
TEST_F(AppTest, FromKey16ToKey9BothLedsAreLitForTheWritesInBetween) {
  board_.call("LED_Init");
  board_.call("KEY_Scan", {16});
  FreshHistory();
  board_.call("KEY_Scan", {9});
  const auto& c = board_.models().gpio('C').history();
  const auto& b = board_.models().gpio('B').history();
  ASSERT_EQ(c.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(c[0].pin, 15);
  EXPECT_TRUE(c[0].drives_low());
  EXPECT_EQ(b[0].pin, 6);
  EXPECT_FALSE(b[0].drives_low());
  EXPECT_LT(c[0].cycle, b[0].cycle) << "PC15 goes low first, at its place in the order";
  EXPECT_EQ(LitKeys(), std::vector<int>{9});
}

// ================================================================ main

// On the test image: it has every enable function, so a call of one that the demo
// must not make would show.
TEST(MainTest, SetsUpTheLibraryThenTheKeysThenTheLedsThenLoops) {
  vb::Board b(TOUCHKEY_TEST_IMAGE, ColdBoot(0xA5));
  std::vector<std::string> calls;
  std::vector<std::string> watched = {"TSC_Init", "LED_Init", "TSC_Start", "TSC_DataProcessing", "TSC_GetStrongest",
                                      "KEY_Scan"};
  for (int key = 1; key <= 24; ++key) watched.push_back("TSC_EnableKey" + std::to_string(key));
  // The callback copies the name, since the loop's reference is gone by the time the board runs.
  for (const auto& name : watched) b.on_entry(name, [&calls, name] { calls.push_back(name); });
  // Up to the first KEY_Scan: the board stands at its first instruction.
  ASSERT_TRUE(RunToEntry(b, "KEY_Scan"));

  // KEY_Scan is watched but not listed, because the run stops before its first instruction
  // executes.
  std::vector<std::string> expected = {"TSC_Init"};
  for (int key = 9; key <= 16; ++key) expected.push_back("TSC_EnableKey" + std::to_string(key));
  for (const char* n : {"LED_Init", "TSC_Start", "TSC_DataProcessing", "TSC_GetStrongest"}) expected.push_back(n);
  EXPECT_EQ(calls, expected);

  // The parameters the library latched from main's record.
  EXPECT_EQ(b.get<uint8_t>("TK_MAX_NUM"), 8);
  EXPECT_EQ(b.get<uint8_t>("TK_AP"), 80);
  EXPECT_EQ(b.get<uint8_t>("TK_OK_single"), 4);
  EXPECT_EQ(b.get<uint8_t>("TK_OK_strongest"), 4);
  EXPECT_EQ(b.get<uint8_t>("Upcount"), 50);
  EXPECT_EQ(b.get<uint8_t>("Downcount"), 50);
  EXPECT_EQ(b.get<uint8_t>("Equalcount"), 50);
  EXPECT_EQ(b.get<uint8_t>("SignalNoiseRatio"), 30);
  // Keys 9 to 16 enabled with sensitivity 40; the other sixteen keep 0. The
  // threshold is the last byte of each twelve-byte key record.
  const auto records = b.read_memory(b.symbol("TK_STRUCT").address, 24 * 12);
  for (int channel = 0; channel < 24; ++channel) {
    // Channels count from 0 and keys from 1: key 9 is channel 8, with its threshold at byte 12 * 8
    // + 11 = 107.
    EXPECT_EQ(records[12 * channel + 11], channel >= 8 && channel <= 15 ? 40 : 0) << "key " << channel + 1;
  }
  // The first pass of the loop: no key yet.
  EXPECT_EQ(b.reg(vb::CoreReg::R0) & 0xFFu, 0u);
  EXPECT_EQ(b.get<uint8_t>("g_cKeyData"), 0);
}

TEST(MainTest, TheLoopShowsTheKeyTheLibraryReports) {
  vb::Board b(TOUCHKEY_IMAGE, ColdBoot(0xA5));
  // Same check as the fixture's LitKeys, for a board that starts from reset and runs main.
  auto lit = [&b] {
    std::vector<int> keys;
    for (const auto& l : Leds()) {
      if (b.models().led_lit(l.port, l.pin)) keys.push_back(l.key);
    }
    return keys;
  };
  // A key with an LED, no key, the first key with an LED, and a number beyond the 24 keys, which
  // must leave all LEDs dark.
  for (int key : {13, 0, 9, 30}) {
    SCOPED_TRACE("key " + std::to_string(key));
    ASSERT_TRUE(RunToEntry(b, "TSC_GetStrongest"));
    // Set at the entry of TSC_GetStrongest, after TSC_DataProcessing has run for this pass, so
    // that the pass's own result does not replace the value before it is read.
    b.set<uint8_t>("TK_OUT_strongest", static_cast<uint8_t>(key));
    ASSERT_TRUE(RunToEntry(b, "KEY_Scan"));
    EXPECT_EQ(b.reg(vb::CoreReg::R0) & 0xFFu, static_cast<uint32_t>(key));
    EXPECT_EQ(b.get<uint8_t>("g_cKeyData"), key);
    // Relies on the core standing at KEY_Scan's first instruction, where LR still holds the return
    // address; after the return all eight pins have been written.
    ASSERT_TRUE(RunToReturn(b));
    EXPECT_EQ(lit(), key >= 9 && key <= 16 ? std::vector<int>{key} : std::vector<int>{});
  }
}

}  // namespace
}  // namespace tk_boot
