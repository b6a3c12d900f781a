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
  vb::BoardOptions o;
  o.core = vb::CoreKind::M0;
  o.fast_forward = fast_forward;
  o.trace = trace;
  o.prepare_ram = false;
  o.ram_fill = 0xA5;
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
