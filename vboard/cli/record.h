// What one run of the board with a scenario produced: every evaluation pass of
// the library (per enabled key its reading, working value, baseline, difference,
// flags and threshold), every change of a watched output, and the scenario's
// touches. Everything the tool writes (summary, pass log, VCD, report, recorded
// counts, sweep results) is made from this.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vboard/scenario.h"

namespace tk {

// One enabled key in one evaluation pass, as the library's globals hold it once
// the pass is over.
struct KeySample {
  int channel = 0;          // key number - 1
  uint16_t reading = 0;     // TK_DATA: the filtered reading evaluated, pulses
  uint16_t working = 0;     // TK_DATA_TMP1: the working value of the pass
  uint16_t baseline = 0;    // TK_BASE_L
  uint8_t difference = 0;   // TK_BIAN: working value - baseline, 0..255
  uint8_t flags = 0;        // TK_SINGLE_strongest: bit 0 single, bit 1 strongest
  uint8_t threshold = 0;    // LINMIDU
  int key() const { return channel + 1; }
  bool single() const { return (flags & 1) != 0; }
  bool strongest() const { return (flags & 2) != 0; }
  // working value - baseline with its sign (TK_BIAN is 0 below the baseline).
  int signed_difference() const { return int(working) - int(baseline); }
};

struct Pass {
  uint64_t index = 0;        // 1 for the first pass after reset
  double ms = 0;             // when the evaluation ran
  double scan_start_ms = 0;  // when the scan whose readings it evaluated began
  uint8_t strongest = 0;     // TK_OUT_strongest
  uint32_t single_mask = 0;  // TK_OUT_SINGLE
  std::vector<KeySample> keys;  // enabled channels, in channel order
  const KeySample* key(int key_number) const {
    for (const auto& k : keys) {
      if (k.key() == key_number) return &k;
    }
    return nullptr;
  }
};

struct OutputChange {
  double ms = 0;
  size_t output = 0;  // index into RunRecord::outputs
  bool on = false;
};

// A key of a scenario touch, from the touch to its release (or the end).
struct TouchInterval {
  int key = 0;
  double strength = 0;  // percent
  double from_ms = 0;
  double to_ms = 0;
  bool released = false;
};

// A key threshold that the board wrote over the firmware's choice.
struct ThresholdChange {
  int key = 0;
  int firmware = 0;  // what the enable call had written
  int board = 0;     // what the board wrote
  double ms = 0;
};

// A setting of the configuration record that the board wrote over the value
// TSC_Init had latched.
struct SettingChange {
  std::string member;  // of TSC_ParaDef: "SingleFilter"
  std::string global;  // where it is latched: "TK_OK_single"
  int firmware = 0;
  int board = 0;
  double ms = 0;
};

// One measurement of the electrode model: the channel and the pulse count it
// gave, drawn when it started.
struct Measurement {
  int channel = 0;
  double start_ms = 0;
  uint32_t pulses = 0;
};

// A stretch of the run in which no evaluation pass came for more than
// kStallPeriods scan periods (analysis.h), and what the scan was doing when
// that was noticed.
struct Stall {
  double since_ms = 0;             // the last pass before it (0: none since reset)
  double noticed_ms = 0;           // since_ms + kStallPeriods scan periods
  double scan_period_ms = 0;       // the scan period it was judged by
  std::optional<double> until_ms;  // the next pass; none: none came before the end
  int channel = -1;                // the channel of the latest measurement (-1: none started)
  double measurement_ms = 0;       // when the latest measurement started
  std::string state;               // the model's word for it: "running", "shorted", "comparator stuck high", ...
  bool completed = false;          // whether it has completed (captured, or the comparator tripped)
  uint64_t measurements = 0;       // measurements of that channel in a row since the last pass, the latest included
  double first_ms = 0;             // when the first of them started
  std::string fault;               // the scenario's fault on that key then ("" for none)
  double fault_ms = 0;             // since when
};

struct RunRecord {
  std::string image;
  std::string scenario;
  uint64_t seed = 0;
  double duration_ms = 0;  // what the scenario asked for
  double end_ms = 0;       // where the run ended
  uint64_t cycles = 0;
  uint64_t skipped_cycles = 0;  // fast-forwarded by the board
  double end_hz = 0;
  double wall_s = 0;
  std::optional<uint32_t> exit_reason;
  std::string replay;  // the replayed file, if any
  std::vector<vb::ScenarioOutput> outputs;
  std::vector<OutputChange> output_changes;  // in time order
  std::vector<Pass> passes;                  // in time order
  std::vector<TouchInterval> touches;        // in the order of the touches
  std::vector<ThresholdChange> thresholds;
  std::vector<SettingChange> settings;
  std::vector<Measurement> measurements;  // kept when asked for (RunSettings::keep_measurements)
  std::vector<Stall> stalls;              // in time order
  // The debounce limits the firmware latched (TK_OK_single, TK_OK_strongest),
  // read at the end of the run: the single flag needs TK_OK_single + 1 touched
  // passes in a row, the strongest flag TK_OK_strongest + 1.
  std::optional<int> single_filter;
  std::optional<int> strong_filter;

  // Keys enabled in any pass, in key order.
  std::vector<int> keys() const;
  // The output that shows `key`, if the scenario names one.
  std::optional<size_t> output_of(int key) const;
};

}  // namespace tk
