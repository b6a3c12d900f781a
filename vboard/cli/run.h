// One run of a firmware image on the virtual board with a scenario: boots from
// reset, applies the scenario's events (or replays recorded counts), watches the
// scenario's outputs and the library's evaluation passes, and returns all of it
// as a RunRecord. With a console it prints a line per event as the run goes and
// shows its progress on a terminal.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "record.h"
#include "replay.h"
#include "vboard/board.h"
#include "vboard/library_settings.h"
#include "vboard/scenario.h"

namespace tk {

// The board's engine, as the flags --core and --no-skip choose it.
struct Engine {
  std::optional<std::string> core;  // "m0" (the board's own core) or "unicorn" (the reference); none: the board's default
  bool fast_forward = true;
};
vb::BoardOptions board_options(const Engine& engine);

struct RunSettings {
  std::string image;
  vb::Scenario scenario;
  uint64_t seed = 1;
  Engine engine;
  const Replay* replay = nullptr;  // counts from a file instead of the model's
  std::vector<vb::SettingValue> settings;  // latched settings the board writes over the firmware's
  std::map<int, int> thresholds;   // key -> threshold the board writes over the firmware's
  std::optional<int> threshold_all;  // the same for every key the firmware enables
  std::string trace;               // bus trace CSV, if wanted
  bool keep_measurements = false;  // every measurement's count, for a recording
  bool print = false;              // event lines on stdout
  bool progress = false;           // progress on stderr (only if it is a terminal)
};

// Throws vb::Error when the board stops with an error.
RunRecord simulate(const RunSettings& settings);

// The keys the image enables: it runs from reset to its main loop (the first
// TSC_Start, after its enable calls). vb::Error when it is not an image that
// uses the library or does not get there within a simulated second.
std::vector<int> firmware_keys(const std::string& image, const Engine& engine);
// vb::Error "SCENARIO: events[N].touch: ..." for a touch of a key not in `keys`
// (the library never measures it, so the touch could not be seen), and
// "SCENARIO: events[N].key: ..." for a threshold of one (it would enable the
// key late, from a baseline of 0).
void check_touched_keys(const vb::Scenario& scenario, const std::vector<int>& keys, const std::string& image);
// "IMAGE does not enable key K (it enables 9 to 16)".
std::string not_enabled(const std::string& image, int key, const std::vector<int>& keys);
// An event's lines as a run shows them, one per key: "touch key 12 (10% lower
// pulse count)", "release key 12", "fault on key 9: shorted", "threshold of
// key 12 to 30 at the next TSC_Start"; one line for a setting or an
// electrodes change.
std::vector<std::string> event_texts(const vb::ScenarioEvent& event, bool counts_replayed = false);

// "LED 9 LED 10 ..." header and "  *     .  " states, one column per output.
std::string output_header(const std::vector<vb::ScenarioOutput>& outputs);

}  // namespace tk
