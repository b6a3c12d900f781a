// The board's own core executes straight-line runs of instructions without the
// checks between them when the deadline lies beyond the run's worst case. These
// tests hold run() to step(), which executes one instruction at a time: the
// same stop points for every deadline, the same cycles and bus accesses, and
// the same reaction to what host callbacks change in the middle of a run.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <array>
#include <functional>

#include "../../vboard/src/m0_core.h"
#include "m0_fixture.h"

namespace vb {
// The core's run generations and decoded entries, for the test that makes the
// generation count go round.
class M0CoreTestAccess {
 public:
  explicit M0CoreTestAccess(M0Core& core) : core_(core) {}
  uint32_t& gen() { return core_.code_gen_; }
  const M0Core::Insn& entry(uint32_t pc) const { return core_.code_[(pc - core_.code_base_) / 2]; }

 private:
  M0Core& core_;
};
}  // namespace vb

namespace {

using namespace m0test;
using vb::CoreReg;
using vb::CoreStop;

// Everything run() and step() must agree on.
struct Seen {
  std::array<uint32_t, vb::kCoreRegCount> regs{};
  uint32_t internal = 0;
  uint64_t cycle = 0, instructions = 0, ram_changes = 0;
  bool operator==(const Seen&) const = default;
};

Seen seen(const M0Machine& m) {
  Seen s;
  const vb::CoreState st = m.core->state();
  s.regs = st.regs;
  s.internal = st.internal;
  s.cycle = m.core->cycle();
  s.instructions = m.core->instructions();
  s.ram_changes = m.core->ram_changes();
  return s;
}

std::string describe(const Seen& s) {
  return fmt::format("pc 0x{:08X} cycle {} instructions {} r0-r7 {:08X} internal 0x{:X}", s.regs[15], s.cycle,
                     s.instructions, fmt::join(std::span(s.regs).first(8), " "), s.internal);
}

// A program that mixes what a run holds and what ends one: ALU work, literal
// loads from flash, RAM and peripheral accesses, PUSH and POP, a B<cond> not
// taken and one taken, forward B, BL at both halfword positions, MRS and MSR,
// BX and POP {pc} returns, a backward loop with a B<cond> inside its run that
// is taken on one turn, and a forward B to a stub whose B comes back. It ends
// at a BKPT.
void build_program(M0Machine& m) {
  const uint32_t lit = kFlash + 0x400, func = kFlash + 0x300, func2 = kFlash + 0x340, stub = kFlash + 0x362;
  m.set_flash32(lit, kRam + 0x80);
  m.set_flash32(lit + 4, kDevice);
  Code c = m.code(kCode);
  c.h(t::movs(0, 5))                             // 0x00
      .h(t::ldr_lit(2, (lit - ((c.here() + 4) & ~3u)) / 4))  // r2 = RAM
      .h(t::adds3(1, 0, 3))
      .h(t::str(0, 2, 0))                        // RAM store
      .h(t::ldr(3, 2, 0))
      .h(t::push(0x0F, true))
      .h(t::pop(0x0F))
      .h(t::cmpi(0, 5))
      .bcond(1, kCode + 0x80)                    // bne: not taken
      .h(t::dp(t::EOR, 3, 1))
      .w(t::mrs(4, t::APSR))
      .w(t::msr(t::APSR, 4))
      .h(t::lsls(5, 0, 3));
  const uint32_t fwd = c.here() + 8;
  c.b(fwd).h(t::kNop).h(t::kNop).h(t::kNop);
  Code d = m.code(fwd);
  d.bl(func)                                     // BL (fwd is 0 or 2 mod 4)
      .h(t::kNop)
      .bl(func2)
      .h(t::ldr_lit(6, (lit + 4 - ((d.here() + 4) & ~3u)) / 4))  // r6 = device
      .h(t::str(0, 6, 1))                        // peripheral store
      .h(t::ldr(7, 6, 1))                        // peripheral load
      .h(t::movs(1, 4));
  const uint32_t loop = d.here();
  d.h(t::adds3(3, 3, 1))
      .h(t::subsi(1, 1))
      .h(t::cmpi(1, 2))
      .bcond(0, d.here() + 4)                    // beq: inside the loop's run from its second turn, taken in it
      .h(t::adds3(3, 3, 1))                      // skipped when r1 is 2
      .h(t::cmpi(1, 0))
      .bcond(1, loop)                            // bne: backward, taken 3 times
      .h(t::cmpi(1, 0))
      .bcond(0, d.here() + 6)                    // beq: taken forward
      .h(t::kNop)
      .h(t::kNop)
      .b(stub);
  const uint32_t end = d.here();
  d.h(t::bkpt(1));
  m.code(func).h(t::push(0x30, true)).h(t::movs(4, 9)).h(t::adds(5, 4, 4)).h(t::pop(0x30, true));
  m.code(func2).h(t::movs(7, 1)).h(t::dp(t::MUL, 7, 0)).h(t::bx(14));
  m.code(stub).h(t::movs(2, 7)).b(end);          // B backward
}

struct Timing {
  unsigned wait_states;
  bool prefetch;
};
constexpr Timing kTimings[] = {{0, false}, {1, false}, {1, true}, {2, false}, {2, true}, {3, true}};

void prepare(M0Machine& m, const Timing& tm, uint32_t at = kCode) {
  m.core->set_flash_timing(tm.wait_states, tm.prefetch);
  m.start(at);
}

// How the program is run: cold (nothing decoded, so no run is built until its
// code comes round again) or warm (after a first pass to its BKPT, which
// decodes it, with the logs cleared and the registers zeroed); with the
// backward-branch calls on (a backward branch ends a run) or off (a backward B
// goes on at its target).
struct Mode {
  bool warm, calls;
};
constexpr Mode kModes[] = {{false, true}, {true, true}, {false, false}, {true, false}};

void prepare(M0Machine& m, const Timing& tm, const Mode& mode) {
  m.core->set_backward_branch_calls(mode.calls);
  if (mode.warm) {
    prepare(m, tm);
    ASSERT_EQ(m.run().stop, CoreStop::Bkpt);
    for (unsigned r = 0; r < 8; ++r) m.core->set_reg(static_cast<CoreReg>(r), 0);
    m.bus.clear();
    m.backward.clear();
  }
  prepare(m, tm);
}

// The instruction boundaries of the program, one step() at a time, and the
// state at the stop on its BKPT (after the BKPT's fetch).
struct Stepped {
  std::vector<Seen> trace;
  Seen end;
};
Stepped stepped(const Timing& tm, const Mode& mode) {
  M0Machine m;
  build_program(m);
  prepare(m, tm, mode);
  Stepped s{{seen(m)}, {}};
  for (int k = 0; k < 1000; ++k) {
    const vb::RunResult r = m.core->step();
    if (r.stop == CoreStop::Bkpt) {
      s.end = seen(m);
      return s;
    }
    EXPECT_EQ(r.stop, CoreStop::Step);
    s.trace.push_back(seen(m));
  }
  ADD_FAILURE() << "the program did not reach its BKPT";
  return s;
}

// Every mode with every flash timing.
struct Case {
  Mode mode;
  Timing tm;
  std::string describe() const {
    return fmt::format("{} wait states, prefetch {}, {}, backward calls {}", tm.wait_states, tm.prefetch,
                       mode.warm ? "warm" : "cold", mode.calls ? "on" : "off");
  }
};
std::vector<Case> cases() {
  std::vector<Case> all;
  for (const Mode& mode : kModes) {
    for (const Timing& tm : kTimings) all.push_back({mode, tm});
  }
  return all;
}

TEST(M0Runs, EveryDeadlineStopsAtTheFirstBoundaryAtOrPastIt) {
  for (const Case& cs : cases()) {
    SCOPED_TRACE(cs.describe());
    const Mode& mode = cs.mode;
    const Timing& tm = cs.tm;
    const Stepped st = stepped(tm, mode);
    const std::vector<Seen>& trace = st.trace;
    ASSERT_GT(trace.size(), 40u);
    const uint64_t t0 = trace.front().cycle, t1 = trace.back().cycle;
    for (uint64_t d = t0; d <= t1 + 1; ++d) {
      M0Machine m;
      build_program(m);
      prepare(m, tm, mode);
      const vb::RunResult r = m.core->run(d);
      const Seen got = seen(m);
      if (d > t1) {
        EXPECT_EQ(r.stop, CoreStop::Bkpt) << d;
        EXPECT_EQ(got, st.end) << d << ": " << describe(got);
        continue;
      }
      size_t k = 0;
      while (trace[k].cycle < d) ++k;
      ASSERT_EQ(r.stop, CoreStop::Deadline) << d;
      EXPECT_EQ(got, trace[k]) << "deadline " << d << ": " << describe(got) << " instead of " << describe(trace[k]);
    }
  }
}

TEST(M0Runs, RunsInSlicesMatchSteppingWithTheSameBusAccesses) {
  for (const Case& cs : cases()) {
    SCOPED_TRACE(cs.describe());
    const Mode& mode = cs.mode;
    const Timing& tm = cs.tm;
    M0Machine ref;
    build_program(ref);
    prepare(ref, tm, mode);
    while (ref.core->step().stop == CoreStop::Step) {
    }
    // Slices of every length from 1 to 23 cycles, then the rest in one.
    for (uint64_t slice = 1; slice < 24; ++slice) {
      M0Machine m;
      build_program(m);
      prepare(m, tm, mode);
      vb::RunResult r;
      int runs = 0;
      do {
        r = m.core->run(m.core->cycle() + slice);
        ASSERT_LT(++runs, 2000);
      } while (r.stop == CoreStop::Deadline);
      EXPECT_EQ(r.stop, CoreStop::Bkpt) << slice;
      EXPECT_EQ(seen(m), seen(ref)) << slice << ": " << describe(seen(m));
      EXPECT_EQ(m.bus, ref.bus) << slice;
      EXPECT_EQ(m.backward, ref.backward) << slice;
    }
    // The loop's three taken branches, the two returns to lower addresses and
    // the stub's B, with the calls on.
    EXPECT_EQ(ref.backward.size(), mode.calls ? 6u : 0u);
  }
}

// ---- Host callbacks in the middle of a run ----

// A straight line of 16 instructions in flash with a peripheral store as its
// fourth (r6 = device); after it, r0 counts the instructions that ran.
void build_line(M0Machine& m) {
  Code c = m.code(kCode);
  c.h(t::movs(0, 1)).h(t::addsi(0, 1)).h(t::addsi(0, 1)).h(t::str(0, 6, 0));
  for (int k = 0; k < 11; ++k) c.h(t::addsi(0, 1));
  c.h(t::bkpt(2));
}
constexpr uint32_t kStore = kCode + 6;

struct Midway {
  const char* what;
  std::function<void(M0Machine&)> action;  // in the bus callback of the store
  CoreStop stop;
  uint32_t pc;  // where the run stops
};

const Midway kMidway[] = {
    {"a stop request ends the run after the store",
     [](M0Machine& m) { m.core->request_stop(); }, CoreStop::Requested, kStore + 2},
    {"a breakpoint set ahead stops the run there",
     [](M0Machine& m) { m.core->add_breakpoint(kStore + 8); }, CoreStop::Breakpoint, kStore + 8},
    {"a return address set ahead stops the run there",
     [](M0Machine& m) { m.core->set_return_address(kStore + 4); }, CoreStop::Returned, kStore + 4},
    {"time moved past the deadline ends the run at the next boundary",
     [](M0Machine& m) { m.core->advance(5000); }, CoreStop::Deadline, kStore + 2},
};

TEST(M0Runs, CallbacksInTheMiddleOfARunTakeEffectAtTheNextInstruction) {
  for (const Midway& mw : kMidway) {
    for (const Timing& tm : {Timing{0, false}, Timing{1, true}}) {
      SCOPED_TRACE(fmt::format("{}, {} wait states", mw.what, tm.wait_states));
      M0Machine m;
      build_line(m);
      // A first pass decodes the line and builds its runs.
      prepare(m, tm);
      m.core->set_reg(CoreReg::R6, kDevice);
      ASSERT_EQ(m.run().stop, CoreStop::Bkpt);
      ASSERT_EQ(m.r(0), 14u);
      prepare(m, tm);
      m.core->set_reg(CoreReg::R6, kDevice);
      m.on_bus_action = [&] { mw.action(m); };
      const vb::RunResult r = m.core->run(m.core->cycle() + 1000);
      EXPECT_EQ(r.stop, mw.stop);
      EXPECT_EQ(m.core->pc(), mw.pc);
      EXPECT_EQ(m.r(0), 3u + (mw.pc - kStore - 2) / 2) << "instructions run";
    }
  }
}

TEST(M0Runs, FlashTimingChangedInACallbackCostsFromTheNextInstruction) {
  // The run and the steps change the timing at the same store: the same cycles
  // at every boundary after it, and different ones from a run without it.
  uint64_t unchanged = 0, changed = 0;
  for (bool change : {false, true}) {
    M0Machine run, step;
    for (M0Machine* m : {&run, &step}) {
      build_line(*m);
      prepare(*m, {1, true});
      m->core->set_reg(CoreReg::R6, kDevice);
      if (change) m->on_bus_action = [m] { m->core->set_flash_timing(3, false); };
    }
    ASSERT_EQ(run.run().stop, CoreStop::Bkpt);
    while (step.core->step().stop == CoreStop::Step) {
    }
    EXPECT_EQ(seen(run), seen(step)) << describe(seen(run));
    EXPECT_EQ(run.bus, step.bus);
    (change ? changed : unchanged) = run.core->cycle();
  }
  EXPECT_GT(changed, unchanged);
}

TEST(M0Runs, HooksAndBreakpointsInsideALineAfterItsRunsWereBuilt) {
  M0Machine m;
  build_line(m);
  prepare(m, {1, true});
  m.core->set_reg(CoreReg::R6, kDevice);
  ASSERT_EQ(m.run().stop, CoreStop::Bkpt);
  // A hook in the middle sees the instructions before it done.
  uint32_t r0_at_hook = 0;
  m.core->set_hook(kCode + 0x10, true);
  m.on_hook_action = [&] { r0_at_hook = m.r(0); };
  prepare(m, {1, true});
  ASSERT_EQ(m.run().stop, CoreStop::Bkpt);
  EXPECT_EQ(m.hooks, std::vector<uint32_t>{kCode + 0x10});
  EXPECT_EQ(r0_at_hook, 7u);
  EXPECT_EQ(m.r(0), 14u);
  // A breakpoint there stops the run before it; removed, the line runs through.
  m.core->set_hook(kCode + 0x10, false);
  m.core->add_breakpoint(kCode + 0x0C);
  prepare(m, {1, true});
  EXPECT_EQ(m.run().stop, CoreStop::Breakpoint);
  EXPECT_EQ(m.core->pc(), kCode + 0x0C);
  EXPECT_EQ(m.r(0), 5u);
  m.core->remove_breakpoint(kCode + 0x0C);
  EXPECT_EQ(m.run().stop, CoreStop::Bkpt);
  EXPECT_EQ(m.r(0), 14u);
}

TEST(M0Runs, AStoreIntoTheRestOfItsOwnRunInRamIsSeen) {
  M0Machine m;
  const uint32_t at = kRam + 0x200;
  // movs r0,#1; strh r2,[r1] (r1 = at + 8); nop; nop; movs r3,#1 (patched); bkpt
  m.code(at).h(t::movs(0, 1)).h(t::strh(2, 1, 0)).h(t::kNop).h(t::kNop).h(t::movs(3, 1)).h(t::bkpt(0));
  for (uint16_t patch : {t::movs(3, 1), t::movs(3, 2)}) {  // the first pass stores what is there
    m.start(at);
    m.core->set_reg(CoreReg::R1, at + 8);
    m.core->set_reg(CoreReg::R2, patch);
    ASSERT_EQ(m.run().stop, CoreStop::Bkpt);
    EXPECT_EQ(m.r(3), patch & 0xFFu);
  }
}

TEST(M0Runs, RunsBuiltBeforeTheGenerationCountWentRoundAreNotTakenAsCurrent) {
  M0Machine m;
  build_line(m);
  vb::M0CoreTestAccess core{static_cast<vb::M0Core&>(*m.core)};
  prepare(m, {1, true});
  m.core->set_reg(CoreReg::R6, kDevice);
  ASSERT_EQ(m.run().stop, CoreStop::Bkpt);  // decodes the line
  const uint32_t last = vb::M0Core::kFlaggedRun - 1;  // the last count before it goes round
  core.gen() = last;
  prepare(m, {1, true});
  ASSERT_EQ(m.run().stop, CoreStop::Bkpt);  // builds its runs
  const vb::M0Core::Insn& first = core.entry(kCode);
  ASSERT_EQ(first.run_gen, last) << "the line's run was built";
  ASSERT_GT(first.run_len, 4u);
  m.core->add_breakpoint(kCode + 0x0C);  // a change: the count goes round
  EXPECT_NE(core.gen(), 0u) << "0 is what entries never built hold";
  EXPECT_LT(core.gen(), vb::M0Core::kFlaggedRun);
  for (uint32_t a = kCode; a < kCode + 0x20; a += 2) {
    const uint32_t g = core.entry(a).run_gen;
    EXPECT_NE(g & ~vb::M0Core::kFlaggedRun, core.gen()) << fmt::format("0x{:08X}", a);
  }
  prepare(m, {1, true});
  EXPECT_EQ(m.run().stop, CoreStop::Breakpoint);
  EXPECT_EQ(m.core->pc(), kCode + 0x0C);
}

// A loop of five turns (four taken backward branches to its head), with the
// pauses set before the run: the calls at the head it passes over.
struct PauseCase {
  const char* what;
  std::function<void(vb::Core&, uint32_t head)> set;
  size_t calls;
};

const PauseCase kPauses[] = {
    {"no pause", [](vb::Core&, uint32_t) {}, 4},
    {"a pause of two visits", [](vb::Core& c, uint32_t head) { c.pause_backward_calls(head, 2); }, 2},
    {"a pause longer than the loop", [](vb::Core& c, uint32_t head) { c.pause_backward_calls(head, 9); }, 0},
    {"a pause for another target in the same slot ends it",
     [](vb::Core& c, uint32_t head) {
       c.pause_backward_calls(head, 2);
       c.pause_backward_calls(head + 2 * vb::Core::kBackwardPauseSlots, 3);
     },
     4},
    {"a pause in another slot leaves it",
     [](vb::Core& c, uint32_t head) {
       c.pause_backward_calls(head, 2);
       c.pause_backward_calls(head + 2, 3);
     },
     2},
    {"a pause of 0 ends it",
     [](vb::Core& c, uint32_t head) {
       c.pause_backward_calls(head, 2);
       c.pause_backward_calls(head, 0);
     },
     4},
    {"clearing ends every pause",
     [](vb::Core& c, uint32_t head) {
       c.pause_backward_calls(head, 2);
       c.clear_backward_pauses();
     },
     4},
};

TEST(M0Runs, APauseAtALoopHeadPassesOverItsVisits) {
  for (const PauseCase& pc : kPauses) {
    SCOPED_TRACE(pc.what);
    M0Machine m;
    const uint32_t head = kCode + 2;
    m.code(kCode).h(t::movs(0, 5)).h(t::subsi(0, 1)).bcond(1, head).h(t::bkpt(0));
    m.start(kCode);
    pc.set(*m.core, head);
    ASSERT_EQ(m.run().stop, CoreStop::Bkpt);
    EXPECT_EQ(m.r(0), 0u);
    EXPECT_EQ(m.backward.size(), pc.calls);
    for (uint32_t target : m.backward) EXPECT_EQ(target, head);
  }
}

// Code in RAM pays no flash wait states, in runs as in steps: a line of
// one-cycle instructions takes one cycle each whatever the flash timing.
TEST(M0Runs, CodeInRamTakesNoWaitStatesInRuns) {
  for (const Timing& tm : kTimings) {
    SCOPED_TRACE(fmt::format("{} wait states, prefetch {}", tm.wait_states, tm.prefetch));
    M0Machine m;
    const uint32_t at = kRam + 0x100;
    Code c = m.code(at);
    c.h(t::movs(0, 0));
    for (int k = 0; k < 12; ++k) c.h(t::addsi(0, 1));
    c.h(t::bkpt(0));
    for (bool stepping : {false, true}) {
      // The first pass decodes the line; the second runs it in one run.
      for (int pass = 0; pass < 2; ++pass) {
        prepare(m, tm, at);
        const uint64_t t0 = m.core->cycle();
        if (stepping) {
          while (m.core->step().stop == CoreStop::Step) {
          }
        } else {
          ASSERT_EQ(m.run().stop, CoreStop::Bkpt);
        }
        EXPECT_EQ(m.core->cycle() - t0, 13u) << (stepping ? "steps" : "run") << ", pass " << pass;
        EXPECT_EQ(m.r(0), 12u);
      }
    }
  }
}

// ---- Fetch stalls a run knows ahead ----

// Runs to the BKPT, one step() at a time or in runs, at most `limit`
// instructions; the state there.
Seen to_bkpt(M0Machine& m, bool stepping, unsigned limit = 1000) {
  for (unsigned k = 0; k < limit; ++k) {
    const CoreStop stop = stepping ? m.core->step().stop : m.run().stop;
    if (stop == CoreStop::Bkpt) return seen(m);
    EXPECT_EQ(stop, stepping ? CoreStop::Step : CoreStop::Deadline);
  }
  ADD_FAILURE() << "the program did not reach its BKPT";
  return {};
}

// With prefetch, a sequential word is ready 1 + W cycles after the word
// before became the fetch word. Here the word at X follows P, whose word became
// the fetch word either at S (the loop entered from S: S and P take 2 cycles)
// or at P itself (a branch to P fetches its word afresh: P takes 1): with one
// wait state X stalls in the second case only, though the same X follows the
// same P. The loop is entered at P first, then from S; the runs built for one
// way in must not lend their stall to the other.
TEST(M0Runs, AWordAfterABranchTargetStallsAsItsOwnWayInGives) {
  const uint32_t s = kCode + 8, p = kCode + 10, x = kCode + 12;
  auto build = [&](M0Machine& m) {
    Code c = m.code(kCode);
    c.h(t::movs(2, 2)).h(t::movs(1, 3)).b(p).h(t::kNop);  // enter the loop at P
    ASSERT_EQ(c.here(), s);
    c.h(t::movs(1, 3))              // S: a word's first halfword
        .h(t::adds3(0, 0, 1))        // P: its second, the loop's head
        .h(t::subsi(1, 1))           // X: the next word
        .bcond(1, p)                 // bne P
        .h(t::subsi(2, 1))
        .bcond(1, s)                 // bne S: the second time round, from S
        .h(t::bkpt(0));
    ASSERT_EQ(x % 4, 0u);
  };
  for (const Mode& mode : kModes) {
    for (const Timing& tm : kTimings) {
      SCOPED_TRACE((Case{mode, tm}.describe()));
      M0Machine ran, stepped;
      for (M0Machine* m : {&ran, &stepped}) {
        build(*m);
        prepare(*m, tm, mode);
      }
      const uint64_t first = ran.core->instructions();
      const Seen r = to_bkpt(ran, false), st = to_bkpt(stepped, true);
      EXPECT_EQ(r, st) << describe(r) << "\n" << describe(st);
      EXPECT_EQ(r.instructions - first, 3u + 2u * (1u + 3u * 3u + 2u) - 1u);
      EXPECT_EQ(ran.r(0), 6u);
    }
  }
}

// A run that stops between the instruction that makes a word the fetch word
// and the next word's fetch goes on with the stall a run without the stop
// takes: the time the word became the fetch word is kept where the run ends.
// Here S's word becomes the fetch word in the middle of a run, P (a peripheral
// load whose callback may ask for a stop) follows, and X's word comes after
// them: with three wait states X stalls 1 cycle (S and P take 3).
TEST(M0Runs, ARunStoppedInTheMiddleOfAWordGoesOnWithTheStallOfOneNotStopped) {
  const uint32_t lit = kFlash + 0x400, x = kCode + 8;
  auto build = [&](M0Machine& m) {
    m.set_flash32(lit, kDevice);
    Code c = m.code(kCode);
    c.h(t::ldr_lit(3, (lit - ((c.here() + 4) & ~3u)) / 4))  // r3 = device
        .h(t::ldr_lit(4, (lit - ((c.here() + 4) & ~3u)) / 4))
        .h(t::movs(1, 1))           // S: its word's first instruction
        .h(t::ldr(2, 3, 0))         // P: a peripheral load
        .h(t::adds(0, 0, 2))        // X: the next word
        .h(t::movs(5, 5))
        .h(t::bkpt(0));
    ASSERT_EQ(c.here(), x + 6);
  };
  for (const Timing& tm : kTimings) {
    SCOPED_TRACE(fmt::format("{} wait states, prefetch {}", tm.wait_states, tm.prefetch));
    M0Machine plain, stopped, stepped;
    for (M0Machine* m : {&plain, &stopped, &stepped}) {
      build(*m);
      m->device[0] = 7;
      // A first pass decodes the code and builds its runs.
      prepare(*m, tm);
      ASSERT_EQ(m->run().stop, CoreStop::Bkpt);
      prepare(*m, tm);
      m->core->set_reg(CoreReg::R0, 0);
    }
    const Seen want = to_bkpt(stepped, true);
    EXPECT_EQ(to_bkpt(plain, false), want);
    stopped.on_bus_action = [&] { stopped.core->request_stop(); };
    ASSERT_EQ(stopped.run().stop, CoreStop::Requested);
    EXPECT_EQ(stopped.core->pc(), x);
    stopped.on_bus_action = nullptr;
    const Seen after_stop = to_bkpt(stopped, false);
    EXPECT_EQ(after_stop, want) << describe(after_stop) << "\n" << describe(want);
    EXPECT_EQ(stopped.r(0), 7u);
  }
}

// Runs built with prefetch find words ready that without it stall W cycles
// each: prefetch turned off (the wait states unchanged) costs the next run
// what it costs steps.
TEST(M0Runs, PrefetchTurnedOffAfterTheRunsWereBuiltStallsEverySequentialWord) {
  M0Machine ran, stepped;
  for (M0Machine* m : {&ran, &stepped}) {
    Code c = m->code(kCode);
    for (int k = 0; k < 12; ++k) c.h(t::addsi(0, 1));
    c.h(t::bkpt(0));
    // Two passes with prefetch: the first decodes the line, the second
    // builds its run from the start.
    for (int pass = 0; pass < 2; ++pass) {
      prepare(*m, {1, true});
      ASSERT_EQ(m->run().stop, CoreStop::Bkpt);
    }
    prepare(*m, {1, false});
  }
  const uint64_t t0 = ran.core->cycle();
  const Seen r = to_bkpt(ran, false), st = to_bkpt(stepped, true);
  EXPECT_EQ(r, st) << describe(r) << "\n" << describe(st);
  // 12 one-cycle instructions in 6 words (and the BKPT's), each word 1 wait state.
  EXPECT_EQ(r.cycle - t0, 12u + 7u);
}

}  // namespace
