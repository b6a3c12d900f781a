// The board's debugging side, on both cores where the reference has it:
// breakpoints, single steps, watchpoints on RAM and on peripheral registers,
// peeks without side effects, faults as stops, and exceptions thrown by
// callbacks during a run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <stdexcept>
#include <string>

#include "vboard/board.h"

namespace {

using ::testing::HasSubstr;

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

vb::BoardOptions on(vb::CoreKind core) {
  vb::BoardOptions o;
  o.core = core;
  return o;
}

std::string core_name(const ::testing::TestParamInfo<vb::CoreKind>& info) {
  return info.param == vb::CoreKind::M0 ? "m0" : "unicorn";
}

class BothCores : public ::testing::TestWithParam<vb::CoreKind> {};

TEST_P(BothCores, AnExceptionInACallbackEndsTheRunAndComesOutOfTheCall) {
  vb::Board b(TOUCHKEY_PROBE_IMAGE, on(GetParam()));
  b.on_entry("probe_add4", [&] { b.symbol("no_such_symbol"); });
  EXPECT_THAT(error_of([&] { b.call("probe_add4", {1, 2, 3, 4}); }), HasSubstr("no symbol 'no_such_symbol'"));
  // The board goes on: a fresh call returns.
  EXPECT_EQ(b.call("probe_count", {5}), 5u);

  vb::Board d(TOUCHKEY_IMAGE, on(GetParam()));
  d.on_change("TOUCH_READ_OK", [] { throw std::runtime_error("from a change callback"); });
  d.reset();
  EXPECT_THAT(error_of([&] { d.run_for_ms(100); }), HasSubstr("from a change callback"));
}

TEST_P(BothCores, ABreakpointStopsBeforeItsInstructionAndARunResumesFromIt) {
  vb::Board b(TOUCHKEY_IMAGE, on(GetParam()));
  const uint32_t start = b.symbol("TSC_Start").address & ~1u;
  b.add_breakpoint(start);
  b.reset();
  ASSERT_EQ(b.run_for_ms(100), vb::Stop::Breakpoint);
  EXPECT_EQ(b.pc(), start);
  const uint64_t at = b.cycles();
  // Resuming runs the instruction at the breakpoint, then stops there again one main-loop turn later.
  ASSERT_EQ(b.run_for_ms(100), vb::Stop::Breakpoint);
  EXPECT_EQ(b.pc(), start);
  EXPECT_GT(b.cycles(), at);
  b.remove_breakpoint(start);
  EXPECT_EQ(b.run_for_ms(1), vb::Stop::Deadline);
}

TEST_P(BothCores, AStepRunsOneInstruction) {
  vb::Board b(TOUCHKEY_PROBE_IMAGE, on(GetParam()));
  b.reset();
  const uint32_t pc = b.pc();
  EXPECT_EQ(b.step(), vb::Stop::Deadline);
  EXPECT_EQ(b.pc(), pc + 2) << "ldr r0, =probe_counter";
  EXPECT_EQ(b.reg(vb::CoreReg::R0), b.symbol("probe_counter").address);
  EXPECT_EQ(b.cycles(), 2u);
}

TEST_P(BothCores, AWatchpointOnAGlobalStopsAfterTheStoreThatChangesIt) {
  vb::Board b(TOUCHKEY_IMAGE, on(GetParam()));
  const vb::Symbol& flag = b.symbol("TOUCH_READ_OK");
  b.add_watchpoint(flag.address, flag.size, vb::WatchKind::Write);
  b.reset();
  // Start-up clears it, then the first scan pass raises it.
  ASSERT_EQ(b.run_for_ms(200), vb::Stop::Watchpoint);
  EXPECT_EQ(b.watch_hit(), flag.address);
  ASSERT_EQ(b.run_for_ms(200), vb::Stop::Watchpoint);
  while (b.get<uint8_t>("TOUCH_READ_OK") == 0) ASSERT_EQ(b.run_for_ms(200), vb::Stop::Watchpoint);
  EXPECT_THAT(b.where(b.pc()), HasSubstr("TSC_Start"));
}

TEST_P(BothCores, AReadWatchpointOnAPeripheralRegisterStopsAfterTheRead) {
  vb::Board b(TOUCHKEY_IMAGE, on(GetParam()));
  const uint32_t tim3_sr = 0x40000410;
  b.add_watchpoint(tim3_sr, 2, vb::WatchKind::Read);
  b.reset();
  ASSERT_EQ(b.run_for_ms(200), vb::Stop::Watchpoint);
  EXPECT_EQ(b.watch_hit(), tim3_sr);
  EXPECT_THAT(b.where(b.pc()), HasSubstr("TSC_Start"));
}

INSTANTIATE_TEST_SUITE_P(Cores, BothCores, ::testing::Values(vb::CoreKind::M0, vb::CoreKind::Unicorn), core_name);

TEST(Peek, ADebuggerLookAtTheCaptureRegisterClearsNothing) {
  vb::Board b(TOUCHKEY_IMAGE);
  b.reset();
  // Run until a capture is pending in TIM3 (SR bit 1).
  ASSERT_TRUE(b.run_until([&] { return (b.models().tim3().status() & 2u) != 0; }, 20'000'000, 50));
  const auto sr = b.peek_memory(0x40000410, 2);
  const auto ccr1 = b.peek_memory(0x40000434, 4);
  EXPECT_EQ(sr[0] & 2u, 2u);
  EXPECT_EQ(b.models().tim3().status() & 2u, 2u) << "peeking CCR1 must not clear the flag";
  EXPECT_EQ(ccr1, b.peek_memory(0x40000434, 4));
  // RAM and flash through the same call.
  EXPECT_EQ(b.peek_memory(vb::kFlashBase, 8), b.read_memory(vb::kFlashBase, 8));
}

TEST(Faults, AStopByDefaultAndTheFirmwaresHandlerOnRequest) {
  // An undefined instruction in RAM, called as a function.
  const uint32_t at = vb::kRamBase + 0x1000;
  {
    vb::Board b(TOUCHKEY_IMAGE);
    b.write_memory(at, {0x00, 0xDE, 0x70, 0x47});  // udf #0; bx lr
    EXPECT_THAT(error_of([&] { b.call_address(at | 1); }),
                HasSubstr(fmt::format("HardFault: undefined instruction at PC 0x{:08X}", at)));
  }
  {
    vb::BoardOptions o;
    o.fault_to_handler = true;
    vb::Board b(TOUCHKEY_IMAGE, o);
    b.write_memory(at, {0x00, 0xDE, 0x70, 0x47});
    // The firmware's HardFault handler loops for ever: the call never returns.
    EXPECT_THAT(error_of([&] { b.call_address(at | 1, {}, 10'000); }), HasSubstr("HardFault_Handler"));
    EXPECT_EQ(b.reg(vb::CoreReg::XPSR) & 0x3Fu, 3u) << "in the HardFault exception";
    // Its frame holds the faulting PC.
    const uint32_t sp = b.reg(vb::CoreReg::SP);
    EXPECT_EQ(b.read_u32(sp + 24), at);
  }
  {
    vb::Board b(TOUCHKEY_IMAGE);
    b.set_debugger_attached(true);
    b.write_memory(at, {0x00, 0xDE, 0x70, 0x47});
    b.set_reg(vb::CoreReg::PC, at);
    EXPECT_EQ(b.run_for_cycles(100), vb::Stop::Fault);
    ASSERT_TRUE(b.last_fault().has_value());
    EXPECT_EQ(b.last_fault()->cause, vb::FaultCause::UndefinedInstruction);
    EXPECT_EQ(b.last_fault()->pc, at);
    EXPECT_EQ(b.last_fault()->instruction, 0xDE00u);
  }
}

}  // namespace
