// tk-vboard: runs a firmware image on the virtual board with a touch scenario and
// shows the demonstration's eight LEDs and every key event as the simulation runs.
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "TK_LIB.h"
#include "vboard/board.h"
#include "vboard/scenario.h"

namespace {

struct Led {
  int key;
  char port;
  int pin;
};
// The demonstration's LEDs, active low, in key order.
constexpr std::array<Led, 8> kLeds{{{9, 'C', 15}, {10, 'F', 1}, {11, 'C', 13}, {12, 'C', 14},
                                    {13, 'B', 9}, {14, 'B', 8}, {15, 'B', 7}, {16, 'B', 6}}};

struct Options {
  std::string image = TOUCHKEY_IMAGE;
  std::string scenario = TOUCHKEY_DEFAULT_SCENARIO;
  std::optional<uint64_t> seed;
  std::string log;
  std::string trace;
  bool quiet = false;
  bool no_skip = false;
};

// One key of one touch event, for the summary.
struct Touch {
  int key;
  double strength;
  double touched_ms;
  std::optional<double> lit_ms;
  std::optional<double> released_ms;
  std::optional<double> dark_ms;
};

class Run {
 public:
  Run(const Options& o, const vb::Scenario& s) : o_(o), s_(s), board_(o.image, board_options(s)) {}

  int go() {
    auto& el = board_.models().electrodes();
    if (s_.electrodes.count) {
      for (int c = 0; c < vb::Electrodes::kChannels; ++c) el.set_untouched_count(c, *s_.electrodes.count);
    }
    if (s_.electrodes.noise) el.set_white_noise(*s_.electrodes.noise);
    if (s_.electrodes.noisy_period) el.set_period_noise(static_cast<uint32_t>(*s_.electrodes.noisy_period), *s_.electrodes.period_noise);
    if (s_.electrodes.drift) el.set_drift_all(*s_.electrodes.drift);
    el.set_seed(o_.seed.value_or(s_.seed));

    if (!o_.log.empty()) open_log();
    if (!o_.trace.empty()) open_trace();
    if (trace_.is_open()) board_.bus().set_recording(true);
    board_.on_entry("TSC_DataProcessing", [this] {
      if (board_.get<uint8_t>("TOUCH_READ_OK") != 0) pass_pending_ = true;
    });
    board_.on_entry("TSC_GetStrongest", [this] {
      if (pass_pending_) end_of_pass();
    });

    std::printf("tk-vboard: %s with scenario %s%s%s, seed %llu\n", o_.image.c_str(), s_.name.c_str(),
                s_.description.empty() ? "" : ": ", s_.description.c_str(),
                static_cast<unsigned long long>(o_.seed.value_or(s_.seed)));
    std::printf("%10s  %-26s  %s\n", "time (ms)", "LED  9 10 11 12 13 14 15 16", "event");
    line(0, "reset");

    const auto wall0 = std::chrono::steady_clock::now();
    board_.reset();
    size_t next = 0;
    while (true) {
      const double now = board_.ms();
      double target = std::min(now + kSliceMs, s_.duration_ms);
      if (next < s_.events.size()) target = std::min(target, s_.events[next].at_ms);
      if (target > now) advance_to(target);
      watch_leds();
      while (next < s_.events.size() && s_.events[next].at_ms <= board_.ms() + 1e-9) apply(s_.events[next++]);
      if (board_.ms() >= s_.duration_ms - 1e-9 || board_.exit_reason()) break;
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    if (board_.exit_reason()) line(board_.ms(), fmt::format("the firmware exited (reason 0x{:X})", *board_.exit_reason()));
    summary(wall);
    return 0;
  }

 private:
  static constexpr double kSliceMs = 0.5;

  vb::BoardOptions board_options(const vb::Scenario&) const {
    vb::BoardOptions b;
    b.fast_forward = !o_.no_skip;
    b.prepare_ram = false;  // RAM holds garbage at power-up; start-up must initialise it
    b.ram_fill = 0xA5;
    return b;
  }

  void advance_to(double ms) {
    const uint64_t cycles = board_.clock().cycles_in_ps(static_cast<uint64_t>((ms - board_.ms()) * 1e9));
    board_.run_for_cycles(std::max<uint64_t>(cycles, 1));
    flush_trace();
  }

  std::string leds() const {
    std::string s = "LED ";
    for (const auto& led : kLeds) s += lit(led) ? "  *" : "  .";
    return s;
  }

  bool lit(const Led& led) const { return board_.models().gpio(led.port).drives_low(led.pin); }

  void line(double ms, const std::string& event) {
    if (o_.quiet) return;
    std::printf("%10.3f  %-26s  %s\n", ms, leds().c_str(), event.c_str());
    std::fflush(stdout);
  }

  void watch_leds() {
    for (size_t i = 0; i < kLeds.size(); ++i) {
      const bool now = lit(kLeds[i]);
      if (now == was_lit_[i]) continue;
      was_lit_[i] = now;
      const auto& gpio = board_.models().gpio(kLeds[i].port);
      // The exact moment from the port's pin history.
      double at = board_.ms();
      if (now) {
        if (auto since = gpio.low_since(kLeds[i].pin)) at = board_.clock().ps_at(*since) / 1e9;
      } else {
        for (auto it = gpio.history().rbegin(); it != gpio.history().rend(); ++it) {
          if (it->pin == kLeds[i].pin && !it->drives_low()) {
            at = board_.clock().ps_at(it->cycle) / 1e9;
            break;
          }
        }
      }
      line(at, fmt::format("LED {} (P{}{}) {}", kLeds[i].key, kLeds[i].port, kLeds[i].pin, now ? "lit" : "dark"));
      for (auto& t : touches_) {
        if (t.key != kLeds[i].key) continue;
        if (now && !t.lit_ms && !t.released_ms) t.lit_ms = at;
        if (!now && t.released_ms && !t.dark_ms && t.lit_ms) t.dark_ms = at;
      }
    }
  }

  void apply(const vb::ScenarioEvent& e) {
    auto& el = board_.models().electrodes();
    const double at = e.at_ms;
    for (size_t k = 0; k < e.keys.size(); ++k) {
      const int key = e.keys[k];
      const int channel = key - 1;
      switch (e.kind) {
        case vb::ScenarioEvent::Kind::Touch:
          el.touch(channel, e.strengths[k]);
          touches_.push_back({key, e.strengths[k], at, {}, {}, {}});
          line(at, fmt::format("touch key {} ({}% lower pulse count)", key, e.strengths[k]));
          break;
        case vb::ScenarioEvent::Kind::Release:
          el.release(channel);
          for (auto& t : touches_) {
            if (t.key == key && !t.released_ms) t.released_ms = at;
          }
          line(at, fmt::format("release key {}", key));
          break;
        case vb::ScenarioEvent::Kind::Fault: {
          const vb::ElectrodeFault f = e.fault == "shorted"        ? vb::ElectrodeFault::Shorted
                                       : e.fault == "stuck_high"   ? vb::ElectrodeFault::StuckHigh
                                       : e.fault == "lost_capture" ? vb::ElectrodeFault::LostCapture
                                                                   : vb::ElectrodeFault::None;
          el.set_fault(channel, f);
          line(at, fmt::format("fault on key {}: {}", key, e.fault));
          break;
        }
      }
    }
  }

  void end_of_pass() {
    pass_pending_ = false;
    ++passes_;
    if (first_pass_ms_ < 0) first_pass_ms_ = board_.ms();
    last_pass_ms_ = board_.ms();
    if (!log_.is_open()) return;
    for (int c = 0; c < 24; ++c) {
      const auto r = board_.get<TK_KeyDef>("TK_STRUCT", static_cast<uint32_t>(c)).UN;
      if (r.LINMIDU == 0) continue;
      const uint16_t reading = board_.get<uint16_t>("TK_DATA", static_cast<uint32_t>(c));
      log_ << fmt::format("{:.3f},{},{},{},{},{},{},{},{},{}\n", board_.ms(), passes_, c + 1, reading, r.TK_DATA_TMP1,
                          r.TK_BASE_L, r.TK_BIAN, r.TK_SINGLE_strongest & 1, (r.TK_SINGLE_strongest >> 1) & 1,
                          board_.get<uint8_t>("TK_OUT_strongest"));
    }
  }

  void open_log() {
    log_.open(o_.log);
    if (!log_) throw vb::Error(fmt::format("{}: cannot write the pass log", o_.log));
    log_ << "time_ms,pass,key,reading,working_value,baseline,difference,single,strongest,strongest_key\n";
  }

  void open_trace() {
    trace_.open(o_.trace);
    if (!trace_) throw vb::Error(fmt::format("{}: cannot write the bus trace", o_.trace));
    trace_ << "cycle,time_ms,pc,access,register,value\n";
  }

  void flush_trace() {
    if (!trace_.is_open()) return;
    for (const auto& a : board_.bus().trace()) {
      trace_ << fmt::format("{},{:.6f},0x{:08X},{},{},0x{:X}\n", a.cycle, board_.clock().ps_at(a.cycle) / 1e9, a.pc,
                            a.write ? "write" : "read", board_.bus().register_name(a.address), a.value);
    }
    board_.bus().clear_trace();
  }

  void summary(double wall) {
    std::printf("\nsummary (simulated ms)\n%4s  %-5s %9s %9s %11s %11s %11s\n", "key", "LED", "strength", "touch at",
                "lit after", "release at", "dark after");
    for (const auto& t : touches_) {
      const Led* led = nullptr;
      for (const auto& l : kLeds) {
        if (l.key == t.key) led = &l;
      }
      const std::string name = led ? fmt::format("P{}{}", led->port, led->pin) : "-";
      const std::string lit = t.lit_ms ? fmt::format("{:.1f}", *t.lit_ms - t.touched_ms) : "never lit";
      const std::string rel = t.released_ms ? fmt::format("{:.1f}", *t.released_ms) : "-";
      const std::string dark = t.dark_ms ? fmt::format("{:.1f}", *t.dark_ms - *t.released_ms) : "-";
      std::printf("%4d  %-5s %8.0f%% %9.1f %11s %11s %11s\n", t.key, name.c_str(), t.strength, t.touched_ms, lit.c_str(),
                  rel.c_str(), dark.c_str());
    }
    const double sim = board_.ms();
    std::printf("\nsimulated %.1f ms (%.1f Mcycles at %.0f MHz at the end) in %.2f s of wall time; %llu evaluation passes",
                sim, board_.cycles() / 1e6, board_.clock().hz() / 1e6, wall, static_cast<unsigned long long>(passes_));
    if (passes_ > 1) std::printf(", one every %.2f ms", (last_pass_ms_ - first_pass_ms_) / static_cast<double>(passes_ - 1));
    std::printf("\n");
    if (board_.skipped_cycles() != 0) {
      std::printf("%.0f %% of the cycles were fast-forwarded (--no-skip runs them)\n",
                  100.0 * static_cast<double>(board_.skipped_cycles()) / static_cast<double>(board_.cycles()));
    }
  }

  const Options& o_;
  const vb::Scenario& s_;
  vb::Board board_;
  std::array<bool, 8> was_lit_{};
  std::vector<Touch> touches_;
  std::ofstream log_;
  std::ofstream trace_;
  bool pass_pending_ = false;
  uint64_t passes_ = 0;
  double first_pass_ms_ = -1;
  double last_pass_ms_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  Options o;
  CLI::App app{"Runs the touch-key firmware on the virtual board with a touch scenario.", "tk-vboard"};
  app.add_option("--image", o.image, "firmware image (ELF)")->check(CLI::ExistingFile);
  app.add_option("--scenario", o.scenario, "touch scenario (JSON)")->check(CLI::ExistingFile);
  app.add_option("--seed", o.seed, "noise seed, instead of the scenario's");
  app.add_option("--log", o.log, "write one CSV row per enabled key and evaluation pass");
  app.add_option("--trace", o.trace, "write every peripheral access as CSV");
  app.add_flag("--quiet", o.quiet, "print only the summary");
  app.add_flag("--no-skip", o.no_skip, "run every turn of the main loop, also those that only poll");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "tk-vboard: %s\n", e.what());
    return 2;
  }
  try {
    const vb::Scenario scenario = vb::Scenario::load(o.scenario);
    Run run(o, scenario);
    return run.go();
  } catch (const vb::Error& e) {
    std::fprintf(stderr, "tk-vboard: %s\n", e.what());
    return 1;
  }
}
