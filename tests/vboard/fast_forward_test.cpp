// Fast-forward: the board skips whole loop iterations that change nothing, and
// what the firmware does is the same as without it: the same accesses at the
// same cycles, the same pins, the same globals.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "TK_LIB.h"
#include "vboard/board.h"

namespace {

vb::BoardOptions cold(bool fast_forward, bool trace = false) {
  vb::BoardOptions o = vb::powered_up();
  o.core = vb::CoreKind::M0;
  o.fast_forward = fast_forward;
  o.trace = trace;
  return o;
}

// The trace with every repeat entry replaced by the entries it stands for.
std::vector<vb::Access> expanded(const std::vector<vb::Access>& t) {
  std::vector<vb::Access> out;
  for (const auto& a : t) {
    if (a.kind != vb::Access::Kind::Repeat) {
      out.push_back(a);
      continue;
    }
    EXPECT_LE(a.span, out.size());
    const std::vector<vb::Access> once(out.end() - a.span, out.end());
    for (uint64_t k = 1; k <= a.repeat; ++k) {
      for (auto e : once) {
        e.cycle += k * a.period;
        out.push_back(e);
      }
    }
  }
  return out;
}

std::string text(const vb::Board& b, const vb::Access& a) {
  return fmt::format("{} pc 0x{:08X} {}", a.cycle, a.pc, b.bus().describe(a));
}

struct PinEvent {
  uint64_t cycle;
  int pin;
  bool high;
  bool operator==(const PinEvent&) const = default;
};

std::vector<PinEvent> pins(const vb::Board& b, char port) {
  std::vector<PinEvent> out;
  for (const auto& e : b.models().gpio(port).history()) out.push_back({e.cycle, e.pin, !e.drives_low()});
  return out;
}

TEST(FastForward, ALoopThatCountsItsTurnsIsNeverSkipped) {
  // probe_count(n) counts in a register to n: every turn differs from the last.
  vb::Board b(TOUCHKEY_PROBE_IMAGE, cold(true));
  EXPECT_EQ(b.call("probe_count", {200'000}), 200'000u);
  EXPECT_EQ(b.skipped_cycles(), 0u);
}

TEST(FastForward, CallsFromTheHostWithTheSameArgumentsAreNoLoop) {
  // probe_count(1) takes its backward branch once per call, with the same
  // registers, RAM and models every time: from one call's visit of the loop head
  // to the next call's, the core returned to the host and the host started it
  // again, which the firmware would not do by itself. Every call takes the same
  // cycles and nothing is skipped, as without fast-forward.
  vb::Board fast(TOUCHKEY_PROBE_IMAGE, cold(true));
  vb::Board slow(TOUCHKEY_PROBE_IMAGE, cold(false));
  constexpr uint64_t kBound = 1'000'000;  // cycles a call may take at most
  for (int call = 0; call < 6; ++call) {
    for (vb::Board* b : {&fast, &slow}) ASSERT_EQ(b->call("probe_count", {1}, kBound), 1u) << "call " << call;
    ASSERT_EQ(fast.cycles(), slow.cycles()) << "after call " << call;
  }
  EXPECT_LT(slow.cycles(), 6 * 100u) << "a call is a few instructions";
  EXPECT_EQ(fast.skipped_cycles(), 0u);
}

TEST(FastForward, AnImageThatCountsItsTurnsAndTogglesAPinRunsAsWithout) {
  vb::Board fast(TOUCHKEY_HEARTBEAT_IMAGE, cold(true));
  vb::Board slow(TOUCHKEY_HEARTBEAT_IMAGE, cold(false));
  for (vb::Board* b : {&fast, &slow}) {
    b->reset();
    b->models().electrodes().touch(11, 15);
    b->run_for_ms(1000);
  }
  const uint32_t turns = slow.get<uint32_t>("g_turns");
  EXPECT_GT(turns, 10'000u);
  EXPECT_EQ(fast.get<uint32_t>("g_turns"), turns);
  EXPECT_EQ(fast.get<uint32_t>("g_toggles"), slow.get<uint32_t>("g_toggles"));
  EXPECT_EQ(fast.get<uint32_t>("g_toggles"), turns / 1000);
  EXPECT_EQ(pins(fast, 'B'), pins(slow, 'B'));
  EXPECT_EQ(pins(fast, 'C'), pins(slow, 'C'));
  EXPECT_EQ(fast.read_memory(vb::kRamBase, vb::kRamSize), slow.read_memory(vb::kRamBase, vb::kRamSize));
  EXPECT_EQ(fast.cycles(), slow.cycles());
}

TEST(FastForward, TheDemoDoesTheSameAccessesAtTheSameCyclesWithAndWithout) {
  vb::Board fast(TOUCHKEY_IMAGE, cold(true, true));
  vb::Board slow(TOUCHKEY_IMAGE, cold(false, true));
  for (vb::Board* b : {&fast, &slow}) {
    b->models().electrodes().set_white_noise(0.7);
    b->reset();
    b->run_for_ms(150);
    b->models().electrodes().touch(11, 12);  // key 12
    b->run_for_ms(150);
    b->models().electrodes().release(11);
    b->run_for_ms(150);
  }
  EXPECT_GT(fast.skipped_cycles(), fast.cycles() / 2) << "most of the time the demo only waits";
  EXPECT_EQ(slow.skipped_cycles(), 0u);
  const auto a = expanded(fast.bus().trace());
  const auto& b = slow.bus().trace();
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    ASSERT_EQ(text(fast, a[i]), text(slow, b[i])) << "entry " << i;
  }
  EXPECT_EQ(pins(fast, 'C'), pins(slow, 'C'));
  EXPECT_FALSE(pins(slow, 'C').empty());
  EXPECT_EQ(fast.read_memory(vb::kRamBase, vb::kRamSize), slow.read_memory(vb::kRamBase, vb::kRamSize));
}

TEST(FastForward, AnEntryCallbackKeepsItsLoopRunning) {
  // A callback could count its calls: a loop that reaches one is never skipped.
  vb::Board b(TOUCHKEY_IMAGE, cold(true));
  uint64_t calls = 0;
  b.on_entry("TSC_Start", [&] { ++calls; });
  b.reset();
  b.run_for_ms(100);
  EXPECT_EQ(b.skipped_cycles(), 0u);
  vb::Board slow(TOUCHKEY_IMAGE, cold(false));
  uint64_t slow_calls = 0;
  slow.on_entry("TSC_Start", [&] { ++slow_calls; });
  slow.reset();
  slow.run_for_ms(100);
  EXPECT_EQ(calls, slow_calls);
}

}  // namespace

namespace {

TEST(FastForward, ABreakpointSetBetweenRunsInAnIdleLoopStopsItsNextTurn) {
  // Runs in slices let the detector learn the idle main loop; a breakpoint set
  // between two slices must stop the next turn, not be skipped over.
  vb::Board b(TOUCHKEY_IMAGE, cold(true));
  b.reset();
  for (int i = 0; i < 300; ++i) b.run_for_ms(1);
  ASSERT_GT(b.skipped_cycles(), 0u);
  const uint32_t start = b.symbol("TSC_Start").address & ~1u;
  b.add_breakpoint(start);
  const double before = b.ms();
  ASSERT_EQ(b.run_for_ms(50), vb::Stop::Breakpoint);
  EXPECT_EQ(b.pc(), start);
  EXPECT_LT(b.ms() - before, 0.05) << "one main-loop turn is about 10 us";
}

}  // namespace

namespace {

// Thumb halfwords as the little-endian bytes they are in memory.
template <size_t N>
std::vector<uint8_t> thumb_bytes(const uint16_t (&code)[N]) {
  std::vector<uint8_t> bytes;
  for (uint16_t h : code) {
    bytes.push_back(static_cast<uint8_t>(h));
    bytes.push_back(static_cast<uint8_t>(h >> 8));
  }
  return bytes;
}

// Thumb code written to RAM: a loop that waits while Z (0x20001800) is 0. Once
// the host sets Z, it counts Y (0x20001804) down to 0, one per turn, and from
// then on toggles X (0x20001C00, a chunk of RAM no store has touched before)
// between 0 and 0x55, one change per turn: never a turn that changes nothing.
//   r4 = 0x20001800, r5 = 0x20001C00, r6 = 0x55
constexpr uint32_t kLoop = 0x20001000;
const std::vector<uint8_t> kToggleCode = [] {
  const uint16_t code[] = {
      0x6820,  // 00 head: ldr r0, [r4]      Z
      0x2800,  // 02       cmp r0, #0
      0xD00C,  // 04       beq done
      0x6860,  // 06       ldr r0, [r4, #4]  Y
      0x2800,  // 08       cmp r0, #0
      0xD002,  // 0A       beq check_x
      0x1E40,  // 0C       subs r0, r0, #1
      0x6060,  // 0E       str r0, [r4, #4]  Y = Y - 1
      0xE006,  // 10       b done
      0x6828,  // 12 check_x: ldr r0, [r5]   X
      0x42B0,  // 14       cmp r0, r6
      0xD102,  // 16       bne set_x
      0x2000,  // 18       movs r0, #0
      0x6028,  // 1A       str r0, [r5]      X = 0
      0xE000,  // 1C       b done
      0x602E,  // 1E set_x: str r6, [r5]     X = 0x55
      0x2000,  // 20 done: movs r0, #0
      0xE7ED,  // 22       b head
  };
  return thumb_bytes(code);
}();

TEST(FastForward, HostWritesToRamThatNoStoreTouchedAreSeenAfterwards) {
  // The host's writes change RAM behind the core. A chunk the firmware has not
  // stored to since the detector copied RAM must still be seen with the host's
  // value: here the first store to X, two turns after the host's write, puts
  // back the value X had before it, and the loop then toggles X for ever.
  std::vector<uint32_t> x_seen;
  std::vector<uint64_t> cycles_run;
  for (bool fast_forward : {true, false}) {
    vb::Board b(TOUCHKEY_PROBE_IMAGE, cold(fast_forward));
    b.write_memory(kLoop, kToggleCode);
    b.write_memory(0x20001800, std::vector<uint8_t>(8, 0));
    b.write_memory(0x20001C00, std::vector<uint8_t>(4, 0));
    b.set_reg(vb::CoreReg::R4, 0x20001800);
    b.set_reg(vb::CoreReg::R5, 0x20001C00);
    b.set_reg(vb::CoreReg::R6, 0x55);
    b.set_reg(vb::CoreReg::PC, kLoop);
    b.run_for_cycles(20'000);  // waiting: skipped with fast-forward
    const uint64_t idle_skipped = b.skipped_cycles();
    EXPECT_EQ(idle_skipped > 0, fast_forward);
    b.write_memory(0x20001800, {1, 0, 0, 0, 2, 0, 0, 0});  // Z = 1, Y = 2
    b.write_memory(0x20001C00, {0x55, 0, 0, 0});            // X = 0x55
    for (uint64_t cycles : {20'001u, 20'002u, 20'003u, 20'004u}) {
      b.run_for_cycles(cycles);
      x_seen.push_back(b.read_u32(0x20001C00));
    }
    EXPECT_EQ(b.skipped_cycles(), idle_skipped) << "a loop that toggles X is never skipped";
    cycles_run.push_back(b.cycles());
  }
  ASSERT_EQ(x_seen.size(), 8u);
  EXPECT_EQ(std::vector<uint32_t>(x_seen.begin(), x_seen.begin() + 4), std::vector<uint32_t>(x_seen.begin() + 4, x_seen.end()));
  EXPECT_EQ(cycles_run[0], cycles_run[1]);
}

}  // namespace

namespace {

// Thumb code written to RAM: TIM3 counts one per 100 cycles (PSC 99) and the
// loop polls CNT until it reaches 300, then stores what it read to
// 0x20001C00 and waits for ever (b .). Between two counts about 16 turns of
// the poll find the core, RAM and the models exactly as before: only the read
// of a running counter tells them apart, and it changes with time alone.
//   r4 = RCC, r5 = TIM3, r6 = 300, r7 = 0x20001C00
const std::vector<uint8_t> kPollCode = [] {
  const uint16_t code[] = {
      0x69E0,  // 00       ldr r0, [r4, #0x1C]  APB1ENR
      0x2102,  // 02       movs r1, #2          TIM3EN
      0x4308,  // 04       orrs r0, r1
      0x61E0,  // 06       str r0, [r4, #0x1C]
      0x2063,  // 08       movs r0, #99
      0x8528,  // 0A       strh r0, [r5, #0x28]  PSC = 99
      0x2001,  // 0C       movs r0, #1
      0x82A8,  // 0E       strh r0, [r5, #0x14]  EGR = UG: PSC in effect, CNT = 0
      0x8028,  // 10       strh r0, [r5]        CR1 = CEN
      0x6A68,  // 12 poll: ldr r0, [r5, #0x24]   CNT
      0x42B0,  // 14       cmp r0, r6
      0xD3FC,  // 16       bcc poll
      0x6038,  // 18       str r0, [r7]
      0xE7FE,  // 1A       b .
  };
  return thumb_bytes(code);
}();

TEST(FastForward, ALoopPollingARunningCounterIsNotSkippedPastItsExit) {
  // Skipping the poll's identical turns up to the timer's next event (its
  // overflow, 6.5 million cycles on) or the run's end would leave it polling
  // when CNT has long passed 300. The wait after it is skipped.
  struct Seen {
    uint32_t count;
    uint64_t cycles, skipped;
  };
  std::vector<Seen> seen;
  for (bool fast_forward : {false, true}) {
    vb::Board b(TOUCHKEY_PROBE_IMAGE, cold(fast_forward));
    b.write_memory(kLoop, kPollCode);
    b.write_memory(0x20001C00, std::vector<uint8_t>(4, 0xEE));
    b.set_reg(vb::CoreReg::R4, 0x40021000);
    b.set_reg(vb::CoreReg::R5, 0x40000400);
    b.set_reg(vb::CoreReg::R6, 300);
    b.set_reg(vb::CoreReg::R7, 0x20001C00);
    b.set_reg(vb::CoreReg::PC, kLoop);
    b.run_for_cycles(100'000);
    seen.push_back({b.read_u32(0x20001C00), b.cycles(), b.skipped_cycles()});
  }
  EXPECT_EQ(seen[0].count, 300u) << "the poll reads every count (a turn is shorter than a tick)";
  EXPECT_EQ(seen[1].count, 300u);
  EXPECT_EQ(seen[1].cycles, seen[0].cycles);
  EXPECT_EQ(seen[0].skipped, 0u);
  EXPECT_GT(seen[1].skipped, 50'000u) << "the wait after the poll is skipped";
}

}  // namespace

namespace {

// Thumb code written to RAM: a wait whose turn visits two loop heads 1 KiB
// apart, so that they take one slot of the core's pauses (the slot is the
// head's address over two, modulo 256): the BL to a function that reads TIM3's
// update flag (head 0x20001000) and the branch back to that BL (head
// 0x20001400). TIM3 overflows every 201 x 100 cycles (PSC 99, ARR 200); at each
// overflow the loop clears the flag and stores its count of overflows to
// 0x20001C00, and after the third it waits for ever (b .).
//   r4 = RCC, r5 = TIM3, r7 = 0x20001C00
constexpr uint32_t kFlagFunction = 0x20001000, kSetUp = 0x200013E0;
const std::vector<uint8_t> kFlagFunctionCode = [] {
  const uint16_t code[] = {
      0x8A28,  // 00 f:    ldrh r0, [r5, #0x10]  SR
      0x2101,  // 02       movs r1, #1
      0x4008,  // 04       ands r0, r1           UIF
      0x4770,  // 06       bx lr
  };
  return thumb_bytes(code);
}();
const std::vector<uint8_t> kTwoHeadWaitCode = [] {
  const uint16_t code[] = {
      0x69E0,          // 3E0       ldr r0, [r4, #0x1C]  APB1ENR
      0x2102,          // 3E2       movs r1, #2          TIM3EN
      0x4308,          // 3E4       orrs r0, r1
      0x61E0,          // 3E6       str r0, [r4, #0x1C]
      0x2063,          // 3E8       movs r0, #99
      0x8528,          // 3EA       strh r0, [r5, #0x28]  PSC = 99
      0x20C8,          // 3EC       movs r0, #200
      0x62E8,          // 3EE       str r0, [r5, #0x2C]   ARR = 200
      0x2001,          // 3F0       movs r0, #1
      0x82A8,          // 3F2       strh r0, [r5, #0x14]  EGR = UG
      0x2000,          // 3F4       movs r0, #0
      0x8228,          // 3F6       strh r0, [r5, #0x10]  SR = 0
      0x2001,          // 3F8       movs r0, #1
      0x8028,          // 3FA       strh r0, [r5]         CR1 = CEN
      0x2600,          // 3FC       movs r6, #0
      0x46C0,          // 3FE       nop
      0xF7FF, 0xFDFE,  // 400 head: bl f (0x20001000)
      0x2800,          // 404       cmp r0, #0
      0xD0FB,          // 406       beq head
      0x2000,          // 408       movs r0, #0
      0x8228,          // 40A       strh r0, [r5, #0x10]  SR = 0
      0x3601,          // 40C       adds r6, #1
      0x603E,          // 40E       str r6, [r7]
      0x2E03,          // 410       cmp r6, #3
      0xD1F5,          // 412       bne head
      0xE7FE,          // 414       b .
  };
  return thumb_bytes(code);
}();

TEST(FastForward, TwoHeadsOfOneLoopInOnePauseSlotAreSkippedUpToEachEvent) {
  // Both heads keep what the detector learnt of them, though they share a
  // slot: the wait is skipped, each time up to the timer's overflow, and the
  // count goes up at the very cycles it does without fast-forward.
  struct Seen {
    std::vector<uint32_t> counts;  // after each slice
    std::vector<uint8_t> ram;
    uint64_t cycles, skipped;
  };
  std::vector<Seen> seen;
  for (bool fast_forward : {false, true}) {
    vb::Board b(TOUCHKEY_PROBE_IMAGE, cold(fast_forward));
    b.write_memory(kFlagFunction, kFlagFunctionCode);
    b.write_memory(kSetUp, kTwoHeadWaitCode);
    b.write_memory(0x20001C00, std::vector<uint8_t>(4, 0));
    b.set_reg(vb::CoreReg::R4, 0x40021000);
    b.set_reg(vb::CoreReg::R5, 0x40000400);
    b.set_reg(vb::CoreReg::R7, 0x20001C00);
    b.set_reg(vb::CoreReg::PC, kSetUp);
    Seen s;
    for (int slice = 0; slice < 20; ++slice) {
      b.run_for_cycles(4'000);
      s.counts.push_back(b.read_u32(0x20001C00));
    }
    s.ram = b.read_memory(vb::kRamBase, vb::kRamSize);
    s.cycles = b.cycles();
    s.skipped = b.skipped_cycles();
    seen.push_back(std::move(s));
  }
  EXPECT_EQ(seen[0].counts.back(), 3u) << "three overflows in 80,000 cycles";
  EXPECT_EQ(seen[0].counts[4], 0u) << "none in the first 20,000 cycles";
  EXPECT_EQ(seen[1].counts, seen[0].counts);
  EXPECT_EQ(seen[1].ram, seen[0].ram);
  EXPECT_EQ(seen[1].cycles, seen[0].cycles);
  EXPECT_EQ(seen[0].skipped, 0u);
  EXPECT_GT(seen[1].skipped, 70'000u) << "the waits between the overflows are skipped, not only the one after them";
}

}  // namespace
