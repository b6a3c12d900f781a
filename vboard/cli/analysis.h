// What a run says about each key: its noise while untouched, its signal while
// touched, how fast its output followed each touch, false and missed touches,
// and a threshold that separates the two.
//
// Definitions (the report states them too):
//   - A key's state is the output the scenario names for it, or the library's
//     single flag when there is none.
//   - The difference is working value - baseline with its sign. A touch's
//     signal is working value - the baseline the key had when the touch began
//     (a touch below the threshold would otherwise be taken into the baseline
//     by the library's tracking, and show no difference).
//   - A pass is untouched for a key when the scan it evaluated overlaps none of
//     the key's touches, and touched when that scan lies wholly inside one; the
//     first kWarmUpPasses passes (the library's warm-up) count as neither.
//   - A touch is detected when the key's state turns on between the touch and
//     kGraceMs after its release; any other turn-on after the warm-up is a
//     false touch.
//   - Suggested threshold: between kNoiseSigmas noise standard deviations above
//     the untouched mean difference and kSignalShare of the weakest touch's
//     signal, the middle of that range; a warning when it is empty.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "record.h"

namespace tk {

inline constexpr uint64_t kWarmUpPasses = 20;
inline constexpr double kGraceMs = 150;
inline constexpr double kNoiseSigmas = 5;
inline constexpr double kSignalShare = 0.8;
inline constexpr double kMinSnr = 5;

struct StateChange {
  double ms = 0;
  bool on = false;
};

// The key's state over the run, and what it comes from ("LED 12 (PC14)", "single flag").
std::vector<StateChange> key_states(const RunRecord& record, int key);
std::string key_state_source(const RunRecord& record, int key);

struct TouchOutcome {
  TouchInterval touch;
  std::optional<double> on_ms;   // when the key's state turned on
  std::optional<double> off_ms;  // when it turned off after the release
  size_t passes = 0;             // touched passes
  double signal = 0;             // mean working value over them - the baseline at the touch
};

struct KeyStats {
  int key = 0;
  int threshold = 0;  // the last pass's
  std::string state_source;
  size_t untouched_passes = 0;
  double untouched_reading = 0;  // mean reading, pulses
  double untouched_working = 0;  // mean working value
  double noise_mean = 0;         // mean difference while untouched
  double noise_pp = 0;           // peak to peak of the difference while untouched
  double noise_std = 0;          // its standard deviation
  size_t touched_passes = 0;
  double signal = 0;  // mean over the touched passes of working value - the baseline at the touch
  std::optional<double> snr;  // signal / noise_std; none without touches or without noise passes
  bool snr_infinite = false;  // no noise at all
  std::vector<TouchOutcome> touches;
  int false_touches = 0;
  int missed = 0;
  std::optional<int> lowest;     // kNoiseSigmas above the noise
  std::optional<int> highest;    // kSignalShare of the weakest touch's signal
  std::optional<int> suggested;
  std::vector<std::string> warnings;
};

std::vector<KeyStats> analyse(const RunRecord& record);

// Percentile (0..100) of the values, linear between ranks; none when empty.
std::optional<double> percentile(std::vector<double> values, double p);

}  // namespace tk
