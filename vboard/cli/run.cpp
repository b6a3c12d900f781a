/*
 * Runs a firmware image on the virtual board under a scenario and gathers what happened into a
 * RunRecord. Simulation arms its watchers and pending writes before the board's reset, then
 * alternates between applying due events and advancing the board in short slices. After each slice
 * it reads new pin events and checks whether the scan has stalled. PassWatcher reports evaluation
 * passes from inside the run, through callbacks that append to the same record. Event lines are
 * queued with their times and printed in sorted batches. The remaining functions check an image or
 * a scenario before a run and turn raw target memory or events into samples and text.
 */
#include "run.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

#include "TK_LIB.h"
#include "analysis.h"
#include "vboard/library_settings.h"
#include "vboard/player.h"
#include "files.h"

namespace tk {

vb::BoardOptions board_options(const Engine& engine) {
  // A core name other than "unicorn" selects the M0 core; the name itself is not checked here.
  vb::BoardOptions b = vb::powered_up();
  // The board's engine: its default core unless one is named, and fast-forward
  // of repeated loop turns unless it is turned off.
  if (engine.core) b.core = *engine.core == "unicorn" ? vb::CoreKind::Unicorn : vb::CoreKind::M0;
  b.fast_forward = engine.fast_forward;
  return b;
}

// Labels are joined by one space, and states() pads its cells to the same widths, so the two must
// change together to keep the columns aligned.
std::string output_header(const std::vector<vb::ScenarioOutput>& outputs) {
  std::string s;
  for (const auto& o : outputs) s += (s.empty() ? "" : " ") + o.label;
  return s;
}

namespace {

using Clock = std::chrono::steady_clock;

// Simulated time and percent on stderr, only when it is a terminal.
class Progress {
 public:
  explicit Progress(bool wanted) : on_(wanted && ::isatty(STDERR_FILENO) == 1) {}
  // Also wipes the line when an exception ends the run, so that an error message does not start in
  // the middle of it.
  ~Progress() { clear(); }
  void update(double ms, double total) {
    if (!on_) return;
    const auto now = Clock::now();
    // Redraws at most five times a second of wall time; the first call is not held back because
    // shown_ is still false.
    if (shown_ && now - last_ < std::chrono::milliseconds(200)) return;
    last_ = now;
    shown_ = true;
    // The carriage return goes back to the start of the line and the escape sequence erases what a
    // longer earlier text left behind. A total of 0 shows as 100 % instead of dividing by it.
    std::fprintf(stderr, "\r%.0f of %.0f ms simulated (%.0f %%)\033[K", ms, total, total > 0 ? 100.0 * ms / total : 100.0);
    std::fflush(stderr);
  }
  void clear() {
    if (!shown_) return;
    std::fprintf(stderr, "\r\033[K");
    std::fflush(stderr);
    shown_ = false;
  }

 private:
  bool on_;
  bool shown_ = false;
  Clock::time_point last_{};
};

constexpr uint32_t kRecordSize = sizeof(TK_KeyDef);
// Records are copied byte for byte from target memory into the host's TK_KeyDef, so the host's
// layout must have the target's size.
static_assert(kRecordSize == 12);

// Later code looks these symbols up by name. Checking them first gives one clear error that names
// the image, before any simulated time is spent.
void check_library_image(const vb::Board& board, const std::string& image) {
  for (const char* name : {"TK_STRUCT", "TK_DATA", "TOUCH_READ_OK", "TK_OUT_strongest", "TK_OUT_SINGLE", "TSC_Start"}) {
    if (!board.has_symbol(name)) {
      throw vb::Error(fmt::format("{}: has no '{}': not an image that uses the touch-key library", image, name));
    }
  }
}

// Serves for one run: go() moves the record out at its end. The settings are held by reference and
// must outlive the object.
class Simulation {
 public:
  explicit Simulation(const RunSettings& s)
      : s_(s),
        board_(s.image, board_options(s.engine)),
        player_(board_, s.scenario, s.seed, s.replay),
        progress_(s.progress && s.print) {
    check_library_image(board_, s.image);
    record_.image = s.image;
    record_.scenario = s.scenario.name;
    record_.seed = s.seed;
    record_.duration_ms = s.scenario.duration_ms;
    record_.outputs = s.scenario.outputs;
    if (s.replay != nullptr) record_.replay = s.replay->name;
    on_.assign(s.scenario.outputs.size(), false);
    shown_on_ = on_;
  }

  // The listener, trace sink, pass watcher and breakpoint are all in place before reset(), so that
  // nothing from the first cycle on is missed.
  RunRecord go() {
    player_.prepare();
    player_.add_listener([this](const vb::PlayedEvent& e) { on_event(e); });
    if (!s_.trace.empty()) {
      trace_ = std::make_unique<OutputFile>(s_.trace, "bus trace");
      trace_->out() << vb::Board::kTraceHeader;
      board_.bus().set_sink([this](const vb::Access& a) { trace(a); });
    }
    watch_passes();
    override_settings();

    if (s_.print) {
      std::printf("tk-vboard: %s with scenario %s%s%s, seed %llu\n", s_.image.c_str(), s_.scenario.name.c_str(),
                  s_.scenario.description.empty() ? "" : ": ", s_.scenario.description.c_str(),
                  static_cast<unsigned long long>(s_.seed));
      if (s_.replay != nullptr) {
        std::printf("pulse counts replayed from %s (%zu rows)\n", s_.replay->name.c_str(), s_.replay->rows.size());
      }
      std::printf("%10s  %s  %s\n", "time (ms)", output_header(s_.scenario.outputs).c_str(), "event");
      line(0, "reset");
      print_lines();
    }

    const auto wall0 = Clock::now();
    board_.reset();
    const double end = s_.scenario.duration_ms;
    while (true) {
      // Due events are applied before the end is tested, so events due at the final moment still
      // take effect.
      player_.apply_due();
      if (player_.done()) break;
      // Stops at the next event if it comes before the slice ends: at 95 ms with an event at 98 ms
      // the board runs to 98, not 105, and the event is applied on time.
      advance_to(std::min(board_.ms() + kSliceMs, player_.next_ms()));
      collect_outputs();
      watch_scan();
      progress_.update(board_.ms(), end);
    }
    progress_.clear();
    // The open pass has to be settled first: finishing it fills in its results, dropping it
    // removes its entry from the record.
    finish_run();
    read_debounce();
    collect_measurements();
    record_.wall_s = std::chrono::duration<double>(Clock::now() - wall0).count();
    record_.end_ms = board_.ms();
    record_.cycles = board_.cycles();
    record_.end_hz = static_cast<double>(board_.clock().hz());
    record_.skipped_cycles = board_.skipped_cycles();
    record_.exit_reason = board_.exit_reason();
    if (record_.exit_reason) line(board_.ms(), fmt::format("the firmware exited (reason 0x{:X})", *record_.exit_reason));
    // Prints what was queued after the last collect_outputs(), such as a stall noticed in the
    // final slice or the exit line.
    print_lines();
    for (auto& t : record_.touches) {
      // A touch still held when the run ends lasts until that end; until now its to_ms was only
      // its start.
      if (!t.released) t.to_ms = record_.end_ms;
    }
    // Reached only when nothing above has thrown, so a failed run does not commit its trace.
    if (trace_) trace_->commit();
    return std::move(record_);
  }

 private:
  // The longest stretch between two looks at the pin history and the stall check. A larger value
  // delays the printed lines and lets more pin events pile up in a history that drops old ones.
  static constexpr double kSliceMs = 10;

  // The passes as they start (with what the scan does at that moment) and
  // complete; a pass is in record_.passes from its start.
  void watch_passes() {
    // Built in place because the watcher registers a callback holding its own address; it must not
    // be moved afterwards.
    passes_.emplace(
        board_,
        [this](const Pass& p) {
          scan_resumed();
          collect_measurements();
          record_.passes.push_back(p);
        },
        [this](Pass& p) { record_.passes.back() = std::move(p); });
  }

  // The settings and thresholds are written over the firmware's once it
  // reaches its main loop (the first TSC_Start), after TSC_Init and its enable
  // calls: a breakpoint there, removed once hit.
  void override_settings() {
    auto& writes = player_.writes();
    for (const auto& v : s_.settings) writes.set(v.setting->member, v.value);
    for (const auto& [key, value] : s_.thresholds) writes.set_threshold(key, value);
    if (s_.threshold_all) writes.set_threshold_all(*s_.threshold_all);
    writes.arm(board_);
  }

  // The writes of --threshold and --param, and of the scenario's threshold and
  // setting events, as the firmware enters TSC_Start.
  void at_breakpoint() {
    const auto done = player_.apply_writes();
    // No result means that the stop was not the one armed for these writes. Going on would hide
    // it, so the run ends with an error.
    if (!done) throw vb::Error(fmt::format("the run stopped at an unexpected breakpoint at {}", board_.where(board_.pc())));
    for (const auto& w : *done) {
      // One refused write ends the whole run, so a record never describes a run with part of its
      // requested settings missing.
      if (!w.refused.empty()) throw vb::Error(fmt::format("{}: {}", w.what(), w.refused));
      if (w.kind == vb::LibraryWrite::Kind::Threshold) {
        record_.thresholds.push_back({w.key, w.before, w.after, w.ms});
      } else {
        record_.settings.push_back({std::string(w.setting->member), std::string(w.setting->global), w.before, w.after, w.ms});
      }
      line(w.ms, w.describe());
    }
  }

  // ---- stalls: no evaluation pass for more than kStallPeriods scan periods

  // The scan period to judge by: the median of the latest intervals between
  // passes; before there are two, the time nine measurements of every enabled
  // channel take at the longest PWM period (none while no key is enabled).
  std::optional<double> judged_scan_ms() const {
    // Uses up to 16 of the latest intervals, so the limit follows a scan period that changes
    // during the run.
    if (const auto p = scan_period_ms(record_.passes, 16)) return p;
    const auto thresholds = vb::key_thresholds(board_);
    double cycles = 0;
    for (int c = 0; c < 24; ++c) {
      // Channels with a threshold of 0 are not enabled and add nothing. With one enabled channel
      // and an expected count of 1000 the sum is 9 * 20 * 1000 = 180000 cycles, which is 3.75 ms
      // at 48 MHz.
      if (thresholds[static_cast<size_t>(c)] != 0) cycles += 9.0 * 20 * board_.models().electrodes().expected_count(c);
    }
    if (cycles == 0) return std::nullopt;
    return cycles / static_cast<double>(board_.clock().hz()) * 1000;
  }

  // After each slice: a stall is noticed once no pass has come for
  // kStallPeriods scan periods, with what the scan is doing then.
  void watch_scan() {
    // One gap gives one Stall: nothing more is recorded until scan_resumed() clears the flag.
    if (stalled_) return;
    // Before the first pass the gap is counted from the start of the run.
    const double since = record_.passes.empty() ? 0 : record_.passes.back().ms;
    const auto period = judged_scan_ms();
    if (!period || board_.ms() < since + kStallPeriods * *period) return;
    Stall st;
    st.since_ms = since;
    // The moment the limit was crossed, not the end of the slice that found it, so the recorded
    // time does not depend on the slicing.
    st.noticed_ms = since + kStallPeriods * *period;
    st.scan_period_ms = *period;
    const auto& el = board_.models().electrodes();
    const uint64_t since_pass = el.measurements_started() - measured_at_pass_;
    // Walks back from the newest measurement while the channel stays the same, and no further than
    // the last pass. For channels 3, 4, 5, 5, 5 it counts 3, and first_ms ends as the start of the
    // oldest of those three.
    for (auto it = el.history().rbegin(); it != el.history().rend() && st.measurements < since_pass; ++it) {
      if (it->channel != el.history().back().channel) break;
      ++st.measurements;
      st.first_ms = board_.clock().ps_at(it->start_cycle) / 1e9;
    }
    // There may be no current measurement, or one without a key channel (negative); the stall is
    // then recorded without a channel, state or fault.
    if (const vb::MeasurementRecord* m = el.current(); m != nullptr && m->channel >= 0) {
      using O = vb::MeasurementOutcome;
      st.channel = m->channel;
      st.measurement_ms = board_.clock().ps_at(m->start_cycle) / 1e9;
      st.state = vb::to_string(m->outcome);
      // These three outcomes count as ended; with any other, the search below looks for an earlier
      // one on the same channel.
      const auto ended = [](O o) { return o == O::Captured || o == O::TrippedUncaptured || o == O::StuckHigh; };
      st.completed = ended(m->outcome);
      // The scan measures the channel again and again: the latest of those that
      // ended says why, not the one just started.
      if (!st.completed && st.measurements > 1) {
        for (auto it = el.history().rbegin(); it != el.history().rend() && it->channel == m->channel; ++it) {
          if (!ended(it->outcome)) continue;
          st.state = vb::to_string(it->outcome);
          st.completed = true;
          break;
        }
      }
      // Channels count from 0 and keys from 1, hence the added one.
      scenario_fault(m->channel + 1, board_.ms(), st);
    }
    stalled_ = true;
    // The text is made before the record is moved away in the next step.
    line(st.noticed_ms, stall_text(st));
    record_.stalls.push_back(std::move(st));
  }

  // The fault last put on the key by `ms`, if any: by the scenario or by any
  // other source of events the player has applied.
  void scenario_fault(int key, double ms, Stall& st) const {
    for (const vb::PlayedEvent& p : player_.played()) {
      const vb::ScenarioEvent& e = p.event;
      if (p.ms > ms) break;
      if (e.kind != vb::ScenarioEvent::Kind::Fault || std::find(e.keys.begin(), e.keys.end(), key) == e.keys.end()) continue;
      // Later events overwrite earlier ones, so the last one wins. "shorted" at 100 ms and "none"
      // at 300 ms leave an empty fault with fault_ms at 300, which tells a removed fault from one
      // that never was.
      st.fault = e.fault == "none" ? "" : e.fault;
      st.fault_ms = p.ms;
    }
  }

  // At a pass: a stall ends.
  void scan_resumed() {
    // Updated at every pass, stalled or not, because watch_scan() counts the measurements made
    // since then.
    measured_at_pass_ = board_.models().electrodes().measurements_started();
    if (!stalled_) return;
    stalled_ = false;
    Stall& st = record_.stalls.back();
    st.until_ms = board_.ms();
    line(board_.ms(), fmt::format("scan resumed: an evaluation pass after {:.1f} ms without one", *st.until_ms - st.since_ms));
  }

  // The debounce limits the firmware latched, for the report.
  void read_debounce() {
    // Images without these symbols are accepted; the field then simply stays unset.
    if (board_.has_symbol("TK_OK_single")) record_.single_filter = board_.get<uint8_t>("TK_OK_single");
    if (board_.has_symbol("TK_OK_strongest")) record_.strong_filter = board_.get<uint8_t>("TK_OK_strongest");
  }

  // New measurements from the model's history (which keeps the latest ones
  // only: collected at every pass).
  void collect_measurements() {
    // Collecting at each pass and once at the end keeps up with a history of limited length.
    if (!s_.keep_measurements) return;
    const auto& history = board_.models().electrodes().history();
    auto it = history.end();
    while (it != history.begin() && std::prev(it)->index > collected_) --it;
    // Starts at the first entry newer than the last one taken: with collected_ at 40 and entries
    // 38 to 43 in the history, it takes 41, 42 and 43.
    for (; it != history.end(); ++it) {
      collected_ = it->index;
      // Measurements without a key channel are skipped, but collected_ has already moved past
      // them, so they are not looked at again.
      if (it->channel < 0) continue;
      record_.measurements.push_back({it->channel, board_.clock().ps_at(it->start_cycle) / 1e9, it->pulses});
    }
  }

  // A pass still open at the end is complete unless the run stopped inside
  // the evaluation.
  void finish_run() {
    // True means that the pass was dropped unfinished, so the entry pushed at its start has to go
    // too. Otherwise the watcher's callback has just filled it in.
    if (passes_->end()) record_.passes.pop_back();
  }

  void advance_to(double ms) {
    while (true) {
      // A breakpoint can stop the board early, so the remaining time is worked out anew on each
      // turn and kept from going negative.
      const vb::Stop stop = board_.run_for_ms(std::max(0.0, ms - board_.ms()));
      if (stop != vb::Stop::Breakpoint) return;
      at_breakpoint();
      if (board_.ms() >= ms) return;
    }
  }

  // New pin events of the watched outputs' ports, in time order.
  void collect_outputs() {
    struct Change {
      uint64_t cycle;
      size_t output;
      bool on;
    };
    std::vector<Change> changes;
    // Outputs are grouped by port so that each port's history is read once, and its position in
    // consumed_ moves once, however many outputs share it.
    std::map<char, std::vector<size_t>> by_port;
    for (size_t i = 0; i < s_.scenario.outputs.size(); ++i) by_port[s_.scenario.outputs[i].port].push_back(i);
    for (auto& [port, outputs] : by_port) {
      const auto& gpio = board_.models().gpio(port);
      uint64_t& seen = consumed_[port];
      // Events are numbered from the start of the run, dropped ones included. With 100 dropped and
      // 50 kept, the numbers are 100 to 149; if 120 were seen, reading resumes at history index
      // 20.
      const uint64_t total = gpio.dropped_events() + gpio.history().size();
      for (uint64_t g = std::max(seen, gpio.dropped_events()); g < total; ++g) {
        const vb::PinEvent& e = gpio.history()[g - gpio.dropped_events()];
        for (size_t i : outputs) {
          const auto& o = s_.scenario.outputs[i];
          if (o.pin != e.pin) continue;
          // A pin that is not in output mode counts as off, whatever its data bit and polarity.
          const bool on = e.mode == vb::PinMode::Output && (o.active_low ? !e.odr : e.odr);
          changes.push_back({e.cycle, i, on});
        }
      }
      seen = total;
    }
    // Ports were read one after the other, so their changes have to be merged by cycle. The stable
    // sort keeps the order of changes in the same cycle.
    std::stable_sort(changes.begin(), changes.end(), [](const Change& a, const Change& b) { return a.cycle < b.cycle; });
    for (const auto& c : changes) {
      // Drops pin events that leave the output as it was, so that the record holds real
      // transitions only.
      if (on_[c.output] == c.on) continue;
      on_[c.output] = c.on;
      // The clock gives picoseconds; dividing by 1e9 makes milliseconds.
      const double at = board_.clock().ps_at(c.cycle) / 1e9;
      record_.output_changes.push_back({at, c.output, c.on});
      const auto& o = s_.scenario.outputs[c.output];
      line(at, fmt::format("{} ({}) {}", o.label, o.pin_name(), c.on ? "on" : "off"), std::make_pair(c.output, c.on));
    }
    print_lines();
  }

  // What the player applies to the electrodes, as the run records and shows it.
  void on_event(const vb::PlayedEvent& p) {
    // Replayed counts are data rather than happenings, and would otherwise flood the record and
    // the console.
    if (p.source == vb::EventSource::Replay) return;
    const vb::ScenarioEvent& e = p.event;
    const double at = e.at_ms;
    for (size_t k = 0; k < e.keys.size(); ++k) {
      if (e.kind == vb::ScenarioEvent::Kind::Fault) continue;
      const int key = e.keys[k];
      for (auto& t : record_.touches) {
        if (t.key == key && !t.released) {
          t.to_ms = at;
          t.released = true;
        }
      }
      // The interval starts with no length and is open; a later event for the key or the end of
      // the run sets its end.
      if (e.kind == vb::ScenarioEvent::Kind::Touch) record_.touches.push_back({key, e.strengths[k], at, at, false});
    }
    for (std::string& text : event_texts(e, !p.applied_to_electrodes)) line(at, std::move(text));
  }

  std::string states() const {
    std::string s;
    for (size_t i = 0; i < s_.scenario.outputs.size(); ++i) {
      const size_t w = s_.scenario.outputs[i].label.size();
      std::string cell(w, ' ');
      // Puts the mark in the middle of the label's width, right of centre for an even one: a width
      // of 5 gives index 4 - 2 = 2, a width of 6 gives 5 - 2 = 3.
      cell[w - 1 - (w - 1) / 2] = shown_on_[i] ? '*' : '.';
      s += (i == 0 ? "" : " ") + cell;
    }
    return s;
  }

  // Event lines wait for the end of the slice in which they happen, so that
  // output changes found in the pin history come out in time order with them.
  void line(double ms, std::string event, std::optional<std::pair<size_t, bool>> change = {}) {
    if (s_.print) lines_.push_back({ms, std::move(event), change});
  }

  void print_lines() {
    if (lines_.empty()) return;
    // A stable sort keeps lines with equal times in the order in which they were queued.
    std::stable_sort(lines_.begin(), lines_.end(), [](const Line& a, const Line& b) { return a.ms < b.ms; });
    // The progress line on stderr may share the terminal with stdout, so it is erased before the
    // lines are printed.
    progress_.clear();
    for (const auto& l : lines_) {
      // The columns follow the lines one change at a time. on_ is already at the end of the slice
      // and would show later changes too early.
      if (l.change) shown_on_[l.change->first] = l.change->second;
      std::printf("%10.3f  %s  %s\n", l.ms, states().c_str(), l.event.c_str());
    }
    std::fflush(stdout);
    lines_.clear();
  }

  void trace(const vb::Access& a) { trace_->out() << board_.trace_row(a); }

  const RunSettings& s_;
  // Declared before the player and the pass watcher, which both refer to it: members are built in
  // this order and destroyed in reverse.
  vb::Board board_;
  vb::ScenarioPlayer player_;
  Progress progress_;
  RunRecord record_;
  struct Line {
    double ms;
    std::string event;
    std::optional<std::pair<size_t, bool>> change;
  };
  std::vector<bool> on_;        // the outputs as the pin history has them
  std::vector<bool> shown_on_;  // as the printed lines have got them
  std::vector<Line> lines_;
  // Per port, the number of pin events already handled, dropped ones included.
  std::map<char, uint64_t> consumed_;
  std::unique_ptr<OutputFile> trace_;
  std::optional<PassWatcher> passes_;
  uint64_t collected_ = 0;  // index of the last measurement kept
  bool stalled_ = false;     // in a stall (record_.stalls.back())
  uint64_t measured_at_pass_ = 0;  // measurements started by the last pass
};

}  // namespace

// A setting or electrodes change gives its line before the loop; the other kinds give one line per
// key, so an event of those kinds without keys gives none.
std::vector<std::string> event_texts(const vb::ScenarioEvent& e, bool counts_replayed) {
  std::vector<std::string> out;
  if (e.kind == vb::ScenarioEvent::Kind::Setting) {
    out.push_back(fmt::format("set {} to {} at the next TSC_Start", e.setting, e.value));
  } else if (e.kind == vb::ScenarioEvent::Kind::Electrodes) {
    const auto& el = e.electrodes;
    std::string what;
    // Joins the parts that are present with commas: noise 3 and drift 2 give "white noise 3
    // pulses, drift 2 pulses/s".
    const auto add = [&](const std::string& part) { what += (what.empty() ? "" : ", ") + part; };
    if (el.noise) add(fmt::format("white noise {} pulses", *el.noise));
    if (el.drift) add(fmt::format("drift {} pulses/s", *el.drift));
    if (el.noisy_period) {
      add(*el.noisy_period == 0 ? std::string("no period noise")
                                : fmt::format("noise {} pulses at PWM period {}", el.period_noise.value_or(0), *el.noisy_period));
    }
    out.push_back(fmt::format("electrodes: {}{}", what, counts_replayed ? "; counts replayed" : ""));
  }
  for (size_t k = 0; k < e.keys.size(); ++k) {
    const int key = e.keys[k];
    switch (e.kind) {
      case vb::ScenarioEvent::Kind::Touch:
        out.push_back(fmt::format("touch key {} ({}% lower pulse count{})", key, e.strengths[k],
                                  counts_replayed ? "; counts replayed" : ""));
        break;
      case vb::ScenarioEvent::Kind::Release: out.push_back(fmt::format("release key {}", key)); break;
      case vb::ScenarioEvent::Kind::Fault: out.push_back(fmt::format("fault on key {}: {}", key, e.fault)); break;
      case vb::ScenarioEvent::Kind::Threshold:
        out.push_back(fmt::format("threshold of key {} to {} at the next TSC_Start", key, e.value));
        break;
      case vb::ScenarioEvent::Kind::Setting:
      case vb::ScenarioEvent::Kind::Electrodes: break;
    }
  }
  return out;
}

std::vector<int> RunRecord::keys() const {
  // Indexed by key number, 1 to 24, so slot 0 stays unused. Going through the slots afterwards
  // gives each key once, in ascending order.
  std::vector<bool> seen(25, false);
  for (const auto& p : passes) {
    for (const auto& k : p.keys) seen[k.key()] = true;
  }
  std::vector<int> out;
  for (int k = 1; k <= 24; ++k) {
    if (seen[k]) out.push_back(k);
  }
  return out;
}

// The first output that names the key wins if several do.
std::optional<size_t> RunRecord::output_of(int key) const {
  for (size_t i = 0; i < outputs.size(); ++i) {
    if (outputs[i].key == key) return i;
  }
  return std::nullopt;
}

RunRecord simulate(const RunSettings& settings) { return Simulation(settings).go(); }

std::vector<KeySample> key_samples(const std::vector<uint8_t>& records, const std::vector<uint8_t>& data) {
  std::vector<KeySample> out;
  // Stops at the first channel that either buffer does not cover in full: 24 bytes of records give
  // at most channels 0 and 1. Short input shortens the result and is not an error.
  for (size_t c = 0; c < 24 && (c + 1) * kRecordSize <= records.size() && 2 * c + 1 < data.size(); ++c) {
    TK_KeyDef r;
    // Copied rather than cast, since a byte buffer promises no alignment for the struct.
    std::memcpy(&r, records.data() + c * kRecordSize, kRecordSize);
    if (r.UN.LINMIDU == 0) continue;
    KeySample k;
    k.channel = static_cast<int>(c);
    // The low byte comes first: 0x34 followed by 0x12 is 0x1234.
    k.reading = static_cast<uint16_t>(data[2 * c] | (data[2 * c + 1] << 8));
    k.working = r.UN.TK_DATA_TMP1;
    k.baseline = r.UN.TK_BASE_L;
    k.difference = r.UN.TK_BIAN;
    k.flags = r.UN.TK_SINGLE_strongest;
    k.threshold = r.UN.LINMIDU;
    out.push_back(k);
  }
  return out;
}

PassWatcher::PassWatcher(vb::Board& board, std::function<void(const Pass&)> began, std::function<void(Pass&)> finished)
    : board_(board),
      began_(std::move(began)),
      finished_(std::move(finished)),
      struct_at_(board.symbol("TK_STRUCT").address),
      data_at_(board.symbol("TK_DATA").address) {
  // The callback keeps this object's address, so the watcher has to stay where it was built for as
  // long as the board runs.
  board_.on_change("TOUCH_READ_OK", [this] {
    const uint8_t now = board_.get<uint8_t>("TOUCH_READ_OK");
    // An open pass is closed before a new one can begin. Seen values of 1, 0, 1, 0 give: nothing,
    // begin, finish, begin.
    if (open_) finish_pass();
    if (read_ok_ == 1 && now == 0) begin_pass();
    read_ok_ = now;
  });
}

// The start of an evaluation pass: the readings it evaluates are in TK_DATA,
// and the next scan's first measurement has just started.
void PassWatcher::begin_pass() {
  open_ = true;
  // Saved before the reset of pass_ below would set the count back.
  const uint64_t index = pass_.index + 1;
  pass_ = Pass{};
  pass_.index = index;
  pass_.ms = board_.ms();
  // The start noted at the previous pass belongs to the scan evaluated now. The first pass has no
  // such note and gets 0.
  pass_.scan_start_ms = next_scan_start_ms_;
  const auto& history = board_.models().electrodes().history();
  if (!history.empty()) next_scan_start_ms_ = board_.clock().ps_at(history.back().start_cycle) / 1e9;
  // Copied now because the pass is finished after the following scan, which by then has
  // overwritten TK_DATA.
  readings_ = board_.read_memory(data_at_, 24 * 2);
  began_(pass_);
}

void PassWatcher::finish_pass() {
  open_ = false;
  pass_.keys = key_samples(board_.read_memory(struct_at_, 24 * kRecordSize), readings_);
  pass_.strongest = board_.get<uint8_t>("TK_OUT_strongest");
  pass_.single_mask = board_.get<uint32_t>("TK_OUT_SINGLE");
  // The callback gets a copy it may move from, while pass_ keeps the index that the next pass
  // counts on from.
  Pass done = pass_;
  finished_(done);
}

bool PassWatcher::end() {
  if (!open_) return false;
  const auto& f = board_.symbol("TSC_DataProcessing");
  // Bit 0 of a Thumb function's address marks the instruction set and is not part of the location:
  // 0x08001235 means code at 0x08001234.
  const uint32_t start = f.address & ~1u;
  if (board_.pc() >= start && board_.pc() < start + f.size) {
    // The records may be half updated here, so they are not read.
    open_ = false;
    return true;
  }
  finish_pass();
  return false;
}

// Uses a board of its own with no scenario, so the answer depends on the firmware alone and leaves
// no trace in a later run.
std::vector<int> firmware_keys(const std::string& image, const Engine& engine) {
  vb::Board board(image, board_options(engine));
  check_library_image(board, image);
  const uint32_t loop = board.symbol("TSC_Start").address;
  board.add_breakpoint(loop);
  board.reset();
  constexpr double kBootMs = 1000;
  while (board.ms() < kBootMs && !board.exit_reason()) {
    // Runs in steps of 1 ms so that an exit is noticed soon. At the breakpoint the enable calls
    // are done, so the keys can be read from memory.
    if (board.run_for_ms(1) == vb::Stop::Breakpoint && (board.pc() & ~1u) == (loop & ~1u)) return vb::enabled_keys(board);
  }
  // Also reached when the firmware exits before it gets to the loop.
  throw vb::Error(fmt::format("{}: the firmware does not reach its main loop (TSC_Start) within {:.0f} ms of simulated "
                              "time, so its keys are not known",
                              image, kBootMs));
}

std::string not_enabled(const std::string& image, int key, const std::vector<int>& keys) {
  return fmt::format("{} does not enable key {} (it enables {})", image, key, vb::key_list(keys));
}

// Throws at the first offending event; the index in the message counts from 0. Release and fault
// events are not checked.
void check_touched_keys(const vb::Scenario& scenario, const std::vector<int>& keys, const std::string& image) {
  for (size_t i = 0; i < scenario.events.size(); ++i) {
    const auto& e = scenario.events[i];
    if (e.kind == vb::ScenarioEvent::Kind::Threshold) {
      for (int key : e.keys) {
        if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
          throw vb::Error(fmt::format("{}: events[{}].key: {}: a threshold would enable it after the warm-up, with a "
                                      "baseline of 0",
                                      scenario.name, i, not_enabled(image, key, keys)));
        }
      }
    }
    if (e.kind != vb::ScenarioEvent::Kind::Touch) continue;
    for (int key : e.keys) {
      if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
        throw vb::Error(fmt::format("{}: events[{}].touch: {}: the library never measures it, so no touch of it can be "
                                    "seen",
                                    scenario.name, i, not_enabled(image, key, keys)));
      }
    }
  }
}

}  // namespace tk
