// Touch scenarios for the virtual board: what happens to the electrodes, when.
//
// A scenario is a JSON file:
//   {
//     "description": "text",                 optional
//     "seed": 1,                             optional, noise seed (default 1)
//     "duration_ms": 6000,                   optional (default: last event + 500 ms)
//     "electrodes": {                        optional
//       "count": 400,                        untouched pulse count of every channel
//       "noise": 0.7,                        white noise, pulses (standard deviation)
//       "period_noise": {"period": 18, "noise": 3.0},   extra noise at one PWM period
//       "drift": 2.0                         slow drift, pulses per second
//     },
//     "outputs": [                           optional: pins to watch
//       {"pin": "PC14", "label": "LED 12", "active": "low", "key": 12}
//     ],
//     "events": [
//       {"at_ms": 500, "touch": 12, "strength": 10},
//       {"at_ms": 800, "release": 12},
//       {"at_ms": 900, "touch": [11, 14], "strength": [15, 4]},
//       {"at_ms": 1000, "fault": "shorted", "key": 9},
//       {"at_ms": 1200, "fault": "none", "key": 9},
//       {"at_ms": 1500, "threshold": 30, "key": 12},
//       {"at_ms": 1600, "setting": "SingleFilter", "value": 2},
//       {"at_ms": 1700, "electrodes": {"noise": 2.0, "drift": -1.0,
//                                      "period_noise": {"period": 18, "noise": 3.0}}}
//     ]
//   }
// Keys are key numbers 1 to 24 (channel + 1). A touch's strength is how much it
// lowers the key's pulse count, in percent (above 0, at most 90). Faults:
// "shorted" (the channel never trips), "stuck_high" (comparator output stuck
// high), "lost_capture" (the trip is not captured), "none" (fault cleared).
//
// A threshold (1 to 255) is the LINMIDU of each key named in "key"; a setting
// is a member of the configuration record TSC_ParaDef, named as the code spells
// it ("SingleFilter"), with a whole "value" in the setting's range (see
// vboard/library_settings.h). Both are written by the board when the firmware
// next enters TSC_Start (the top of its main loop), never inside an evaluation
// pass; a threshold of a key the firmware does not enable is refused. An
// "electrodes" event changes, from its time on, the white noise, the drift or
// the per-period noise (period 0: none) of every channel, with the values and
// ranges of the scenario's "electrodes" (the untouched count stays).
//
// An output is a pin the firmware drives (port A, B, C, D or F, pin 0 to 15),
// a label to show, and whether it is on while driven low ("low", an LED wired
// to the supply) or high; "key" (optional) names the key whose state it shows.
// An output is on only while its pin is a general-purpose output.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vb {

struct ElectrodeSettings {
  std::optional<double> count;
  std::optional<double> noise;
  std::optional<int> noisy_period;  // 16, 18 or 20 (an Electrodes event: also 0, none)
  std::optional<double> period_noise;
  std::optional<double> drift;
};

struct ScenarioEvent {
  enum class Kind { Touch, Release, Fault, Threshold, Setting, Electrodes };
  double at_ms = 0;
  Kind kind = Kind::Touch;
  std::vector<int> keys;          // key numbers 1..24 (none for Setting and Electrodes)
  std::vector<double> strengths;  // Touch: one per key, percent
  std::string fault;              // Fault: shorted, stuck_high, lost_capture, none
  std::string setting{};          // Setting: a member of TSC_ParaDef
  int value = 0;                  // Threshold: 1..255; Setting: in the setting's range
  ElectrodeSettings electrodes{}; // Electrodes: noise, drift, period noise (no count)
};

struct ScenarioOutput {
  char port = 'A';
  int pin = 0;
  std::string label;
  bool active_low = true;
  std::optional<int> key;  // 1..24
  std::string pin_name() const;  // "PC14"
};

struct Scenario {
  std::string name;  // file name, or "default"
  std::string description;
  uint64_t seed = 1;
  double duration_ms = 0;
  ElectrodeSettings electrodes;
  std::vector<ScenarioOutput> outputs;
  std::vector<ScenarioEvent> events;  // in time order

  // Throws vb::Error with "FILE: WHERE: WHAT" on any bad input.
  static Scenario load(const std::string& path);
  static Scenario parse(const std::string& text, const std::string& name);
};

}  // namespace vb
