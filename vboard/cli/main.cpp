// tk-vboard: runs a firmware image that uses the touch-key library on the
// virtual board with a touch scenario, shows the scenario's outputs and every
// event as the simulation runs, and writes what tuning the keys needs: a pass
// log, waveforms, a tuning report, recorded counts; `tk-vboard sweep` runs a
// scenario over ranges of settings.
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analysis.h"
#include "command.h"
#include "files.h"
#include "outputs.h"
#include "replay.h"
#include "report.h"
#include "run.h"
#include "sweep.h"
#include "vcd.h"
#include "vboard/data.h"
#include "vboard/error.h"
#include "vboard/gdb/board_target.h"
#include "vboard/player.h"

namespace {

struct Options {
  std::string image;     // default: the demo image of the installed data
  std::string scenario;  // default: the default scenario of the installed data
  bool scenario_given = false;  // --scenario on the command line
  std::optional<uint64_t> seed;
  std::string log;
  std::string trace;
  std::string vcd;
  std::string report;
  std::string replay;
  std::string record;
  std::vector<std::string> thresholds;
  bool quiet = false;
  bool no_skip = false;
  std::optional<std::string> core;
  std::optional<uint16_t> gdb;  // serve the GDB remote protocol on this port
  std::string gdb_host = "127.0.0.1";
  bool gdb_once = false;
};

// --gdb: the scenario's board, halted at the reset entry, served to GDB; the
// scenario's events happen at their simulated times while the target runs.
// Without --scenario the board is quiet: the default scenario's electrodes and
// outputs, none of its events (touches come from monitor commands).
int debug(const Options& o) {
  vb::Scenario scenario = vb::Scenario::load(o.scenario);
  if (!o.scenario_given) scenario.events.clear();
  tk::Engine engine;
  engine.core = o.core;
  engine.fast_forward = !o.no_skip;
  vb::Board board(o.image, tk::board_options(engine));
  vb::ScenarioPlayer player(board, scenario, o.seed);
  player.prepare();
  vb::gdb::ServeOptions so;
  so.host = o.gdb_host;
  so.port = *o.gdb;
  so.once = o.gdb_once;
  so.out = &std::cout;
  so.elf_hint = o.image;
  for (const auto& out : scenario.outputs) so.pins.push_back({out.label, out.port, out.pin, out.active_low});
  so.player = &player;
  std::cout << (o.scenario_given ? fmt::format("scenario {}: {} events, played as the target runs\n", scenario.name,
                                               scenario.events.size())
                                 : std::string("a quiet board: no scenario events (monitor touch KEY STRENGTH "
                                               "touches a key; --scenario plays one)\n"));
  board.reset();
  return vb::gdb::serve(board, so);
}

// "KEY=VALUE" pairs of --threshold.
std::map<int, int> parse_thresholds(const std::vector<std::string>& items) {
  std::map<int, int> out;
  for (const auto& item : items) {
    const auto eq = item.find('=');
    int key = 0, value = 0;
    size_t used_k = 0, used_v = 0;
    bool ok = eq != std::string::npos && eq > 0 && eq + 1 < item.size();
    try {
      if (ok) key = std::stoi(item.substr(0, eq), &used_k), value = std::stoi(item.substr(eq + 1), &used_v);
    } catch (const std::exception&) {
      ok = false;
    }
    ok = ok && used_k == eq && used_v == item.size() - eq - 1;
    if (!ok) throw vb::Error(fmt::format("--threshold {}: give KEY=VALUE, such as 12=30", item));
    if (key < 1 || key > 24) throw vb::Error(fmt::format("--threshold {}: key {} is not a key number (1 to 24)", item, key));
    if (value < 1 || value > 255) throw vb::Error(fmt::format("--threshold {}: {} is outside 1 to 255", item, value));
    if (!out.emplace(key, value).second) throw vb::Error(fmt::format("--threshold {}: key {} is given twice", item, key));
  }
  return out;
}

int run(const Options& o) {
  tk::RunSettings s;
  s.image = o.image;
  s.scenario = vb::Scenario::load(o.scenario);
  s.seed = o.seed.value_or(s.scenario.seed);
  s.engine.core = o.core;
  s.engine.fast_forward = !o.no_skip;
  s.thresholds = parse_thresholds(o.thresholds);
  s.trace = o.trace;
  s.keep_measurements = !o.record.empty();
  std::optional<tk::Replay> replay;
  if (!o.replay.empty()) {
    replay = tk::load_replay(o.replay);
    s.replay = &*replay;
  }
  s.print = !o.quiet;
  s.progress = !o.quiet;
  // Every output is opened (as a temporary file) before the run, so that a path
  // that cannot be written fails at once, and renamed into place only once all
  // of them are written.
  std::vector<std::pair<std::unique_ptr<tk::OutputFile>, std::function<void(std::ostream&, const tk::RunRecord&)>>> outputs;
  const auto output = [&](const std::string& path, const char* what, std::function<void(std::ostream&, const tk::RunRecord&)> body) {
    if (!path.empty()) outputs.emplace_back(std::make_unique<tk::OutputFile>(path, what), std::move(body));
  };
  output(o.log, "pass log", tk::write_pass_log);
  output(o.report, "report", [](std::ostream& out, const tk::RunRecord& r) { tk::write_report(out, r, tk::analyse(r)); });
  output(o.record, "recorded counts", tk::write_recording);
  output(o.vcd, "waveforms", tk::write_vcd);
  const tk::RunRecord record = tk::simulate(s);
  for (auto& [file, body] : outputs) body(file->out(), record);
  for (auto& [file, body] : outputs) file->commit();
  tk::print_summary(record);
  return 0;
}

struct SweepOptions {
  std::string plan;
  std::string csv = "sweep.csv";
  std::string html = "sweep.html";
  unsigned threads = 0;
  std::string jobs;
  std::string results = "sweep-results";
  std::string collect;
  std::optional<size_t> run;
  std::string result;
};

// A word for the shell, in single quotes.
std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string absolute(const std::string& path) { return std::filesystem::absolute(path).lexically_normal().string(); }

int sweep(const Options& o, const SweepOptions& w) {
  const tk::SweepPlan plan = tk::load_sweep(w.plan);
  tk::SweepContext context;
  context.image = o.image;
  context.scenario = vb::Scenario::load(plan.scenario.empty() ? vb::data_file("scenarios/default.json") : plan.scenario);
  context.engine.core = o.core;
  context.engine.fast_forward = !o.no_skip;
  const auto points = tk::sweep_points(plan);
  // The scenario and its overrides are checked before anything runs.
  (void)tk::sweep_scenario(plan, context, points.front());

  if (w.run) {
    if (*w.run >= points.size()) {
      throw vb::Error(fmt::format("--run {}: {} has runs 0 to {}", *w.run, w.plan, points.size() - 1));
    }
    const tk::SweepResult r = tk::run_point(plan, context, points[*w.run]);
    tk::write_file(w.result, "sweep result", [&](std::ostream& out) { out << tk::result_json(r); });
    return 0;
  }
  if (!w.jobs.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(w.results, ec);
    if (ec) throw vb::Error(fmt::format("{}: cannot make the results folder: {}", w.results, ec.message()));
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string engine = " --image " + quoted(absolute(o.image));
    if (o.core) engine += " --core " + *o.core;
    if (o.no_skip) engine += " --no-skip";
    tk::write_file(w.jobs, "job list", [&](std::ostream& out) {
      for (const auto& p : points) {
        out << quoted(self) << engine << " sweep " << quoted(absolute(w.plan)) << " --run " << p.index << " --result "
            << quoted(absolute(w.results) + fmt::format("/run-{}.json", p.index)) << "\n";
      }
    });
    std::printf("%s: %zu runs; run them with GNU parallel (parallel < %s, --sshlogin for more machines), then: "
                "tk-vboard sweep %s --collect %s\n",
                w.jobs.c_str(), points.size(), w.jobs.c_str(), w.plan.c_str(), w.results.c_str());
    return 0;
  }
  const std::vector<tk::SweepResult> results =
      w.collect.empty() ? tk::run_sweep(plan, context, w.threads, true) : tk::collect_results(plan, w.collect);
  tk::OutputFile csv(w.csv, "sweep table");
  tk::write_sweep_csv(csv.out(), results);
  tk::OutputFile html(w.html, "sweep page");
  tk::write_sweep_html(html.out(), plan, results);
  csv.commit();
  html.commit();
  int detected = 0, touches = 0, false_touches = 0;
  for (const auto& r : results) {
    detected += r.detected;
    touches += r.touches;
    false_touches += r.false_touches;
  }
  std::printf("%zu runs: %d of %d touches detected, %d false touches; %s and %s written\n", results.size(), detected,
              touches, false_touches, w.csv.c_str(), w.html.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  CLI::App app{"Runs the touch-key firmware on the virtual board with a touch scenario.", "tk-vboard"};
  app.set_version_flag("--version", "tk-vboard " TOUCHKEY_VERSION, "print the version and end");
  app.add_option("--image", o.image, "firmware image (ELF) that uses the touch-key library")->check(CLI::ExistingFile);
  auto* scenario_option = app.add_option("--scenario", o.scenario, "touch scenario (JSON)")->check(CLI::ExistingFile);
  app.add_option("--seed", o.seed, "noise seed, instead of the scenario's");
  app.add_option("--log", o.log, "write one CSV row per enabled key and evaluation pass");
  app.add_option("--vcd", o.vcd, "write waveforms (Value Change Dump) of the outputs and the keys");
  app.add_option("--report", o.report, "write the tuning report (one HTML page)");
  app.add_option("--replay", o.replay, "pulse counts over time (CSV: time_ms,ch8,ch9,...) instead of the model's");
  app.add_option("--record", o.record, "write the pulse count of every measurement of each enabled channel, for --replay");
  app.add_option("--trace", o.trace, "write every peripheral access as CSV");
  app.add_option("--threshold", o.thresholds,
                 "KEY=VALUE: the board writes the key's threshold (LINMIDU in TK_STRUCT) when the firmware reaches its "
                 "main loop (repeatable)");
  app.add_option("--core", o.core, "the board's core: m0 (its own) or unicorn (the reference)")
      ->check(CLI::IsMember({"m0", "unicorn"}));
  app.add_flag("--quiet", o.quiet, "print only the summary");
  app.add_flag("--no-skip", o.no_skip, "run every turn of the main loop, also those that repeat the last one");
  auto* gdb = app.add_option("--gdb", o.gdb, "serve the GDB remote protocol on this TCP port, the board halted at reset");
  app.add_option("--gdb-host", o.gdb_host, "with --gdb: the address to listen on (default 127.0.0.1; another prints a warning)")
      ->needs(gdb);
  app.add_flag("--gdb-once", o.gdb_once, "with --gdb: end when the first debugger has gone")->needs(gdb);
  SweepOptions w;
  CLI::App* sw = app.add_subcommand("sweep", "run the scenario over every combination of the settings in a plan (JSON)");
  sw->fallthrough();
  sw->add_option("plan", w.plan, "the sweep plan (JSON)")->required();
  sw->add_option("--csv", w.csv, "the table, one row per run (default sweep.csv)");
  sw->add_option("--html", w.html, "the page with heat maps (default sweep.html)");
  sw->add_option("--threads", w.threads, "workers (default: one per core)");
  auto* jobs = sw->add_option("--jobs", w.jobs, "write one command line per run for GNU parallel instead of running");
  sw->add_option("--results", w.results, "with --jobs: the folder the runs write their results to (default sweep-results)")
      ->needs(jobs);
  auto* collect = sw->add_option("--collect", w.collect, "make the table from the results in this folder");
  auto* one = sw->add_option("--run", w.run, "run only this combination (0, 1, ...) and write its result");
  auto* result = sw->add_option("--result", w.result, "with --run: the result file (JSON)")->needs(one);
  one->needs(result);
  tune::CommandOptions tune_options;
  CLI::App* tune_command = tune::add_command(app, tune_options);
  jobs->excludes(collect)->excludes(one);
  collect->excludes(one);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "tk-vboard: %s\n", e.what());
    return 2;
  }
  o.scenario_given = scenario_option->count() > 0;
  try {
    if (o.image.empty()) o.image = vb::data_file("touchkey.elf");
    if (o.scenario.empty()) o.scenario = vb::data_file("scenarios/default.json");
    if (o.gdb) {
      for (const auto& [flag, value] : {std::pair{"--log", &o.log}, {"--vcd", &o.vcd}, {"--report", &o.report},
                                        {"--replay", &o.replay}, {"--record", &o.record}, {"--trace", &o.trace}}) {
        if (!value->empty()) throw vb::Error(fmt::format("--gdb serves the board to a debugger: {} does not go with it", flag));
      }
      if (sw->parsed()) throw vb::Error("--gdb serves one board: not with sweep");
    }
    if (tune_command->parsed()) {
      if (o.gdb || sw->parsed()) throw vb::Error("tune serves the page: not with --gdb or sweep");
      return tune::serve(tune_options, {o.image, o.scenario, o.seed, {o.core, !o.no_skip}, app.count("--image") > 0});
    }
    return o.gdb ? debug(o) : sw->parsed() ? sweep(o, w) : run(o);
  } catch (const vb::Error& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "tk-vboard: %s\n", e.what());
    return 1;
  }
}
