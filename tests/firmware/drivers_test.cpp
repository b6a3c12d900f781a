// The GPIO and clock-enable driver functions, called one at a time on the board:
// GPIO_Init's per-pin register sequence and the fields it leaves, GPIO_SetBits and
// GPIO_ResetBits as single stores, and RCC_AHBPeriphClockCmd.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "boot_fixture.h"

namespace tk_boot {
namespace {

class DriverTest : public ::testing::Test {
 protected:
  DriverTest() : board_(TOUCHKEY_TEST_IMAGE, vb::traced()) {
    // Every port clocked, so the registers can be prepared and read.
    auto& rcc = board_.models().rcc();
    rcc.poke(vb::Rcc::kAHBENR,
             rcc.peek(vb::Rcc::kAHBENR) | kPortAClock | kPortBClock | kPortCClock | kPortDClock | kPortFClock);
  }

  // A register written over the bus, as a program that ran before would have; the
  // trace and the pin history then start afresh.
  void Prepare(char port, uint32_t offset, unsigned width, uint32_t value) {
    board_.bus().write(PortBase(port) + offset, width, value, 0);
    Fresh();
  }
  void Fresh() {
    board_.bus().clear_trace();
    for (char p : {'A', 'B', 'C', 'D', 'F'}) board_.models().gpio(p).clear_history();
  }
  uint32_t Peek(char port, uint32_t offset) { return board_.models().gpio(port).peek(offset); }

  void GpioInit(char port, const std::vector<uint8_t>& record) {
    board_.write_memory(kScratch, record);
    board_.call("GPIO_Init", {PortBase(port), kScratch});
  }

  vb::Board board_;
};

// ================================================================ GPIO_Init

struct InitCase {
  std::string name;
  char port;
  uint32_t pins;
  uint8_t mode, speed, otype, pupd;
  uint32_t moder0, otyper0, ospeedr0, pupdr0;  // before
  uint32_t moder, otyper, ospeedr, pupdr;      // after
};

void PrintTo(const InitCase& c, std::ostream* os) { *os << c.name; }

class GpioInitTest : public DriverTest, public ::testing::WithParamInterface<InitCase> {};

TEST_P(GpioInitTest, WritesEachSelectedPinsFieldsInOrderAndNothingElse) {
  const InitCase& c = GetParam();
  Prepare(c.port, kModer, 4, c.moder0);
  Prepare(c.port, kOtyper, 2, c.otyper0);
  Prepare(c.port, kOspeedr, 4, c.ospeedr0);
  Prepare(c.port, kPupdr, 4, c.pupdr0);
  const auto record = GpioInitRecord(c.pins, c.mode, c.speed, c.otype, c.pupd);

  GpioInit(c.port, record);

  EXPECT_TRUE(tk_test::TraceIs(board_, 0, GpioInitSteps(c.port, c.pins, c.mode, c.speed, c.otype, c.pupd)));
  for (const vb::Access& a : board_.bus().trace()) {
    const bool otyper = a.address == PortBase(c.port) + kOtyper;
    EXPECT_EQ(a.width, otyper ? 2 : 4) << board_.bus().describe(a);
  }
  EXPECT_EQ(Peek(c.port, kModer), c.moder) << fmt::format("MODER 0x{:08X}", Peek(c.port, kModer));
  EXPECT_EQ(Peek(c.port, kOtyper), c.otyper) << fmt::format("OTYPER 0x{:04X}", Peek(c.port, kOtyper));
  EXPECT_EQ(Peek(c.port, kOspeedr), c.ospeedr) << fmt::format("OSPEEDR 0x{:08X}", Peek(c.port, kOspeedr));
  EXPECT_EQ(Peek(c.port, kPupdr), c.pupdr) << fmt::format("PUPDR 0x{:08X}", Peek(c.port, kPupdr));
  EXPECT_EQ(board_.read_memory(kScratch, 8), record) << "the record is only read";
}

INSTANTIATE_TEST_SUITE_P(
    Records, GpioInitTest,
    ::testing::Values(
        // The LED pins of port B on a port whose registers are 0.
        InitCase{"pins_5_to_9_output_on_a_zeroed_port", 'B', 0x000003E0, kModeOut, kSpeedLevel3, kPushPull, kNoPull,
                 0, 0, 0, 0, 0x00055400, 0x0000, 0x000FFC00, 0x00000000},
        // The same record on a port full of other settings: pins 0 to 4 and 10 to 15 keep theirs.
        InitCase{"pins_5_to_9_output_on_a_configured_port", 'B', 0x000003E0, kModeOut, kSpeedLevel3, kPushPull,
                 kNoPull, 0xFFFFFFFF, 0xFFFF, 0xAAAAAAAA, 0xAAAAAAAA, 0xFFF557FF, 0xFC1F, 0xAAAFFEAA, 0xAAA002AA},
        // Input: speed and output type of the pin are left alone.
        InitCase{"pin_3_input_pull_up", 'C', 0x00000008, kModeIn, kSpeedLevel3, kPushPull, kPullUp, 0xFFFFFFFF, 0xFFFF,
                 0x55555555, 0x00000000, 0xFFFFFF3F, 0xFFFF, 0x55555555, 0x00000040},
        // Analog on the two outermost pins: the same.
        InitCase{"pins_0_and_15_analog_pull_down", 'A', 0x00008001, kModeAn, kSpeedLevel3, kPushPull, kPullDown,
                 0x00000000, 0x8001, 0x40000001, 0x55555555, 0xC0000003, 0x8001, 0x40000001, 0x95555556},
        // Alternate function, open drain, level 2: speed and output type are written.
        InitCase{"pin_15_alternate_open_drain_level_2", 'F', 0x00008000, kModeAf, kSpeedLevel2, kOpenDrain, kNoPull,
                 0x55555555, 0x0000, 0xFFFFFFFF, 0xFFFFFFFF, 0x95555555, 0x8000, 0x7FFFFFFF, 0x3FFFFFFF},
        // The LED pins of port C.
        InitCase{"pins_12_to_15_output_on_a_zeroed_port", 'C', 0x0000F000, kModeOut, kSpeedLevel3, kPushPull, kNoPull,
                 0, 0, 0, 0, 0x55000000, 0x0000, 0xFF000000, 0x00000000}),
    [](const auto& info) { return info.param.name; });

// A record that selects no pin 0 to 15 writes no register and reads none.
class GpioInitNoPinTest : public DriverTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(GpioInitNoPinTest, TouchesNoRegister) {
  Prepare('B', kModer, 4, 0x12345678);
  GpioInit('B', GpioInitRecord(GetParam(), kModeOut, kSpeedLevel3, kOpenDrain, kPullUp));
  EXPECT_TRUE(board_.bus().trace().empty()) << board_.trace_text();
  EXPECT_EQ(Peek('B', kModer), 0x12345678u);
}

INSTANTIATE_TEST_SUITE_P(Masks, GpioInitNoPinTest, ::testing::Values(0x00000000u, 0x00010000u, 0xFFFF0000u),
                         [](const auto& info) { return fmt::format("pins_{:08X}", info.param); });

TEST_F(DriverTest, GpioInitLeavesTheModeFieldAtInputBetweenClearingAndSetting) {
  // Pin 4 analog before; made an output. Between the two MODER accesses it is an input.
  Prepare('B', kModer, 4, 0x00000300);
  GpioInit('B', GpioInitRecord(0x00000010, kModeOut, kSpeedLevel1, kPushPull, kNoPull));
  const auto& h = board_.models().gpio('B').history();
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0].pin, 4);
  EXPECT_EQ(h[0].mode, vb::PinMode::Input);
  EXPECT_EQ(h[1].mode, vb::PinMode::Output);
}

// ================================================================ GPIO_SetBits, GPIO_ResetBits

struct DriveCase {
  std::string name;
  const char* function;
  uint16_t mask;
  uint16_t odr_before, odr_after;
};

void PrintTo(const DriveCase& c, std::ostream* os) { *os << c.name; }

class GpioDriveTest : public DriverTest, public ::testing::WithParamInterface<DriveCase> {};

TEST_P(GpioDriveTest, OneStoreChangesOnlyThePinsOfTheMask) {
  const DriveCase& c = GetParam();
  const bool set = std::string(c.function) == "GPIO_SetBits";
  Prepare('C', kModer, 4, 0x55555555);  // every pin an output, so its level shows
  Prepare('C', kOdr, 2, c.odr_before);

  board_.call(c.function, {kGpioC, c.mask});

  EXPECT_TRUE(tk_test::TraceIs(board_, 0, {Store(set ? "GPIOC.BSRR" : "GPIOC.BRR", c.mask)}));
  ASSERT_EQ(board_.bus().trace().size(), 1u);
  EXPECT_EQ(board_.bus().trace()[0].width, set ? 4 : 2) << "BSRR is stored as a word, BRR as a half-word";
  EXPECT_EQ(Peek('C', kOdr), c.odr_after) << fmt::format("ODR 0x{:04X}", Peek('C', kOdr));
  // The pin history names exactly the pins whose level changed.
  uint16_t changed = 0;
  for (const vb::PinEvent& e : board_.models().gpio('C').history()) changed |= static_cast<uint16_t>(1u << e.pin);
  EXPECT_EQ(changed, static_cast<uint16_t>(c.odr_before ^ c.odr_after));
}

INSTANTIATE_TEST_SUITE_P(
    Masks, GpioDriveTest,
    ::testing::Values(DriveCase{"set_mask_0", "GPIO_SetBits", 0x0000, 0x5A5A, 0x5A5A},
                      DriveCase{"reset_mask_0", "GPIO_ResetBits", 0x0000, 0x5A5A, 0x5A5A},
                      DriveCase{"set_two_pins", "GPIO_SetBits", 0x8001, 0x0F00, 0x8F01},
                      DriveCase{"set_pins_already_high", "GPIO_SetBits", 0x0F00, 0x0F00, 0x0F00},
                      DriveCase{"set_all_pins", "GPIO_SetBits", 0xFFFF, 0x0000, 0xFFFF},
                      DriveCase{"reset_one_pin", "GPIO_ResetBits", 0x4000, 0xFFFF, 0xBFFF},
                      DriveCase{"reset_pins_already_low", "GPIO_ResetBits", 0x00F0, 0x0F0F, 0x0F0F},
                      DriveCase{"reset_all_pins", "GPIO_ResetBits", 0xFFFF, 0xFFFF, 0x0000}),
    [](const auto& info) { return info.param.name; });

// ================================================================ RCC_AHBPeriphClockCmd

struct ClockCmdCase {
  std::string name;
  uint32_t before;
  uint32_t periph;
  uint8_t new_state;
  uint32_t after;
};

void PrintTo(const ClockCmdCase& c, std::ostream* os) { *os << c.name; }

class ClockCmdTest : public ::testing::TestWithParam<ClockCmdCase> {};

TEST_P(ClockCmdTest, OneReadModifyWriteOfAhbenr) {
  const ClockCmdCase& c = GetParam();
  vb::Board b(TOUCHKEY_IMAGE, vb::traced());
  b.models().rcc().poke(vb::Rcc::kAHBENR, c.before);
  b.bus().clear_trace();

  b.call("RCC_AHBPeriphClockCmd", {c.periph, c.new_state});

  const bool enable = c.new_state != 0;
  EXPECT_TRUE(
      tk_test::TraceIs(b, 0, {enable ? Or("RCC.AHBENR", c.periph) : And("RCC.AHBENR", ~c.periph)}));
  EXPECT_EQ(b.models().rcc().peek(vb::Rcc::kAHBENR), c.after)
      << fmt::format("AHBENR 0x{:08X}", b.models().rcc().peek(vb::Rcc::kAHBENR));
}

INSTANTIATE_TEST_SUITE_P(
    States, ClockCmdTest,
    ::testing::Values(ClockCmdCase{"enable_port_b", 0x00000014, 0x00040000, 1, 0x00040014},
                      ClockCmdCase{"enable_a_bit_already_set", 0x00440014, 0x00040000, 1, 0x00440014},
                      ClockCmdCase{"enable_several_ports", 0x00000014, 0x005E0000, 1, 0x005E0014},
                      ClockCmdCase{"new_state_2_enables", 0x00000014, 0x00080000, 2, 0x00080014},
                      ClockCmdCase{"new_state_0x80_enables", 0x00000014, 0x00400000, 0x80, 0x00400014},
                      ClockCmdCase{"new_state_0xFF_enables", 0x00000014, 0x00400000, 0xFF, 0x00400014},
                      ClockCmdCase{"disable_clears_only_its_bit", 0x004C0014, 0x00080000, 0, 0x00440014},
                      ClockCmdCase{"disable_a_bit_already_clear", 0x00440014, 0x00080000, 0, 0x00440014},
                      ClockCmdCase{"disable_several_ports", 0x015E0014, 0x00440000, 0, 0x011A0014}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tk_boot
