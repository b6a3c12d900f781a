/*
 * Plays a scenario's timed events, and optionally rows of recorded electrode counts, onto a
 * simulated board. prepare() sets the electrode model up; run() then alternates between letting
 * the board run to the next due time and apply_due(), which sends what has come due through
 * apply() or apply_row(). inject() checks an event from outside and joins the same path at the
 * board's present time. Threshold and setting changes are queued in writes_, armed on the board
 * and finished when it stops at a breakpoint. Applied events go to the listeners, and those that
 * are not replay rows are kept for played_scenario().
 */
#include "vboard/player.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "vboard/error.h"

namespace vb {

const char* source_name(EventSource source) {
  switch (source) {
    case EventSource::Scenario: return "scenario";
    case EventSource::Replay: return "replay";
    case EventSource::Monitor: return "monitor";
    case EventSource::Page: return "page";
  }
  return "?";
}

ScenarioPlayer::ScenarioPlayer(Board& board, Scenario scenario, std::optional<uint64_t> seed, const ReplayCounts* replay)
    : board_(board), scenario_(std::move(scenario)), seed_(seed), replay_(replay) {
  // prepare() reads rows.front(), so a replay needs at least one row.
  if (replay_ != nullptr && replay_->rows.empty()) throw Error("a replay without rows");
}

void ScenarioPlayer::add_listener(Listener listener) { listeners_.push_back(std::move(listener)); }

// Call this before run(). A seed given to the constructor wins over the scenario's own.
void ScenarioPlayer::prepare() {
  auto& el = board_.models().electrodes();
  if (replay_ != nullptr) {
    el.set_seed(seed_.value_or(scenario_.seed));
    // The counts come from the file: no noise, drift or touches of the model
    // (the seed still sets the phases of the measurements).
    for (size_t i = 0; i < replay_->channels.size(); ++i) {
      // The first row's counts apply from the start, even if the row's own time comes later;
      // channels[i] and counts[i] belong together.
      el.set_untouched_count(replay_->channels[i], replay_->rows.front().counts[i]);
    }
    return;
  }
  const auto& e = scenario_.electrodes;
  if (e.count) {
    for (int c = 0; c < Electrodes::kChannels; ++c) el.set_untouched_count(c, *e.count);
  }
  if (e.noise) el.set_white_noise(*e.noise);
  if (e.noisy_period) el.set_period_noise(static_cast<uint32_t>(*e.noisy_period), e.period_noise.value_or(0));
  if (e.drift) el.set_drift_all(*e.drift);
  el.set_seed(seed_.value_or(scenario_.seed));
}

// Rewinds to the first event and row. The board's clock is not touched here, so whatever lies at
// or before board_.ms() comes due again at the next apply_due().
void ScenarioPlayer::restart(bool keep_electrodes) {
  next_ = 0;
  next_row_ = 0;
  played_.clear();
  if (keep_electrodes) return;
  auto& el = board_.models().electrodes();
  el.release_all();
  el.clear_faults();
}

// The listeners run first because the event is then moved into played_. Replay rows are not kept:
// they carry a row pointer and no event that played_scenario() could copy.
void ScenarioPlayer::notify(PlayedEvent e) {
  for (const auto& l : listeners_) l(e);
  if (e.source != EventSource::Replay) played_.push_back(std::move(e));
}

// With to_electrodes false (scenario events during a replay) touches, releases and noise changes
// are reported but not applied, as the recorded counts set the electrodes. Faults, thresholds and
// settings take effect either way.
void ScenarioPlayer::apply(const ScenarioEvent& ev, EventSource source, bool to_electrodes) {
  auto& el = board_.models().electrodes();
  bool applied = to_electrodes;
  switch (ev.kind) {
    case ScenarioEvent::Kind::Touch:
    case ScenarioEvent::Kind::Release:
    case ScenarioEvent::Kind::Fault:
      for (size_t k = 0; k < ev.keys.size(); ++k) {
        // Keys count from 1 and channels from 0: key 24 is channel 23.
        const int channel = ev.keys[k] - 1;
        if (ev.kind == ScenarioEvent::Kind::Touch) {
          if (to_electrodes) el.touch(channel, ev.strengths[k]);
        } else if (ev.kind == ScenarioEvent::Kind::Release) {
          if (to_electrodes) el.release(channel);
        } else {
          // (the scenario's parser and inject() admit only the names of faults)
          el.set_fault(channel, fault_from_name(ev.fault).value_or(ElectrodeFault::None));
          applied = true;
        }
      }
      break;
    case ScenarioEvent::Kind::Threshold:
      // The whole group is queued before the single arm(), so the keys of one event go out
      // together.
      for (int key : ev.keys) writes_.set_threshold(key, ev.value);
      writes_.arm(board_);
      applied = true;
      break;
    case ScenarioEvent::Kind::Setting:
      writes_.set(ev.setting, ev.value);
      writes_.arm(board_);
      applied = true;
      break;
    case ScenarioEvent::Kind::Electrodes:
      // Replayed counts have no noise or drift of the model's.
      if (to_electrodes) {
        const auto& e = ev.electrodes;
        if (e.noise) el.set_white_noise(*e.noise);
        if (e.drift) el.set_drift_all(*e.drift);
        if (e.noisy_period) el.set_period_noise(static_cast<uint32_t>(*e.noisy_period), e.period_noise.value_or(0));
      }
      break;
  }
  PlayedEvent p;
  p.source = source;
  // The time of application, which can differ slightly from ev.at_ms.
  p.ms = board_.ms();
  p.event = ev;
  p.applied_to_electrodes = applied;
  notify(std::move(p));
}

void ScenarioPlayer::apply_row(const ReplayCounts::Row& row) {
  auto& el = board_.models().electrodes();
  for (size_t i = 0; i < replay_->channels.size(); ++i) el.set_untouched_count(replay_->channels[i], row.counts[i]);
  PlayedEvent p;
  p.source = EventSource::Replay;
  p.ms = board_.ms();
  // Points into the replay, which must outlive whatever a listener does with it.
  p.row = &row;
  notify(std::move(p));
}

size_t ScenarioPlayer::apply_due() {
  // The tolerance lets a clock that lands a rounding error short of an event's time still count as
  // having reached it.
  const auto due = [&](double at) { return at <= board_.ms() + 1e-9; };
  size_t n = 0;
  if (replay_ != nullptr) {
    // Rows go before events, so an event due at the same moment finds the new counts in place.
    while (next_row_ < replay_->rows.size() && due(replay_->rows[next_row_].ms)) {
      apply_row(replay_->rows[next_row_++]);
      ++n;
    }
  }
  while (next_ < scenario_.events.size() && due(scenario_.events[next_].at_ms)) {
    apply(scenario_.events[next_++], EventSource::Scenario, replay_ == nullptr);
    ++n;
  }
  return n;
}

// Checks the whole event before apply() touches anything, so a refused event leaves nothing half
// done. Errors are thrown.
void ScenarioPlayer::inject(ScenarioEvent event, EventSource source) {
  using Kind = ScenarioEvent::Kind;
  if (source == EventSource::Scenario || source == EventSource::Replay) {
    throw Error(fmt::format("an event injected as a {} event: only monitor and page events are injected", source_name(source)));
  }
  const bool keyed = event.kind != Kind::Setting && event.kind != Kind::Electrodes;
  if (keyed && event.keys.empty()) throw Error("an event without a key");
  if (!keyed && !event.keys.empty()) throw Error("a setting or electrodes event names no key");
  for (size_t k = 0; k < event.keys.size(); ++k) {
    const int key = event.keys[k];
    if (key < 1 || key > Electrodes::kChannels) {
      throw Error(fmt::format("'{}' is not a key: keys are 1 to {}", key, Electrodes::kChannels));
    }
    if (event.kind == Kind::Touch) {
      // apply() indexes strengths by key position, so there must be at least one per key.
      if (k >= event.strengths.size()) throw Error(fmt::format("a touch of key {} without a strength", key));
      const double s = event.strengths[k];
      // Written as !(s > 0) so that NaN is refused too.
      if (!(s > 0) || s > 90) throw Error(fmt::format("'{}' is not a touch strength: above 0, at most 90 (percent)", s));
    }
  }
  if (event.kind == Kind::Fault && !fault_from_name(event.fault)) {
    throw Error(fmt::format("'{}' is not a fault: shorted, stuck_high, lost_capture or none", event.fault));
  }
  if (event.kind == Kind::Threshold && (event.value < kMinThreshold || event.value > kMaxThreshold)) {
    throw Error(fmt::format("threshold {} is outside {} to {}", event.value, kMinThreshold, kMaxThreshold));
  }
  if (event.kind == Kind::Setting) (void)checked_library_setting(event.setting, event.value);
  if (event.kind == Kind::Electrodes) {
    const auto& e = event.electrodes;
    // An absent value passes; NaN fails both comparisons and is refused.
    const auto within = [](const std::optional<double>& v, double lo, double hi) { return !v || (*v >= lo && *v <= hi); };
    if (!e.noise && !e.drift && !e.noisy_period) throw Error("an electrodes event that changes nothing");
    if (e.count) throw Error("an electrodes event does not change the untouched count");
    if (!within(e.noise, 0, 100)) throw Error(fmt::format("white noise {} is outside 0 to 100 pulses", *e.noise));
    if (!within(e.drift, -100, 100)) throw Error(fmt::format("drift {} is outside -100 to 100 pulses per second", *e.drift));
    if (e.noisy_period && *e.noisy_period != 0 && *e.noisy_period != 16 && *e.noisy_period != 18 && *e.noisy_period != 20) {
      throw Error(fmt::format("period {} is none of 16, 18, 20 (or 0 for none)", *e.noisy_period));
    }
    if (!within(e.period_noise, 0, 100)) throw Error(fmt::format("period noise {} is outside 0 to 100 pulses", *e.period_noise));
  }
  // Whatever time the caller filled in is replaced by the board's.
  event.at_ms = board_.ms();
  apply(event, source, true);
}

// Capped at the duration, so run() does not step past the end: with the last event played and a
// duration of 800 ms, this is 800.
double ScenarioPlayer::next_ms() const { return std::min(next_event_ms().value_or(scenario_.duration_ms), scenario_.duration_ms); }

std::optional<double> ScenarioPlayer::next_event_ms() const {
  std::optional<double> next;
  if (next_ < scenario_.events.size()) next = scenario_.events[next_].at_ms;
  if (replay_ != nullptr && next_row_ < replay_->rows.size()) {
    // Without a scenario event left, value_or() makes both sides the row's time.
    next = std::min(next.value_or(replay_->rows[next_row_].ms), replay_->rows[next_row_].ms);
  }
  return next;
}

bool ScenarioPlayer::done() const { return board_.ms() >= scenario_.duration_ms - 1e-9 || board_.exit_reason().has_value(); }

// The first apply_due() puts events at 0 ms in place before the board runs. after_step sees the
// board before the events due at that moment are applied.
void ScenarioPlayer::run(double slice_ms, const std::function<void()>& after_step) {
  apply_due();
  while (!done()) {
    const double now = board_.ms();
    // The step is cut short at the next event: at 10 ms with a slice of 5 and an event at 12, the
    // board runs 2 ms.
    const double target = std::min(now + slice_ms, next_ms());
    if (target > now && board_.run_for_ms(target - now) == Stop::Breakpoint) {
      // This local hides done() inside the block. An empty result means that the stop was not for
      // the queued writes. After a breakpoint the rest of the slice is not lost, since the next
      // pass computes its target from the board's time.
      const auto done = apply_writes();
      if (!done) throw Error(fmt::format("the board stopped at an unexpected breakpoint at {}", board_.where(board_.pc())));
      for (const auto& w : *done) {
        if (!w.refused.empty()) throw Error(fmt::format("{}: {}", w.what(), w.refused));
      }
    }
    if (after_step) after_step();
    apply_due();
  }
}

Scenario ScenarioPlayer::played_scenario() const {
  Scenario s = scenario_;
  s.events.clear();
  for (const auto& p : played_) {
    ScenarioEvent e = p.event;
    // The time it was really applied. played_ grows in board time, so the events come out in the
    // order that Scenario::parse() demands.
    e.at_ms = p.ms;
    s.events.push_back(std::move(e));
  }
  s.duration_ms = board_.ms();
  return s;
}

}  // namespace vb
