/*
 * Runs the virtual board on a thread of its own and lets the page steer it. Commands and some
 * download requests are queued under a mutex; the board's thread takes them between short slices
 * of simulated time, turns most commands into scenario events for the player, then runs the next
 * slice at the chosen pace. Callbacks during a slice gather passes and measurements, and
 * publishing turns these and the board's memory into JSON for the feed. A separate lock guards the
 * session record, which the HTTP threads copy for the report and the log.
 */
#include "local.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <sstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "TK_LIB.h"
#include "analysis.h"
#include "record.h"
#include "report.h"
#include "vboard/board.h"
#include "outputs.h"
#include "replay.h"
#include "scenario_file.h"
#include "vboard/library_settings.h"
#include "vboard/player.h"
#include "view.h"

namespace tune {

namespace {

using nlohmann::json;
using WallClock = std::chrono::steady_clock;

constexpr uint32_t kRecordSize = kRecordBytes;

// Simulated time run in one go at most: the page's commands wait at most this
// long, and a pause or step stops within it.
constexpr double kSliceMs = 2;
// At a pace, the board runs once this much simulated time is due, not for
// every microsecond the wall clock moves.
constexpr double kMinSliceMs = 1;
// Passes kept for the downloads and the figures (the oldest go first).
constexpr size_t kMaxPasses = 200'000;
// Measurements kept for a recording (some 12 minutes of the demo's scan).
constexpr size_t kMaxMeasurements = 4'000'000;
// Passes the figures (noise, signal, SNR) are worked out over, and how often.
constexpr size_t kStatsPasses = 1500;
constexpr auto kStatsEvery = std::chrono::milliseconds(1000);
// Rows of one key in one stream event at most (the charts show fewer).
constexpr size_t kMaxRowsPerUpdate = 400;
// A board that falls this far behind its pace starts again from where it is,
// instead of racing to catch up.
constexpr double kMaxLagMs = 100;

// The board, the player and the plain fields belong to the board's thread once it has started.
// Other threads reach them only through the queues, the atomic enabled_ mask and record_ under its
// mutex.
class Local final : public Tuner {
 public:
  explicit Local(const LocalOptions& o)
      : o_(o), board_(o.image, tk::board_options(o.engine)), player_(board_, o_.scenario, o.seed) {
    for (const char* name : {"TK_STRUCT", "TK_DATA", "TOUCH_READ_OK", "TK_OUT_strongest", "TK_OUT_SINGLE", "TSC_Start"}) {
      if (!board_.has_symbol(name)) {
        throw vb::Error(fmt::format("{}: has no '{}': not an image that uses the touch-key library", o.image, name));
      }
    }
    // Publishing reads each of these globals by name, so an image that lacks one is refused here
    // with a clear message instead of failing later.
    for (const auto& s : vb::library_settings()) {
      if (!board_.has_symbol(std::string(s.global))) {
        throw vb::Error(fmt::format("{}: has no '{}' (the library's latched {})", o.image, s.global, s.member));
      }
    }
    struct_at_ = board_.symbol("TK_STRUCT").address;
    data_at_ = board_.symbol("TK_DATA").address;
    record_.image = o.image;
    record_.scenario = o_.scenario.name;
    record_.seed = o.seed.value_or(o_.scenario.seed);
    record_.outputs = o_.scenario.outputs;
    on_.assign(o_.scenario.outputs.size(), false);
    pace_ = o.pace > 0 ? std::optional<double>(o.pace) : std::nullopt;
    const auto& e = o_.scenario.electrodes;
    noise_ = e.noise.value_or(0);
    drift_ = e.drift.value_or(0);
    noisy_period_ = e.noisy_period.value_or(0);
    period_noise_ = e.period_noise.value_or(0);
    paused_ = o.start_paused;
    // The listener and the pass watcher are in place before the reset, so what happens from the
    // firmware's first instruction on is recorded. The first publish still runs on the
    // constructing thread.
    player_.add_listener([this](const vb::PlayedEvent& e) { played(e); });
    player_.prepare();
    watch_passes();
    board_.reset();
    publish();
    // Started last, because loop() uses nearly every member and from here on owns the board.
    thread_ = std::thread([this] { loop(); });
  }

  // The thread runs code of this object, so it has to be joined before the members go; destroying
  // a joinable std::thread would also end the process.
  ~Local() override { stop(); }

  void stop() override {
    if (!end_thread()) return;
    // Closed after the join, so the board's thread cannot publish into a closed feed.
    feed_.close();
  }

  std::string describe() const override {
    json outputs = json::array();
    for (const auto& out : o_.scenario.outputs) {
      json j = {{"label", out.label}, {"pin", out.pin_name()}};
      if (out.key) j["key"] = *out.key;
      outputs.push_back(j);
    }
    json settings = json::array();
    for (const auto& s : vb::library_settings()) settings.push_back({{"name", s.member}, {"global", s.global}});
    return json{{"board", "virtual"},
                {"image", o_.image},
                {"scenario", o_.scenario.name},
                {"outputs", outputs},
                {"settings", settings},
                {"controls", {"touch", "fault", "electrodes", "pace", "step"}},
                {"downloads", {"scenario", "recording", "log", "report"}}}
        .dump();
  }

  std::optional<ApiError> apply(const Command& c) override {
    const auto key_of = [](const Command& c) -> std::optional<int> {
      if (auto* t = std::get_if<TouchCmd>(&c)) return t->key;
      if (auto* r = std::get_if<ReleaseCmd>(&c)) return r->key;
      if (auto* f = std::get_if<FaultCmd>(&c)) return f->key;
      if (auto* t = std::get_if<ThresholdCmd>(&c)) return t->key;
      return std::nullopt;
    };
    if (const auto key = key_of(c)) {
      // Key 1 is bit 0, so key 3 tests bit 2. The mask dates from the last publish: a key the
      // firmware has just enabled is refused until the next one.
      if ((enabled_.load() >> (*key - 1) & 1) == 0) {
        return ApiError{409, fmt::format("key {} is not enabled by the firmware (its LINMIDU is 0)", *key)};
      }
    }
    {
      std::lock_guard lock(mutex_);
      commands_.push_back(c);
    }
    wake_.notify_all();
    // No error means only that the command was queued. Its effect, or a refusal by the library
    // write, shows up in a later snapshot.
    return std::nullopt;
  }

  std::variant<Download, ApiError> download(const std::string& what) override {
    if (what == "report") {
      // The record is copied under the lock and the report is made from the copy, so the board's
      // thread, which needs this lock at every pass, is not held up by the analysis.
      std::unique_lock lock(record_mutex_);
      tk::RunRecord r = record_;
      lock.unlock();
      r.end_ms = r.passes.empty() ? 0 : r.passes.back().ms;
      for (auto& t : r.touches) {
        if (!t.released) t.to_ms = r.end_ms;
      }
      std::ostringstream out;
      tk::write_report(out, r, tk::analyse(r));
      return Download{out.str(), "text/html; charset=utf-8", "tuning-report.html"};
    }
    if (what == "log") {
      std::unique_lock lock(record_mutex_);
      tk::RunRecord r;
      r.passes = record_.passes;
      lock.unlock();
      std::ostringstream out;
      tk::write_pass_log(out, r);
      return Download{out.str(), "text/csv", "tuning-session-passes.csv"};
    }
    if (what == "scenario" || what == "recording") {
      // Asked of the board's thread, which owns the player and the board.
      auto request = std::make_shared<DownloadRequest>();
      // Shared with the board's thread: if the wait below times out and this call returns, the
      // thread still holds a live object to write its result into.
      request->what = what;
      {
        std::lock_guard lock(mutex_);
        downloads_.push_back(request);
      }
      wake_.notify_all();
      std::unique_lock lock(request->mutex);
      if (!request->done_cv.wait_for(lock, std::chrono::seconds(10), [&] { return request->done; })) {
        return ApiError{409, "the board did not answer within 10 s"};
      }
      return request->result;
    }
    return ApiError{404, fmt::format("no download \"{}\"", what)};
  }

 private:
  struct DownloadRequest {
    std::string what;
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    std::variant<Download, ApiError> result = ApiError{500, "not made"};
  };

  // On the board's thread.
  std::variant<Download, ApiError> make_download(const std::string& what) {
    if (what == "scenario") {
      vb::Scenario played = player_.played_scenario();
      played.seed = o_.seed.value_or(o_.scenario.seed);
      played.name = "tuning session";
      played.description = fmt::format("saved from tk-vboard tune at {:.3f} ms", board_.ms());
      return Download{scenario_json(played), "application/json", "tuning-session.json"};
    }
    // A recording with measurements missing is refused outright rather than handed out cut short.
    if (measurements_dropped_) {
      return ApiError{409, fmt::format("the session is longer than a recording keeps ({} measurements)", kMaxMeasurements)};
    }
    // Fetches what was measured since the last pass, which the pass callback has not collected
    // yet.
    collect_measurements();
    tk::RunRecord r;
    {
      std::lock_guard lock(record_mutex_);
      r.passes = record_.passes;
    }
    r.measurements = measurements_;
    std::ostringstream out;
    tk::write_recording(out, r);
    return Download{out.str(), "text/csv", "tuning-session.csv"};
  }

  // ---- the board's thread

  void loop() {
    auto last_publish = WallClock::now();
    const auto publish_every = std::chrono::duration_cast<WallClock::duration>(std::chrono::duration<double>(1.0 / o_.publish_hz));
    anchor();
    while (true) {
      std::deque<Command> todo;
      std::deque<std::shared_ptr<DownloadRequest>> downloads;
      {
        // Both queues are emptied by swapping, so the lock is held for a moment only and the
        // commands run without it. An HTTP thread calling apply() thus never waits for a slice to
        // finish.
        std::unique_lock lock(mutex_);
        if (stopping_) return;
        todo.swap(commands_);
        downloads.swap(downloads_);
      }
      bool changed = !todo.empty();
      for (const auto& c : todo) carry_out(c);
      for (const auto& d : downloads) {
        auto result = make_download(d->what);
        // Result and flag are set under the request's own mutex, so the waiting thread sees the
        // finished result whenever it sees done.
        std::lock_guard lock(d->mutex);
        d->result = std::move(result);
        d->done = true;
        d->done_cv.notify_all();
      }
      if (board_.exit_reason() && !exited_) {
        exited_ = true;
        notice(fmt::format("the firmware exited (reason 0x{:X}); the board stops", *board_.exit_reason()));
        changed = true;
      }
      const bool halted = exited_ || failed_;
      // Paused or halted, the thread keeps serving commands and downloads but runs no simulated
      // time. A step is the exception: paused_ is set, yet step_to_ lets the board run until its
      // pass is complete.
      if ((paused_ && !step_to_) || halted) {
        if (changed) {
          publish();
          last_publish = WallClock::now();
        }
        std::unique_lock lock(mutex_);
        wake_.wait_for(lock, std::chrono::milliseconds(200), [&] { return stopping_ || !commands_.empty() || !downloads_.empty(); });
        // Wall time spent waiting here must not count as simulated time due, or the board would
        // race ahead on resuming.
        anchor();
        continue;
      }
      const double now = board_.ms();
      double target = now + kSliceMs;
      if (pace_ && !step_to_) {
        const double wall = std::chrono::duration<double, std::milli>(WallClock::now() - anchor_wall_).count();
        // Simulated time due by now: anchored at 100 ms with pace 2, 30 ms of wall time later it
        // is 100 + 2 * 30 = 160 ms.
        double wanted = anchor_sim_ + *pace_ * wall;
        // The allowed lag grows with the pace: 100 ms at factor 1 or below, 400 ms at factor 4.
        if (wanted - now > kMaxLagMs * std::max(1.0, *pace_)) {
          anchor();
          wanted = now;
        }
        // Dividing by the pace turns simulated into wall time: at pace 0.5, with the board at 10
        // ms and 10.6 ms due, the wait is (11 - 10.6) / 0.5 = 0.8 ms. The lower clamp keeps the
        // loop from spinning, and the upper one lets it publish regularly even at a very slow
        // pace.
        if (wanted < now + kMinSliceMs) {
          // Ahead of the pace, or too little due to be worth a run: wait until
          // a slice is due (or a command comes).
          const double wait_ms = std::clamp((now + kMinSliceMs - wanted) / *pace_, 0.05, 50.0);
          std::unique_lock lock(mutex_);
          wake_.wait_for(lock, std::chrono::microseconds(static_cast<int64_t>(wait_ms * 1000)),
                         [&] { return stopping_ || !commands_.empty() || !downloads_.empty(); });
          // publish() reads the board and builds JSON, so the command lock is released first.
          lock.unlock();
          if (changed || WallClock::now() - last_publish >= publish_every) {
            publish();
            last_publish = WallClock::now();
          }
          continue;
        }
        target = std::min(target, wanted);
      }
      // Ends the slice at the next scenario event, so that it is applied at its own time: from
      // 1000 ms, an event at 1000.5 ms makes the target 1000.5 instead of 1002.
      if (const auto e = player_.next_event_ms(); e && *e > now) target = std::min(target, *e);
      try {
        advance_to(target);
        player_.apply_due();
        collect_outputs();
      } catch (const vb::Error& e) {
        // The exception ends the simulation but not the thread: the loop goes on in its halted
        // branch, so the page still gets the notice and downloads are still answered.
        failed_ = true;
        notice(fmt::format("the board stopped: {}", e.what()));
      }
      sim_done_ += board_.ms() - now;
      // The pass count may be reached in the middle of a slice, where finish_pass() has asked the
      // board to stop. Going back to paused here and marking a change publishes the step's result
      // at once.
      if (step_to_ && passes_done_ >= *step_to_) {
        step_to_.reset();
        paused_ = true;
        changed = true;
      }
      if (changed || WallClock::now() - last_publish >= publish_every) {
        publish();
        last_publish = WallClock::now();
      }
    }
  }

  // Ties the present wall time to the present simulated time. Needed after every change of pace
  // and every stretch in which the board stood still, as the time due is counted from this pair.
  void anchor() {
    anchor_wall_ = WallClock::now();
    anchor_sim_ = board_.ms();
  }

  // Inputs to the board become scenario events and go through the player, so they take the same
  // path as scripted ones and come back through played(). Pace, pause, resume and step only change
  // how the loop runs.
  void carry_out(const Command& c) {
    const double at = board_.ms();
    std::visit(
        [&](const auto& cmd) {
          using T = std::decay_t<decltype(cmd)>;
          if constexpr (std::is_same_v<T, TouchCmd>) {
            vb::ScenarioEvent e;
            e.kind = vb::ScenarioEvent::Kind::Touch;
            e.keys = {cmd.key};
            e.strengths = {cmd.strength};
            player_.inject(e, vb::EventSource::Page);
          } else if constexpr (std::is_same_v<T, ReleaseCmd>) {
            vb::ScenarioEvent e;
            e.kind = vb::ScenarioEvent::Kind::Release;
            e.keys = {cmd.key};
            player_.inject(e, vb::EventSource::Page);
          } else if constexpr (std::is_same_v<T, FaultCmd>) {
            vb::ScenarioEvent e;
            e.kind = vb::ScenarioEvent::Kind::Fault;
            e.keys = {cmd.key};
            e.fault = cmd.fault;
            player_.inject(e, vb::EventSource::Page);
            notice(fmt::format("key {}: fault {} at {:.3f} ms", cmd.key, cmd.fault, at));
          } else if constexpr (std::is_same_v<T, ElectrodesCmd>) {
            vb::ScenarioEvent e;
            e.kind = vb::ScenarioEvent::Kind::Electrodes;
            e.electrodes.noise = cmd.noise;
            e.electrodes.drift = cmd.drift;
            if (cmd.noisy_period) {
              e.electrodes.noisy_period = cmd.noisy_period;
              e.electrodes.period_noise = cmd.period_noise.value_or(0);
            }
            player_.inject(e, vb::EventSource::Page);
          } else if constexpr (std::is_same_v<T, ThresholdCmd>) {
            vb::ScenarioEvent e;
            e.kind = vb::ScenarioEvent::Kind::Threshold;
            e.keys = {cmd.key};
            e.value = cmd.value;
            player_.inject(e, vb::EventSource::Page);
          } else if constexpr (std::is_same_v<T, SettingCmd>) {
            vb::ScenarioEvent e;
            e.kind = vb::ScenarioEvent::Kind::Setting;
            e.setting = cmd.name;
            e.value = cmd.value;
            player_.inject(e, vb::EventSource::Page);
          } else if constexpr (std::is_same_v<T, PaceCmd>) {
            pace_ = cmd.factor;
            anchor();
          } else if constexpr (std::is_same_v<T, PauseCmd>) {
            paused_ = true;
            step_to_.reset();
          } else if constexpr (std::is_same_v<T, ResumeCmd>) {
            paused_ = false;
            step_to_.reset();
            anchor();
          } else if constexpr (std::is_same_v<T, StepCmd>) {
            paused_ = true;
            // With 41 passes done, the target is 42. A second step before that pass completes sets
            // the same target, so the two count as one.
            step_to_ = passes_done_ + 1;
          }
        },
        c);
  }

  // Every event, from the scenario or the page, as the player applies it:
  // touch intervals for the figures and the report, the electrodes' noise and
  // drift for the page.
  void played(const vb::PlayedEvent& p) {
    const auto& e = p.event;
    if (e.kind == vb::ScenarioEvent::Kind::Electrodes && p.applied_to_electrodes) {
      const auto& el = e.electrodes;
      if (el.noise) noise_ = *el.noise;
      if (el.drift) drift_ = *el.drift;
      if (el.noisy_period) noisy_period_ = *el.noisy_period, period_noise_ = el.period_noise.value_or(0);
    }
    if (e.kind != vb::ScenarioEvent::Kind::Touch && e.kind != vb::ScenarioEvent::Kind::Release) return;
    std::lock_guard lock(record_mutex_);
    // A touch on a key that is already touched ends the old interval and opens a new one: touches
    // at 100 and 250 ms give 100 to 250 and an open one from 250. Open intervals get their end
    // only in the copies made for the figures and the report.
    for (size_t k = 0; k < e.keys.size(); ++k) {
      for (auto& t : record_.touches) {
        if (t.key == e.keys[k] && !t.released) {
          t.to_ms = p.ms;
          t.released = true;
        }
      }
      if (e.kind == vb::ScenarioEvent::Kind::Touch) record_.touches.push_back({e.keys[k], e.strengths[k], p.ms, p.ms, false});
    }
  }

  // ---- setting and threshold writes, at the firmware's next TSC_Start

  void at_breakpoint() {
    // No value means that the stop was not the player's own breakpoint, which is treated as fatal.
    // Refused writes are announced in a notice but left out of the record.
    const auto done = player_.apply_writes();
    if (!done) throw vb::Error(fmt::format("the board stopped at an unexpected breakpoint at {}", board_.where(board_.pc())));
    for (const auto& w : *done) {
      if (w.refused.empty()) {
        std::lock_guard lock(record_mutex_);
        if (w.kind == vb::LibraryWrite::Kind::Threshold) {
          record_.thresholds.push_back({w.key, w.before, w.after, w.ms});
        } else {
          record_.settings.push_back({std::string(w.setting->member), std::string(w.setting->global), w.before, w.after, w.ms});
        }
      }
      notice(fmt::format("{:.3f} ms, as the firmware entered TSC_Start: {}", w.ms, w.describe()));
    }
  }

  // A breakpoint ends a run early, so the time left is worked out again and the run goes on until
  // ms is reached. A requested stop or an exit returns before that, so callers must read the
  // board's clock rather than assume it shows ms.
  void advance_to(double ms) {
    while (true) {
      const vb::Stop stop = board_.run_for_ms(std::max(0.0, ms - board_.ms()));
      if (stop != vb::Stop::Breakpoint) return;  // the time, a step's end, or an exit
      at_breakpoint();
      if (board_.ms() >= ms) return;
    }
  }

  // ---- evaluation passes (tk::PassWatcher)

  void watch_passes() {
    passes_.emplace(
        board_, [this](const tk::Pass&) { collect_measurements(); }, [this](tk::Pass& p) { finish_pass(p); });
  }

  // New measurements from the model's history (which keeps the latest ones
  // only: collected at every pass), for a recording.
  void collect_measurements() {
    const auto& history = board_.models().electrodes().history();
    // Walks back from the newest entry to the first one not yet taken, so the cost depends on the
    // new entries only: with collected_ at 120 and a history up to 125, it appends 121 to 125.
    auto it = history.end();
    while (it != history.begin() && std::prev(it)->index > collected_) --it;
    for (; it != history.end(); ++it) {
      // Advanced before the checks below, so an entry that is skipped or dropped is not looked at
      // again.
      collected_ = it->index;
      if (it->channel < 0) continue;
      if (measurements_.size() >= kMaxMeasurements) {
        measurements_dropped_ = true;
        continue;
      }
      // The clock gives picoseconds, and 1e9 of them make a millisecond.
      measurements_.push_back({it->channel, board_.clock().ps_at(it->start_cycle) / 1e9, it->pulses});
    }
  }

  void finish_pass(tk::Pass& p) {
    // Copied here before the move into record_.passes below, which leaves p without its contents.
    new_rows_.push_back(p);
    if (new_rows_.size() > kMaxRowsPerUpdate) new_rows_.pop_front();
    ++passes_done_;
    // A step ends right here, as the pass's results are complete.
    if (step_to_ && passes_done_ >= *step_to_) board_.request_stop();
    std::lock_guard lock(record_mutex_);
    record_.passes.push_back(std::move(p));
    // Drops a quarter at a time: at 200,001 passes the oldest 50,000 go, and the next erase comes
    // 50,000 passes later. Removing one per pass would shift the whole vector each time.
    if (record_.passes.size() > kMaxPasses) record_.passes.erase(record_.passes.begin(), record_.passes.begin() + kMaxPasses / 4);
  }

  void collect_outputs() {
    for (size_t i = 0; i < o_.scenario.outputs.size(); ++i) {
      const auto& out = o_.scenario.outputs[i];
      const auto& gpio = board_.models().gpio(out.port);
      // A pin not configured as an output counts as off, whatever its data bit says; without this
      // an active-low output would read as on before the firmware sets it up. Changes are stamped
      // with the time of this check, at the end of a slice.
      const bool on = gpio.mode(out.pin) == vb::PinMode::Output && (out.active_low ? !gpio.odr(out.pin) : gpio.odr(out.pin));
      if (on == on_[i]) continue;
      on_[i] = on;
      std::lock_guard lock(record_mutex_);
      record_.output_changes.push_back({board_.ms(), i, on});
    }
  }

  void notice(std::string text) { notices_.push_back(std::move(text)); }

  // ---- snapshots

  void publish() {
    const auto now = WallClock::now();
    // Rates over the last second or so.
    rates_.push_back({now, board_.ms(), passes_done_});
    while (rates_.size() > 2 && now - rates_.front().wall > std::chrono::milliseconds(1500)) rates_.pop_front();
    // Both rates compare now with the oldest entry kept: 3000 ms simulated in 1.5 s of wall time
    // gives a pace of 2. With a single entry, or no wall time between them, they stay 0.
    double pace_reached = 0, passes_per_s = 0;
    if (rates_.size() >= 2) {
      const auto& a = rates_.front();
      const double wall_s = std::chrono::duration<double>(now - a.wall).count();
      if (wall_s > 0) {
        pace_reached = (board_.ms() - a.sim) / 1000 / wall_s;
        passes_per_s = static_cast<double>(passes_done_ - a.passes) / wall_s;
      }
    }
    const auto records = board_.read_memory(struct_at_, 24 * kRecordSize);
    const auto data = board_.read_memory(data_at_, 24 * 2);
    const auto keys_now = key_samples(records, data);
    json keys = keys_json(keys_now);
    uint32_t enabled = 0;
    // The index is a position in the list and not the channel, so the mask and the electrode
    // lookups use the sample's channel: channels 0 and 3 give the mask 9. Writing to keys[i]
    // relies on keys_json() keeping the order of keys_now.
    for (size_t i = 0; i < keys_now.size(); ++i) {
      const int c = keys_now[i].channel;
      enabled |= 1u << c;
      keys[i]["touch"] = board_.models().electrodes().touched(c);
      keys[i]["fault"] = fault_text(board_.models().electrodes().fault(c));
    }
    enabled_ = enabled;
    json outputs = json::array();
    for (size_t i = 0; i < o_.scenario.outputs.size(); ++i) {
      outputs.push_back({{"label", o_.scenario.outputs[i].label}, {"on", static_cast<bool>(on_[i])}});
    }
    json settings = json::object();
    for (const auto& s : vb::library_settings()) settings[std::string(s.member)] = board_.get<uint8_t>(std::string(s.global));
    json state = {{"time_ms", board_.ms()},
                  {"keys", keys},
                  {"outputs", outputs},
                  {"strongest", board_.get<uint8_t>("TK_OUT_strongest")},
                  {"settings", settings},
                  {"passes", passes_done_},
                  {"passes_per_s", passes_per_s},
                  {"pace", pace_ ? json(*pace_) : json("fast")},
                  {"pace_reached", pace_reached},
                  {"paused", paused_ || exited_ || failed_},
                  {"electrodes", {{"noise", noise_}, {"drift", drift_}, {"period", noisy_period_}, {"period_noise", period_noise_}}}};
    json update = {{"state", state}};
    json rows = json::array();
    for (const auto& p : new_rows_) {
      // Rows are bare arrays, so the order of the fields is all that identifies them; change it
      // only together with whatever reads the stream.
      for (const auto& k : p.keys) rows.push_back({k.key(), p.ms, k.reading, k.working, k.baseline, k.threshold, k.flags});
    }
    // Cleared once taken, so each row goes out in one update only. The notices below are handled
    // the same way.
    new_rows_.clear();
    update["rows"] = rows;
    if (!notices_.empty()) {
      update["notices"] = notices_;
      notices_.clear();
    }
    // The figures copy and analyse up to 1500 passes, so they join an update about once a second
    // and not every time.
    if (now - last_stats_ >= kStatsEvery) {
      last_stats_ = now;
      update["stats"] = stats();
    }
    feed_.publish(state.dump(), update.dump());
  }

  static const char* fault_text(vb::ElectrodeFault f) {
    switch (f) {
      case vb::ElectrodeFault::Shorted: return "shorted";
      case vb::ElectrodeFault::StuckHigh: return "stuck_high";
      case vb::ElectrodeFault::LostCapture: return "lost_capture";
      case vb::ElectrodeFault::None: break;
    }
    return "none";
  }

  // Noise, signal and SNR of every key over the latest passes, as the report
  // works them out.
  json stats() {
    tk::RunRecord w;
    {
      std::lock_guard lock(record_mutex_);
      w.outputs = record_.outputs;
      // With 2000 passes recorded this starts at 500; with fewer than 1500 it takes them all.
      const size_t from = record_.passes.size() > kStatsPasses ? record_.passes.size() - kStatsPasses : 0;
      w.passes.assign(record_.passes.begin() + static_cast<std::ptrdiff_t>(from), record_.passes.end());
      w.touches = record_.touches;
      w.output_changes = record_.output_changes;
    }
    w.end_ms = board_.ms();
    for (auto& t : w.touches) {
      if (!t.released) t.to_ms = w.end_ms;
    }
    return stats_json(w);
  }

  // Declared before the board and the player because members are initialised in this order and
  // player_ is built from o_.scenario and board_.
  LocalOptions o_;
  vb::Board board_;
  vb::ScenarioPlayer player_;
  uint32_t struct_at_ = 0, data_at_ = 0;

  std::atomic<uint32_t> enabled_{0};

  // The board thread's own.
  std::optional<double> pace_;
  bool paused_ = false;
  bool exited_ = false;
  bool failed_ = false;
  // The pass count at which a step ends; empty when no step is under way.
  std::optional<uint64_t> step_to_;
  WallClock::time_point anchor_wall_;
  double anchor_sim_ = 0;
  double sim_done_ = 0;
  std::deque<std::shared_ptr<DownloadRequest>> downloads_;  // under mutex_
  std::vector<tk::Measurement> measurements_;
  uint64_t collected_ = 0;
  bool measurements_dropped_ = false;
  double noise_ = 0, drift_ = 0, period_noise_ = 0;
  int noisy_period_ = 0;
  std::vector<bool> on_;
  std::vector<std::string> notices_;
  struct Rate {
    WallClock::time_point wall;
    double sim;
    uint64_t passes;
  };
  std::deque<Rate> rates_;
  WallClock::time_point last_stats_{};
  std::deque<tk::Pass> new_rows_;
  uint64_t passes_done_ = 0;
  std::optional<tk::PassWatcher> passes_;

  // Guards record_ alone and is not held together with mutex_, so the two need no locking order.
  std::mutex record_mutex_;
  tk::RunRecord record_;
};

}  // namespace

std::unique_ptr<Tuner> make_local(const LocalOptions& options) { return std::make_unique<Local>(options); }

}  // namespace tune
