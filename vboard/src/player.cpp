/*
 * Plays a scenario's timed events into a board's electrode models while the board's clock runs.
 * prepare() loads the electrode levels and the seed; run() does not call it, so it has to come
 * first. run() then alternates between advancing the board and applying the events that came due,
 * with next_ as a cursor that only moves forward.
 */
#include "vboard/player.h"

#include <algorithm>

namespace vb {

ScenarioPlayer::ScenarioPlayer(Board& board, const Scenario& scenario, std::optional<uint64_t> seed)
    : board_(board), scenario_(scenario), seed_(seed) {}

void ScenarioPlayer::prepare() {
  auto& el = board_.models().electrodes();
  const auto& e = scenario_.electrodes;
  if (e.count) {
    for (int c = 0; c < Electrodes::kChannels; ++c) el.set_untouched_count(c, *e.count);
  }
  if (e.noise) el.set_white_noise(*e.noise);
  if (e.noisy_period) el.set_period_noise(static_cast<uint32_t>(*e.noisy_period), e.period_noise.value_or(0));
  if (e.drift) el.set_drift_all(*e.drift);
  el.set_seed(seed_.value_or(scenario_.seed));
}

size_t ScenarioPlayer::apply_due() {
  auto& el = board_.models().electrodes();
  size_t n = 0;
  // Events are in time order, so the first one not yet due ends the scan. The tolerance lets an
  // event count as due when the clock misses its time by rounding alone.
  while (next_ < scenario_.events.size() && scenario_.events[next_].at_ms <= board_.ms() + 1e-9) {
    const ScenarioEvent& ev = scenario_.events[next_++];
    ++n;
    for (size_t k = 0; k < ev.keys.size(); ++k) {
      // Keys count from 1 and channels from 0.
      const int channel = ev.keys[k] - 1;
      switch (ev.kind) {
        case ScenarioEvent::Kind::Touch: el.touch(channel, ev.strengths[k]); break;
        case ScenarioEvent::Kind::Release: el.release(channel); break;
        case ScenarioEvent::Kind::Fault: el.set_fault(channel, fault_from_name(ev.fault).value_or(ElectrodeFault::None)); break;
      }
    }
  }
  return n;
}

double ScenarioPlayer::next_ms() const {
  return next_ < scenario_.events.size() ? std::min(scenario_.events[next_].at_ms, scenario_.duration_ms)
                                         : scenario_.duration_ms;
}

std::optional<double> ScenarioPlayer::next_event_ms() const {
  if (next_ >= scenario_.events.size()) return std::nullopt;
  return scenario_.events[next_].at_ms;
}

bool ScenarioPlayer::done() const { return board_.ms() >= scenario_.duration_ms - 1e-9 || board_.exit_reason().has_value(); }

void ScenarioPlayer::run(double slice_ms, const std::function<void()>& after_step) {
  // Events at 0 ms have to act before the first instruction runs.
  apply_due();
  while (!done()) {
    const double now = board_.ms();
    // With slice_ms 10 at 0 ms and an event at 4 ms, the board runs 4 ms.
    const double target = std::min(now + slice_ms, next_ms());
    if (target > now) board_.run_for_ms(target - now);
    if (after_step) after_step();
    apply_due();
  }
}

}  // namespace vb
