// tk-vboard: runs a firmware image that uses the touch-key library on the
// virtual board with a touch scenario, shows the scenario's outputs and every
// event as the simulation runs, and writes what tuning the keys needs: a pass
// log, waveforms, a tuning report, recorded counts; `tk-vboard sweep` runs a
// scenario over ranges of settings.
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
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
#include "vboard/library_settings.h"
#include "vboard/player.h"

namespace {

// The command line as parsed. An empty string or an empty optional means the option was not given;
// main() then fills in image and scenario, so from there on only scenario_given tells a chosen
// scenario from the default one.
struct Options {
  std::string image;     // default: the demo image of the installed data
  std::string scenario;  // default: the default scenario of the installed data
  bool scenario_given = false;  // --scenario on the command line
  std::optional<std::string> seed;  // checked by seed_value()
  std::string log;
  std::string trace;
  std::string vcd;
  std::string report;
  std::string replay;
  std::string record;
  std::vector<std::string> thresholds;
  std::vector<std::string> params;
  bool quiet = false;
  bool no_skip = false;
  std::optional<std::string> core;
  std::optional<uint16_t> gdb;  // serve the GDB remote protocol on this port
  std::string gdb_host = "127.0.0.1";
  bool gdb_once = false;
};

// --seed: a whole number from 0 to 2^64 - 1, as a scenario's seed.
std::optional<uint64_t> seed_value(const std::optional<std::string>& text) {
  // No value is not an error: run() then falls back to the scenario's own seed.
  if (!text) return std::nullopt;
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
  // from_chars takes no sign, blank or prefix for an unsigned value, so "-1" fails outright. "12x"
  // parses as 12 but leaves end at the x, short of the end of the text, and 18446744073709551616
  // sets ec as out of range.
  if (text->empty() || ec != std::errc() || end != text->data() + text->size()) {
    throw vb::Error(fmt::format("--seed {}: give a whole number from 0 to {}", *text, UINT64_MAX));
  }
  return v;
}

// --gdb: the scenario's board, halted at the reset entry, served to GDB; the
// scenario's events happen at their simulated times while the target runs.
// Without --scenario the board is quiet: the default scenario's electrodes and
// outputs, none of its events (touches come from monitor commands).
int debug(const Options& o) {
  // Reached only with --gdb given, which is what makes the plain dereference of o.gdb below valid.
  vb::Scenario scenario = vb::Scenario::load(o.scenario);
  if (!o.scenario_given) scenario.events.clear();
  tk::Engine engine;
  engine.core = o.core;
  engine.fast_forward = !o.no_skip;
  vb::Board board(o.image, tk::board_options(engine));
  vb::ScenarioPlayer player(board, scenario, seed_value(o.seed));
  // The server's console shows each event as it reaches the electrodes.
  player.add_listener([](const vb::PlayedEvent& p) {
    for (const std::string& what : tk::event_texts(p.event)) {
      // Flushed line by line, so that an event shows at once even when the output goes to a pipe.
      std::cout << fmt::format("{:10.3f} ms  {} ({})\n", p.ms, what, vb::source_name(p.source)) << std::flush;
    }
  });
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

// Works on the text alone once the current folder is put in front: the path need not exist and
// links are not followed, so /a/b/../c becomes /a/c. Used for paths that are read later, possibly
// from another folder.
std::string absolute(const std::string& path) { return std::filesystem::absolute(path).lexically_normal().string(); }

// "KEY=VALUE" pairs of --threshold, each with the item as given.
std::map<int, std::pair<int, std::string>> parse_thresholds(const std::vector<std::string>& items) {
  // Keyed by number, so "12=30" and "012=40" meet as the same key. The original text is kept
  // because run() can refuse a key only after it has asked the firmware, and its message quotes
  // the item.
  std::map<int, std::pair<int, std::string>> out;
  for (const auto& item : items) {
    const auto eq = item.find('=');
    int key = 0, value = 0;
    size_t used_k = 0, used_v = 0;
    // Refuses a missing "=", an empty key ("=30") and an empty value ("12="). The npos test comes
    // first, since npos + 1 wraps round to 0 and would pass the last one.
    bool ok = eq != std::string::npos && eq > 0 && eq + 1 < item.size();
    try {
      if (ok) key = std::stoi(item.substr(0, eq), &used_k), value = std::stoi(item.substr(eq + 1), &used_v);
    } catch (const std::exception&) {
      // stoi throws both for text that is no number and for one too large for an int; either is
      // reported as a malformed item.
      ok = false;
    }
    // stoi stops at the first character it cannot use, so both parts must have been used up. For
    // "12=30", eq is 2 and the size 5: used_k is 2 and used_v is 5 - 2 - 1 = 2. For "12x=30",
    // used_k is 2 but eq is 3.
    ok = ok && used_k == eq && used_v == item.size() - eq - 1;
    if (!ok) throw vb::Error(fmt::format("--threshold {}: give KEY=VALUE, such as 12=30", item));
    if (key < 1 || key > 24) throw vb::Error(fmt::format("--threshold {}: key {} is not a key number (1 to 24)", item, key));
    if (value < vb::kMinThreshold || value > vb::kMaxThreshold) {
      throw vb::Error(fmt::format("--threshold {}: {} is outside {} to {}", item, value, vb::kMinThreshold, vb::kMaxThreshold));
    }
    // emplace leaves an existing entry alone and returns false, so a repeated key is an error
    // instead of the first or last value winning silently.
    if (!out.emplace(key, std::pair{value, item}).second) {
      throw vb::Error(fmt::format("--threshold {}: key {} is given twice", item, key));
    }
  }
  return out;
}

// "NAME=VALUE" pairs of --param: the members of TSC_ParaDef.
std::vector<vb::SettingValue> parse_params(const std::vector<std::string>& items) {
  std::vector<vb::SettingValue> out;
  for (const auto& item : items) {
    vb::SettingValue v;
    try {
      v = vb::parse_library_setting(item);
    } catch (const vb::Error& e) {
      // The parser's message does not know which option the text came from, so the option's name
      // is put in front.
      throw vb::Error(fmt::format("--param {}", e.what()));
    }
    for (const auto& other : out) {
      // Compares the setting and not its value: SingleFilter=2 followed by SingleFilter=3 is
      // refused.
      if (other.setting == v.setting) throw vb::Error(fmt::format("--param {}: {} is given twice", item, v.setting->member));
    }
    out.push_back(v);
  }
  return out;
}

// Output files that would overwrite an input or each other: {flag, path} pairs,
// those with an empty path left out.
void check_outputs(const std::vector<std::pair<std::string, std::string>>& inputs,
                   const std::vector<std::pair<std::string, std::string>>& outputs) {
  // Compares the files behind the paths, not their spelling. weakly_canonical follows links in the
  // part of a path that exists and accepts a missing rest, which matters because an output usually
  // does not exist yet. The error_code form keeps file system errors from being thrown.
  const auto same = [](const std::string& a, const std::string& b) {
    std::error_code ec;
    const auto ca = std::filesystem::weakly_canonical(a, ec);
    const auto cb = std::filesystem::weakly_canonical(b, ec);
    return ca == cb;
  };
  for (size_t i = 0; i < outputs.size(); ++i) {
    const auto& [flag, path] = outputs[i];
    if (path.empty()) continue;
    for (const auto& [in_flag, in_path] : inputs) {
      if (!in_path.empty() && same(path, in_path)) {
        throw vb::Error(fmt::format("{} {}: that is the file of {}, which it would overwrite", flag, path, in_flag));
      }
    }
    // Looking only at earlier outputs tests each pair once, and never a path against itself. The
    // message starts with the later flag of the pair.
    for (size_t j = 0; j < i; ++j) {
      if (!outputs[j].second.empty() && same(path, outputs[j].second)) {
        throw vb::Error(fmt::format("{} {}: {} writes that file too", flag, path, outputs[j].first));
      }
    }
  }
}

// One simulation from options to files. Everything that can be refused is checked first, then the
// outputs are opened, the board runs, the bodies turn its record into files, and the summary comes
// after the commits, so it is not printed when an output could not be put in place.
int run(const Options& o) {
  tk::RunSettings s;
  s.image = o.image;
  const auto seed = seed_value(o.seed);
  const auto thresholds = parse_thresholds(o.thresholds);
  s.settings = parse_params(o.params);
  check_outputs({{"--image", o.image}, {"--scenario", o.scenario}, {"--replay", o.replay}},
                {{"--log", o.log}, {"--vcd", o.vcd}, {"--report", o.report}, {"--record", o.record}, {"--trace", o.trace}});
  s.scenario = vb::Scenario::load(o.scenario);
  // Tests whether a seed was given, not its value, so --seed 0 does override the scenario's.
  s.seed = seed.value_or(s.scenario.seed);
  // The engine settings have to be complete before firmware_keys below, which is handed them along
  // with the image.
  s.engine.core = o.core;
  s.engine.fast_forward = !o.no_skip;
  // What the firmware enables decides which keys can be touched and tuned.
  const std::vector<int> keys = tk::firmware_keys(o.image, s.engine);
  for (const auto& [key, given] : thresholds) {
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
      throw vb::Error(fmt::format("--threshold {}: {}: a threshold would enable it after the warm-up, with a baseline of 0",
                                  given.second, tk::not_enabled(o.image, key, keys)));
    }
    s.thresholds[key] = given.first;
  }
  tk::check_touched_keys(s.scenario, keys, o.image);
  s.trace = o.trace;
  // write_recording sees nothing but the finished record, so the measurements must be kept during
  // the run; without --record they are not asked for.
  s.keep_measurements = !o.record.empty();
  // Declared outside the if because s.replay points into it: it has to live until simulate() has
  // returned.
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
  // Opens the file now and stores the body for when the record exists; an option that was not
  // given adds nothing. OutputFile can be neither copied nor moved, hence the unique_ptr inside a
  // growing vector. If anything throws later, destroying the vector removes the temporaries.
  const auto output = [&](const std::string& path, const char* what, std::function<void(std::ostream&, const tk::RunRecord&)> body) {
    if (!path.empty()) outputs.emplace_back(std::make_unique<tk::OutputFile>(path, what), std::move(body));
  };
  output(o.log, "pass log", tk::write_pass_log);
  // The analysis is made inside the body, so it costs nothing when no report is wanted.
  output(o.report, "report", [](std::ostream& out, const tk::RunRecord& r) { tk::write_report(out, r, tk::analyse(r)); });
  output(o.record, "recorded counts", tk::write_recording);
  output(o.vcd, "waveforms", tk::write_vcd);
  if (!o.vcd.empty()) {
    const std::string gtkw = tk::gtkw_path_for(o.vcd);
    // Both paths are captured by value: the body runs after this block has ended and the outer
    // gtkw is gone. They are absolute so that the save file does not depend on the folder the
    // viewer is started in.
    output(gtkw, "GTKWave save file", [vcd = absolute(o.vcd), gtkw = absolute(gtkw)](std::ostream& out, const tk::RunRecord& r) {
      tk::write_gtkw(out, r, vcd, gtkw);
    });
  }
  const tk::RunRecord record = tk::simulate(s);
  for (auto& [file, body] : outputs) body(file->out(), record);
  // A separate loop, so that a body that throws leaves no output renamed. If a commit fails, those
  // before it stay in place and the remaining temporaries are removed.
  for (auto& [file, body] : outputs) file->commit();
  tk::print_summary(record);
  // The files the run wrote, last.
  std::vector<std::pair<std::string, std::string>> written;
  // The trace is not in outputs, since its path went to the simulation in s.trace, so it is listed
  // by hand.
  if (!o.trace.empty()) written.emplace_back(o.trace, "bus trace");
  for (const auto& [file, body] : outputs) {
    // The description given to output() above doubles as the mark of the save file; the two texts
    // must stay equal for the gtkwave hint to appear.
    written.emplace_back(file->path(), file->what() == "GTKWave save file"
                                           ? fmt::format("{}: gtkwave {} opens the waveforms, grouped per key",
                                                         file->what(), file->path())
                                           : file->what());
  }
  tk::print_written(written);
  return 0;
}

// Four modes share these: run makes one result, jobs a list of command lines, collect a table from
// results already made, and with none of them the whole sweep runs here. csv, html and results
// hold defaults, so a filled string there does not mean the option was given.
struct SweepOptions {
  std::string plan;
  std::string csv = "sweep.csv";
  std::string html = "sweep.html";
  // 0 stands for not given. The parser's range check looks only at values from the command line,
  // so the 0 is passed on to run_sweep.
  unsigned threads = 0;
  std::string jobs;
  std::string results = "sweep-results";
  std::string collect;
  // Optional because 0 is a valid run number.
  std::optional<size_t> run;
  std::string result;
};

// A word for the shell, in single quotes.
std::string quoted(const std::string& s) {
  std::string out = "'";
  // Nothing can be escaped inside single quotes, so a quote closes the word, adds an escaped quote
  // and opens it again: it's becomes 'it'\''s'.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

int sweep(const Options& o, const SweepOptions& w) {
  const tk::SweepPlan plan = tk::load_sweep(w.plan, std::filesystem::path(vb::data_file("scenarios/default.json")).parent_path().string());
  // Which outputs a mode writes: a table and a page, a job list, or one result.
  const bool table = !w.run && w.jobs.empty();
  // Paths of files this mode does not write are blanked, which check_outputs skips. Otherwise the
  // defaults of --csv and --html could clash with a job list or a result that happens to be named
  // sweep.csv.
  check_outputs({{"--image", o.image}, {"the plan", w.plan}, {"the plan's scenario", plan.scenario}},
                {{"--csv", table ? w.csv : ""}, {"--html", table ? w.html : ""}, {"--jobs", w.jobs}, {"--result", w.result}});
  tk::SweepContext context;
  context.image = o.image;
  context.scenario = vb::Scenario::load(plan.scenario.empty() ? vb::data_file("scenarios/default.json") : plan.scenario);
  context.engine.core = o.core;
  context.engine.fast_forward = !o.no_skip;
  const auto points = tk::sweep_points(plan);
  // The scenario and its overrides are checked before anything runs, and so are
  // the keys it touches and the plan tunes.
  (void)tk::sweep_scenario(plan, context, points.front());
  // Collecting only reads results that were already made, so the firmware is not examined for its
  // keys then.
  if (w.collect.empty()) {
    const std::vector<int> keys = tk::firmware_keys(o.image, context.engine);
    for (size_t i = 0; i < plan.keys.size(); ++i) {
      if (std::find(keys.begin(), keys.end(), plan.keys[i]) == keys.end()) {
        throw vb::Error(fmt::format("{}: keys[{}]: {}: a threshold would enable it after the warm-up, with a baseline of 0",
                                    w.plan, i, tk::not_enabled(o.image, plan.keys[i], keys)));
      }
    }
    tk::check_touched_keys(context.scenario, keys, o.image);
  }

  if (w.run) {
    // Run numbers count from 0: a plan with 12 combinations has runs 0 to 11, and 12 is refused
    // before it can index past the end.
    if (*w.run >= points.size()) {
      throw vb::Error(fmt::format("--run {}: {} has runs 0 to {}", *w.run, w.plan, points.size() - 1));
    }
    const tk::SweepResult r = tk::run_point(plan, context, points[*w.run]);
    // w.result cannot be missing here, as the parser accepts --run only together with --result.
    tk::write_file(w.result, "sweep result", [&](std::ostream& out) { out << tk::result_json(r); });
    return 0;
  }
  if (!w.jobs.empty()) {
    std::error_code ec;
    // A folder that already exists is no error. It has to be there before the jobs start, because
    // each opens its temporary file beside its result.
    std::filesystem::create_directories(w.results, ec);
    if (ec) throw vb::Error(fmt::format("{}: cannot make the results folder: {}", w.results, ec.message()));
    // The link gives the full path of the running program, however it was started, so the job
    // lines do not depend on PATH or the current folder. It exists on Linux.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string engine = " --image " + quoted(absolute(o.image));
    // Needs no quoting: the parser lets only m0 and unicorn through.
    if (o.core) engine += " --core " + *o.core;
    if (o.no_skip) engine += " --no-skip";
    tk::write_file(w.jobs, "job list", [&](std::ostream& out) {
      for (const auto& p : points) {
        // Run 3 ends in --run 3 --result '/work/sweep-results/run-3.json' when started in /work
        // with the default folder. The job finds its combination by position in the points, so
        // p.index must equal that position.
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
      w.collect.empty() ? tk::run_sweep(plan, context, w.threads, !o.quiet) : tk::collect_results(plan, w.collect);
  // Both files are written in full before either is renamed, so a failure while making the page
  // leaves the previous table untouched.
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
  // Missed and false touches are results, not failures, and do not change the exit status.
  return 0;
}

}  // namespace

// Declares the options, parses, fills in the defaults, refuses combinations the parser cannot
// express, and hands over to one mode. The exit status is 2 for a command line that does not parse
// and 1 for a vb::Error after that.
int main(int argc, char** argv) {
  Options o;
  CLI::App app{"Runs the touch-key firmware on the virtual board with a touch scenario.", "tk-vboard"};
  // The two literals are joined by the compiler, so TOUCHKEY_VERSION must be defined as a quoted
  // string.
  app.set_version_flag("--version", "tk-vboard " TOUCHKEY_VERSION, "print the version and end");
  app.add_option("--image", o.image, "firmware image (ELF) that uses the touch-key library")->check(CLI::ExistingFile);
  // Options of one run (a sweep takes its settings from its plan).
  std::vector<CLI::Option*> one_run;
  auto* scenario_option = app.add_option("--scenario", o.scenario, "touch scenario (JSON)")->check(CLI::ExistingFile);
  // Each option that makes sense for a single run only has to be added to one_run as well; that
  // list is what lets sweep refuse it below.
  one_run.push_back(scenario_option);
  one_run.push_back(app.add_option("--seed", o.seed, "noise seed, 0 to 18446744073709551615, instead of the scenario's"));
  one_run.push_back(app.add_option("--log", o.log, "write one CSV row per enabled key and evaluation pass"));
  one_run.push_back(app.add_option("--vcd", o.vcd, "write waveforms (Value Change Dump) of the outputs and the keys"));
  one_run.push_back(app.add_option("--report", o.report, "write the tuning report (one HTML page)"));
  one_run.push_back(
      app.add_option("--replay", o.replay, "pulse counts over time (CSV: time_ms,ch8,ch9,...) instead of the model's"));
  one_run.push_back(
      app.add_option("--record", o.record, "write the pulse count of every measurement of each enabled channel, for --replay"));
  one_run.push_back(app.add_option("--trace", o.trace, "write every peripheral access as CSV"));
  one_run.push_back(app.add_option("--threshold", o.thresholds,
                 "KEY=VALUE: the board writes the key's threshold (LINMIDU in TK_STRUCT) when the firmware reaches its "
                 "main loop (repeatable)"));
  one_run.push_back(app.add_option("--param", o.params,
                                   "NAME=VALUE: the board writes a setting of the configuration record (a member of "
                                   "TSC_ParaDef, such as SingleFilter=2) into the global TSC_Init latched it in, when the "
                                   "firmware reaches its main loop (repeatable)"));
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
  // Lets the main options follow the subcommand, as in sweep plan.json --quiet. It lets the
  // single-run options through too, so these are refused after parsing.
  sw->fallthrough();
  sw->add_option("plan", w.plan, "the sweep plan (JSON)")->required();
  sw->add_option("--csv", w.csv, "the table, one row per run (default sweep.csv)");
  sw->add_option("--html", w.html, "the page with heat maps (default sweep.html)");
  sw->add_option("--threads", w.threads, "workers, 1 to 1024 (default: one per core)")->check(CLI::Range(1u, 1024u));
  auto* jobs = sw->add_option("--jobs", w.jobs, "write one command line per run for GNU parallel instead of running");
  sw->add_option("--results", w.results, "with --jobs: the folder the runs write their results to (default sweep-results)")
      ->needs(jobs);
  auto* collect = sw->add_option("--collect", w.collect, "make the table from the results in this folder");
  auto* one = sw->add_option("--run", w.run, "run only this combination (0, 1, ...) and write its result")
                  ->check(CLI::Validator(
                      [](std::string& text) {
                        // An empty return means valid, any other text is the error shown. Checking
                        // the characters refuses a sign, as in -1, before the text is converted to
                        // the unsigned run number.
                        const bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
                        return digits ? std::string() : fmt::format("{}: give a run number, 0 or more", text);
                      },
                      "RUN"));
  auto* result = sw->add_option("--result", w.result, "with --run: the result file (JSON)")->needs(one);
  // Together with the needs() on --result, neither of the two options can be given alone.
  one->needs(result);
  tune::CommandOptions tune_options;
  CLI::App* tune_command = tune::add_command(app, tune_options);
  // These two lines cover all three pairs of --jobs, --collect and --run, so sweep() may test for
  // them in any order.
  jobs->excludes(collect)->excludes(one);
  collect->excludes(one);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    // Help and version requests are kinds of ParseError, so they must be caught ahead of it;
    // exit() prints their text and returns 0.
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "tk-vboard: %s\n", e.what());
    return 2;
  }
  // Taken from the option itself, because o.scenario is no longer empty once the default is filled
  // in below.
  o.scenario_given = scenario_option->count() > 0;
  try {
    if (o.image.empty()) o.image = vb::data_file("touchkey.elf");
    if (o.scenario.empty()) o.scenario = vb::data_file("scenarios/default.json");
    if (o.gdb) {
      // The first pair is spelled out so that the list's type can be deduced; the pointers avoid
      // copying the strings. --seed and --scenario are not listed because debug() uses them.
      for (const auto& [flag, value] : {std::pair{"--log", &o.log}, {"--vcd", &o.vcd}, {"--report", &o.report},
                                        {"--replay", &o.replay}, {"--record", &o.record}, {"--trace", &o.trace}}) {
        if (!value->empty()) throw vb::Error(fmt::format("--gdb serves the board to a debugger: {} does not go with it", flag));
      }
      // Names one option only: --threshold when thresholds were given, also if both were, else
      // --param.
      if (!o.thresholds.empty() || !o.params.empty()) {
        throw vb::Error(fmt::format("--gdb serves the board to a debugger: {} does not go with it (set the global with "
                                    "GDB's set var at TSC_Start)",
                                    o.thresholds.empty() ? "--param" : "--threshold"));
      }
      if (sw->parsed()) throw vb::Error("--gdb serves one board: not with sweep");
    }
    if (tune_command->parsed()) {
      if (o.gdb || sw->parsed()) throw vb::Error("tune serves the page: not with --gdb or sweep");
      for (const auto& [flag, value] : {std::pair{"--log", &o.log}, {"--vcd", &o.vcd}, {"--report", &o.report},
                                        {"--replay", &o.replay}, {"--record", &o.record}, {"--trace", &o.trace}}) {
        if (!value->empty()) throw vb::Error(fmt::format("tune: {} does not go with it (the page downloads the session)", flag));
      }
      if (!o.thresholds.empty() || !o.params.empty()) {
        throw vb::Error(fmt::format("tune: {} does not go with it (the page writes thresholds and settings)",
                                    o.thresholds.empty() ? "--param" : "--threshold"));
      }
      // The seed is parsed here, so a bad one is reported before the page is served. The last
      // value asks the parser whether --image was given, since o.image is filled in either way by
      // now.
      return tune::serve(tune_options, {o.image, o.scenario, o.scenario_given, seed_value(o.seed), {o.core, !o.no_skip}, app.count("--image") > 0});
    }
    if (sw->parsed()) {
      for (const CLI::Option* opt : one_run) {
        // Counts uses on the command line instead of looking at values: o.scenario already holds
        // the default path and would look as if it had been given.
        if (opt->count() != 0) {
          throw vb::Error(fmt::format("sweep: {} is an option of one run; a sweep takes its settings from its plan",
                                      opt->get_name()));
        }
      }
    }
    // At most one of --gdb and sweep can be set here, as the checks above refused the pair; with
    // neither, it is a single run.
    return o.gdb ? debug(o) : sw->parsed() ? sweep(o, w) : run(o);
  } catch (const vb::Error& e) {
    // Output still buffered goes out first, so that the error comes after it when both streams
    // share a terminal.
    std::fflush(stdout);
    std::fprintf(stderr, "tk-vboard: %s\n", e.what());
    return 1;
  }
}
