// System clock set-up from reset: SystemInit's register steps, SetSysClock's
// bounded wait for the HSI, the flash access register, the PLL and the switch, the
// register state they leave, and the silent fallback when the HSI never starts.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "boot_fixture.h"

namespace tk_boot {
namespace {

constexpr uint32_t kHsiPolls = 20480;  // 0x5000
constexpr uint32_t kHsiReady = 1u << 1;
constexpr uint32_t kPllReady = 1u << 25;
constexpr uint64_t kHsiHz = 8'000'000;
constexpr uint64_t kPllHz = 48'000'000;
constexpr uint32_t kAcrAtReset = 0x00000010;

// SystemInit's nine steps and the first step of SetSysClock (HSI on once more).
std::vector<Op> ResetSteps() {
  return {Or("RCC.CR", 0x00000001),    And("RCC.CFGR", 0xF8FFB80C),  And("RCC.CR", 0xFEF6FFFF),
          And("RCC.CR", 0xFFFBFFFF),   And("RCC.CFGR", 0xFFC0FFFF),  And("RCC.CFGR2", 0xFFFFFFF0),
          And("RCC.CFGR3", 0xFFFFFEAC), And("RCC.CR2", 0xFFFFFFFE),  Store("RCC.CIR", 0x00000000),
          Or("RCC.CR", 0x00000001)};
}

// Everything the start-up made on the bus before main, and the board standing at
// main's first instruction.
struct Boot {
  std::unique_ptr<vb::Board> board;
  std::vector<Op> ops;
  bool reached_main = false;
};

Boot BootToMain(const vb::RccOptions& rcc, const std::function<void(vb::Board&)>& before = {},
                uint64_t max_cycles = 4'000'000) {
  vb::ModelOptions models;
  models.rcc = rcc;
  Boot boot;
  boot.board = std::make_unique<vb::Board>(TOUCHKEY_IMAGE, ColdBoot(0xA5, models));
  if (before) before(*boot.board);
  boot.reached_main = RunToEntry(*boot.board, "main", max_cycles);
  boot.ops = Operations(*boot.board, 0, boot.board->bus().trace().size());
  return boot;
}

// A polling wait: reads of `reg` until one satisfies `done`. Advances `i` past it.
::testing::AssertionResult Waits(const std::vector<Op>& ops, size_t& i, const std::string& reg,
                                 const std::function<bool(uint32_t)>& done) {
  const size_t start = i;
  while (i < ops.size() && ops[i].kind == Op::Kind::Read && ops[i].reg == reg) {
    if (done(ops[i++].value)) return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "the wait on " << reg << " from step " << start << " ended at step " << i
                                       << (i < ops.size() ? " with " + ops[i].text() : " with the trace") << " before its condition held";
}

// The steps of SetSysClock after the HSI has been found ready: flash access, PLL
// configuration, PLL on and its lock, the switch and its taking effect. Checks
// ops from `i` and advances `i` past them.
void ExpectSwitchToPll(const std::vector<Op>& ops, size_t& i) {
  EXPECT_TRUE(OpsAre(Slice(ops, i, i + 4), {Store("FLASH.ACR", 0x00000011), And("RCC.CFGR", 0xFFC07FFF),
                                             Or("RCC.CFGR", 0x00108000), Or("RCC.CR", 0x01000000)}));
  i += 4;
  EXPECT_TRUE(Waits(ops, i, "RCC.CR", [](uint32_t cr) { return (cr & kPllReady) != 0; }));
  EXPECT_TRUE(OpsAre(Slice(ops, i, i + 2), {And("RCC.CFGR", 0xFFFFFFFC), Or("RCC.CFGR", 0x00000002)}));
  i += 2;
  EXPECT_TRUE(Waits(ops, i, "RCC.CFGR", [](uint32_t cfgr) { return (cfgr & 0x0000000C) == 0x00000008; }));
}

// ================================================================ success

TEST(ClockSetUpTest, WithTheHsiReadyAtTheFirstPollTheWholeSequenceRunsInOrder) {
  const Boot boot = BootToMain({});
  ASSERT_TRUE(boot.reached_main);
  const auto& ops = boot.ops;
  EXPECT_TRUE(OpsAre(Slice(ops, 0, 10), ResetSteps()));
  // One poll finds the HSI ready; then the one further read.
  EXPECT_TRUE(OpsAre(Slice(ops, 10, 12), {Read("RCC.CR"), Read("RCC.CR")}));
  ASSERT_GE(ops.size(), 12u);
  EXPECT_NE(ops[10].value & kHsiReady, 0u);
  EXPECT_NE(ops[11].value & kHsiReady, 0u);
  size_t i = 12;
  ExpectSwitchToPll(ops, i);
  EXPECT_EQ(i, ops.size()) << "nothing after the switch before main:\n" << tk_test::listing(Slice(ops, i, ops.size()));
}

TEST(ClockSetUpTest, FlashAccessIsSetBeforeThePllIsConfiguredAndSelected) {
  const Boot boot = BootToMain({});
  ASSERT_TRUE(boot.reached_main);
  const auto& ops = boot.ops;
  std::optional<size_t> acr, pll_config, pll_on, select;
  for (size_t i = 10; i < ops.size(); ++i) {  // after SystemInit's own steps
    const Op& op = ops[i];
    if (op.reg == "FLASH.ACR" && op.kind == Op::Kind::Store && !acr) acr = i;
    if (op.reg == "RCC.CFGR" && op.kind == Op::Kind::Modify && (op.value & 0x003F8000) != (op.before & 0x003F8000) &&
        !pll_config)
      pll_config = i;
    if (op.reg == "RCC.CR" && op.kind == Op::Kind::Modify && (op.value & (1u << 24)) != 0 && !pll_on) pll_on = i;
    if (op.reg == "RCC.CFGR" && op.kind == Op::Kind::Modify && (op.value & 3u) == 2 && !select) select = i;
  }
  ASSERT_TRUE(acr && pll_config && pll_on && select);
  EXPECT_LT(*acr, *pll_config);
  EXPECT_LT(*acr, *pll_on);
  EXPECT_LT(*acr, *select);
  // So the core never ran at 48 MHz on zero flash wait states.
  EXPECT_FALSE(boot.board->models().flash_too_slow_at());
  const auto& switches = boot.board->models().rcc().switches();
  ASSERT_EQ(switches.size(), 1u);
  EXPECT_EQ(switches[0].source, vb::ClockSource::Pll);
  EXPECT_EQ(switches[0].core_hz, kPllHz);
}

// The registers as SystemInit and SetSysClock leave them, from the chip's reset
// values and from registers a program that ran before left full of ones.
struct StateCase {
  std::string name;
  bool prefill;
  uint32_t cr, cfgr, cfgr2, cfgr3, cr2, cir, acr;  // expected at main
};

void PrintTo(const StateCase& c, std::ostream* os) { *os << c.name; }

class ClockStateTest : public ::testing::TestWithParam<StateCase> {};

TEST_P(ClockStateTest, RegistersHoldTheConfiguredClockWhenMainIsEntered) {
  const StateCase& c = GetParam();
  const Boot boot = BootToMain({}, [&](vb::Board& b) {
    if (!c.prefill) return;
    auto& rcc = b.models().rcc();
    rcc.poke(vb::Rcc::kCR, 0x000D0083);    // HSE on and bypassed, clock security on
    rcc.poke(vb::Rcc::kCFGR, 0xFFFFFFF0);  // every bit but the selection
    rcc.poke(vb::Rcc::kCFGR2, 0xFFFFFFFF);
    rcc.poke(vb::Rcc::kCFGR3, 0xFFFFFFFF);
    rcc.poke(vb::Rcc::kCR2, 0xFFFFFFFF);
    rcc.poke(vb::Rcc::kCIR, 0x00FF1F00);
    b.models().flash().poke(vb::Flash::kACR, 0x00000017);
  });
  ASSERT_TRUE(boot.reached_main);
  const auto& rcc = boot.board->models().rcc();
  const uint32_t cr = rcc.peek(vb::Rcc::kCR);
  const uint32_t cfgr = rcc.peek(vb::Rcc::kCFGR);

  // The bits the clock set-up names, one by one.
  EXPECT_NE(cr & (1u << 0), 0u) << "CR: HSI on";
  EXPECT_NE(cr & (1u << 24), 0u) << "CR: PLL on";
  for (int bit : {16, 18, 19}) EXPECT_EQ(cr & (1u << bit), 0u) << "CR bit " << bit;
  EXPECT_EQ(cfgr & 0x3u, 0x2u) << "CFGR: PLL selected";
  EXPECT_EQ((cfgr >> 2) & 0x3u, 0x2u) << "CFGR: PLL in effect";
  for (int bit : {4, 5, 6, 7, 8, 9, 10, 14, 16, 17, 18, 19, 21, 24, 25, 26}) {
    EXPECT_EQ(cfgr & (1u << bit), 0u) << "CFGR bit " << bit;
  }
  EXPECT_NE(cfgr & (1u << 15), 0u) << "CFGR bit 15";
  EXPECT_NE(cfgr & (1u << 20), 0u) << "CFGR bit 20";
  EXPECT_EQ(rcc.peek(vb::Rcc::kCFGR2) & 0xFu, 0u);
  EXPECT_EQ(rcc.peek(vb::Rcc::kCFGR3) & 0x153u, 0u) << "CFGR3 bits 0, 1, 4, 6, 8";
  EXPECT_EQ(rcc.peek(vb::Rcc::kCR2) & 0x1u, 0u);
  EXPECT_EQ(rcc.peek(vb::Rcc::kCIR), 0u);
  EXPECT_EQ(boot.board->models().flash().peek(vb::Flash::kACR), 0x00000011u);

  // Whole registers: no other bit was written.
  EXPECT_EQ(cr, c.cr) << fmt::format("CR 0x{:08X}", cr);
  EXPECT_EQ(cfgr, c.cfgr) << fmt::format("CFGR 0x{:08X}", cfgr);
  EXPECT_EQ(rcc.peek(vb::Rcc::kCFGR2), c.cfgr2);
  EXPECT_EQ(rcc.peek(vb::Rcc::kCFGR3), c.cfgr3);
  EXPECT_EQ(rcc.peek(vb::Rcc::kCR2), c.cr2);
  EXPECT_EQ(rcc.peek(vb::Rcc::kCIR), c.cir);
  EXPECT_EQ(boot.board->models().flash().peek(vb::Flash::kACR), c.acr);

  // The core runs from the PLL at 48 MHz.
  EXPECT_EQ(boot.board->clock().hz(), kPllHz);
  EXPECT_EQ(rcc.in_effect(), vb::ClockSource::Pll);
}

// CR: HSI on and ready (bits 0, 1), its trim field as at reset (bit 7), PLL on and
// locked (bits 24, 25). CFGR from ones: bits 11..13, 22, 23 and 27..31 are written
// by nobody and stay set.
INSTANTIATE_TEST_SUITE_P(
    From, ClockStateTest,
    ::testing::Values(StateCase{"reset_values", false, 0x03000083, 0x0010800A, 0x00000000, 0x00000000, 0x00000080,
                                0x00000000, 0x00000011},
                      StateCase{"registers_full_of_ones", true, 0x03000083, 0xF8D0B80A, 0xFFFFFFF0, 0xFFFFFEAC,
                                0xFFFFFFFE, 0x00000000, 0x00000011}),
    [](const auto& info) { return info.param.name; });

TEST(ClockSetUpTest, NothingAfterStartUpWritesTheClockRegisters) {
  Boot boot = BootToMain({});
  ASSERT_TRUE(boot.reached_main);
  vb::Board& b = *boot.board;
  const size_t from = b.bus().trace().size();
  while (b.ms() < 40) b.run_for_ms(1);  // set-up, the LEDs and the first evaluation passes
  ASSERT_GE(b.get<uint8_t>("TK_TIMER"), 1) << "the library should have evaluated";
  size_t rcc_enable_writes = 0;
  for (const Op& op : Operations(b, from, b.bus().trace().size())) {
    if (op.kind == Op::Kind::Read) continue;
    for (const char* reg : {"RCC.CR", "RCC.CFGR", "RCC.CFGR2", "RCC.CFGR3", "RCC.CR2", "RCC.CIR", "FLASH.ACR"}) {
      EXPECT_NE(op.reg, reg) << op.text();
    }
    if (Touches(op, "RCC.")) ++rcc_enable_writes;
  }
  EXPECT_GT(rcc_enable_writes, 0u) << "only clock enables are written";
  EXPECT_EQ(b.clock().hz(), kPllHz);
}

// ================================================================ the wait for the HSI

enum class HsiStart { AtReset, After20000Cycles, JustAfterTheLastPoll, Never };

struct HsiCase {
  std::string name;
  HsiStart start;
  bool proceeds;  // the PLL is set up and selected
};

void PrintTo(const HsiCase& c, std::ostream* os) { *os << c.name; }

class HsiStartUpTest : public ::testing::TestWithParam<HsiCase> {};

// The cycle of the last HSI poll and of the further read, when the HSI never starts.
std::pair<uint64_t, uint64_t> LastPollAndFurtherRead() {
  vb::RccOptions never;
  never.hsi_never_ready = true;
  const Boot probe = BootToMain(never);
  EXPECT_TRUE(probe.reached_main);
  std::vector<uint64_t> cr_reads;
  for (const vb::Access& a : probe.board->bus().trace()) {
    if (!a.write && probe.board->bus().register_name(a.address) == "RCC.CR") cr_reads.push_back(a.cycle);
  }
  // Three reads of SystemInit's steps, one of SetSysClock's HSI on, then the polls.
  EXPECT_EQ(cr_reads.size(), 3 + 1 + kHsiPolls + 1);
  if (cr_reads.size() < 2) return {0, 0};
  return {cr_reads[cr_reads.size() - 2], cr_reads.back()};
}

TEST_P(HsiStartUpTest, PollsWhileNotReadyAtMost20480TimesThenLooksOnceMore) {
  const HsiCase& c = GetParam();
  vb::RccOptions rcc;
  switch (c.start) {
    case HsiStart::AtReset: break;
    case HsiStart::After20000Cycles: rcc.hsi_ready_after_reset = 20'000; break;
    case HsiStart::JustAfterTheLastPoll: {
      const auto [last_poll, further_read] = LastPollAndFurtherRead();
      ASSERT_LT(last_poll + 1, further_read);
      rcc.hsi_ready_after_reset = last_poll + 1;
      break;
    }
    case HsiStart::Never: rcc.hsi_never_ready = true; break;
  }
  const Boot boot = BootToMain(rcc);
  ASSERT_TRUE(boot.reached_main) << "the firmware reaches main in every case";
  const auto& ops = boot.ops;
  ASSERT_TRUE(OpsAre(Slice(ops, 0, 10), ResetSteps()));

  // The polls and the further read: plain reads of CR, nothing written in between.
  size_t i = 10;
  while (i < ops.size() && ops[i].kind == Op::Kind::Read && ops[i].reg == "RCC.CR") ++i;
  ASSERT_GE(i - 10, 2u);
  const size_t polls = i - 10 - 1;
  const Op& further = ops[i - 1];
  EXPECT_LE(polls, kHsiPolls);
  for (size_t p = 0; p + 1 < polls; ++p) EXPECT_EQ(ops[10 + p].value & kHsiReady, 0u) << "poll " << p + 1;
  if (polls < kHsiPolls) {
    EXPECT_NE(ops[10 + polls - 1].value & kHsiReady, 0u) << "the wait ended on a ready poll";
  }

  switch (c.start) {
    case HsiStart::AtReset: EXPECT_EQ(polls, 1u); break;
    case HsiStart::After20000Cycles:
      EXPECT_GT(polls, 1u);
      EXPECT_LT(polls, kHsiPolls);
      break;
    case HsiStart::JustAfterTheLastPoll:
    case HsiStart::Never: EXPECT_EQ(polls, kHsiPolls); break;
  }

  vb::Board& b = *boot.board;
  if (c.proceeds) {
    EXPECT_NE(further.value & kHsiReady, 0u);
    ExpectSwitchToPll(ops, i);
    EXPECT_EQ(i, ops.size());
    EXPECT_EQ(b.clock().hz(), kPllHz);
  } else {
    EXPECT_EQ(further.value & kHsiReady, 0u);
    EXPECT_EQ(i, ops.size()) << "nothing written after SystemInit's own steps:\n"
                             << tk_test::listing(Slice(ops, i, ops.size()));
    EXPECT_EQ(b.models().flash().peek(vb::Flash::kACR), kAcrAtReset) << "FLASH ACR is not written";
    EXPECT_EQ(b.models().rcc().peek(vb::Rcc::kCFGR) & 0x3u, 0u) << "the selection SystemInit left";
    EXPECT_EQ(b.models().rcc().peek(vb::Rcc::kCR) & (1u << 24), 0u) << "PLL not switched on";
    EXPECT_EQ(b.clock().hz(), kHsiHz);
    EXPECT_TRUE(b.models().rcc().switches().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Hsi, HsiStartUpTest,
    ::testing::Values(HsiCase{"ready_at_reset", HsiStart::AtReset, true},
                      HsiCase{"ready_after_20000_cycles", HsiStart::After20000Cycles, true},
                      HsiCase{"ready_between_the_last_poll_and_the_further_read", HsiStart::JustAfterTheLastPoll, true},
                      HsiCase{"never_ready", HsiStart::Never, false}),
    [](const auto& info) { return info.param.name; });

TEST(ClockSetUpTest, WithoutTheHsiTheFirmwareRunsOnAt8MHz) {
  vb::RccOptions never;
  never.hsi_never_ready = true;
  Boot boot = BootToMain(never);
  ASSERT_TRUE(boot.reached_main);
  vb::Board& b = *boot.board;
  EXPECT_EQ(b.clock().hz(), kHsiHz);
  // main goes on into the library's loop, still on the 8 MHz clock.
  ASSERT_TRUE(RunToEntry(b, "TSC_Start", 2'000'000));
  EXPECT_EQ(b.clock().hz(), kHsiHz);
  EXPECT_EQ(b.get<uint8_t>("TK_AP"), 80) << "the library was set up";
}

// CFGR bit 15 is not among the bits SystemInit clears; only SetSysClock clears and
// sets it, so when the HSI never starts it keeps what it held before.
struct Cfgr15Case {
  std::string name;
  uint32_t before, after;
};

void PrintTo(const Cfgr15Case& c, std::ostream* os) { *os << c.name; }

class Cfgr15Test : public ::testing::TestWithParam<Cfgr15Case> {};

TEST_P(Cfgr15Test, KeepsItsValueWhenTheHsiNeverStarts) {
  const auto& c = GetParam();
  vb::RccOptions never;
  never.hsi_never_ready = true;
  const Boot boot =
      BootToMain(never, [&](vb::Board& b) { b.models().rcc().poke(vb::Rcc::kCFGR, c.before); });
  ASSERT_TRUE(boot.reached_main);
  const uint32_t cfgr = boot.board->models().rcc().peek(vb::Rcc::kCFGR);
  EXPECT_EQ(cfgr & (1u << 15), c.before & (1u << 15));
  EXPECT_EQ(cfgr, c.after) << fmt::format("CFGR 0x{:08X}", cfgr);
}

// after = before AND 0xF8FFB80C AND 0xFFC0FFFF: only SystemInit's two masks act.
INSTANTIATE_TEST_SUITE_P(Bit15, Cfgr15Test,
                         ::testing::Values(Cfgr15Case{"set_alone", 0x00008000, 0x00008000},
                                           Cfgr15Case{"clear_alone", 0x00000000, 0x00000000},
                                           Cfgr15Case{"set_among_ones", 0xFFFFFFF0, 0xF8C0B800},
                                           Cfgr15Case{"clear_among_ones", 0xFFFF7FF0, 0xF8C03800}),
                         [](const auto& info) { return info.param.name; });

// ================================================================ waits without a limit

TEST(ClockSetUpTest, APllThatNeverLocksIsWaitedForWithoutEnd) {
  vb::RccOptions rcc;
  rcc.pll_never_locks = true;
  vb::Board b(TOUCHKEY_IMAGE, ColdBoot(0xA5, vb::ModelOptions{rcc, {}, 1000}));
  bool in_main = false;
  b.on_entry("main", [&] { in_main = true; });
  b.run_for_ms(50);
  EXPECT_FALSE(in_main);
  EXPECT_EQ(b.where(b.pc()).rfind("SetSysClock", 0), 0u) << "waiting at " << b.where(b.pc());
  EXPECT_EQ(b.clock().hz(), kHsiHz);
  const auto ops = Operations(b, 0, b.bus().trace().size());
  ASSERT_GT(ops.size(), 20u);
  // Since PLL on, only reads of CR: no selection is written.
  size_t pll_on = 0;
  for (size_t i = 0; i < ops.size(); ++i) {
    if (ops[i].reg == "RCC.CR" && ops[i].kind == Op::Kind::Modify && (ops[i].value & (1u << 24)) != 0) pll_on = i;
  }
  ASSERT_GT(pll_on, 0u);
  for (size_t i = pll_on + 1; i < ops.size(); ++i) {
    EXPECT_TRUE(ops[i].kind == Op::Kind::Read && ops[i].reg == "RCC.CR") << "step " << i << ": " << ops[i].text();
    if (HasFailure()) break;
  }
  EXPECT_EQ(b.models().rcc().peek(vb::Rcc::kCFGR) & 0x3u, 0u) << "the PLL was never selected";
}

// ================================================================ the switch taking effect

// The wait after the selection is on CFGR bits 3..2, the selection in effect, not
// on the selection written: with a switch that lags, the firmware polls until the
// PLL drives the core and only then goes on to main; with one that never takes
// effect, it waits for ever and main is never entered.
struct SwitchLagCase {
  std::string name;
  uint64_t lag;  // cycles
  bool never;
};

void PrintTo(const SwitchLagCase& c, std::ostream* os) { *os << c.name; }

class SwitchLagTest : public ::testing::TestWithParam<SwitchLagCase> {};

TEST_P(SwitchLagTest, MainIsEnteredOnlyOnceThePllDrivesTheCore) {
  const SwitchLagCase& c = GetParam();
  vb::RccOptions rcc;
  rcc.switch_lag_cycles = c.lag;
  rcc.pll_switch_never_takes_effect = c.never;
  vb::ModelOptions models;
  models.rcc = rcc;
  vb::BoardOptions options = ColdBoot(0xA5, models);
  options.fast_forward = false;  // every poll in the trace
  vb::Board b(TOUCHKEY_IMAGE, options);
  std::optional<uint64_t> main_at;
  b.on_entry("main", [&] {
    if (!main_at) main_at = b.cycles();
  });
  const double ms = c.never ? 50 : 20;
  while (b.ms() < ms && !main_at) b.run_for_ms(1);
  const auto ops = Operations(b, 0, b.bus().trace().size());

  // The selection is written, then CFGR is polled.
  std::optional<size_t> select;
  for (size_t i = 0; i < ops.size(); ++i) {
    if (ops[i].reg == "RCC.CFGR" && ops[i].kind == Op::Kind::Modify && (ops[i].value & 3u) == 2u) select = i;
  }
  ASSERT_TRUE(select) << "the PLL was never selected";
  size_t polls = 0, in_effect_at = 0;
  for (size_t i = *select + 1; i < ops.size(); ++i) {
    if (ops[i].reg != "RCC.CFGR" || ops[i].kind != Op::Kind::Read) break;
    ++polls;
    if ((ops[i].value & 0xCu) == 0x8u) {
      in_effect_at = polls;
      break;
    }
  }
  const auto& switches = b.models().rcc().switches();
  if (c.never) {
    EXPECT_FALSE(main_at) << "main entered on a clock that never switched";
    EXPECT_EQ(in_effect_at, 0u);
    EXPECT_EQ(polls, ops.size() - *select - 1) << "only CFGR polls after the selection";
    EXPECT_GT(polls, 1000u);
    EXPECT_EQ(b.where(b.pc()).rfind("SetSysClock", 0), 0u) << "waiting at " << b.where(b.pc());
    EXPECT_EQ(b.clock().hz(), kHsiHz);
    EXPECT_TRUE(switches.empty());
    return;
  }
  ASSERT_TRUE(main_at) << "main not entered within " << ms << " ms";
  ASSERT_EQ(switches.size(), 1u);
  EXPECT_EQ(switches[0].source, vb::ClockSource::Pll);
  EXPECT_GE(*main_at, switches[0].cycle) << "main entered before the switch took effect";
  EXPECT_EQ(b.clock().hz(), kPllHz);
  ASSERT_GT(in_effect_at, 0u) << "no poll saw the PLL in effect";
  if (c.lag > 1000) {
    EXPECT_GT(in_effect_at, 10u) << "the firmware should have polled through the lag";
  }
}

INSTANTIATE_TEST_SUITE_P(Switch, SwitchLagTest,
                         ::testing::Values(SwitchLagCase{"at_once", 0, false}, SwitchLagCase{"lags_2000_cycles", 2000, false},
                                           SwitchLagCase{"lags_50000_cycles", 50000, false},
                                           SwitchLagCase{"never_takes_effect", 0, true}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tk_boot
