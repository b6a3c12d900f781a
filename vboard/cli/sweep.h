// Sweeps: one scenario run over every combination of value ranges for touch
// strength, white noise, noise at one PWM period, drift, seed and key
// threshold and the library's settings, on all cores (a board per run, one run per worker at a time), or
// as one command line per run for GNU parallel whose JSON results are
// collected afterwards. Both give the same table.
//
// The plan is JSON; every field but "scenario" is optional:
//   {
//     "scenario": "default.json",     the scenario: a relative path is looked for in the
//                                     plan's folder, then among the board's own scenarios
//                                     (vboard/scenarios); default: the default scenario
//     "duration_ms": 1500,            instead of the scenario's
//     "strength": [6, 10],            percent, for every touch of the scenario
//     "noise": {"from": 0.5, "to": 2, "step": 0.5},    white noise, pulses
//     "period_noise": [0, 3],         pulses, at the PWM period "period" (16, 18, 20; default 18)
//     "drift": 0,                     pulses per second
//     "seed": {"from": 1, "to": 4},   step 1 unless given
//     "threshold": [20, 30, 40],      written by the board over the firmware's, for
//     "keys": [12],                   these keys (default: every key the firmware enables)
//     "params": {"SingleFilter": [2, 4], "BaselineUpSpeed": {"from": 10, "to": 50, "step": 20}}
//                                     settings of the configuration record (members of
//                                     TSC_ParaDef), written by the board like the threshold
//   }
// A range is a number, a list of numbers, or {"from", "to", "step"}; a setting
// the plan leaves out keeps the scenario's value (the firmware's threshold).
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "run.h"
#include "vboard/library_settings.h"

namespace tk {

struct SweepPlan {
  std::string name;      // the plan file
  std::string scenario;  // path; empty: the default scenario
  std::optional<double> duration_ms;
  // Each list empty: the scenario's own value.
  std::vector<double> strength, noise, period_noise, drift;
  std::vector<uint64_t> seed;
  std::vector<int> threshold;
  int period = 18;
  std::vector<int> keys;  // empty: every key the firmware enables
  // Settings of the configuration record, in name order, each with its values.
  std::vector<std::pair<const vb::LibrarySetting*, std::vector<int>>> params;
};

// vb::Error "NAME: WHERE: WHAT" on bad input; loads no other file.
SweepPlan parse_sweep(const std::string& text, const std::string& name);
// The plan with its scenario's path resolved: a relative one against the plan's
// folder if the file is there, else against `scenarios` (the board's own
// scenarios); vb::Error naming both when it is in neither.
SweepPlan load_sweep(const std::string& path, const std::string& scenarios);

// One combination of settings; an unset one is the scenario's.
struct SweepPoint {
  size_t index = 0;
  std::optional<double> strength, noise, period_noise, drift;
  std::optional<uint64_t> seed;
  std::optional<int> threshold;
  std::vector<std::pair<std::string, int>> params;  // member -> value, in name order
};
std::vector<SweepPoint> sweep_points(const SweepPlan& plan);

struct SweepResult {
  SweepPoint point;
  uint64_t seed = 0;  // the seed in effect
  int touches = 0, detected = 0, missed = 0, false_touches = 0;
  std::vector<double> on_ms;   // touch to output on, per detected touch
  std::vector<double> off_ms;  // release to output off
  std::optional<double> min_snr;
  double simulated_ms = 0;
};

struct SweepContext {
  std::string image;
  vb::Scenario scenario;  // the plan's scenario (the default one if it names none), read once
  Engine engine;
};

// The scenario of a point: the plan's scenario with the point's settings.
vb::Scenario sweep_scenario(const SweepPlan& plan, const SweepContext& context, const SweepPoint& point);
SweepResult run_point(const SweepPlan& plan, const SweepContext& context, const SweepPoint& point);
// Every point on `threads` workers (0: one per core), results in point order.
std::vector<SweepResult> run_sweep(const SweepPlan& plan, const SweepContext& context, unsigned threads, bool progress);

std::string result_json(const SweepResult& r);
// vb::Error naming the file on a bad or foreign result.
SweepResult parse_result(const std::string& text, const std::string& name);
// Every run-N.json in the folder, checked against the plan's points.
std::vector<SweepResult> collect_results(const SweepPlan& plan, const std::string& dir);

void write_sweep_csv(std::ostream& out, const std::vector<SweepResult>& results);
void write_sweep_html(std::ostream& out, const SweepPlan& plan, const std::vector<SweepResult>& results);

}  // namespace tk
