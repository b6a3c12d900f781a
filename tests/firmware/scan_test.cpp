// A live scan of keys 9 to 16 on the electrode model: TSC_Init with the
// demonstration's record, the eight keys enabled, and TSC_Start called over and
// over as the main loop does, with real measurements completing in simulated
// time. Checks the order of the measurements, the filtered readings against the
// modelled pulse counts, TOUCH_READ_OK once per pass, a touch carried through key
// evaluation, and the simulated duration of one scan pass.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "frontend_fixture.h"

namespace tk {
namespace {

constexpr int kFirst = 8;  // channels 8..15: keys 9..16
constexpr int kLast = 15;
constexpr int kKeys = kLast - kFirst + 1;
constexpr int kPerPass = 9 * kKeys;  // stored samples of one pass

class LiveScanTest : public FrontEndTest {
 protected:
  LiveScanTest() {
    // Long runs: the register trace is not needed here.
    board().bus().set_recording(false);
    electrodes().set_seed(7);
    electrodes().set_white_noise(1.0);
  }
  // TSC_Init with the demonstration's record and keys 9 to 16 enabled at 40, as
  // the application does.
  void Begin() {
    Init(kDemoRecord);
    for (int key = kFirst + 1; key <= kLast + 1; ++key) board().call(fmt::format("TSC_EnableKey{}", key), {40});
  }
  // Calls TSC_Start until it raises TOUCH_READ_OK; the flag is left raised.
  ::testing::AssertionResult ScanPass(int max_calls = 400000) {
    for (int calls = 1; calls <= max_calls; ++calls) {
      Start();
      if (U8("TOUCH_READ_OK") != 0) return ::testing::AssertionSuccess();
      if (const std::string why = Stuck(); !why.empty()) return ::testing::AssertionFailure() << why;
    }
    return ::testing::AssertionFailure() << "no pass completed in " << max_calls << " calls";
  }
  // One completed pass followed by its evaluation.
  ::testing::AssertionResult EvaluatedPass() {
    if (auto scanned = ScanPass(); !scanned) return scanned;
    board().call("TSC_DataProcessing");
    if (U8("TOUCH_READ_OK") != 0)
      return ::testing::AssertionFailure() << "TSC_DataProcessing left TOUCH_READ_OK raised";
    return ::testing::AssertionSuccess();
  }
  uint16_t Reading(int c) const { return board_.get<uint16_t>("TK_DATA", static_cast<uint32_t>(c)); }
};

TEST_F(LiveScanTest, EachPassMeasuresKeys9To16NineTimesEachInTurnAndRaisesTouchReadOkOnce) {
  Begin();
  std::vector<uint64_t> started_at_rise;
  for (int calls = 0; started_at_rise.size() < 3 && calls < 1'000'000; ++calls) {
    Start();
    ASSERT_EQ(Stuck(), "");
    if (U8("TOUCH_READ_OK") != 0) {
      started_at_rise.push_back(electrodes().measurements_started());
      SetU8("TOUCH_READ_OK", 0);
    }
  }
  // Each rise comes with the call that stores channel 15's ninth sample, which
  // also starts channel 8 again.
  ASSERT_EQ(started_at_rise.size(), 3u);
  for (size_t k = 0; k < 3; ++k) EXPECT_EQ(started_at_rise[k], kPerPass * (k + 1) + 1) << "rise " << k + 1;

  const auto& h = electrodes().history();
  ASSERT_EQ(h.size(), 3u * kPerPass + 1);
  for (size_t i = 0; i < h.size(); ++i) {
    const int channel = kFirst + static_cast<int>((i / 9) % kKeys);
    ASSERT_EQ(h[i].channel, channel) << "measurement " << i;
    // Nothing is lost, so every channel's samples rotate through 18, 20, 16 ticks.
    ASSERT_EQ(h[i].period, (std::array<uint32_t, 3>{18, 20, 16}[i % 3])) << "measurement " << i;
    if (i + 1 < h.size()) {
      ASSERT_STREQ(vb::to_string(h[i].outcome), "captured") << "measurement " << i << ": " << h[i].reason;
    }
  }
  EXPECT_STREQ(vb::to_string(h.back().outcome), "running");
}

TEST_F(LiveScanTest, FilteredReadingsFollowTheModelledCountsWithinTheNoise) {
  for (int c = kFirst; c <= kLast; ++c) electrodes().set_untouched_count(c, 250 + 30 * (c - kFirst));
  Begin();
  for (int pass = 1; pass <= 3; ++pass) {
    ASSERT_TRUE(EvaluatedPass()) << "pass " << pass;
    for (int c = 0; c < kChannels; ++c) {
      if (c < kFirst || c > kLast) {
        EXPECT_EQ(Reading(c), 0) << "channel " << c << " is not enabled";
        continue;
      }
      // White noise of 1 pulse: a filtered reading within 4 pulses of the model.
      const int expected = static_cast<int>(electrodes().expected_count(c));
      EXPECT_LE(std::abs(Reading(c) - expected), 4)
          << "channel " << c << ", pass " << pass << ": " << Reading(c) << " against " << expected;
    }
  }
}

TEST_F(LiveScanTest, TouchOnKey12SetsItsSingleAndStrongestFlagsAfterTheDebounce) {
  Begin();
  // Warm-up: the first evaluated passes give every key its baseline.
  for (int pass = 0; pass < 20; ++pass) ASSERT_TRUE(EvaluatedPass()) << "warm-up pass " << pass;
  ASSERT_EQ(U32("TK_OUT_SINGLE"), 0u);
  ASSERT_EQ(U8("TK_OUT_strongest"), 0);

  // A finger on channel 11 (key 12) lowers its count by 10 %: its working value
  // rises by about 90, far above the threshold of 40.
  electrodes().touch(11, 10);
  // Decisions act on the difference of the previous pass, and the flags need
  // SingleFilter + 1 = StrongFilter + 1 = 5 touched passes: the 6th pass sets them.
  for (int pass = 1; pass <= 5; ++pass) {
    ASSERT_TRUE(EvaluatedPass()) << "pass " << pass;
    EXPECT_EQ(U32("TK_OUT_SINGLE"), 0u) << "pass " << pass;
    EXPECT_EQ(U8("TK_OUT_strongest"), 0) << "pass " << pass;
  }
  ASSERT_TRUE(EvaluatedPass());
  EXPECT_EQ(U32("TK_OUT_SINGLE"), 1u << 11);
  EXPECT_EQ(U8("TK_OUT_strongest"), 12);
  EXPECT_EQ(board().call("TSC_GetStrongest"), 12u);
  EXPECT_EQ(Record(11).TK_SINGLE_strongest, kSingleFlag | kStrongestFlag);
  EXPECT_GT(Record(11).TK_BIAN, 40);
  for (int c = kFirst; c <= kLast; ++c) {
    if (c != 11) {
      EXPECT_EQ(Record(c).TK_SINGLE_strongest, 0) << "channel " << c;
    }
  }

  // Released, the key stays reported for the lagging pass and is cleared after
  // its debounce counter has run down.
  electrodes().release(11);
  ASSERT_TRUE(EvaluatedPass());
  EXPECT_EQ(U8("TK_OUT_strongest"), 12);
  int passes = 1;
  while ((U32("TK_OUT_SINGLE") != 0 || U8("TK_OUT_strongest") != 0) && passes < 10) {
    ASSERT_TRUE(EvaluatedPass());
    ++passes;
  }
  EXPECT_EQ(U32("TK_OUT_SINGLE"), 0u);
  EXPECT_EQ(U8("TK_OUT_strongest"), 0);
  EXPECT_LE(passes, 8);
}

// ---------------------------------------------------------------- pass time

class ScanPassTimeTest : public LiveScanTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ScanPassTimeTest, OnePassTakesTheMeasurementsPlusASmallOverheadEach) {
  const bool pll = GetParam();
  if (pll) board().call("SystemInit");  // the core moves to the PLL, as start-up does
  const uint64_t hz = pll ? 48'000'000 : 8'000'000;
  ASSERT_EQ(board().clock().hz(), hz);
  Begin();

  // The main loop: scan step, evaluation, strongest key.
  std::vector<uint64_t> rise_cycle, rise_ps, started;
  while (rise_cycle.size() < 4) {
    Start();
    ASSERT_EQ(Stuck(), "");
    if (U8("TOUCH_READ_OK") != 0) {
      rise_cycle.push_back(board().cycles());
      rise_ps.push_back(board().clock().ps());
      started.push_back(electrodes().measurements_started());
    }
    board().call("TSC_DataProcessing");
    board().call("TSC_GetStrongest");
    ASSERT_LT(board().cycles(), 100'000'000u);
  }
  ASSERT_EQ(board().clock().hz(), hz);

  // The pass from the 3rd to the 4th rise, in steady state.
  const uint64_t pass_cycles = rise_cycle[3] - rise_cycle[2];
  const double pass_ms = static_cast<double>(rise_ps[3] - rise_ps[2]) / 1e9;
  // The time the comparator takes to trip in the 72 measurements of that pass.
  uint64_t charging = 0;
  const auto& h = electrodes().history();
  ASSERT_EQ(started[3] - started[2], static_cast<uint64_t>(kPerPass));
  for (uint64_t i = started[2] - 1; i < started[3] - 1; ++i) {
    ASSERT_STREQ(vb::to_string(h[i].outcome), "captured");
    charging += h[i].trip_cycle - h[i].start_cycle;
  }
  const uint64_t overhead = (pass_cycles - charging) / kPerPass;
  RecordProperty("clock_hz", std::to_string(hz));
  RecordProperty("pass_cycles", std::to_string(pass_cycles));
  RecordProperty("pass_ms", fmt::format("{:.3f}", pass_ms));
  RecordProperty("overhead_cycles_per_measurement", std::to_string(overhead));
  fmt::print(
      "scan pass of keys 9 to 16 at {} MHz: {} cycles, {:.3f} ms simulated ({} cycles charging, {} cycles per "
      "measurement besides)\n",
      hz / 1'000'000, pass_cycles, pass_ms, charging, overhead);

  EXPECT_NEAR(pass_ms, static_cast<double>(pass_cycles) * 1e3 / static_cast<double>(hz), 1e-6);
  EXPECT_FALSE(models().flash_too_slow_at().has_value());
  // 72 measurements of about 400 pulses at 16 to 20 ticks each.
  EXPECT_GT(charging, 72u * 390u * 16u);
  EXPECT_LT(charging, 72u * 410u * 20u + 72u * 20u);
  // The rest: collection, the reduction of every ninth sample, the search, the set-up
  // with its settle wait of some 360 cycles, the evaluation once per pass and the
  // polling of the main loop; a few hundred instructions per measurement.
  EXPECT_GE(pass_cycles, charging);
  EXPECT_LT(overhead, 2000u);
}

INSTANTIATE_TEST_SUITE_P(Clocks, ScanPassTimeTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "pll_48MHz" : "hsi_8MHz"; });

}  // namespace
}  // namespace tk
