// One run of a firmware image on the virtual board with a scenario: boots from
// reset, applies the scenario's events (or replays recorded counts), watches the
// scenario's outputs and the library's evaluation passes, and returns all of it
// as a RunRecord. With a console it prints a line per event as the run goes and
// shows its progress on a terminal.
#pragma once

#include <cstdint>
#include <functional>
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

// The enabled keys (LINMIDU not 0) of TK_STRUCT (24 records of sizeof(TK_KeyDef)
// bytes) with their readings from TK_DATA (24 halfwords), little-endian as on
// the target, in channel order.
std::vector<KeySample> key_samples(const std::vector<uint8_t>& records, const std::vector<uint8_t>& data);

// The library's evaluation passes on a board, as they happen, found from
// TOUCH_READ_OK alone (no callback on every turn of the main loop, which would
// keep the board from fast-forwarding). The scan sets it to 1 when it has a
// full set of readings; the evaluation sets it to 0 as it starts. So a change
// to 0 starts a pass: TK_DATA then holds the readings it evaluates (only the
// scan writes them, and the scan does not run again until the evaluation has
// returned). The next change to 1 comes from the following scan, after the
// evaluation has returned and before anything writes the records or results
// again: they are the pass's complete results. Start-up's clearing of RAM
// changes it too (from whatever RAM held): only a change from 1 to 0 starts a
// pass.
class PassWatcher {
 public:
  // Watches from now on (before the board's reset). `began` is called as a
  // pass starts, with its index (1 for the first), time and the start of the
  // scan it evaluates; `finished` once its results are complete, with its keys,
  // strongest key and single flags too.
  PassWatcher(vb::Board& board, std::function<void(const Pass&)> began, std::function<void(Pass&)> finished);
  // At the end of a run: a pass still open is finished, unless the board
  // stopped inside the evaluation (TSC_DataProcessing): then it is dropped
  // (true) and `finished` is not called.
  bool end();

 private:
  void begin_pass();
  void finish_pass();

  vb::Board& board_;
  std::function<void(const Pass&)> began_;
  std::function<void(Pass&)> finished_;
  uint32_t struct_at_ = 0, data_at_ = 0;
  bool open_ = false;
  int read_ok_ = -1;  // TOUCH_READ_OK as last seen; -1 before any change
  Pass pass_;
  std::vector<uint8_t> readings_;
  double next_scan_start_ms_ = 0;
};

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
