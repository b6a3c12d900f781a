// Soak: the shipped image booted cold (RAM painted with 0xA5 before reset) and
// left running for a long stretch of simulated time with white noise on every
// measurement, every measured electrode drifting slowly, and seeded random
// touches, one key at a time. Checked over the whole run:
//   - every touch lights its own LED within 150 ms, and no other LED lights
//     while it lasts;
//   - no LED is lit outside a touch and the release allowance after it, and the
//     touched key's LED stays lit from when it lights until the release;
//   - the baselines follow the drift: before every touch and at the end, each
//     enabled key's baseline is near the working value its untouched count gives;
//   - the stack, from the top that word 0 of the vector table gives, has its paint
//     changed over at most 256 bytes.
//
// The run lasts 60 simulated seconds, or TK_SOAK_SECONDS of them when that is
// set (tests/CMakeLists.txt registers the hour as its own test, label soak). The
// figures go to stdout at the end of every run.
//
// Drift. Each of the eight measured electrodes follows its own bounded random
// walk: a rate drawn from [-3, 3] pulses per second held for 5 to 20 s, then a new
// one; once the count is more than 20 pulses (5 %) from its untouched 400, the
// next rate is drawn pointing back. The rate is checked at every touch and every
// release (at most 1.5 s apart), so the count stays within about 400 +- 25. The
// steepest rate moves the working value by about 6 per second, four times what
// the library's up and down steps alone follow (one per 51 passes), so it is the
// equal step, which takes the working value after 51 stable passes, that has to
// keep up; the bound keeps the weakest touch (8 %, 32 pulses) clear above the
// threshold of 40 wherever the walk is (at 425 pulses: 771 untouched, 833
// touched, difference 62).
//
// Release allowance. From the release of a key to its LED going dark the
// library needs SingleFilter + 1 = 5 further passes after the first pass that
// saw the release, the sixth or seventh pass to complete (70 to 90 ms in the
// default scenario). Over the simulated hour (2936 touches) it took 79 ms at the
// median and 92.1 ms at the longest, and strong touches took no longer (longest
// 91.4 ms below 20 %, 92.1 ms from 20 %); the allowance of 120 ms is that
// longest plus a margin of about two passes (a pass takes about 13 ms).
//
// Baselines. A gap of 20 between a baseline and the working value is half the
// threshold; beyond it the drift would be eating into what tells a touch. Over
// the simulated hour 46 of 23504 key checks showed a gap above 10 and the widest
// was 18, a baseline behind a falling count: the up and down steps alone fall
// behind the steepest drift, and the equal step needs 51 stable passes in a row,
// which the noise can break.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "TK_LIB.h"
#include "demo_fixture.h"

namespace tk_boot {
namespace {

constexpr double kDefaultSeconds = 60;
constexpr uint64_t kScheduleSeed = 20261218;  // touches and drift
constexpr uint64_t kNoiseSeed = 41;           // the electrodes' noise
constexpr double kWhiteNoise = 0.7;           // pulses, as in the default scenario
constexpr uint8_t kPaint = 0xA5;

constexpr int kFirstKey = 9, kLastKey = 16;
constexpr double kMinPercent = 8, kMaxPercent = 30;
constexpr double kStrongPercent = 20;  // the release figures are split here
constexpr double kMinHoldMs = 150, kMaxHoldMs = 600;
constexpr double kMinGapMs = 200, kMaxGapMs = 1500;

constexpr double kMaxDriftRate = 3;  // pulses per second
constexpr double kDriftBound = 20;   // pulses from the untouched count
constexpr double kMinSegmentS = 5, kMaxSegmentS = 20;

constexpr double kLightWithinMs = 150;
constexpr double kDarkWithinMs = 120;
// Baseline against the working value of the untouched, noise-free count: well
// inside the threshold of 40, at which the gap would count as a touch.
constexpr double kBaselineTolerance = 20;
constexpr uint32_t kStackLimit = 256;
constexpr size_t kFaultsShown = 20;

// The simulated seconds to run: TK_SOAK_SECONDS if set, else 60; 0 after a
// failure that says what is wrong with the variable.
double SoakSeconds() {
  const char* text = std::getenv("TK_SOAK_SECONDS");
  if (text == nullptr) return kDefaultSeconds;
  const std::string s(text);
  double seconds = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), seconds);
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(seconds) || seconds < 1 || seconds > 86400) {
    ADD_FAILURE() << "TK_SOAK_SECONDS: '" << s << "' is not a number of seconds from 1 to 86400";
    return 0;
  }
  return seconds;
}

// Draws from the standard engine, mapped by hand so the run is the same with
// any standard library.
class Rng {
 public:
  explicit Rng(uint64_t seed) : engine_(seed) {}
  double Uniform(double lo, double hi) { return lo + (hi - lo) * static_cast<double>(engine_() >> 11) * 0x1.0p-53; }
  int Integer(int lo, int hi) { return lo + static_cast<int>(engine_() % static_cast<uint64_t>(hi - lo + 1)); }

 private:
  std::mt19937_64 engine_;
};

struct Spread {
  double p50 = 0, p99 = 0, max = 0;
};

// Nearest-rank percentiles.
Spread SpreadOf(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  auto at = [&v](double q) {
    const auto rank = static_cast<size_t>(std::ceil(q * static_cast<double>(v.size())));
    return v[std::max<size_t>(rank, 1) - 1];
  };
  return {at(0.50), at(0.99), v.back()};
}

// A stretch during which an LED was lit: from `on` to `off`, or to the end of
// the window looked at (`open`).
struct LitSpan {
  uint64_t on = 0, off = 0;
  bool open = false;
};

class SoakTest : public DemoTest {
 protected:
  static vb::ModelOptions Options() {
    vb::ModelOptions o;
    o.electrodes.seed = kNoiseSeed;
    o.electrodes.white_noise = kWhiteNoise;
    o.electrodes.history_limit = 1000;  // nothing here reads old measurements
    return o;
  }
  SoakTest() : DemoTest(Options()) {}

  void Soak(double seconds);

 private:
  // One window: from the start of a touch (or of the run) to the start of the next.
  struct Window {
    int key = 0;  // 0: no touch in it
    double percent = 0;
    uint64_t start = 0, release = 0, end = 0;
  };

  uint16_t Baseline(int channel) const { return board_.get<TK_KeyDef>("TK_STRUCT", channel).UN.TK_BASE_L; }
  vb::Electrodes& Electrodes() { return board_.models().electrodes(); }

  // The LED's lit spans since the history was last cleared, at `start`.
  std::vector<LitSpan> LitSpans(const LedPin& l, bool lit_at_start, uint64_t start, uint64_t end) const;
  // Notes a fault at the cycle `at` (the first few are printed).
  void Fault(uint64_t at, const std::string& what);
  // Begins a window: notes which LEDs are lit and clears the pin history.
  void BeginWindow(Window& w);
  void CheckWindow(const Window& w);
  void CheckBaselines(const char* when);
  void SteerDrift(Rng& rng);

  std::array<bool, 8> lit_at_start_{};
  std::array<double, 24> rate_{};
  std::array<double, 24> next_change_s_{};

  int touches_ = 0, misses_ = 0, false_touches_ = 0, dropouts_ = 0, late_darks_ = 0, baseline_faults_ = 0;
  int baseline_checks_ = 0;
  double worst_baseline_gap_ = 0, widest_drift_ = 0;
  std::string worst_baseline_at_;
  int wide_baseline_gaps_ = 0;  // above half the tolerance
  double longest_dark_weak_ms_ = 0, longest_dark_strong_ms_ = 0;
  std::vector<double> latency_ms_, dark_ms_;
  std::vector<std::string> faults_;
};

std::vector<LitSpan> SoakTest::LitSpans(const LedPin& l, bool lit_at_start, uint64_t start, uint64_t end) const {
  std::vector<LitSpan> spans;
  bool lit = lit_at_start;
  uint64_t on = start;
  for (const vb::PinEvent& e : board_.models().gpio(l.port).history()) {
    if (e.pin != l.pin || e.drives_low() == lit) continue;
    lit = e.drives_low();
    if (lit) {
      on = e.cycle;
    } else {
      spans.push_back({on, e.cycle, false});
    }
  }
  if (lit) spans.push_back({on, end, true});
  return spans;
}

void SoakTest::Fault(uint64_t at, const std::string& what) {
  const double ms = static_cast<double>(board_.clock().ps_at(at)) / 1e9;
  if (faults_.size() < kFaultsShown) faults_.push_back(fmt::format("at {:.1f} ms: {}", ms, what));
}

void SoakTest::BeginWindow(Window& w) {
  w.start = board_.cycles();
  for (size_t i = 0; i < Leds().size(); ++i) lit_at_start_[i] = Lit(Leds()[i].key);
  for (char p : {'B', 'C', 'F'}) board_.models().gpio(p).clear_history();
}

void SoakTest::CheckWindow(const Window& w) {
  for (size_t i = 0; i < Leds().size(); ++i) {
    const LedPin& l = Leds()[i];
    const std::vector<LitSpan> spans = LitSpans(l, lit_at_start_[i], w.start, w.end);
    if (l.key != w.key) {
      // Lit outside any touch of its own key.
      for (const LitSpan& s : spans) {
        ++false_touches_;
        Fault(s.on, fmt::format("LED {} lit {}", l.key,
                                w.key ? fmt::format("while key {} was touched or released", w.key)
                                      : std::string("with no key touched")));
      }
      continue;
    }
    if (lit_at_start_[i]) {
      ++false_touches_;
      Fault(w.start, fmt::format("LED {} already lit when its key was touched", l.key));
    }
    if (!spans.empty() && !lit_at_start_[i]) latency_ms_.push_back(MsBetween(w.start, spans.front().on));
    if (spans.empty() || MsBetween(w.start, spans.front().on) > kLightWithinMs) {
      ++misses_;
      Fault(w.start, spans.empty() ? fmt::format("key {} touched, its LED never lit", w.key)
                                   : fmt::format("key {} touched, its LED lit after {:.1f} ms", w.key,
                                                 MsBetween(w.start, spans.front().on)));
    }
    // The span that lasts into the release, and nothing else.
    bool held = false;
    for (const LitSpan& s : spans) {
      if (s.on <= w.release && s.off > w.release) {
        held = true;
        const double dark = MsBetween(w.release, s.off);
        if (!s.open) {
          dark_ms_.push_back(dark);
          double& longest = w.percent >= kStrongPercent ? longest_dark_strong_ms_ : longest_dark_weak_ms_;
          longest = std::max(longest, dark);
        }
        if (s.open || dark > kDarkWithinMs) {
          ++late_darks_;
          Fault(w.release, fmt::format("LED {} still lit {:.1f} ms after the release{}", l.key, dark,
                                       s.open ? " (at the next touch)" : ""));
        }
      }
    }
    if (!held && !spans.empty()) {
      ++dropouts_;
      Fault(w.release, fmt::format("LED {} dark before its key was released", l.key));
    }
    if (spans.size() > 1) {
      false_touches_ += static_cast<int>(spans.size()) - 1;
      Fault(w.start, fmt::format("LED {} lit {} times for one touch", l.key, spans.size()));
    }
  }
}

void SoakTest::CheckBaselines(const char* when) {
  ++baseline_checks_;
  for (int key = kFirstKey; key <= kLastKey; ++key) {
    const int c = ChannelOf(key);
    const double count = Electrodes().modelled_count(c);
    const double working = std::floor(80.0 * 4096.0 / count);
    const double gap = std::abs(Baseline(c) - working);
    if (gap > kBaselineTolerance / 2) ++wide_baseline_gaps_;
    if (gap > worst_baseline_gap_) {
      worst_baseline_gap_ = gap;
      worst_baseline_at_ = fmt::format("key {} at {:.1f} s, baseline {} for a working value of {}", key,
                                       board_.ms() / 1000, Baseline(c), working);
    }
    if (gap > kBaselineTolerance) {
      ++baseline_faults_;
      Fault(board_.cycles(), fmt::format("{}: key {} baseline {} for a count of {:.1f} (working value {})", when, key,
                                         Baseline(c), count, working));
    }
  }
}

void SoakTest::SteerDrift(Rng& rng) {
  const double now_s = board_.ms() / 1000;
  for (int key = kFirstKey; key <= kLastKey; ++key) {
    const int c = ChannelOf(key);
    const double offset = Electrodes().modelled_count(c) + Electrodes().touch_drop(c) - Electrodes().untouched_count(c);
    widest_drift_ = std::max(widest_drift_, std::abs(offset));
    const bool outward = (offset > kDriftBound && rate_[c] > 0) || (offset < -kDriftBound && rate_[c] < 0);
    if (now_s < next_change_s_[c] && !outward) continue;
    double rate = rng.Uniform(-kMaxDriftRate, kMaxDriftRate);
    if (offset > kDriftBound) rate = -std::abs(rate);
    if (offset < -kDriftBound) rate = std::abs(rate);
    Electrodes().set_drift(c, rate);
    rate_[c] = rate;
    next_change_s_[c] = now_s + rng.Uniform(kMinSegmentS, kMaxSegmentS);
  }
}

void SoakTest::Soak(double seconds) {
  const auto wall_from = std::chrono::steady_clock::now();
  // The paint is there before the first instruction; word 0 of the table is the
  // stack's top.
  const uint32_t top = board_.read_u32(kFlashBase);
  ASSERT_EQ(top, kStackTop) << "word 0 of the vector table";
  const std::vector<uint8_t> painted = board_.read_memory(kStackBase, kStackSize);
  ASSERT_TRUE(std::all_of(painted.begin(), painted.end(), [](uint8_t b) { return b == kPaint; }));

  Settle();
  ASSERT_TRUE(KeysEverLit().empty()) << "an LED lit during start-up or the warm-up";
  Rng touches(kScheduleSeed), drift(kScheduleSeed + 1);
  SteerDrift(drift);

  const double end_ms = seconds * 1000;
  Window w;
  BeginWindow(w);
  double next_ms = board_.ms() + touches.Uniform(kMinGapMs, kMaxGapMs);
  for (;;) {
    RunUntilMs(std::min(next_ms, end_ms));
    w.end = board_.cycles();
    CheckWindow(w);

    // A touch, then the gap up to the next one; the last stretch, too short for
    // a touch and its gap, without a touch.
    SteerDrift(drift);
    CheckBaselines("before a touch");
    w = Window{};
    w.key = touches.Integer(kFirstKey, kLastKey);
    w.percent = touches.Uniform(kMinPercent, kMaxPercent);
    const double hold_ms = touches.Uniform(kMinHoldMs, kMaxHoldMs);
    const double gap_ms = touches.Uniform(kMinGapMs, kMaxGapMs);
    if (board_.ms() + hold_ms + gap_ms > end_ms) {
      w = Window{};
      BeginWindow(w);
      RunUntilMs(end_ms);
      w.end = board_.cycles();
      CheckWindow(w);
      break;
    }
    BeginWindow(w);
    Touch(w.key, w.percent);
    ++touches_;
    RunUntilMs(board_.ms() + hold_ms);
    Release(w.key);
    w.release = board_.cycles();
    SteerDrift(drift);
    next_ms = board_.ms() + gap_ms;
  }
  CheckBaselines("at the end");

  // The stack: the lowest byte whose paint changed, measured from the top.
  const std::vector<uint8_t> stack = board_.read_memory(kStackBase, kStackSize);
  const auto first = std::find_if(stack.begin(), stack.end(), [](uint8_t b) { return b != kPaint; });
  const uint32_t peak = top - (kStackBase + static_cast<uint32_t>(first - stack.begin()));
  const double skipped = static_cast<double>(board_.skipped_cycles()) / static_cast<double>(board_.cycles());
  const double wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_from).count();
  const Spread latency = SpreadOf(latency_ms_), dark = SpreadOf(dark_ms_);

  std::cout << fmt::format(
      "[ soak ] {:.0f} simulated s, {} measurements\n"
      "[ soak ] touches {}, misses {}, false touches {}, LED dark during a touch {}, dark too late {}\n"
      "[ soak ] touch-to-LED p50 {:.1f} ms, p99 {:.1f} ms, max {:.1f} ms (limit {:.0f})\n"
      "[ soak ] release-to-dark p50 {:.1f} ms, p99 {:.1f} ms, max {:.1f} ms (allowance {:.0f}); longest below "
      "{:.0f} % {:.1f} ms, from it {:.1f} ms\n"
      "[ soak ] baselines: {} key checks, {} gaps above {:.0f}, widest {:.0f} (tolerance {:.0f}: {}); drift reached "
      "{:.1f} pulses\n"
      "[ soak ] peak stack {} bytes (limit {}), skipped cycles {:.1f} %, wall {:.1f} s\n",
      board_.ms() / 1000, Electrodes().measurements_started(), touches_, misses_, false_touches_, dropouts_,
      late_darks_, latency.p50, latency.p99, latency.max, kLightWithinMs, dark.p50, dark.p99, dark.max, kDarkWithinMs,
      kStrongPercent, longest_dark_weak_ms_, longest_dark_strong_ms_,
      baseline_checks_ * (kLastKey - kFirstKey + 1), wide_baseline_gaps_, kBaselineTolerance / 2, worst_baseline_gap_,
      kBaselineTolerance, worst_baseline_at_, widest_drift_, peak,
      kStackLimit, 100 * skipped, wall_s);
  for (const std::string& f : faults_) std::cout << "[ soak ] " << f << "\n";
  RecordProperty("touches", touches_);
  RecordProperty("peak_stack_bytes", static_cast<int>(peak));

  EXPECT_GE(touches_, static_cast<int>(seconds / 2)) << "fewer touches than the schedule makes";
  EXPECT_EQ(misses_, 0);
  EXPECT_EQ(false_touches_, 0);
  EXPECT_EQ(dropouts_, 0);
  EXPECT_EQ(late_darks_, 0);
  EXPECT_EQ(baseline_faults_, 0);
  EXPECT_LE(peak, kStackLimit);
  EXPECT_GT(peak, 0u) << "the stack paint never changed: the measurement cannot be right";
}

TEST_F(SoakTest, RandomTouchesUnderNoiseAndDriftEachLightTheirOwnLedAndNothingElse) {
  const double seconds = SoakSeconds();
  ASSERT_GT(seconds, 0);
  Soak(seconds);
}

}  // namespace
}  // namespace tk_boot
