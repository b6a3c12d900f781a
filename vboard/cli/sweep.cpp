/*
 * Expands a JSON plan of value ranges into a numbered list of board runs, carries them out or
 * reads back their saved results, and writes the outcome as CSV and HTML. Parsing yields a plan,
 * the plan yields points in a fixed order, and a point laid over the shared scenario yields one
 * simulation and one result. The order of the points ties everything together: a point's index is
 * its slot in the results, so a plan must expand the same way when results are collected as when
 * they were made. Worker threads share only the plan, the context, two counters and one lock. Bad
 * input ends in a vb::Error that starts with the name of the input.
 */
#include "sweep.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "analysis.h"
#include "files.h"
#include "report.h"
#include "vboard/error.h"
#include "vboard/json_reader.h"

namespace tk {

namespace {

using json = nlohmann::json;
// Caps three things: the values of one range, the combinations of a whole plan, and the run index
// accepted in a result.
constexpr size_t kMaxPoints = 100000;

std::string quoted_name(const std::string& text) { return vb::JsonReader::quoted(text); }

// The plan's reader, with its ranges of values.
class PlanReader : public vb::JsonReader {
 public:
  using JsonReader::JsonReader;
  // A number, a list of numbers or {"from", "to", "step"}.
  std::vector<double> range(const json& v, const std::string& where, double lo, double hi, bool whole) const {
    // All three forms end up as a list with at least one value, each element checked against lo
    // and hi. Callers cast the doubles to int or uint64_t afterwards, which is why they pass whole
    // for such fields.
    std::vector<double> out;
    if (v.is_number()) {
      out.push_back(number(v, where, lo, hi, whole));
    } else if (v.is_array()) {
      // An empty list must not get through: an empty vector in SweepPlan means "not swept", so the
      // run would quietly use the scenario's own value.
      if (v.empty()) fail(where, "an empty list");
      for (size_t i = 0; i < v.size(); ++i) out.push_back(number(v[i], fmt::format("{}[{}]", where, i), lo, hi, whole));
    } else if (v.is_object()) {
      // A misspelt "step" would otherwise be ignored and the range would run with the default step
      // of 1.
      for (const auto& item : v.items()) {
        const std::string& k = item.key();
        if (k != "from" && k != "to" && k != "step") fail(where, fmt::format("unknown field {} (from, to, step)", quoted_name(k)));
      }
      if (!v.contains("from") || !v.contains("to")) fail(where, "a range needs 'from' and 'to'");
      const double from = number(v["from"], where + ".from", lo, hi, whole);
      const double to = number(v["to"], where + ".to", lo, hi, whole);
      // Equal ends are allowed and give a single value.
      if (to < from) fail(where, fmt::format("'to' ({}) is below 'from' ({})", to, from));
      // The lower bound of 0 lets a zero step reach the check below, which has the clearer
      // message; dividing by it would give no usable count.
      const double step = v.contains("step") ? number(v["step"], where + ".step", 0, hi - lo + 1, whole) : 1;
      if (step <= 0) fail(where + ".step", "must be above 0");
      // The 1e-9 makes up for division that lands just under a whole number. From 0 to 0.3 by 0.1
      // the quotient is 2.9999999999999996, so a bare floor would lose the last value; here it
      // gives 3 + 1 = 4 values. If the step doesn't fit, the range stops short of 'to': 1 to 4 by
      // 2 gives 1 and 3.
      const double count = std::floor((to - from) / step + 1e-9) + 1;
      // Tested as a double and before anything is appended: seeds from 0 to 9e15 by 1 would
      // otherwise fill memory.
      if (count > static_cast<double>(kMaxPoints)) fail(where, fmt::format("{} values: at most {}", count, kMaxPoints));
      // Each value is computed from the start instead of by adding to the last one, so rounding
      // errors don't pile up along the range.
      for (size_t i = 0; i < static_cast<size_t>(count); ++i) {
        // Rounded to a millionth, so 0.1 steps give 0.3 and not 0.30000000000000004.
        out.push_back(std::round((from + step * static_cast<double>(i)) * 1e6) / 1e6);
      }
    } else {
      fail(where, "must be a number, a list of numbers or {\"from\", \"to\", \"step\"}");
    }
    // Runs after the rounding, so a step finer than a millionth is caught here too, when
    // neighbouring values collapse into one. A repeated value would run the same combination twice
    // and weigh double in the tables.
    std::set<double> unique(out.begin(), out.end());
    if (unique.size() != out.size()) fail(where, "names a value twice");
    return out;
  }
};

// Turns "not swept" into one unset value, so that a loop over the result still runs once. Without
// it a single empty list would leave the nested loops in sweep_points with no points at all.
template <typename T>
std::vector<std::optional<T>> or_unset(const std::vector<T>& v) {
  std::vector<std::optional<T>> out(v.begin(), v.end());
  if (out.empty()) out.push_back(std::nullopt);
  return out;
}

}  // namespace

// Fields the plan leaves out keep their defaults in SweepPlan, which the later steps read as "use
// the scenario's or the firmware's value". The scenario's path is stored as written; load_sweep
// resolves it.
SweepPlan parse_sweep(const std::string& text, const std::string& name) {
  PlanReader r(name);
  const json doc = r.parse(text);
  r.only(doc, "", {"scenario", "duration_ms", "strength", "noise", "period_noise", "period", "drift", "seed", "threshold",
                   "keys", "params"});
  SweepPlan s;
  s.name = name;
  if (doc.contains("scenario")) {
    s.scenario = r.string(doc["scenario"], "scenario", "a file name", true);
  }
  if (doc.contains("duration_ms")) s.duration_ms = r.number(doc["duration_ms"], "duration_ms", 1, 3.6e6, false);
  if (doc.contains("strength")) s.strength = r.range(doc["strength"], "strength", 0.01, 90, false);
  if (doc.contains("noise")) s.noise = r.range(doc["noise"], "noise", 0, 100, false);
  if (doc.contains("period_noise")) s.period_noise = r.range(doc["period_noise"], "period_noise", 0, 100, false);
  if (doc.contains("period")) {
    s.period = static_cast<int>(r.number(doc["period"], "period", 16, 20, true));
    // The range check alone would let 17 and 19 through.
    if (s.period != 16 && s.period != 18 && s.period != 20) r.fail("period", "the PWM periods are 16, 18 and 20 ticks");
    // sweep_scenario applies the period only together with a period noise, so a period on its own
    // would have no effect.
    if (!doc.contains("period_noise")) r.fail("period", "a period without 'period_noise'");
  }
  if (doc.contains("drift")) s.drift = r.range(doc["drift"], "drift", -100, 100, false);
  if (doc.contains("seed")) {
    // 9e15 is below 2^53 (about 9.007e15), the limit up to which a double holds every whole
    // number.
    for (double d : r.range(doc["seed"], "seed", 0, 9e15, true)) s.seed.push_back(static_cast<uint64_t>(d));
  }
  if (doc.contains("threshold")) {
    for (double d : r.range(doc["threshold"], "threshold", 1, 255, true)) s.threshold.push_back(static_cast<int>(d));
  }
  if (doc.contains("keys")) {
    // Keys only choose where a swept threshold is written; run_point doesn't look at them
    // otherwise.
    if (!doc.contains("threshold")) r.fail("keys", "keys without a 'threshold' to write");
    for (double d : r.range(doc["keys"], "keys", 1, 24, true)) s.keys.push_back(static_cast<int>(d));
  }
  if (doc.contains("params")) {
    const json& p = doc["params"];
    if (!p.is_object() || p.empty()) r.fail("params", "must be an object of settings, such as {\"SingleFilter\": [2, 4]}");
    // nlohmann::json keeps object members sorted by name, so the settings come out in name order
    // whatever their order in the plan. Run numbers depend on that order.
    for (const auto& item : p.items()) {
      const std::string where = "params." + item.key();
      const vb::LibrarySetting* setting = vb::find_library_setting(item.key());
      if (setting == nullptr) {
        // The failed lookup says nothing about the cause, so the checking function is called just
        // for its error text. The part up to the first ": " is cut off and replaced by the quoted
        // member name. If that call doesn't throw, the plain message below is used.
        try {
          (void)vb::checked_library_setting(item.key(), 0);
        } catch (const vb::Error& e) {
          const std::string what = e.what();
          r.fail("params", quoted_name(item.key()) + what.substr(what.find(": ")));
        }
        r.fail("params", fmt::format("{}: no such setting", quoted_name(item.key())));
      }
      std::vector<int> values;
      // The limits come from the setting itself, so they differ from one member to the next.
      for (double d : r.range(item.value(), where, setting->min, setting->max, true)) values.push_back(static_cast<int>(d));
      s.params.emplace_back(setting, std::move(values));
    }
  }
  // Multiplied as doubles, so a huge product can't wrap around and slip under the limit. An
  // unswept list counts as 1, matching or_unset. The example plan in the header gives 2 x 4 x 2 x
  // 1 x 4 x 3 x (3 x 2) = 1152 runs.
  double points = 1;
  for (const auto& [setting, values] : s.params) points *= static_cast<double>(values.size());
  for (size_t n : {s.strength.size(), s.noise.size(), s.period_noise.size(), s.drift.size(), s.seed.size(), s.threshold.size()}) {
    points *= static_cast<double>(std::max<size_t>(n, 1));
  }
  if (points > static_cast<double>(kMaxPoints)) r.fail("", fmt::format("{} combinations: at most {}", points, kMaxPoints));
  return s;
}

// Afterwards the scenario is empty (the default one), the absolute path given in the plan, or the
// full path of a file that was found.
SweepPlan load_sweep(const std::string& path, const std::string& scenarios) {
  SweepPlan s = parse_sweep(read_text(path, "sweep plan"), path);
  if (!s.scenario.empty() && s.scenario[0] != '/') {
    // Based on the plan's folder, not the working directory: "../s.json" in /a/plans/p.json
    // becomes /a/s.json.
    const auto beside = (std::filesystem::absolute(path).parent_path() / s.scenario).lexically_normal();
    const auto shipped = (std::filesystem::absolute(scenarios) / s.scenario).lexically_normal();
    // With an error code the file tests return false instead of throwing, so a candidate that
    // can't be examined counts as not there and the search goes on.
    std::error_code ec;
    if (std::filesystem::is_regular_file(beside, ec)) {
      s.scenario = beside.string();
    } else if (std::filesystem::is_regular_file(shipped, ec)) {
      s.scenario = shipped.string();
    } else {
      throw vb::Error(fmt::format("{}: scenario: {} is neither {} (beside the plan) nor {} (the board's scenarios)", path,
                                  quoted_name(s.scenario), beside.string(), shipped.string()));
    }
  }
  return s;
}

namespace {

// Every combination of the plan's settings (the first one outermost).
void param_points(const SweepPlan& plan, size_t from, std::vector<std::pair<std::string, int>>& at,
                  std::vector<std::vector<std::pair<std::string, int>>>& out) {
  // All settings have a value, so the combination is complete. A plan without params gets here at
  // once and yields one empty combination, which keeps the outer loop of sweep_points running
  // once.
  if (from == plan.params.size()) {
    out.push_back(at);
    return;
  }
  // Depth-first, with 'at' as a stack shared by all levels: each value is pushed, the remaining
  // settings are expanded, and it is popped again so the next value starts from the same prefix.
  // With A = [1, 2] and B = [5, 6] the order is (1, 5), (1, 6), (2, 5), (2, 6).
  for (int v : plan.params[from].second) {
    at.emplace_back(std::string(plan.params[from].first->member), v);
    param_points(plan, from + 1, at, out);
    at.pop_back();
  }
}

}  // namespace

// The nesting fixes the numbering: params change slowest, the seed fastest. With 2 strengths and 4
// seeds, runs 0 to 3 are the first strength and run 5 is the second strength with the second seed.
// Swapping loops would renumber the runs, and results saved earlier would no longer match in
// collect_results.
std::vector<SweepPoint> sweep_points(const SweepPlan& plan) {
  std::vector<SweepPoint> out;
  std::vector<std::vector<std::pair<std::string, int>>> params;
  std::vector<std::pair<std::string, int>> at;
  param_points(plan, 0, at, params);
  for (const auto& param : params) {
  for (const auto& threshold : or_unset(plan.threshold)) {
    for (const auto& noise : or_unset(plan.noise)) {
      for (const auto& period_noise : or_unset(plan.period_noise)) {
        for (const auto& drift : or_unset(plan.drift)) {
          for (const auto& strength : or_unset(plan.strength)) {
            for (const auto& seed : or_unset(plan.seed)) {
              SweepPoint p;
              p.index = out.size();
              p.threshold = threshold;
              p.noise = noise;
              p.period_noise = period_noise;
              p.drift = drift;
              p.strength = strength;
              p.seed = seed;
              p.params = param;
              out.push_back(p);
            }
          }
        }
      }
    }
  }
  }
  return out;
}

// Works on a copy, since all workers read the same context at once. Only the values set in the
// point replace the scenario's.
vb::Scenario sweep_scenario(const SweepPlan& plan, const SweepContext& context, const SweepPoint& point) {
  vb::Scenario s = context.scenario;
  if (plan.duration_ms) {
    // Takes the last event in the list as the latest one, so it relies on the events being in time
    // order. A duration equal to that event's time is accepted; a shorter one would cut events
    // off.
    double last = s.events.empty() ? 0 : s.events.back().at_ms;
    if (*plan.duration_ms < last) {
      throw vb::Error(fmt::format("{}: duration_ms: {} ms ends before the scenario's last event ({} ms)", plan.name,
                                  *plan.duration_ms, last));
    }
    s.duration_ms = *plan.duration_ms;
  }
  if (point.strength) {
    // One strength replaces them all, so differences between touches within the scenario are gone
    // in a strength sweep.
    for (auto& e : s.events) {
      for (auto& v : e.strengths) v = *point.strength;
    }
  }
  if (point.noise) s.electrodes.noise = *point.noise;
  // The period and its noise are set as a pair; when period noise isn't swept, the scenario's own
  // pair stays untouched.
  if (point.period_noise) {
    s.electrodes.noisy_period = plan.period;
    s.electrodes.period_noise = *point.period_noise;
  }
  if (point.drift) s.electrodes.drift = *point.drift;
  if (point.seed) s.seed = *point.seed;
  return s;
}

// Touches its arguments only to read them and returns everything by value, so workers can call it
// side by side.
SweepResult run_point(const SweepPlan& plan, const SweepContext& context, const SweepPoint& point) {
  RunSettings settings;
  settings.image = context.image;
  settings.scenario = sweep_scenario(plan, context, point);
  // Taken after the point has been applied, so it is the swept seed if there is one and otherwise
  // the scenario's. The result records it as well, because the point's own seed may be unset.
  settings.seed = settings.scenario.seed;
  settings.engine = context.engine;
  for (const auto& [member, value] : point.params) settings.settings.push_back({vb::find_library_setting(member), value});
  if (point.threshold) {
    // No keys listed means the threshold goes to all of them; otherwise only the listed ones get
    // it, and each gets the same value.
    if (plan.keys.empty()) {
      settings.threshold_all = *point.threshold;
    } else {
      for (int k : plan.keys) settings.thresholds[k] = *point.threshold;
    }
  }
  const RunRecord record = simulate(settings);
  SweepResult r;
  r.point = point;
  r.seed = settings.seed;
  r.simulated_ms = record.end_ms;
  for (const auto& k : analyse(record)) {
    // Sums over all keys. Delays count from the start of the touch for on and from its end for
    // off, rounded to 0.001 ms: a touch from 200 to 500 ms with on at 231.2504 and off at 540
    // gives 31.25 and 40. An off before the release gives a negative delay.
    for (const auto& t : k.touches) {
      ++r.touches;
      if (t.on_ms) {
        ++r.detected;
        r.on_ms.push_back(std::round((*t.on_ms - t.touch.from_ms) * 1000) / 1000);
      }
      if (t.off_ms) r.off_ms.push_back(std::round((*t.off_ms - t.touch.to_ms) * 1000) / 1000);
    }
    r.missed += k.missed;
    r.false_touches += k.false_touches;
    // (A key with no noise at all has an unbounded SNR: it lowers nothing.)
    if (k.snr) r.min_snr = r.min_snr ? std::min(*r.min_snr, *k.snr) : *k.snr;
  }
  if (r.min_snr) r.min_snr = std::round(*r.min_snr * 1000) / 1000;
  return r;
}

// Workers draw the next index from a shared counter, so a slow run doesn't hold up the others and
// no run is done twice. On a failure the other workers finish their current run and stop; the
// first exception is thrown to the caller once all have ended, and no partial results are
// returned.
std::vector<SweepResult> run_sweep(const SweepPlan& plan, const SweepContext& context, unsigned threads, bool progress) {
  const std::vector<SweepPoint> points = sweep_points(plan);
  std::vector<SweepResult> results(points.size());
  // hardware_concurrency may return 0 when the number of cores is unknown, hence the floor of 1.
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  threads = static_cast<unsigned>(std::min<size_t>(threads, points.size()));
  const bool show = progress && ::isatty(STDERR_FILENO) == 1;
  std::atomic<size_t> next{0}, done{0};
  std::mutex failure_lock;
  std::exception_ptr failure;
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      while (true) {
        // Each worker ends by drawing one index past the end, so 'next' may finish above the
        // number of points.
        const size_t i = next++;
        if (i >= points.size()) return;
        {
          std::lock_guard<std::mutex> lock(failure_lock);
          if (failure) return;
        }
        try {
          // Needs no lock: the vector already has its full size and each index belongs to one
          // worker.
          results[i] = run_point(plan, context, points[i]);
        } catch (...) {
          // An exception that left the thread's function would end the whole program, so it is
          // stored and only the first one kept.
          std::lock_guard<std::mutex> lock(failure_lock);
          if (!failure) failure = std::current_exception();
          return;
        }
        const size_t n = ++done;
        if (show) {
          // The same lock that guards 'failure' also keeps the progress output of different
          // workers apart.
          std::lock_guard<std::mutex> lock(failure_lock);
          std::fprintf(stderr, "\r%zu of %zu runs (%.0f %%)\033[K", n, points.size(), 100.0 * static_cast<double>(n) / static_cast<double>(points.size()));
          std::fflush(stderr);
        }
      }
    });
  }
  // Has to come before 'failure' and the results are read: after the joins no worker can write to
  // them, so no lock is needed.
  for (auto& w : workers) w.join();
  if (show) std::fprintf(stderr, "\r\033[K");
  if (failure) std::rethrow_exception(failure);
  return results;
}

namespace {

json opt_json(const std::optional<double>& v) { return v ? json(*v) : json(nullptr); }

// Writes unset values as null instead of leaving them out, because parse_result expects every
// field. collect_results also compares points in this form, so a new setting in SweepPoint has to
// be added here to be checked there.
json point_json(const SweepPoint& p) {
  json params = json::object();
  for (const auto& [member, value] : p.params) params[member] = value;
  return {{"index", p.index},
          {"params", params},
          {"threshold", p.threshold ? json(*p.threshold) : json(nullptr)},
          {"noise", opt_json(p.noise)},
          {"period_noise", opt_json(p.period_noise)},
          {"drift", opt_json(p.drift)},
          {"strength", opt_json(p.strength)},
          {"seed", p.seed ? json(*p.seed) : json(nullptr)}};
}

}  // namespace

// The field names must match the list in parse_result, which names the fields it accepts.
std::string result_json(const SweepResult& r) {
  json j = {{"point", point_json(r.point)}, {"seed", r.seed},       {"touches", r.touches},
            {"detected", r.detected},     {"missed", r.missed},    {"false_touches", r.false_touches},
            {"on_ms", r.on_ms},           {"off_ms", r.off_ms},    {"min_snr", opt_json(r.min_snr)},
            {"simulated_ms", r.simulated_ms}};
  return j.dump(1) + "\n";
}

SweepResult parse_result(const std::string& text, const std::string& name) {
  const vb::JsonReader r(name);
  try {
    const json j = r.parse(text);
    r.only(j, "", {"point", "seed", "touches", "detected", "missed", "false_touches", "on_ms", "off_ms", "min_snr",
                   "simulated_ms"});
    constexpr double kMost = 9e15;
    // Null stands for "unset", the counterpart of opt_json.
    const auto optional = [&](const json& v, const std::string& where) {
      return v.is_null() ? std::optional<double>() : std::optional<double>(r.number(v, where, -kMost, kMost));
    };
    // The limit of 1e9 keeps the cast to int within range.
    const auto count = [&](const char* field) {
      return static_cast<int>(r.number(r.field(j, "", field), field, 0, 1e9, true));
    };
    // Negative times are valid, since a key can turn off before the release. The limit of 3.6e6 ms
    // is also the longest duration a plan may ask for.
    const auto times = [&](const char* field) {
      const json& v = r.field(j, "", field);
      if (!v.is_array()) r.fail(field, "must be a list of numbers");
      std::vector<double> out;
      for (size_t i = 0; i < v.size(); ++i) out.push_back(r.number(v[i], fmt::format("{}[{}]", field, i), -3.6e6, 3.6e6));
      return out;
    };
    SweepResult out;
    const json& p = r.field(j, "", "point");
    r.only(p, "point", {"index", "params", "threshold", "noise", "period_noise", "drift", "strength", "seed"});
    // Only a rough bound; collect_results checks the index against the plan's real number of runs.
    out.point.index = static_cast<size_t>(r.number(r.field(p, "point", "index"), "point.index", 0, kMaxPoints, true));
    const json& params = r.field(p, "point", "params");
    if (!params.is_object()) r.fail("point.params", "must be an object");
    for (const auto& item : params.items()) {
      const std::string where = "point.params." + item.key();
      out.point.params.emplace_back(item.key(), static_cast<int>(r.number(item.value(), where, 0, 255, true)));
    }
    const json& threshold = r.field(p, "point", "threshold");
    if (!threshold.is_null()) out.point.threshold = static_cast<int>(r.number(threshold, "point.threshold", 1, 255, true));
    out.point.noise = optional(r.field(p, "point", "noise"), "point.noise");
    out.point.period_noise = optional(r.field(p, "point", "period_noise"), "point.period_noise");
    out.point.drift = optional(r.field(p, "point", "drift"), "point.drift");
    out.point.strength = optional(r.field(p, "point", "strength"), "point.strength");
    const json& seed = r.field(p, "point", "seed");
    // A seed has 64 bits, more than a double can hold exactly, so both seeds are read as unsigned
    // numbers.
    if (!seed.is_null()) out.point.seed = r.unsigned_number(seed, "point.seed");
    out.seed = r.unsigned_number(r.field(j, "", "seed"), "seed");
    out.touches = count("touches");
    out.detected = count("detected");
    out.missed = count("missed");
    out.false_touches = count("false_touches");
    out.on_ms = times("on_ms");
    out.off_ms = times("off_ms");
    out.min_snr = optional(r.field(j, "", "min_snr"), "min_snr");
    out.simulated_ms = r.number(r.field(j, "", "simulated_ms"), "simulated_ms", 0, 3.6e6);
    return out;
  } catch (const vb::Error& e) {
    // "NAME: WHERE: WHAT" -> "NAME: not a sweep result: WHERE: WHAT"
    const std::string what = e.what();
    // Drops the name and the ": " after it, then puts the name back in front of the longer text.
    // This counts on each vb::Error raised above starting with that name.
    throw vb::Error(fmt::format("{}: not a sweep result: {}", name, what.substr(name.size() + 2)));
  }
}

// Gives the same list in the same order as run_sweep, whatever order the folder is read in. It is
// all or nothing: a result that is unreadable, foreign, repeated or absent throws.
std::vector<SweepResult> collect_results(const SweepPlan& plan, const std::string& dir) {
  const auto points = sweep_points(plan);
  std::vector<std::optional<SweepResult>> found(points.size());
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) throw vb::Error(fmt::format("{}: cannot read the results folder: {}", dir, ec.message()));
  for (const auto& entry : it) {
    const std::string file = entry.path().filename().string();
    // Other files in the folder are passed over. The number in the file name isn't used: the index
    // inside the file decides which run it is.
    if (file.rfind("run-", 0) != 0 || entry.path().extension() != ".json") continue;
    const std::string path = entry.path().string();
    SweepResult r = parse_result(read_text(path, "sweep result"), path);
    if (r.point.index >= points.size()) {
      throw vb::Error(fmt::format("{}: run {} is not one of the plan's {} runs", path, r.point.index, points.size()));
    }
    // Catches results left over from an earlier version of the plan, whose index fits but whose
    // settings differ.
    if (point_json(r.point) != point_json(points[r.point.index])) {
      throw vb::Error(fmt::format("{}: run {} was made with other settings than {} gives it", path, r.point.index, plan.name));
    }
    if (found[r.point.index]) throw vb::Error(fmt::format("{}: run {} is there twice", path, r.point.index));
    r.point = points[r.point.index];  // the same settings, in the plan's own form
    found[r.point.index] = std::move(r);
  }
  std::vector<SweepResult> out;
  // Reports the lowest run number without a result.
  for (size_t i = 0; i < found.size(); ++i) {
    if (!found[i]) throw vb::Error(fmt::format("{}: no result of run {} (run-{}.json) of {} runs", dir, i, i, points.size()));
    out.push_back(std::move(*found[i]));
  }
  return out;
}

namespace {

// An unset value becomes an empty cell, so it can't be mistaken for 0.
std::string cell(const std::optional<double>& v, int decimals = 3) { return v ? fmt::format("{:.{}f}", *v, decimals) : ""; }

}  // namespace

void write_sweep_csv(std::ostream& out, const std::vector<SweepResult>& results) {
  // A column per setting of the configuration record that the plan sweeps.
  std::string params;
  // All results of a plan carry the same settings in the same order, so the first one can name the
  // columns for every row.
  if (!results.empty()) {
    for (const auto& [member, value] : results.front().point.params) params += "," + member;
  }
  out << "run,threshold" << params
      << ",noise,period_noise,drift,strength,seed,touches,detected,missed,false_touches,detection_rate,"
         "on_p50_ms,on_p90_ms,on_max_ms,off_p50_ms,off_p90_ms,off_max_ms,min_snr\n";
  for (const auto& r : results) {
    const auto& p = r.point;
    const auto max = [](const std::vector<double>& v) { return v.empty() ? std::optional<double>() : *std::max_element(v.begin(), v.end()); };
    std::string values;
    // Each value brings its own leading comma and the format string has none before it, so a plan
    // without params leaves no empty column.
    for (const auto& [member, value] : p.params) values += fmt::format(",{}", value);
    // The seed column shows the seed in effect, also when the plan doesn't sweep it. The detection
    // rate stays empty without touches, which avoids dividing by 0; 11 of 12 gives 0.917.
    out << fmt::format("{},{}{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{}\n", p.index,
                       p.threshold ? std::to_string(*p.threshold) : "firmware", values, cell(p.noise), cell(p.period_noise),
                       cell(p.drift), cell(p.strength), r.seed, r.touches, r.detected, r.missed, r.false_touches,
                       r.touches ? fmt::format("{:.3f}", static_cast<double>(r.detected) / r.touches) : "",
                       cell(percentile(r.on_ms, 50)), cell(percentile(r.on_ms, 90)), cell(max(r.on_ms)),
                       cell(percentile(r.off_ms, 50)), cell(percentile(r.off_ms, 90)), cell(max(r.off_ms)),
                       cell(r.min_snr));
  }
}

void write_sweep_html(std::ostream& out, const SweepPlan& plan, const std::vector<SweepResult>& results) {
  // Cells: threshold (rows) x noise (columns), over every other setting.
  struct Cell {
    int touches = 0, detected = 0, false_touches = 0, runs = 0;
    std::vector<double> on, off;
  };
  // Ordered maps give sorted rows. An unset optional sorts before any number and serves as a key
  // like the others, so an unswept threshold or noise makes one row or column of its own.
  std::map<std::optional<int>, std::map<std::optional<double>, Cell>> grid;
  std::set<std::optional<double>> noises;
  for (const auto& r : results) {
    // Creates the cell on first use. Counts are added up and delays are pooled, so the percentiles
    // below cover all touches of the cell rather than averaging those of each run.
    Cell& c = grid[r.point.threshold][r.point.noise];
    noises.insert(r.point.noise);
    c.touches += r.touches;
    c.detected += r.detected;
    c.false_touches += r.false_touches;
    ++c.runs;
    c.on.insert(c.on.end(), r.on_ms.begin(), r.on_ms.end());
    c.off.insert(c.off.end(), r.off_ms.begin(), r.off_ms.end());
  }
  const auto thr = [](const std::optional<int>& t) { return t ? std::to_string(*t) : std::string("firmware's"); };
  const auto noi = [](const std::optional<double>& n) { return n ? fmt::format("{:g}", *n) : std::string("scenario's"); };
  out << "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>Sweep: " << html_escape(plan.name)
      << "</title>\n<style>\n" << report_asset("report.css")
      << "td.heat { min-width: 4.5em; text-align: center; }\n</style>\n</head>\n<body>\n<h1>Sweep " << html_escape(plan.name)
      << "</h1>\n";
  out << fmt::format("<p>{} runs of {}. Thresholds are written by the board over the firmware's (LINMIDU in TK_STRUCT) "
                     "when the firmware reaches its main loop, for {}. Each cell gathers every run at that threshold and "
                     "white noise (pulses), over the other settings.</p>\n",
                     results.size(), html_escape(plan.scenario.empty() ? "the default scenario" : plan.scenario),
                     plan.keys.empty() ? std::string("every key the firmware enables")
                                       : "keys " + fmt::format("{}", fmt::join(plan.keys, ", ")));
  if (!plan.params.empty()) {
    std::string names;
    for (const auto& [setting, values] : plan.params) {
      names += fmt::format("{}{} ({})", names.empty() ? "" : ", ", setting->member, setting->global);
    }
    out << fmt::format("<p>Settings of the configuration record are written the same way, into the globals TSC_Init "
                       "latched them in: {}.</p>\n",
                       names);
  }
  // Draws one grid: 'value' turns a cell into its text and 'colour' into its CSS background. Every
  // row walks the full set of noises, so columns line up even where a combination has no cell.
  const auto table = [&](const std::string& title, const std::string& id, const auto& value, const auto& colour) {
    out << "<h2>" << title << "</h2>\n<table id=\"" << id << "\"><tr><th>threshold \\ noise</th>";
    for (const auto& n : noises) out << "<th>" << noi(n) << "</th>";
    out << "</tr>\n";
    for (const auto& [t, row] : grid) {
      out << "<tr><th>" << thr(t) << "</th>";
      for (const auto& n : noises) {
        const auto it = row.find(n);
        if (it == row.end()) {
          out << "<td></td>";
          continue;
        }
        out << "<td class=\"heat\" style=\"background: " << colour(it->second) << "\">" << value(it->second) << "</td>";
      }
      out << "</tr>\n";
    }
    out << "</table>\n";
  };
  // Green for all detected, red for none; white for no false touches, red for many.
  table("Detection rate (touches whose key's state turned on)", "detection",
        [](const Cell& c) { return c.touches ? fmt::format("{:.0f} %", 100.0 * c.detected / c.touches) : std::string("–"); },
        [](const Cell& c) {
          // The share is scaled to a hue between 0 (red) and 120 (green): 3 of 4 detected gives
          // 90.
          const double f = c.touches ? static_cast<double>(c.detected) / c.touches : 0;
          return fmt::format("hsl({:.0f}, 70%, 70%)", 120 * f);
        });
  table("False touches (per run)", "false",
        [](const Cell& c) { return fmt::format("{:.2f}", static_cast<double>(c.false_touches) / c.runs); },
        [](const Cell& c) {
          // Full colour is reached at 3 false touches per run. 6 in 4 runs are 1.5 per run, so f =
          // 0.5 and the colour is hsl(0, 35%, 85%). 'runs' is at least 1, as a cell exists only
          // once a run was added to it.
          const double f = std::min(1.0, static_cast<double>(c.false_touches) / c.runs / 3);
          return fmt::format("hsl(0, {:.0f}%, {:.0f}%)", 70 * f, 100 - 30 * f);
        });
  table("Touch to on, p50 / p90 / max (ms)", "latency",
        [](const Cell& c) {
          // Has to come first: the percentiles are dereferenced below, and an empty list has no
          // largest element.
          if (c.on.empty()) return std::string("–");
          return fmt::format("{:.1f} / {:.1f} / {:.1f}", *percentile(c.on, 50), *percentile(c.on, 90),
                             *std::max_element(c.on.begin(), c.on.end()));
        },
        [](const Cell&) { return std::string("#fff"); });
  table("Release to off, p50 / p90 / max (ms)", "release",
        [](const Cell& c) {
          if (c.off.empty()) return std::string("–");
          return fmt::format("{:.1f} / {:.1f} / {:.1f}", *percentile(c.off, 50), *percentile(c.off, 90),
                             *std::max_element(c.off.begin(), c.off.end()));
        },
        [](const Cell&) { return std::string("#fff"); });
  out << "<h2>Every run</h2>\n<table id=\"runs\"><tr><th>run</th><th>threshold</th>";
  // Headings come from the plan and the row values from each point; both follow the plan's order
  // of settings, so they match.
  for (const auto& [setting, values] : plan.params) out << "<th>" << setting->member << "</th>";
  out << "<th>noise</th><th>period noise</th><th>drift</th><th>strength</th><th>seed</th><th>touches</th><th>detected</th><th>false touches</th>"
         "<th>touch to on p50 / p90 (ms)</th><th>lowest SNR</th></tr>\n";
  for (const auto& r : results) {
    const auto& p = r.point;
    std::string values;
    for (const auto& [member, value] : p.params) values += fmt::format("<td>{}</td>", value);
    out << fmt::format("<tr><td>{}</td><td>{}</td>{}<td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td>"
                       "<td>{}</td><td>{}</td><td>{} / {}</td><td>{}</td></tr>\n",
                       p.index, thr(p.threshold), values, noi(p.noise), cell(p.period_noise, 2), cell(p.drift, 2),
                       cell(p.strength, 1), r.seed, r.touches, r.detected, r.false_touches,
                       cell(percentile(r.on_ms, 50), 1), cell(percentile(r.on_ms, 90), 1), cell(r.min_snr, 1));
  }
  out << "</table>\n</body>\n</html>\n";
}

}  // namespace tk
