// Taken branches and returns that go on into the run at their target without
// the run loop: a forward B<cond> into a run with flash data reads (whose
// worst case the deadline must respect), a breakpoint or a hook at the target,
// and a return (BX LR, POP {pc}) into code that was overwritten since its run
// was built. run() must stop, call and count exactly as step() does.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <vector>

#include "m0_fixture.h"

namespace {

using namespace m0test;
using vb::CoreReg;
using vb::CoreStop;

struct Point {
  uint32_t pc;
  uint64_t cycle, instructions;
  uint32_t r1, r2, r3;
  bool operator==(const Point&) const = default;
};

Point point(const M0Machine& m) {
  return {m.core->pc(), m.core->cycle(), m.core->instructions(), m.r(1), m.r(2), m.r(3)};
}

constexpr uint32_t kLit = kFlash + 0x400, kTarget = kCode + 0x20;

// Four turns of: a forward BEQ over a NOP line, taken on every turn, into a
// run of literal loads from flash (each may take W more cycles than its table
// cost) and ALU work, then a SUBS and a backward BNE to the next turn. The
// BEQ's target is also where the breakpoint and hook tests stop.
void build(M0Machine& m) {
  m.set_flash32(kLit, 7);
  m.set_flash32(kLit + 4, 9);
  Code c = m.code(kCode);
  c.h(t::movs(0, 4)).h(t::movs(3, 0));
  const uint32_t turn = c.here();
  c.h(t::movs(5, 0)).h(t::cmpi(5, 0)).bcond(0, kTarget);  // beq: taken
  while (c.here() < kTarget) c.h(t::kNop);
  Code d = m.code(kTarget);
  d.h(t::ldr_lit(1, (kLit - ((d.here() + 4) & ~3u)) / 4))
      .h(t::adds(3, 3, 1))
      .h(t::ldr_lit(2, (kLit + 4 - ((d.here() + 4) & ~3u)) / 4))
      .h(t::adds(3, 3, 2))
      .h(t::subsi(0, 1))
      .bcond(1, turn)  // bne: backward
      .h(t::bkpt(1));
}

struct Timing {
  unsigned wait_states;
  bool prefetch;
};
constexpr Timing kTimings[] = {{0, false}, {1, true}, {2, false}, {2, true}, {3, true}};

// Prepared for a run from the start; `warm`: after a first pass to the BKPT,
// so that every run along the path is built.
void prepare(M0Machine& m, const Timing& tm, bool warm) {
  m.core->set_flash_timing(tm.wait_states, tm.prefetch);
  m.core->set_backward_branch_calls(false);
  if (warm) {
    m.start(kCode);
    ASSERT_EQ(m.run().stop, CoreStop::Bkpt);
  }
  m.start(kCode);
}

TEST(M0BranchRuns, AForwardBcondIntoARunStopsAtTheFirstBoundaryAtOrPastEveryDeadline) {
  for (const Timing& tm : kTimings) {
    for (bool warm : {false, true}) {
      SCOPED_TRACE(fmt::format("{} wait states, prefetch {}, {}", tm.wait_states, tm.prefetch, warm ? "warm" : "cold"));
      std::vector<Point> trace;
      {
        M0Machine m;
        build(m);
        prepare(m, tm, warm);
        trace.push_back(point(m));
        for (int k = 0; k < 200; ++k) {
          if (m.core->step().stop != CoreStop::Step) break;
          trace.push_back(point(m));
        }
        ASSERT_EQ(m.core->pc(), kTarget + 12) << "the program ends at its BKPT";
        EXPECT_EQ(m.r(3), 4u * 16);
      }
      const uint64_t t0 = trace.front().cycle, t1 = trace.back().cycle;
      for (uint64_t d = t0; d <= t1; ++d) {
        M0Machine m;
        build(m);
        prepare(m, tm, warm);
        const vb::RunResult r = m.core->run(d);
        size_t k = 0;
        while (trace[k].cycle < d) ++k;
        ASSERT_EQ(r.stop, CoreStop::Deadline) << d;
        EXPECT_EQ(point(m), trace[k]) << "deadline " << d << ": pc 0x" << std::hex << m.core->pc() << " instead of 0x"
                                      << trace[k].pc;
      }
    }
  }
}

TEST(M0BranchRuns, ABreakpointAtATakenBranchTargetStopsBeforeItOnEveryTurn) {
  M0Machine m;
  build(m);
  prepare(m, {1, true}, true);
  m.core->add_breakpoint(kTarget);
  for (unsigned turn = 0; turn < 4; ++turn) {
    const vb::RunResult r = m.run();
    ASSERT_EQ(r.stop, CoreStop::Breakpoint) << turn;
    EXPECT_EQ(m.core->pc(), kTarget);
    EXPECT_EQ(m.r(3), 16u * turn) << "the target's instructions have not run on this turn";
  }
  EXPECT_EQ(m.run().stop, CoreStop::Bkpt);
  EXPECT_EQ(m.r(3), 64u);
}

TEST(M0BranchRuns, AHookAtATakenBranchTargetIsCalledBeforeItOnEveryTurn) {
  M0Machine m;
  build(m);
  prepare(m, {1, true}, true);
  m.core->set_hook(kTarget, true);
  std::vector<uint32_t> r3_at_hook;
  m.on_hook_action = [&] { r3_at_hook.push_back(m.r(3)); };
  ASSERT_EQ(m.run().stop, CoreStop::Bkpt);
  EXPECT_EQ(m.hooks, std::vector<uint32_t>(4, kTarget));
  EXPECT_EQ(r3_at_hook, (std::vector<uint32_t>{0, 16, 32, 48}));
  EXPECT_EQ(m.r(3), 64u);
}

// A function called from code in RAM overwrites the instruction at its own
// return address (a STRH over it), then returns with BX LR or POP {pc}: the
// caller's code as it is now runs, on the first call (nothing built after
// it) and after the caller's runs were built with the old instruction.
TEST(M0BranchRuns, AReturnIntoOverwrittenCodeRunsTheNewInstruction) {
  for (bool pop : {false, true}) {
    SCOPED_TRACE(pop ? "POP {r4, pc}" : "BX LR");
    M0Machine m;
    m.core->set_backward_branch_calls(false);  // the return is backward: no call ends the run there
    const uint32_t caller = kRam + 0x100, func = kRam + 0x180;
    Code c = m.code(caller);
    c.bl(func);
    const uint32_t ret = c.here();
    c.h(t::movs(3, 1)).h(t::adds(3, 3, 3)).h(t::bkpt(1));
    Code f = m.code(func);
    if (pop) f.h(t::push(0x10, true));
    f.h(t::strh(2, 1, 0));  // [r1] = r2: the instruction at the return address
    if (pop) {
      f.h(t::pop(0x10, true));
    } else {
      f.h(t::bx(14));
    }
    // First with the instruction as it is (its runs are built on the way),
    // then overwritten with movs r3, #2 and #5.
    for (uint16_t patch : {t::movs(3, 1), t::movs(3, 2), t::movs(3, 5)}) {
      for (int pass = 0; pass < 2; ++pass) {
        m.start(caller);
        m.core->set_reg(CoreReg::R1, ret);
        m.core->set_reg(CoreReg::R2, patch);
        ASSERT_EQ(m.run().stop, CoreStop::Bkpt);
        EXPECT_EQ(m.r(3), 2u * (patch & 0xFFu)) << "pass " << pass;
      }
    }
  }
}

// A return (BX LR, POP {pc}) to an address that got a breakpoint, or a
// hook, after the runs there were built (warm): it stops there (the hook is
// called) before the instruction at the return address executes.
TEST(M0BranchRuns, AReturnToABreakpointOrHookSetAfterItsRunsWereBuiltStopsThere) {
  for (bool pop : {false, true}) {
    for (bool hook : {false, true}) {
      SCOPED_TRACE(fmt::format("{}, {}", pop ? "POP {r4, pc}" : "BX LR", hook ? "hook" : "breakpoint"));
      M0Machine m;
      const uint32_t func = kCode + 0x40;
      Code c = m.code(kCode);
      c.h(t::movs(3, 0)).bl(func);
      const uint32_t ret = c.here();
      c.h(t::adds3(3, 3, 1)).h(t::bkpt(1));
      Code f = m.code(func);
      if (pop) f.h(t::push(0x10, true));
      f.h(t::movs(3, 6));
      f.h(pop ? t::pop(0x10, true) : t::bx(14));
      m.core->set_flash_timing(1, true);
      m.core->set_backward_branch_calls(false);  // the return is backward: no call ends the run there
      for (int pass = 0; pass < 2; ++pass) {
        m.start(kCode);
        ASSERT_EQ(m.run().stop, CoreStop::Bkpt);
        ASSERT_EQ(m.r(3), 7u);
      }
      uint32_t r3_at_hook = 0;
      if (hook) {
        m.core->set_hook(ret, true);
        m.on_hook_action = [&] { r3_at_hook = m.r(3); };
      } else {
        m.core->add_breakpoint(ret);
      }
      m.start(kCode);
      const vb::RunResult r = m.run();
      if (hook) {
        EXPECT_EQ(r.stop, CoreStop::Bkpt);
        EXPECT_EQ(m.hooks, std::vector<uint32_t>{ret});
        EXPECT_EQ(r3_at_hook, 6u) << "called before the instruction at the return address";
      } else {
        EXPECT_EQ(r.stop, CoreStop::Breakpoint);
        EXPECT_EQ(m.core->pc(), ret);
        EXPECT_EQ(m.r(3), 6u);
      }
    }
  }
}

}  // namespace
