// The faults the design states an outcome for, on the shipped image booted from
// reset: the board's fault options drive each one, and the test checks the stated
// outcome, one behaviour each.
//
//   HSI never ready            the clock stays on the HSI (8 MHz); the demo runs on
//   PLL never locks            the clock set-up waits for ever; main never runs
//   comparator stuck high      every measurement of the channel is empty and is
//                              retried; the scan stays on that channel
//   shorted electrode          its measurement never completes; the scan waits on
//                              it with no time-out
//   any of these, gone again   the measurement it met completes; the scan goes on
//   persistent lost capture    as stuck high: empty, retried, the scan stays
//   one lost capture           one empty measurement, retried at the next period;
//                              the scan goes on
//   noise at one PWM period    the median rejects it: no false touch
//   slow drift                 the baselines follow it: no false touch
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <iostream>
#include <cstdint>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "TK_LIB.h"
#include "demo_fixture.h"

namespace tk_boot {
namespace {

constexpr uint64_t kHsiHz = 8'000'000;
constexpr uint64_t kPllHz = 48'000'000;
constexpr int kKey = 12;  // channel 11, PB11, LED PC14

class FaultTest : public DemoTest {
 protected:
  explicit FaultTest(const vb::ModelOptions& models = {}) : DemoTest(models) {}

  // Runs `ms` more of simulated time in steps of at most one millisecond and
  // records every key whose bit was set in TK_OUT_SINGLE at a step's end.
  void RunWatching(double ms) {
    const double end = board_.ms() + ms;
    while (board_.ms() < end) {
      const auto left = board_.clock().cycles_in_ps(static_cast<uint64_t>((end - board_.ms()) * 1e9));
      board_.run_for_cycles(std::clamp<uint64_t>(left, 1, board_.clock().hz() / 1000));
      const uint32_t singles = board_.get<uint32_t>("TK_OUT_SINGLE");
      for (int c = 0; c < 24; ++c) {
        if (singles & (1u << c)) singles_seen_.insert(c + 1);
      }
    }
  }
  uint16_t Baseline(int key) const { return board_.get<TK_KeyDef>("TK_STRUCT", ChannelOf(key)).UN.TK_BASE_L; }
  uint16_t Reading(int key) const { return board_.get<uint16_t>("TK_DATA", ChannelOf(key)); }

  std::set<int> singles_seen_;
};

// ================================================================ the clock

class HsiNeverReadyTest : public FaultTest {
 protected:
  static vb::ModelOptions Options() {
    vb::ModelOptions o;
    o.rcc.hsi_never_ready = true;
    return o;
  }
  HsiNeverReadyTest() : FaultTest(Options()) {}
};

TEST_F(HsiNeverReadyTest, TheDemoRunsOnAt8MHzAndATouchStillLightsItsLed) {
  BootIntoTheLoop();
  EXPECT_EQ(board_.clock().hz(), kHsiHz);
  EXPECT_EQ(board_.models().rcc().in_effect(), vb::ClockSource::Hsi);
  // The warm-up takes six times as long at 8 MHz.
  ASSERT_TRUE(RunUntil([&] { return board_.get<uint8_t>("TK_TIMER") >= 21; }, 4000)) << "the library never got going";
  EXPECT_TRUE(KeysEverLit().empty());
  EXPECT_EQ(board_.get<uint16_t>("TK_DATA", ChannelOf(kKey)), 400) << "the measurement counts pulses, not time";

  const uint64_t touched_at = board_.cycles();
  Touch(kKey, 10);
  ASSERT_TRUE(RunUntil([&] { return Lit(kKey); }, 2000)) << "PC14 never lit";
  const auto lit_at = LastChange(LedOf(kKey));
  ASSERT_TRUE(lit_at);
  const int passes = PassesCompleted(touched_at, *lit_at);
  Report("touch-to-LED on the HSI", MsBetween(touched_at, *lit_at), passes);
  EXPECT_GE(passes, kFirstDecisionPasses);
  EXPECT_LE(passes, kLastDecisionPasses);
  EXPECT_EQ(LitKeys(), std::vector<int>{kKey});
  EXPECT_EQ(board_.clock().hz(), kHsiHz) << "nothing switches the clock later";
  EXPECT_TRUE(board_.models().rcc().switches().empty());
}

class PllNeverLocksTest : public FaultTest {
 protected:
  static vb::ModelOptions Options() {
    vb::ModelOptions o;
    o.rcc.pll_never_locks = true;
    return o;
  }
  PllNeverLocksTest() : FaultTest(Options()) {}
};

TEST_F(PllNeverLocksTest, MainNeverRunsAndNoLedOrChannelIsEverSetUp) {
  bool in_main = false;
  board_.on_entry("main", [&] { in_main = true; });
  Touch(kKey, 10);
  RunUntilMs(200);
  EXPECT_FALSE(in_main);
  EXPECT_EQ(board_.where(board_.pc()).rfind("SetSysClock", 0), 0u) << "waiting at " << board_.where(board_.pc());
  EXPECT_EQ(board_.clock().hz(), kHsiHz);
  EXPECT_EQ(board_.models().electrodes().measurements_started(), 0u);
  for (const LedPin& l : Leds()) {
    EXPECT_TRUE(board_.models().gpio(l.port).history().empty()) << "LED pin of key " << l.key << " was written";
    EXPECT_FALSE(board_.models().led_lit(l.port, l.pin));
  }
}

// ================================================================ one faulty electrode

// A channel that gives no sample, whatever the cause, holds the scan: the sequencer
// has no time-out and measures a channel until it has nine samples, so no other
// key is measured again, no pass completes and no touch anywhere is reported.
struct StallCase {
  std::string name;
  vb::ElectrodeFault fault;
  bool retried;  // empty measurements, started again and again
  vb::MeasurementOutcome outcome;
};

void PrintTo(const StallCase& c, std::ostream* os) { *os << c.name; }

class StallTest : public FaultTest, public ::testing::WithParamInterface<StallCase> {};

TEST_P(StallTest, TheScanStaysOnTheChannelAndNoOtherKeyIsReported) {
  const StallCase& c = GetParam();
  const int channel = ChannelOf(kKey);
  Settle();
  vb::Electrodes& e = board_.models().electrodes();
  e.set_fault(channel, c.fault);
  // The scan reaches the channel; from then on it stays there.
  ASSERT_TRUE(RunUntil([&] { return e.current() && e.current()->channel == channel && e.current()->outcome == c.outcome; },
                       100));
  RunWatching(20);
  const uint64_t stalled_at = board_.cycles();
  const uint8_t samples = board_.get<uint8_t>("capturecount");
  const uint16_t reading = Reading(kKey);
  const uint64_t started = e.measurements_started();
  const size_t history = e.history().size();

  Touch(9, 20);  // a touch that would light key 9's LED within 100 ms
  RunWatching(300);
  EXPECT_EQ(board_.get<uint8_t>("INT_COUNT"), channel);
  EXPECT_EQ(board_.get<uint8_t>("capturecount"), samples) << "no sample is stored";
  EXPECT_EQ(Reading(kKey), reading);
  EXPECT_EQ(PassesCompleted(stalled_at, board_.cycles()), 0) << "no scan pass completed";
  EXPECT_EQ(board_.get<uint8_t>("TOUCH_READ_OK"), 0);
  EXPECT_TRUE(KeysEverLit().empty());
  EXPECT_TRUE(singles_seen_.empty());
  EXPECT_EQ(Baseline(9), 819) << "key 9 was not measured again";

  std::cout << fmt::format("[ measured ] {}: {} measurements started in 300 ms, all of channel {}; {} scan passes\n",
                           c.name, e.measurements_started() - started, channel,
                           PassesCompleted(stalled_at, board_.cycles()));
  if (c.retried) {
    ASSERT_GT(e.history().size(), history + 100) << "the empty measurements are retried";
    std::set<uint32_t> periods;
    for (size_t i = history; i < e.history().size(); ++i) {
      const vb::MeasurementRecord& m = e.history()[i];
      ASSERT_EQ(m.channel, channel) << "measurement " << m.index;
      if (m.outcome != vb::MeasurementOutcome::Running) {
        ASSERT_EQ(m.outcome, c.outcome) << "measurement " << m.index;
      }
      periods.insert(m.period);
    }
    EXPECT_EQ(periods, (std::set<uint32_t>{16, 18, 20})) << "each retry at the next PWM period";
  } else {
    EXPECT_EQ(e.measurements_started(), started) << "no measurement is started while it waits";
    ASSERT_NE(e.current(), nullptr);
    EXPECT_EQ(e.current()->channel, channel);
    EXPECT_EQ(e.current()->outcome, c.outcome);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, StallTest,
    ::testing::Values(StallCase{"comparator_stuck_high", vb::ElectrodeFault::StuckHigh, true,
                                vb::MeasurementOutcome::StuckHigh},
                      StallCase{"shorted_electrode", vb::ElectrodeFault::Shorted, false, vb::MeasurementOutcome::Shorted},
                      StallCase{"every_capture_lost", vb::ElectrodeFault::LostCapture, true,
                                vb::MeasurementOutcome::TrippedUncaptured}),
    [](const auto& info) { return info.param.name; });

// A fault that goes again: the measurement it met completes as on the hardware
// (a short: charged again, captured with whatever TIM3 counted; stuck high or
// a lost capture: the trip captured on time), and the scan goes on from there.
// The fault goes at the moment the scan waits on the faulty channel's
// measurement, the one moment a stuck comparator's or a lost capture's
// measurement is still running. Key 10 faulty from 500 ms, key 9 touched at
// 1500 ms: its LED lights as without the fault.
struct TransientCase {
  std::string name;
  vb::ElectrodeFault fault;
  double ms;  // how long the fault lasts
};

void PrintTo(const TransientCase& c, std::ostream* os) { *os << c.name; }

class TransientFaultTest : public FaultTest, public ::testing::WithParamInterface<TransientCase> {};

TEST_P(TransientFaultTest, TheScanGoesOnOnceTheFaultIsGoneAndATouchLightsItsLed) {
  const TransientCase& c = GetParam();
  constexpr int kFaulty = 10, kTouched = 9;
  const int channel = ChannelOf(kFaulty);
  Settle();
  RunWatching(500 - board_.ms());
  vb::Electrodes& e = board_.models().electrodes();
  const uint64_t fault_start = board_.cycles();
  e.set_fault(channel, c.fault);
  RunWatching(c.ms);
  ASSERT_NE(e.current(), nullptr);
  EXPECT_EQ(e.current()->channel, channel) << "the scan is held on the faulty channel";

  // The fault goes when the scan next looks at the faulty channel's running
  // measurement (at the entry of TSC_Start, which the main loop calls next).
  std::optional<uint64_t> gone_at;
  uint64_t index = 0;
  board_.on_entry("TSC_Start", [&] {
    if (gone_at || e.current() == nullptr || e.current()->channel != channel || e.current()->fault != c.fault) return;
    gone_at = board_.cycles();
    index = e.current()->index;
    e.set_fault(channel, vb::ElectrodeFault::None);
  });
  ASSERT_TRUE(RunUntil([&] { return gone_at.has_value(); }, 50));
  std::optional<uint64_t> held_from;  // the first measurement the fault met
  for (const auto& m : e.history()) {
    if (!held_from && m.channel == channel && m.fault == c.fault && m.start_cycle >= fault_start) held_from = m.start_cycle;
  }
  ASSERT_TRUE(held_from);
  EXPECT_EQ(PassesCompleted(*held_from, *gone_at), 0) << "no scan pass while the fault lasts";
  RunWatching(100);
  const vb::MeasurementRecord* met = nullptr;
  for (const auto& m : e.history()) {
    if (m.index == index) met = &m;
  }
  ASSERT_NE(met, nullptr);
  EXPECT_EQ(met->outcome, vb::MeasurementOutcome::Captured) << "the measurement the fault met completes";
  EXPECT_EQ(met->fault, c.fault);
  EXPECT_EQ(met->fault_gone_cycle, *gone_at);
  const int passes = PassesCompleted(*gone_at, board_.cycles());
  EXPECT_GE(passes, 5) << "the scan goes on";
  std::cout << fmt::format("[ measured ] {}: the measurement the fault met captured {} ticks ({} pulses at {} ticks); "
                           "{} scan passes in the next 100 ms\n",
                           c.name, met->capture, met->capture / met->period, met->period, passes);

  RunWatching(1500 - board_.ms());
  Touch(kTouched, 10);
  ASSERT_TRUE(RunUntil([&] { return Lit(kTouched); }, 2 * kReactionMs)) << "key 9's LED never lit";
  EXPECT_EQ(LitKeys(), std::vector<int>{kTouched});
  EXPECT_EQ(singles_seen_, std::set<int>{}) << "no key flagged before the touch";
  EXPECT_EQ(KeysEverLit(), std::set<int>{kTouched});
  EXPECT_EQ(Reading(kFaulty), 400) << "the faulty key is measured again";
}

INSTANTIATE_TEST_SUITE_P(Faults, TransientFaultTest,
                         ::testing::Values(TransientCase{"shorted_100ms", vb::ElectrodeFault::Shorted, 100},
                                           TransientCase{"stuck_high_700ms", vb::ElectrodeFault::StuckHigh, 700},
                                           TransientCase{"lost_capture_100ms", vb::ElectrodeFault::LostCapture, 100}),
                         [](const auto& info) { return info.param.name; });

// One capture lost: that measurement is empty, the channel is measured again at
// the next PWM period, and the scan goes on with nothing else changed.
TEST_F(FaultTest, OneLostCaptureIsMeasuredAgainAndTheScanGoesOn) {
  const int channel = ChannelOf(kKey);
  Settle();
  vb::Electrodes& e = board_.models().electrodes();
  // The fault is set while the channel before is measured, so that it holds from
  // the start of the channel's next measurement (set in the middle of one, it would
  // race the capture the measurement has already scheduled).
  ASSERT_TRUE(
      board_.run_until([&] { return e.current() && e.current()->channel == channel - 1; }, 50'000'000, 500));
  e.set_fault(channel, vb::ElectrodeFault::LostCapture);
  // The lost measurement, found by its outcome: within one slice of the run the
  // firmware may already have collected it and started the next.
  auto last_lost = [&e]() -> size_t {
    const auto& h = e.history();
    for (size_t i = h.size(); i-- > 0 && i + 2 >= h.size();) {
      if (h[i].outcome == vb::MeasurementOutcome::TrippedUncaptured) return i;
    }
    return h.size();
  };
  ASSERT_TRUE(board_.run_until([&] { return last_lost() < e.history().size(); }, 1'000'000, 500));
  const size_t lost = last_lost();
  // The fault is cleared once the firmware has collected the lost measurement and
  // started the next one: cleared earlier, the capture would still land.
  ASSERT_TRUE(board_.run_until([&] { return e.history().size() > lost + 1; }, 1'000'000, 10));
  e.clear_faults();
  const vb::MeasurementRecord lost_record = e.history()[lost];
  const uint64_t lost_at = board_.cycles();

  RunWatching(200);
  const auto& h = e.history();
  ASSERT_GT(h.size(), lost + 1);
  size_t uncaptured = 0;
  for (size_t i = lost; i < h.size(); ++i) {
    if (h[i].outcome == vb::MeasurementOutcome::TrippedUncaptured) ++uncaptured;
  }
  EXPECT_EQ(uncaptured, 1u);
  EXPECT_EQ(h[lost + 1].channel, channel) << "the same channel again";
  EXPECT_NE(h[lost + 1].period, lost_record.period) << "at the next PWM period";
  EXPECT_EQ(h[lost + 1].outcome, vb::MeasurementOutcome::Captured);
  EXPECT_GE(PassesCompleted(lost_at, board_.cycles()), 10) << "the scan goes on";
  std::cout << fmt::format("[ measured ] one lost capture: retried at {} ticks after {}; {} scan passes in the next 200 ms\n",
                           h[lost + 1].period, lost_record.period, PassesCompleted(lost_at, board_.cycles()));
  EXPECT_EQ(Reading(kKey), 400);
  EXPECT_TRUE(KeysEverLit().empty());
  EXPECT_TRUE(singles_seen_.empty());
}

// ================================================================ noise and drift

// Strong noise on every measurement at one PWM period (20 ticks): each of its
// samples is often as far from the untouched count as a touch. The period's
// triple keeps the one nearest the baseline and the median across the three
// periods sets it aside: no false touch, and a real touch still lights its LED.
class PeriodNoiseTest : public FaultTest {
 protected:
  static constexpr double kSigma = 40;  // pulses: 10 % of the untouched count
  static vb::ModelOptions Options() {
    vb::ModelOptions o;
    o.electrodes.seed = 7;
    o.electrodes.white_noise = 1;
    o.electrodes.noisy_period = 20;
    o.electrodes.period_noise = kSigma;
    return o;
  }
  PeriodNoiseTest() : FaultTest(Options()) {}
};

TEST_F(PeriodNoiseTest, TheMedianRejectsItNoFalseTouch) {
  BootIntoTheLoop();
  RunWatching(1200);
  ASSERT_GE(board_.get<uint8_t>("TK_TIMER"), 20);
  // The noise was there: a good share of the samples at 20 ticks were as low as a
  // 10 % touch or lower (360 pulses), or as high.
  size_t at20 = 0, touch_sized = 0;
  for (const vb::MeasurementRecord& m : board_.models().electrodes().history()) {
    if (m.period != 20) continue;
    ++at20;
    if (std::abs(static_cast<double>(m.pulses) - 400) >= 40) ++touch_sized;
  }
  ASSERT_GT(at20, 500u);
  EXPECT_GT(touch_sized, at20 / 5) << touch_sized << " of " << at20;
  std::cout << fmt::format("[ measured ] samples at 20 ticks 40 pulses or more off: {} of {}\n", touch_sized, at20);
  EXPECT_TRUE(KeysEverLit().empty()) << "a false touch lit an LED";
  EXPECT_TRUE(singles_seen_.empty()) << "a false touch was reported";
  EXPECT_EQ(board_.get<uint8_t>("TK_OUT_strongest"), 0);

  Touch(kKey, 10);
  ASSERT_TRUE(RunUntil([&] { return Lit(kKey); }, 2 * kReactionMs)) << "a real touch is not rejected";
  EXPECT_EQ(LitKeys(), std::vector<int>{kKey});
}

// Every electrode drifting slowly, by more over the run than a touch changes it:
// the baselines follow, and nothing counts as touched.
class DriftTest : public FaultTest, public ::testing::WithParamInterface<double> {};

TEST_P(DriftTest, TheBaselinesFollowItNoFalseTouch) {
  const double drift = GetParam();  // pulses per second
  Settle();
  const double from_ms = board_.ms();
  board_.models().electrodes().set_drift_all(drift);
  RunWatching(2000);
  const double count = 400 + drift * (board_.ms() - from_ms) / 1000;
  const int working = static_cast<int>(80 * 4096 / count);
  EXPECT_GT(std::abs(working - 819), 40) << "the drift should exceed the touch threshold";
  int lowest = 65535, highest = 0;
  for (int key = 9; key <= 16; ++key) {
    const int base = Baseline(key);
    EXPECT_LE(std::abs(base - working), 20) << fmt::format("key {}: baseline {}, working value {}", key, base, working);
    lowest = std::min(lowest, base);
    highest = std::max(highest, base);
  }
  std::cout << fmt::format("[ measured ] drift {} pulses/s: baselines {} to {} for a working value of {} (819 at the start)\n",
                           drift, lowest, highest, working);
  EXPECT_TRUE(KeysEverLit().empty());
  EXPECT_TRUE(singles_seen_.empty());
}

INSTANTIATE_TEST_SUITE_P(PulsesPerSecond, DriftTest, ::testing::Values(-12.0, 12.0),
                         [](const auto& info) { return info.param < 0 ? std::string("falling") : std::string("rising"); });

}  // namespace
}  // namespace tk_boot
