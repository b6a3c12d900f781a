// The flags of an instruction whose flags the next one writes again: inside a
// run the core may leave them out, but wherever execution can stop between the
// two (a breakpoint on the second, a deadline one cycle on, a single step) they
// are the first one's, and after the second they are what the architecture
// says: the flags the second does not write are the first one's, and a flag the
// second reads is the first one's.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "m0_fixture.h"

namespace {

using namespace m0test;
using vb::CoreReg;
using vb::CoreStop;

constexpr uint32_t kN = 8, kZ = 4, kC = 2, kV = 1;  // NZCV as the top four bits of xPSR

// A pair of instructions at kCode and kCode + 2 followed by a BKPT, the
// registers they start from, and the flags (and r4) worked out by hand.
struct Pair {
  std::string name;
  uint16_t first, second;
  uint32_t r0, r1, r3, r4;  // r5 = r6 = 0, r2 and r7 unused as inputs
  uint32_t flags_after_first;
  uint32_t flags_after_both;
  uint32_t r4_after_both;
};

void PrintTo(const Pair& p, std::ostream* os) { *os << p.name; }

class M0FlagPairs : public ::testing::TestWithParam<Pair> {
 protected:
  void load(M0Machine& m) const {
    const Pair& p = GetParam();
    m.code(kCode).h(p.first).h(p.second).h(t::bkpt(0));
    m.start(kCode);
    m.set_flags(0);
    m.core->set_reg(CoreReg::R0, p.r0);
    m.core->set_reg(CoreReg::R1, p.r1);
    m.core->set_reg(CoreReg::R3, p.r3);
    m.core->set_reg(CoreReg::R4, p.r4);
    m.core->set_reg(CoreReg::R5, 0);
    m.core->set_reg(CoreReg::R6, 0);
  }
};

// Both executed in one run (run again from the start, so that the decoded
// entries are the cached ones): the flags and r4 as the architecture has them.
TEST_P(M0FlagPairs, AfterBothTheFlagsAreTheArchitecturesOnes) {
  M0Machine m;
  for (int pass = 0; pass < 2; ++pass) {
    load(m);
    ASSERT_EQ(m.run().stop, CoreStop::Bkpt) << "pass " << pass;
    EXPECT_EQ(m.flags(), GetParam().flags_after_both) << "pass " << pass;
    EXPECT_EQ(m.r(4), GetParam().r4_after_both) << "pass " << pass;
  }
}

// Stopped between the two, after the code ran once (decoded and its runs
// built): the flags are the first instruction's.
TEST_P(M0FlagPairs, StoppedBetweenTheTwoTheFlagsAreTheFirstOnes) {
  const std::function<void(M0Machine&)> stops[] = {
      [](M0Machine& m) {
        m.core->add_breakpoint(kCode + 2);
        EXPECT_EQ(m.run().stop, CoreStop::Breakpoint);
        m.core->remove_breakpoint(kCode + 2);
      },
      [](M0Machine& m) { EXPECT_EQ(m.run(1).stop, CoreStop::Deadline); },
      [](M0Machine& m) { EXPECT_EQ(m.core->step().stop, CoreStop::Step); },
  };
  const char* names[] = {"breakpoint on the second", "deadline one cycle on", "step"};
  for (int k = 0; k < 3; ++k) {
    M0Machine m;
    load(m);
    ASSERT_EQ(m.run().stop, CoreStop::Bkpt);
    load(m);
    stops[k](m);
    EXPECT_EQ(m.reg(CoreReg::PC), kCode + 2) << names[k];
    EXPECT_EQ(m.flags(), GetParam().flags_after_first) << names[k];
    // And on from there to the BKPT: the second instruction's flags over them.
    ASSERT_EQ(m.run().stop, CoreStop::Bkpt) << names[k];
    EXPECT_EQ(m.flags(), GetParam().flags_after_both) << names[k];
  }
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, M0FlagPairs,
    ::testing::Values(
        // 0xFFFFFFFF + 1: Z and C. CMP r3, #0 with r3 = 5: C alone.
        Pair{"AddsThenCmp", t::adds(2, 0, 1), t::cmpi(3, 0), 0xFFFFFFFF, 1, 5, 0, kZ | kC, kC, 0},
        // MOVS writes N and Z only: the C of the ADDS stays.
        Pair{"AddsThenMovsKeepsC", t::adds(2, 0, 1), t::movs(2, 5), 0xFFFFFFFF, 1, 0, 0, kZ | kC, kC, 0},
        // 0x7FFFFFFF + 1: N and V. LSLS of 0x80000000 by 1: Z and C; V stays.
        Pair{"AddsThenLslsKeepsV", t::adds(2, 0, 1), t::lsls(2, 3, 1), 0x7FFFFFFF, 1, 0x80000000, 0, kN | kV,
             kZ | kC | kV, 0},
        // ADCS reads the C of the ADDS: r4 = 0 + 0 + 1, no flag set.
        Pair{"AddsThenAdcsReadsC", t::adds(2, 0, 1), t::dp(t::ADC, 4, 5), 0xFFFFFFFF, 1, 0, 0, kZ | kC, 0, 1},
        // SBCS reads C: with C set by the compare, 0 - 0 - 0 = 0 and C (no borrow).
        Pair{"CmpThenSbcsReadsC", t::cmpi(3, 0), t::dp(t::SBC, 4, 5), 0, 0, 5, 0, kC, kZ | kC, 0},
        // EORS writes N and Z; LSRS writes them and C: r4 = 2 >> 1 = 1, C 0.
        Pair{"EorsThenLsrs", t::dp(t::EOR, 0, 1), t::lsrs(4, 4, 1), 0x80000000, 0, 0, 2, kN, 0, 1},
        // Shift by register with a zero amount leaves C: the C of the CMP stays.
        Pair{"CmpThenLslsByZeroKeepsC", t::cmpi(3, 0), t::dp(t::LSL, 4, 5), 0, 0, 5, 0, kC, kZ | kC, 0},
        // TST then MULS (N and Z only): the C and V of nothing before stay clear;
        // N of TST 0x80000000 & 0x80000000, then Z of 0 * x.
        Pair{"TstThenMuls", t::dp(t::TST, 0, 1), t::dp(t::MUL, 4, 0), 0x80000000, 0x80000000, 0, 0, kN, kZ, 0}),
    [](const ::testing::TestParamInfo<Pair>& info) { return info.param.name; });

}  // namespace

// ---- Flags dead further ahead ----
//
// An instruction, one or two that neither read nor write the flags, and one
// that writes every flag the first wrote: stopped anywhere between the first
// and the last, the flags are the first one's; after the last, the last one's
// (with what it does not write kept).
namespace {

struct Ahead {
  std::string name;
  std::vector<uint16_t> code;  // the writer, the flagless ones, the writer again; then a BKPT
  uint32_t r0, r1, r3;
  uint32_t flags_after_first, flags_after_all;
};
void PrintTo(const Ahead& a, std::ostream* os) { *os << a.name; }

class M0FlagsAhead : public ::testing::TestWithParam<Ahead> {
 protected:
  static void write(M0Machine& m, uint32_t at) {
    Code c = m.code(at);
    for (uint16_t h : GetParam().code) c.h(h);
    c.h(t::bkpt(0));
  }
  static void load(M0Machine& m, uint32_t at) {
    m.start(at);
    m.set_flags(0);
    m.core->set_reg(CoreReg::R0, GetParam().r0);
    m.core->set_reg(CoreReg::R1, GetParam().r1);
    m.core->set_reg(CoreReg::R3, GetParam().r3);
  }
};

TEST_P(M0FlagsAhead, AfterAllTheFlagsAreTheLastOnes) {
  M0Machine m;
  write(m, kCode);
  for (int pass = 0; pass < 2; ++pass) {
    load(m, kCode);
    ASSERT_EQ(m.run().stop, CoreStop::Bkpt) << "pass " << pass;
    EXPECT_EQ(m.flags(), GetParam().flags_after_all) << "pass " << pass;
  }
}

TEST_P(M0FlagsAhead, StoppedBeforeTheLastTheFlagsAreTheFirstOnes) {
  const size_t last = GetParam().code.size() - 1;
  for (size_t at = 1; at <= last; ++at) {
    const uint32_t pc = kCode + 2 * static_cast<uint32_t>(at);
    const std::function<void(M0Machine&)> stops[] = {
        [pc](M0Machine& m) {
          m.core->add_breakpoint(pc);
          EXPECT_EQ(m.run().stop, CoreStop::Breakpoint);
          m.core->remove_breakpoint(pc);
        },
        [at](M0Machine& m) { EXPECT_EQ(m.run(at).stop, CoreStop::Deadline); },  // one cycle each
        [at](M0Machine& m) {
          for (size_t k = 0; k < at; ++k) EXPECT_EQ(m.core->step().stop, CoreStop::Step);
        },
    };
    const char* names[] = {"breakpoint", "deadline", "steps"};
    for (int k = 0; k < 3; ++k) {
      SCOPED_TRACE(std::string(names[k]) + " at instruction " + std::to_string(at));
      M0Machine m;
      write(m, kCode);
      load(m, kCode);
      ASSERT_EQ(m.run().stop, CoreStop::Bkpt);  // decoded, its runs built
      load(m, kCode);
      stops[k](m);
      EXPECT_EQ(m.reg(CoreReg::PC), pc);
      EXPECT_EQ(m.flags(), GetParam().flags_after_first);
      ASSERT_EQ(m.run().stop, CoreStop::Bkpt);
      EXPECT_EQ(m.flags(), GetParam().flags_after_all);
    }
  }
}

// Code in RAM, run once; then a store puts a NOP over the last instruction:
// the first one's flags are live again, and the next run keeps them.
TEST_P(M0FlagsAhead, AStoreOverTheLastMakesTheFlagsLiveAgain) {
  constexpr uint32_t kAt = kRam + 0x200;
  M0Machine m;
  write(m, kAt);
  load(m, kAt);
  ASSERT_EQ(m.run().stop, CoreStop::Bkpt);
  ASSERT_EQ(m.flags(), GetParam().flags_after_all);
  const uint32_t last = kAt + 2 * static_cast<uint32_t>(GetParam().code.size() - 1);
  m.code(kCode).h(t::strh(1, 0, 0)).h(t::bkpt(0));
  m.start(kCode);
  m.core->set_reg(CoreReg::R0, last);
  m.core->set_reg(CoreReg::R1, t::kNop);
  ASSERT_EQ(m.run().stop, CoreStop::Bkpt);
  load(m, kAt);
  ASSERT_EQ(m.run().stop, CoreStop::Bkpt);
  EXPECT_EQ(m.flags(), GetParam().flags_after_first);
}

// A load between the two: its bus callback sees the first one's flags, and a
// stop it requests leaves them.
TEST(M0FlagsAheadOfALoad, TheBusCallbackSeesTheFirstOnesFlags) {
  M0Machine m;
  // 0xFFFFFFFF + 1: Z and C; LDR from the peripherals; CMP r3, #0 with r3 = 5: C alone.
  m.code(kCode).h(t::adds(2, 0, 1)).h(t::ldr(4, 5, 0)).h(t::cmpi(3, 0)).h(t::bkpt(0));
  auto load = [&] {
    m.start(kCode);
    m.set_flags(0);
    m.core->set_reg(CoreReg::R0, 0xFFFFFFFF);
    m.core->set_reg(CoreReg::R1, 1);
    m.core->set_reg(CoreReg::R3, 5);
    m.core->set_reg(CoreReg::R5, kDevice);
  };
  std::vector<uint32_t> seen;
  m.on_bus_action = [&] { seen.push_back(m.flags()); };
  for (int pass = 0; pass < 2; ++pass) {
    load();
    ASSERT_EQ(m.run().stop, CoreStop::Bkpt) << "pass " << pass;
    EXPECT_EQ(m.flags(), kC) << "pass " << pass;
  }
  EXPECT_EQ(seen, (std::vector<uint32_t>{kZ | kC, kZ | kC}));
  m.on_bus_action = [&] { m.core->request_stop(); };
  load();
  ASSERT_EQ(m.run().stop, CoreStop::Requested);
  EXPECT_EQ(m.reg(CoreReg::PC), kCode + 4);
  EXPECT_EQ(m.flags(), kZ | kC);
  m.on_bus_action = nullptr;
  ASSERT_EQ(m.run().stop, CoreStop::Bkpt);
  EXPECT_EQ(m.flags(), kC);
}

INSTANTIATE_TEST_SUITE_P(
    Ahead, M0FlagsAhead,
    ::testing::Values(
        // 0xFFFFFFFF + 1: Z and C; UXTB; CMP r3, #0 with r3 = 5: C alone.
        Ahead{"AddsUxtbCmp", {t::adds(2, 0, 1), t::uxtb(4, 3), t::cmpi(3, 0)}, 0xFFFFFFFF, 1, 5, kZ | kC, kC},
        // 1 - 2: N; MOV r8, r2 and ADD r8, r3 (no flags); CMP r3, #5 with r3 = 5: Z and C.
        Ahead{"SubsMovAddCmp", {t::subs(2, 0, 1), t::mov_hi(8, 2), t::add_hi(8, 3), t::cmpi(3, 5)}, 1, 2, 5, kN, kZ | kC},
        // LSLS of 0x80000000 by 1: Z and C; REV; LSRS of 0x80 by 1: none (V stays clear).
        Ahead{"LslsRevLsrs", {t::lsls(2, 0, 1), t::rev(4, 0), t::lsrs(4, 4, 1)}, 0x80000000, 0, 0, kZ | kC, 0},
        // MOVS #0: Z; SXTH, ADD SP; ANDS of 0x80000000 with itself: N.
        Ahead{"MovsSxthAddSpAnds", {t::movs(2, 0), t::sxth(4, 3), t::add_sp(0), t::dp(t::AND, 0, 1)}, 0x80000000,
              0x80000000, 0, kZ, kN}),
    [](const ::testing::TestParamInfo<Ahead>& info) { return info.param.name; });

}  // namespace
