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
//   - Noise with the drift removed: from the change of the difference from one
//     untouched pass to the next (its root mean square / sqrt 2), which a slow
//     drift barely moves, while it shifts the difference to a baseline that
//     follows in steps by much more than the noise.
//   - Margins: the threshold less the largest untouched difference (how far
//     the noise stays below it) and the smallest touched difference less the
//     threshold (how far every touched pass is above it).
//   - The scan period is the median interval between evaluation passes; a
//     stall is a stretch with no pass for more than kStallPeriods of them.
//   - A missed touch gets the first of these reasons that holds: the scan had
//     stalled during it; no pass fell inside it; the library flagged the key
//     (single flag) but another key was the strongest (or none was); the
//     largest difference stayed at or below the threshold; the difference was
//     above it in too few passes in a row for the debounce.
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
inline constexpr double kStallPeriods = 5;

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
  std::optional<double> snr;     // signal / the key's noise standard deviation
  size_t passes_to_on = 0;       // evaluation passes from the touch to the state's turning on (that one included)
  std::optional<double> first_pass_ms;  // from the touch to the first evaluation pass after it
  std::string missed_reason;     // why it was missed ("" when detected)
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
  double noise_std_detrended = 0;  // the same with the drift removed (see above)
  std::optional<int> largest_untouched;  // largest difference while untouched
  std::optional<int> weakest_touched;    // smallest difference while touched
  std::optional<int> noise_margin;       // threshold - largest_untouched
  std::optional<int> touch_margin;       // weakest_touched - threshold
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

// The median interval between consecutive passes, over the last `last` of
// them (all when 0); none with fewer than two passes.
std::optional<double> scan_period_ms(const std::vector<Pass>& passes, size_t last = 0);

// What a stall was, in one line: since when, which channel's measurement the
// scan waited on and in what state, and the scenario's fault on it.
std::string stall_text(const Stall& stall);
// Its second half: what the scan was doing and the scenario's fault.
std::string stall_cause(const Stall& stall);
// "from 503.502 to 612.034 ms (108.5 ms)", or "... to the end of the run".
std::string stall_span(const Stall& stall, double end_ms);

// The passes the debounce needs from the first touched pass to the flag that
// the key's state shows ("5 touched passes for the single flag
// (TK_OK_single 4 + 1), 5 for the strongest (TK_OK_strongest 4 + 1)"), or "".
std::string debounce_text(const RunRecord& record);

// Percentile (0..100) of the values, linear between ranks; none when empty.
std::optional<double> percentile(std::vector<double> values, double p);

}  // namespace tk
