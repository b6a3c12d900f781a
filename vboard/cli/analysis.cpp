/*
 * Works out each key's figures from a finished run, one key at a time and independently of the
 * others. The first walk over the passes fixes the baseline each touch started from; the second
 * sorts the passes into untouched, touched or neither and gathers their statistics. The key's on
 * and off changes are then matched against its touches, and the threshold range comes last, since
 * it needs both the noise and the signal of each touch. The code relies on passes and state
 * changes being in time order.
 */
#include "analysis.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace tk {

// A key with a named output takes its changes from that output as recorded. Otherwise they are
// derived from the single flag pass by pass, starting from off; a pass without a sample of the key
// counts as off.
std::vector<StateChange> key_states(const RunRecord& record, int key) {
  std::vector<StateChange> out;
  if (const auto o = record.output_of(key)) {
    for (const auto& c : record.output_changes) {
      if (c.output == *o) out.push_back({c.ms, c.on});
    }
    return out;
  }
  bool on = false;
  for (const auto& p : record.passes) {
    const KeySample* k = p.key(key);
    const bool now = k != nullptr && k->single();
    if (now != on) out.push_back({p.ms, now});
    on = now;
  }
  return out;
}

std::string key_state_source(const RunRecord& record, int key) {
  // The same test as in key_states, so that the label names the source the states really came
  // from.
  if (const auto o = record.output_of(key)) {
    return fmt::format("{} ({})", record.outputs[*o].label, record.outputs[*o].pin_name());
  }
  return "single flag";
}

std::optional<double> percentile(std::vector<double> values, double p) {
  if (values.empty()) return std::nullopt;
  std::sort(values.begin(), values.end());
  // The rank may fall between two values: for 10, 20, 30, 40 and p = 50 it is 1.5, which gives 20
  // + 10 * 0.5 = 25. At p = 100 the upper index is held at the last value.
  const double rank = p / 100.0 * static_cast<double>(values.size() - 1);
  const size_t lo = static_cast<size_t>(std::floor(rank));
  const size_t hi = std::min(lo + 1, values.size() - 1);
  return values[lo] + (values[hi] - values[lo]) * (rank - static_cast<double>(lo));
}

namespace {

// Running sums, so no samples need to be kept. With no samples the mean and deviation are 0, and
// callers look at n to tell that from a real 0.
struct Moments {
  size_t n = 0;
  double sum = 0, sum2 = 0, lo = 0, hi = 0;
  void add(double v) {
    lo = n == 0 ? v : std::min(lo, v);
    hi = n == 0 ? v : std::max(hi, v);
    ++n;
    sum += v;
    sum2 += v * v;
  }
  double mean() const { return n == 0 ? 0 : sum / static_cast<double>(n); }
  double stddev() const {
    if (n == 0) return 0;
    const double m = mean();
    // Rounding can take the difference slightly below zero when the values are nearly equal;
    // without the max the root would be NaN.
    return std::sqrt(std::max(0.0, sum2 / static_cast<double>(n) - m * m));
  }
};

KeyStats analyse_key(const RunRecord& record, int key) {
  KeyStats s;
  s.key = key;
  s.state_source = key_state_source(record, key);
  std::vector<TouchInterval> touches;
  for (const auto& t : record.touches) {
    if (t.key == key) touches.push_back(t);
  }
  for (const auto& t : touches) s.touches.push_back({t, {}, {}, 0, 0});

  Moments noise, reading, working, signal;
  std::vector<Moments> per_touch(touches.size());
  // The baseline each touch starts from: the last one before it.
  std::vector<std::optional<double>> start_baseline(touches.size());
  for (const auto& p : record.passes) {
    const KeySample* k = p.key(key);
    if (k == nullptr) continue;
    for (size_t i = 0; i < touches.size(); ++i) {
      // Overwritten by every earlier pass, so the last one before the touch remains. A touch with
      // no earlier pass keeps none, and its passes then give no signal.
      if (p.ms < touches[i].from_ms) start_baseline[i] = k->baseline;
    }
  }
  for (const auto& p : record.passes) {
    const KeySample* k = p.key(key);
    if (k == nullptr) continue;
    s.threshold = k->threshold;
    // Pass 21 is the first one counted. The threshold above and the starting baselines are still
    // taken from warm-up passes.
    if (p.index <= kWarmUpPasses) continue;
    bool overlaps = false;
    std::optional<size_t> inside;
    for (size_t i = 0; i < touches.size(); ++i) {
      // A pass covers the time from scan_start_ms to ms. For a touch from 1000 to 1500, a pass
      // from 990 to 1010 overlaps without lying inside, so it counts as neither noise nor signal.
      if (p.ms >= touches[i].from_ms && p.scan_start_ms <= touches[i].to_ms) overlaps = true;
      if (p.scan_start_ms >= touches[i].from_ms && p.ms <= touches[i].to_ms) inside = i;
    }
    const double d = k->signed_difference();
    if (!overlaps) {
      noise.add(d);
      reading.add(k->reading);
      working.add(k->working);
    } else if (inside && start_baseline[*inside]) {
      const double lift = k->working - *start_baseline[*inside];
      signal.add(lift);
      per_touch[*inside].add(lift);
    }
  }
  s.untouched_passes = noise.n;
  s.untouched_reading = reading.mean();
  s.untouched_working = working.mean();
  s.noise_mean = noise.mean();
  s.noise_pp = noise.n == 0 ? 0 : noise.hi - noise.lo;
  s.noise_std = noise.stddev();
  s.touched_passes = signal.n;
  s.signal = signal.mean();
  for (size_t i = 0; i < touches.size(); ++i) {
    s.touches[i].passes = per_touch[i].n;
    s.touches[i].signal = per_touch[i].mean();
  }
  // A ratio needs both kinds of pass. Noise with no spread at all sets the flag instead of
  // dividing by zero.
  if (signal.n > 0 && noise.n > 0) {
    if (s.noise_std > 0) {
      s.snr = s.signal / s.noise_std;
    } else {
      s.snr_infinite = true;
    }
  }

  // Output timing, false and missed touches.
  const auto states = key_states(record, key);
  std::vector<bool> explained(states.size(), false);
  for (auto& o : s.touches) {
    const double from = o.touch.from_ms, until = o.touch.to_ms + kGraceMs;
    bool on_at_start = false;
    for (const auto& c : states) {
      if (c.ms > from) break;
      on_at_start = c.on;
    }
    // A key already on when the touch begins counts as detected at once, with no delay.
    if (on_at_start) o.on_ms = from;
    for (size_t i = 0; i < states.size(); ++i) {
      // Every turn-on in the window is marked, not just the first, so a key that flickers during a
      // touch adds no false touches.
      if (!states[i].on || states[i].ms < from || states[i].ms > until) continue;
      explained[i] = true;
      if (!o.on_ms) o.on_ms = states[i].ms;
    }
    if (!o.on_ms) {
      ++s.missed;
      continue;
    }
    for (const auto& c : states) {
      // The search starts at the later of release and turn-on: with a release at 1500 and a
      // turn-on at 1550 within the grace time, only an off from 1550 counts.
      if (!c.on && c.ms >= std::max(o.touch.to_ms, *o.on_ms)) {
        if (o.touch.released) o.off_ms = c.ms;
        break;
      }
    }
  }
  // Start-up (pins set up, the warm-up) is not a touch either way.
  const double warm_up_end =
      record.passes.size() >= kWarmUpPasses ? record.passes[kWarmUpPasses - 1].ms : record.end_ms;
  // In a run with fewer than 20 passes the warm-up lasts to the end of the run, so no false
  // touches are counted.
  for (size_t i = 0; i < states.size(); ++i) {
    if (states[i].on && !explained[i] && states[i].ms > warm_up_end) ++s.false_touches;
  }

  // The threshold that separates noise from touches.
  if (noise.n > 0) s.lowest = std::max(1, static_cast<int>(std::ceil(s.noise_mean + kNoiseSigmas * s.noise_std)));
  std::optional<double> weakest;
  for (const auto& o : s.touches) {
    if (o.passes > 0) weakest = weakest ? std::min(*weakest, o.signal) : o.signal;
  }
  // With the weakest touch at 51 this gives floor(40.8) = 40. A noise mean of 2 and deviation of
  // 1.5 give ceil(9.5) = 10 as the lowest, and the suggestion is (10 + 40) / 2 = 25.
  if (weakest) s.highest = std::clamp(static_cast<int>(std::floor(kSignalShare * *weakest)), 0, 254);
  if (s.lowest && s.highest) {
    if (*s.lowest <= *s.highest) {
      s.suggested = (*s.lowest + *s.highest) / 2;
    } else {
      s.warnings.push_back(fmt::format("no threshold separates them: the noise needs at least {}, the weakest touch allows "
                                       "at most {}",
                                       *s.lowest, *s.highest));
    }
  } else if (s.lowest) {
    s.suggested = std::min(254, *s.lowest);
    s.warnings.push_back("no touch of this key: the threshold is bounded by the noise only");
  } else {
    s.warnings.push_back("no untouched passes after the warm-up: no noise figures");
  }
  if (s.snr && *s.snr < kMinSnr) s.warnings.push_back(fmt::format("SNR {:.1f} is below {:.0f}", *s.snr, kMinSnr));
  return s;
}

}  // namespace

std::vector<KeyStats> analyse(const RunRecord& record) {
  std::vector<KeyStats> out;
  for (int key : record.keys()) out.push_back(analyse_key(record, key));
  return out;
}

}  // namespace tk
