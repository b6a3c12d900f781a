// Plays what happens to the electrodes on a board: the one path from a touch
// scenario, a file of recorded pulse counts, a debugger's monitor command or a
// page's action to the electrode model.
//
// Events come from three places:
//   - the scenario: its touches, releases, faults, thresholds, settings and
//     electrode changes, each at its simulated time;
//   - recorded counts (a replay): from each row's time on, every listed channel
//     gives the row's count in every measurement. While counts are replayed the
//     scenario's touches, releases and electrode changes are reported but not
//     applied (the counts hold them already); its faults, thresholds and
//     settings are applied;
//   - events injected at run time (inject()): applied at the board's present
//     time, whatever the replay, and reported as the others.
// Every event is reported, as it is applied, to each listener with its source,
// and kept in played(), so what was done can be saved as a scenario
// (played_scenario()) that plays it again at the same simulated times.
//
// A threshold or setting event queues the write in writes() and puts the
// breakpoint on TSC_Start (vb::LibraryWrites): the board writes it when the
// firmware next enters TSC_Start, in a replay at the very same cycle. The
// owner of the board, like run() does, hands every Stop::Breakpoint to
// apply_writes(), and reports the writes it returns.
// Like the board, a player is used from one thread (the board's): another
// thread hands its events over to that one, which injects them between runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "vboard/board.h"
#include "vboard/library_settings.h"
#include "vboard/scenario.h"

namespace vb {

// Recorded pulse counts: the channels (0 to 23) and rows in rising time order,
// each with one count per channel, held from the row's time until the next row.
struct ReplayCounts {
  std::vector<int> channels;
  struct Row {
    double ms = 0;
    std::vector<uint32_t> counts;  // one per channel
  };
  std::vector<Row> rows;
};

enum class EventSource {
  Scenario,  // the scenario's events
  Replay,    // a row of recorded counts
  Monitor,   // a debugger's monitor command
  Page,      // the live page
};
const char* source_name(EventSource source);  // "scenario", "replay", "monitor", "page"

// One event as it is applied.
struct PlayedEvent {
  EventSource source = EventSource::Scenario;
  double ms = 0;  // the board's simulated time when it was applied
  // The event (source other than Replay); at_ms is the scenario's time, or the
  // time it was injected at.
  ScenarioEvent event;
  const ReplayCounts::Row* row = nullptr;  // source Replay: the row applied
  bool applied_to_electrodes = true;       // false: a scenario touch, release or electrode change while counts are replayed
};

class ScenarioPlayer {
 public:
  using Listener = std::function<void(const PlayedEvent&)>;

  // `seed` replaces the scenario's noise seed. `replay` (kept by reference,
  // it must outlive the player): recorded counts instead of the model's.
  ScenarioPlayer(Board& board, Scenario scenario, std::optional<uint64_t> seed = std::nullopt,
                 const ReplayCounts* replay = nullptr);

  const Scenario& scenario() const { return scenario_; }
  bool replaying() const { return replay_ != nullptr; }

  // Called with every event as it is applied, after those added before it.
  void add_listener(Listener listener);

  // The electrode settings and the seed (call once, before the board's reset):
  // the scenario's, or with a replay the seed and the first row's counts.
  void prepare();
  // Applies every replay row and then every scenario event due by the board's
  // present time; returns how many.
  size_t apply_due();
  // Applies `event` (its at_ms is ignored) at the board's present time.
  // vb::Error for a key outside 1 to 24, a strength outside (0, 90], an
  // unknown fault, a threshold outside 1 to 255, an unknown setting or one out
  // of its range, or electrode values outside the scenario's ranges, before
  // anything changes.
  void inject(ScenarioEvent event, EventSource source);
  // After a board reset (simulated time from 0 again): the scenario and the
  // replay start again from their beginning and played() is emptied. Unless
  // `keep_electrodes`, every finger is lifted and every fault cleared; with it
  // the electrodes stay as they are. The noise and drift go on either way (the
  // electrodes are outside the chip, see electrodes.h).
  void restart(bool keep_electrodes = false);

  // The simulated time of the next scenario event or replay row, or of the
  // scenario's end, whichever comes first.
  double next_ms() const;
  // The simulated time of the next scenario event or replay row; none once
  // both are used up.
  std::optional<double> next_event_ms() const;
  // The board has reached the scenario's end, or the firmware has exited.
  bool done() const;
  // Runs to the end in steps of at most `slice_ms`, applying the events (and
  // making the writes) on the way and calling `after_step` after each step
  // (nullptr: nothing). vb::Error for a write refused, or a breakpoint that is
  // not the writes'.
  void run(double slice_ms, const std::function<void()>& after_step = {});

  // The setting and threshold writes that wait for the next TSC_Start. An
  // owner may queue writes of its own here (a run's --threshold): they are
  // made with the events'.
  LibraryWrites& writes() { return writes_; }
  // At a Stop::Breakpoint: the writes made when it is the one on TSC_Start
  // (see vb::LibraryWrites::apply), otherwise none (the stop is someone else's).
  std::optional<std::vector<LibraryWrite>> apply_writes() { return writes_.apply(board_); }

  // Every event applied since prepare() or the last restart() (of every source
  // but replay rows), in order.
  const std::vector<PlayedEvent>& played() const { return played_; }
  // The scenario with the events that were applied (of every source but
  // replay rows) as its events, at the times they were applied, and lasting
  // until the board's present time. Its electrodes are the scenario's at the
  // start; electrode changes are events.
  Scenario played_scenario() const;

 private:
  void apply(const ScenarioEvent& event, EventSource source, bool to_electrodes);
  void apply_row(const ReplayCounts::Row& row);
  void notify(PlayedEvent e);

  Board& board_;
  Scenario scenario_;
  std::optional<uint64_t> seed_;
  const ReplayCounts* replay_;
  std::vector<Listener> listeners_;
  std::vector<PlayedEvent> played_;
  size_t next_ = 0;
  size_t next_row_ = 0;
  LibraryWrites writes_;
};

}  // namespace vb
