// What tk-vboard's own parsers promise for any input (the replay CSV and the
// sweep plan), in the manner of input_checks.h: either a result that keeps the
// format's rules, or a one-line vb::Error naming the input. Each check returns
// an empty string when the promise holds, else what broke.
#pragma once

#include <fmt/format.h>

#include <cmath>
#include <set>
#include <string>

#include "input_checks.h"
#include "replay.h"
#include "sweep.h"

namespace tk_fuzz {

// Follows the same pattern as the scenario check: a vb::Error goes to check_error, and an accepted
// replay is checked for its channels first, as the rows are then measured against them.
inline std::string check_replay_text(const std::string& text, const std::string& name) {
  tk::Replay r;
  try {
    r = tk::parse_replay(text, name);
  } catch (const vb::Error& e) {
    return check_error(e, name);
  }
  if (r.name != name) return "replay named '" + r.name + "'";
  if (r.channels.empty()) return "accepted a file without channels";
  if (std::set<int>(r.channels.begin(), r.channels.end()).size() != r.channels.size()) return "accepted a channel twice";
  for (int c : r.channels) {
    // Channels count from 0 to 23, unlike keys, which count from 1 to 24.
    if (c < 0 || c > 23) return fmt::format("accepted channel {}", c);
  }
  if (r.rows.empty()) return "accepted a file without rows";
  double previous = -1;
  for (size_t i = 0; i < r.rows.size(); ++i) {
    const auto& row = r.rows[i];
    // Times must strictly increase, so two rows at the same time fail, where scenario events may
    // share one. The negation catches NaN, and the upper limit is one hour in milliseconds.
    if (!(row.ms > previous) || !std::isfinite(row.ms) || row.ms > 3.6e6) return fmt::format("accepted row {} at {} ms", i, row.ms);
    previous = row.ms;
    if (row.counts.size() != r.channels.size()) return fmt::format("row {} has {} counts", i, row.counts.size());
    for (uint32_t n : row.counts) {
      if (n < 1 || n > 100000) return fmt::format("row {}: accepted count {}", i, n);
    }
  }
  return "";
}

// Checks the plan's values, then works out the number of combinations on its own and compares it
// with what sweep_points() builds from the same plan.
inline std::string check_sweep_text(const std::string& text, const std::string& name) {
  tk::SweepPlan s;
  try {
    s = tk::parse_sweep(text, name);
  } catch (const vb::Error& e) {
    return check_error(e, name);
  }
  // True when each value is in the closed range and none occurs twice. NaN fails the range, and an
  // empty list passes.
  const auto in = [](const auto& values, double lo, double hi) {
    for (double v : values) {
      if (!(v >= lo && v <= hi)) return false;
    }
    return std::set<double>(values.begin(), values.end()).size() == values.size();
  };
  if (!in(s.strength, 0.01, 90) || !in(s.noise, 0, 100) || !in(s.period_noise, 0, 100) || !in(s.drift, -100, 100)) {
    return "accepted a setting outside its range, or twice";
  }
  if (!in(s.threshold, 1, 255) || !in(s.keys, 1, 24)) return "accepted a threshold or key outside its range, or twice";
  if (s.period != 16 && s.period != 18 && s.period != 20) return fmt::format("accepted period {}", s.period);
  if (s.duration_ms && !(*s.duration_ms >= 1 && *s.duration_ms <= 3.6e6)) return "accepted the duration";
  for (const auto& [setting, values] : s.params) {
    // Compares pointers, so the setting must be the very entry that the lookup returns for its
    // name, not a copy.
    if (setting == nullptr || vb::find_library_setting(setting->member) != setting) return "accepted a setting that is not one";
    // The lambda lets an empty list through, hence the separate test: an empty one would also make
    // the product below 0.
    if (!in(values, setting->min, setting->max) || values.empty()) return fmt::format("accepted {} values", setting->member);
  }
  size_t expected = 1;
  for (const auto& [setting, values] : s.params) expected *= values.size();
  // A list left empty counts as one choice, not zero: 3 strengths and 2 seeds with the rest empty
  // give 3 * 2 = 6. Keys and period do not multiply the points.
  for (size_t n : {s.strength.size(), s.noise.size(), s.period_noise.size(), s.drift.size(), s.seed.size(), s.threshold.size()}) {
    expected *= std::max<size_t>(n, 1);
  }
  // This has to stay ahead of sweep_points(), so that an oversized plan is reported before its
  // points are built.
  if (expected > 100000) return fmt::format("accepted {} combinations", expected);
  const auto points = tk::sweep_points(s);
  if (points.size() != expected) return fmt::format("{} points for {} combinations", points.size(), expected);
  for (size_t i = 0; i < points.size(); ++i) {
    if (points[i].index != i) return fmt::format("point {} has index {}", i, points[i].index);
    if (points[i].params.size() != s.params.size()) return fmt::format("point {} has {} settings", i, points[i].params.size());
  }
  return "";
}

}  // namespace tk_fuzz
