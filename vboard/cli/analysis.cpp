/*
 * Turns a recorded run into per-key figures and readable explanations. For each key of the record,
 * analyse() collects the touches, sorts the evaluation passes into untouched and touched ones,
 * derives noise, signal and margins from them, then matches the key's on/off changes against the
 * touches to find delays, misses and false touches, and finally suggests a threshold. The on/off
 * changes come from the key's output if it has one, otherwise from the single flag. The passes and
 * changes are walked as lists in time order. The stall texts serve both as messages of their own
 * and as the first reason tried for a missed touch.
 */
#include "analysis.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace tk {

// An output mapped to the key takes precedence over the single flag. Both branches return changes
// only, so the state before the first entry has to be taken as off.
std::vector<StateChange> key_states(const RunRecord& record, int key) {
  std::vector<StateChange> out;
  if (const auto o = record.output_of(key)) {
    for (const auto& c : record.output_changes) {
      if (c.output == *o) out.push_back({c.ms, c.on});
    }
    return out;
  }
  // Only edges are stored: flags off, on, on, off over four passes give two changes, at the second
  // and fourth pass. A pass without a sample of this key counts as off.
  bool on = false;
  for (const auto& p : record.passes) {
    const KeySample* k = p.key(key);
    const bool now = k != nullptr && k->single();
    if (now != on) out.push_back({p.ms, now});
    on = now;
  }
  return out;
}

// Must choose its source in the same order as key_states(), or the report would name the wrong
// origin for the changes.
std::string key_state_source(const RunRecord& record, int key) {
  if (const auto o = record.output_of(key)) {
    return fmt::format("{} ({})", record.outputs[*o].label, record.outputs[*o].pin_name());
  }
  return "single flag";
}

// Interpolates linearly between the two nearest ranks. For 10, 20, 40, 80 and p = 50 the rank is
// 1.5, so the result is 20 + (40 - 20) * 0.5 = 30. The values are taken by copy because they get
// sorted; p must lie within 0 to 100 to keep the indices in range.
std::optional<double> percentile(std::vector<double> values, double p) {
  if (values.empty()) return std::nullopt;
  std::sort(values.begin(), values.end());
  const double rank = p / 100.0 * static_cast<double>(values.size() - 1);
  const size_t lo = static_cast<size_t>(std::floor(rank));
  const size_t hi = std::min(lo + 1, values.size() - 1);
  return values[lo] + (values[hi] - values[lo]) * (rank - static_cast<double>(lo));
}

std::optional<double> scan_period_ms(const std::vector<Pass>& passes, size_t last) {
  // Zero, or a count not below the number of passes, means the whole record. Otherwise the last N
  // passes give N - 1 gaps: 100 passes with last = 10 start at index 90 and yield 9. With fewer
  // than two passes there is no gap and the result is empty.
  const size_t from = last == 0 || last >= passes.size() ? 0 : passes.size() - last;
  std::vector<double> gaps;
  for (size_t i = from + 1; i < passes.size(); ++i) gaps.push_back(passes[i].ms - passes[i - 1].ms);
  return percentile(std::move(gaps), 50);
}

// What the scan was doing in a stall, and the scenario's fault on its key.
std::string stall_cause(const Stall& st) {
  std::string what;
  if (st.channel < 0) {
    what = "no measurement has started";
  } else if (!st.completed) {
    what = fmt::format("the measurement of key {} (channel {}), started at {:.3f} ms, has not completed ({})", st.channel + 1,
                       st.channel, st.measurement_ms, st.state);
  } else {
    what = fmt::format("the scan stays on key {} (channel {}): {} measurements of it in a row since {:.3f} ms, the latest: "
                       "{}",
                       st.channel + 1, st.channel, st.measurements, st.first_ms, st.state);
  }
  // Keys are numbered from 1 and channels from 0, hence the + 1. Without a started measurement
  // there is no key whose fault could be named.
  if (st.channel >= 0) {
    what += st.fault.empty() ? fmt::format("; no fault of the scenario on key {}", st.channel + 1)
                             : fmt::format("; the scenario's fault on key {}: {} since {:.3f} ms", st.channel + 1, st.fault,
                                           st.fault_ms);
  }
  return what;
}

std::string stall_text(const Stall& st) {
  const std::string since = st.since_ms > 0 ? fmt::format("{:.3f} ms", st.since_ms) : std::string("reset");
  return fmt::format("scan stalled: no evaluation pass since {} (more than {:.0f} scan periods of {:.2f} ms); {}", since,
                     kStallPeriods, st.scan_period_ms, stall_cause(st));
}

// An open stall is measured up to end_ms. The unit is added separately there because "from reset"
// carries no number: a stall since 1200 in a run ending at 5000 reads "from 1200.000 ms to the end
// of the run (3800.0 ms)".
std::string stall_span(const Stall& st, double end_ms) {
  const std::string from = st.since_ms > 0 ? fmt::format("from {:.3f}", st.since_ms) : std::string("from reset");
  if (st.until_ms) return fmt::format("{} to {:.3f} ms ({:.1f} ms)", from, *st.until_ms, *st.until_ms - st.since_ms);
  return fmt::format("{}{} to the end of the run ({:.1f} ms)", from, st.since_ms > 0 ? " ms" : "", end_ms - st.since_ms);
}

std::string debounce_text(const RunRecord& record) {
  if (!record.single_filter || !record.strong_filter) return "";
  return fmt::format("{} touched passes in a row for the single flag (TK_OK_single {} + 1), {} for the strongest key "
                     "(TK_OK_strongest {} + 1)",
                     *record.single_filter + 1, *record.single_filter, *record.strong_filter + 1, *record.strong_filter);
}

namespace {

// Why a touch was missed: the first reason that holds (analysis.h).
std::string missed_reason(const RunRecord& record, int key, const TouchInterval& t, bool shown_by_output) {
  // Checked first because a stall also explains the absence of passes, which the next check would
  // report with less detail. Any overlap with the touch is enough, and a stall without an end
  // lasts until the end of the record.
  for (const auto& st : record.stalls) {
    if (st.since_ms < t.to_ms && st.until_ms.value_or(record.end_ms) > t.from_ms) {
      return fmt::format("the scan had stalled {}: {}", stall_span(st, record.end_ms), stall_cause(st));
    }
  }
  size_t inside = 0;
  for (const auto& p : record.passes) {
    if (p.ms > t.from_ms && p.ms <= t.to_ms && p.key(key) != nullptr) ++inside;
  }
  if (inside == 0) {
    const auto period = scan_period_ms(record.passes);
    return fmt::format("no evaluation pass fell inside the touch ({:.1f} ms long{})", t.to_ms - t.from_ms,
                       period ? fmt::format("; a pass every {:.2f} ms", *period) : std::string());
  }
  // The passes that could have turned the state on.
  std::optional<double> flagged_at;
  int stronger = 0;
  int largest = 0, threshold = 0, run = 0, longest_run = 0;
  for (const auto& p : record.passes) {
    // The window extends past the release by the grace time, the same one analyse_key() allows for
    // a late switch-on.
    if (p.ms <= t.from_ms || p.ms > t.to_ms + kGraceMs) continue;
    const KeySample* k = p.key(key);
    if (k == nullptr) continue;
    largest = std::max<int>(largest, k->difference);
    threshold = k->threshold;
    // One pass at or below the threshold restarts the count, as the debounce needs passes in a
    // row. Passes without a sample of the key are skipped above and leave the count unchanged.
    run = k->difference > k->threshold ? run + 1 : 0;
    longest_run = std::max(longest_run, run);
    if (k->single()) {
      if (!flagged_at) flagged_at = p.ms;
      if (stronger == 0 && p.strongest != 0 && p.strongest != key) stronger = p.strongest;
    }
  }
  if (flagged_at) {
    // Without an output the state is the single flag itself, so there is no separate output stage
    // to blame and the reason stays empty.
    if (!shown_by_output) return "";
    if (stronger != 0) {
      return fmt::format("the library flagged the key (single flag at {:.1f} ms) but key {} was stronger", *flagged_at, stronger);
    }
    return fmt::format("the library flagged the key (single flag at {:.1f} ms) but named no strongest key then", *flagged_at);
  }
  if (largest < threshold) {
    return fmt::format("the largest difference, {}, stayed below the threshold of {} by {}", largest, threshold,
                       threshold - largest);
  }
  if (largest == threshold) {
    return fmt::format("the largest difference, {}, reached the threshold of {} but did not exceed it", largest, threshold);
  }
  return fmt::format("the difference was above the threshold in {} pass{} in a row at most; {}", longest_run,
                     longest_run == 1 ? "" : "es",
                     record.single_filter ? fmt::format("the single flag needs {}", *record.single_filter + 1)
                                          : std::string("too few for the debounce"));
}

// Running sums give mean and deviation without keeping the values. With n == 0 all results are 0,
// so callers test n before they treat a figure as measured.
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
    // Rounding can make the variance of nearly equal values slightly negative; the clamp keeps the
    // square root from returning NaN.
    const double m = mean();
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
  for (const auto& t : touches) {
    TouchOutcome o;
    o.touch = t;
    s.touches.push_back(std::move(o));
  }

  Moments noise, reading, working, signal;
  double step2 = 0;  // squared changes of the difference between consecutive untouched passes
  size_t steps = 0;
  std::optional<std::pair<uint64_t, double>> last_untouched;  // pass index, difference
  std::optional<int> weakest_difference;
  std::vector<Moments> per_touch(touches.size());
  // The baseline each touch starts from: the last one before it.
  std::vector<std::optional<double>> start_baseline(touches.size());
  for (const auto& p : record.passes) {
    const KeySample* k = p.key(key);
    if (k == nullptr) continue;
    for (size_t i = 0; i < touches.size(); ++i) {
      // Overwritten by each earlier pass, so the last one before the touch remains. A touch with
      // no pass before it keeps no baseline and adds nothing to the signal.
      if (p.ms < touches[i].from_ms) start_baseline[i] = k->baseline;
    }
  }
  for (const auto& p : record.passes) {
    const KeySample* k = p.key(key);
    if (k == nullptr) continue;
    s.threshold = k->threshold;
    if (p.index <= kWarmUpPasses) continue;
    bool overlaps = false;
    std::optional<size_t> inside;
    for (size_t i = 0; i < touches.size(); ++i) {
      // A pass covers the time from scan_start_ms to ms. For a touch from 100 to 200 ms, a pass
      // from 95 to 105 overlaps but is not inside: it is partly touched, so it counts neither as
      // noise nor as signal.
      if (p.ms >= touches[i].from_ms && p.scan_start_ms <= touches[i].to_ms) overlaps = true;
      if (p.scan_start_ms >= touches[i].from_ms && p.ms <= touches[i].to_ms) inside = i;
    }
    const double d = k->signed_difference();
    if (!overlaps) {
      noise.add(d);
      reading.add(k->reading);
      working.add(k->working);
      // Steps are taken only between passes with adjacent indices; a step across a touch would mix
      // slow drift into the noise.
      if (last_untouched && last_untouched->first + 1 == p.index) {
        const double step = d - last_untouched->second;
        step2 += step * step;
        ++steps;
      }
      last_untouched = std::make_pair(p.index, d);
    } else if (inside && start_baseline[*inside]) {
      // Measured against the baseline from before the touch, so a baseline that moves during the
      // touch does not change the signal.
      const double lift = k->working - *start_baseline[*inside];
      signal.add(lift);
      per_touch[*inside].add(lift);
      weakest_difference = weakest_difference ? std::min(*weakest_difference, k->signed_difference()) : k->signed_difference();
    }
  }
  s.untouched_passes = noise.n;
  s.untouched_reading = reading.mean();
  s.untouched_working = working.mean();
  s.noise_mean = noise.mean();
  s.noise_pp = noise.n == 0 ? 0 : noise.hi - noise.lo;
  s.noise_std = noise.stddev();
  // The difference of two independent samples has twice the variance of one, hence the division by
  // 2. Slow drift hardly shows in steps between neighbouring passes, whereas it widens noise_std.
  s.noise_std_detrended = steps == 0 ? 0 : std::sqrt(step2 / static_cast<double>(steps) / 2);
  if (noise.n > 0) {
    s.largest_untouched = static_cast<int>(noise.hi);
    s.noise_margin = s.threshold - *s.largest_untouched;
  }
  if (weakest_difference) {
    s.weakest_touched = *weakest_difference;
    s.touch_margin = *weakest_difference - s.threshold;
  }
  s.touched_passes = signal.n;
  s.signal = signal.mean();
  for (size_t i = 0; i < touches.size(); ++i) {
    s.touches[i].passes = per_touch[i].n;
    s.touches[i].signal = per_touch[i].mean();
    if (per_touch[i].n > 0 && noise.n > 0 && s.noise_std > 0) s.touches[i].snr = s.touches[i].signal / s.noise_std;
  }
  if (signal.n > 0 && noise.n > 0) {
    if (s.noise_std > 0) {
      s.snr = s.signal / s.noise_std;
    } else {
      s.snr_infinite = true;
    }
  }

  // Output timing, false and missed touches.
  const auto states = key_states(record, key);
  // Marks the switch-ons that belong to a touch; those left over are counted as false touches
  // below.
  std::vector<bool> explained(states.size(), false);
  for (auto& o : s.touches) {
    const double from = o.touch.from_ms, until = o.touch.to_ms + kGraceMs;
    bool on_at_start = false;
    for (const auto& c : states) {
      if (c.ms > from) break;
      on_at_start = c.on;
    }
    // A key already on when the touch begins counts as detected with no delay. The earlier
    // switch-on is not marked as explained here, so it can still count as a false touch.
    if (on_at_start) o.on_ms = from;
    for (size_t i = 0; i < states.size(); ++i) {
      if (!states[i].on || states[i].ms < from || states[i].ms > until) continue;
      // Each switch-on within the window is marked, not just the first, so a state that flickers
      // during a touch adds no false touches.
      explained[i] = true;
      if (!o.on_ms) o.on_ms = states[i].ms;
    }
    if (!o.on_ms) {
      ++s.missed;
      o.missed_reason = missed_reason(record, key, o.touch, record.output_of(key).has_value());
      continue;
    }
    for (const auto& p : record.passes) {
      if (p.ms <= from || p.ms > *o.on_ms) continue;
      if (!o.first_pass_ms) o.first_pass_ms = p.ms - from;
      ++o.passes_to_on;
    }
    for (const auto& c : states) {
      // The search starts at the later of release and switch-on, because the key may turn on only
      // within the grace time. For a touch not marked as released no off time is stored.
      if (!c.on && c.ms >= std::max(o.touch.to_ms, *o.on_ms)) {
        if (o.touch.released) o.off_ms = c.ms;
        break;
      }
    }
  }
  // Start-up (pins set up, the warm-up) is not a touch either way.
  const double warm_up_end =
      record.passes.size() >= kWarmUpPasses ? record.passes[kWarmUpPasses - 1].ms : record.end_ms;
  for (size_t i = 0; i < states.size(); ++i) {
    if (states[i].on && !explained[i] && states[i].ms > warm_up_end) ++s.false_touches;
  }

  // The threshold that separates noise from touches.
  if (noise.n > 0) s.lowest = std::max(1, static_cast<int>(std::ceil(s.noise_mean + kNoiseSigmas * s.noise_std)));
  std::optional<double> weakest;
  for (const auto& o : s.touches) {
    if (o.passes > 0) weakest = weakest ? std::min(*weakest, o.signal) : o.signal;
  }
  // Rounded down, while the lower bound is rounded up, so that neither limit is loosened by
  // rounding. The result is held within 0 to 254.
  if (weakest) s.highest = std::clamp(static_cast<int>(std::floor(kSignalShare * *weakest)), 0, 254);
  if (s.lowest && s.highest) {
    if (*s.lowest <= *s.highest) {
      // The midpoint leaves about equal room on both sides: bounds of 15 and 50 give 32 in integer
      // division.
      s.suggested = (*s.lowest + *s.highest) / 2;
    } else {
      s.warnings.push_back(fmt::format("no threshold separates them: the noise needs at least {}, the weakest touch allows "
                                       "at most {}",
                                       *s.lowest, *s.highest));
    }
  } else if (s.lowest) {
    // With no touch to set an upper bound, the lowest value that clears the noise is suggested,
    // capped at 254.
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
