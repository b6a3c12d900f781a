// Plays a touch scenario on a board: the electrode settings first, then every
// event at its simulated time, until the scenario's end.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>

#include "vboard/board.h"
#include "vboard/scenario.h"

namespace vb {

class ScenarioPlayer {
 public:
  ScenarioPlayer(Board& board, const Scenario& scenario, std::optional<uint64_t> seed = std::nullopt);

  // Applies the electrode settings and the seed (call once, before the run).
  void prepare();
  // Applies every event due by the board's present time; returns how many.
  size_t apply_due();
  // The simulated time of the next event, or of the end.
  double next_ms() const;
  // The simulated time of the next event; none once every event has happened.
  std::optional<double> next_event_ms() const;
  bool done() const;
  // Runs to the end in steps of at most `slice_ms`, applying the events on the
  // way and calling `after_step` after each step (nullptr: nothing).
  void run(double slice_ms, const std::function<void()>& after_step = {});

 private:
  Board& board_;
  const Scenario& scenario_;
  std::optional<uint64_t> seed_;
  size_t next_ = 0;
};

}  // namespace vb
