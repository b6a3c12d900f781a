// Sweeps: a small one run on the machine's cores and through GNU parallel gives
// the same table; the table and page say what the settings did; bad plans and
// bad result folders get one-line errors.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>

#include "cli_helpers.h"
#include "sweep.h"
#include "vboard/error.h"

namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using namespace tk_cli;

// The tests here count on this plan having four runs, numbered 0 to 3: thresholds 30 and 100, each
// with noise 0.5 and 3. Changing the plan file means changing the rows, counts and error texts
// expected below.
std::string plan() { return (data_dir() / "sweep.json").string(); }

// A newline at the end of the text adds no empty last element, so a table of one header and four
// runs gives exactly five lines.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// The same plan goes two ways: in one process on four threads, then as a job list whose commands
// each write one result file, which a last call collects. The three steps of the second way must
// stay in this order, as each reads what the one before it wrote.
TEST(Sweep, OnTheCoresAndThroughGnuParallelGivesTheSameTable) {
  const std::string a_csv = temp_path("cores.csv"), a_html = temp_path("cores.html");
  const Result direct = run("sweep " + plan() + " --threads 4 --csv " + a_csv + " --html " + a_html);
  ASSERT_EQ(direct.status, 0) << direct.out;
  EXPECT_THAT(direct.out, HasSubstr("4 runs: "));

  const std::string jobs = temp_path("jobs.txt"), results = temp_path("results");
  // With --jobs the runs are only written down as shell commands, one to a line. The results
  // folder is given here because its path goes into every command.
  const Result listed = run("sweep " + plan() + " --jobs " + jobs + " --results " + results);
  ASSERT_EQ(listed.status, 0) << listed.out;
  const auto commands = lines(slurp(jobs));
  ASSERT_EQ(commands.size(), 4u);
  // Runs count from 0, so the fourth command is run 3. The paths stand in single quotes because a
  // shell will read the line.
  EXPECT_THAT(commands[3], HasSubstr(" sweep '" + plan() + "' --run 3 --result '" + results + "/run-3.json'"));
  // GNU parallel takes one command from each input line and exits with the number of jobs that
  // failed, so status 0 means that all four succeeded. Four run at once, so the order in which
  // they finish is not fixed and must not show in the collected table.
  const Result ran = shell("parallel --will-cite -j 4 < " + jobs);
  ASSERT_EQ(ran.status, 0) << ran.out;
  EXPECT_EQ(count_entries(results, "run-"), 4);
  const std::string b_csv = temp_path("parallel.csv"), b_html = temp_path("parallel.html");
  const Result collected = run("sweep " + plan() + " --collect " + results + " --csv " + b_csv + " --html " + b_html);
  ASSERT_EQ(collected.status, 0) << collected.out;

  const std::string table = slurp(a_csv);
  // Whole files are compared, so anything that differs between two sweeps of one plan, such as a
  // time of day, an output path or the order of finishing, would fail here if it were written into
  // the table or the page.
  EXPECT_EQ(slurp(b_csv), table);
  EXPECT_EQ(slurp(b_html), slurp(a_html));
  const auto rows = lines(table);
  ASSERT_EQ(rows.size(), 5u) << table;
  // The first 60 characters end exactly after "touches". The columns after it are left out of this
  // check.
  EXPECT_EQ(rows[0].substr(0, 60), "run,threshold,noise,period_noise,drift,strength,seed,touches");
  // Threshold 30 finds the touch in both noises; threshold 100 (above most of
  // the 12 % touch's signal) finds it only in the light noise.
  EXPECT_THAT(rows[1], ContainsRegex("^0,30,0\\.500,,,,2,1,1,0,0,1\\.000,"));
  // Read against the header: run 1, threshold 30, noise 3.000, then empty cells for period noise,
  // drift and strength, which this plan does not set, then seed 2 and one touch. The next 1 is the
  // touch detected, and 1.000 is the share found.
  EXPECT_THAT(rows[2], ContainsRegex("^1,30,3\\.000,,,,2,1,1,0,0,1\\.000,"));
  EXPECT_THAT(rows[3], ContainsRegex("^2,100,0\\.500,,,,2,1,1,0,0,1\\.000,"));
  // The one touch is missed: detected is 0, the count after it rises to 1 and the share is 0 / 1 =
  // 0.000. The cell after the share is then empty and not 0, as no touch was found to measure.
  EXPECT_THAT(rows[4], ContainsRegex("^3,100,3\\.000,,,,2,1,0,1,0,0\\.000,,"));
  const std::string html = slurp(a_html);
  EXPECT_THAT(html, HasSubstr("Thresholds are written by the board over the firmware's (LINMIDU in TK_STRUCT)"));
  // The row of threshold 100 has one cell for each noise, the lighter first. The hue follows the
  // share found: 100 % gives 120 (green) and 0 % gives 0 (red).
  EXPECT_THAT(html, ContainsRegex("<table id=\"detection\">.*<tr><th>100</th><td class=\"heat\" style=\"background: "
                                  "hsl\\(120, 70%, 70%\\)\">100 %</td><td class=\"heat\" style=\"background: hsl\\(0, 70%, "
                                  "70%\\)\">0 %</td></tr>"));
  EXPECT_THAT(html, HasSubstr("<table id=\"false\">"));
  // Only the form of the cell is checked, three figures with one decimal each, because the times
  // themselves depend on the simulation. These cells stay white, unlike the shares above.
  EXPECT_THAT(html, ContainsRegex("<table id=\"latency\">.*<tr><th>30</th><td class=\"heat\" style=\"background: #fff\">"
                                  "[0-9]+\\.[0-9] / [0-9]+\\.[0-9] / [0-9]+\\.[0-9]</td>"));
}

// Were the threshold of 120 written for every key, key 12 would get it too. Limiting it to key 11
// shows in the result: the point carries 120, and yet the touch of key 12 is still found.
TEST(Sweep, TheThresholdIsWrittenForThePlansKeysOnly) {
  // The scenario is named by its full path because the plan is written to the test's own folder,
  // away from the data folder.
  const std::string s = file("keys.json", "{\"scenario\": \"" + (data_dir() / "replay_scenario.json").string() +
                                              "\", \"threshold\": 120, \"keys\": [11], \"duration_ms\": 520}");
  const std::string result = temp_path("one.json");
  // Each setting has a single value, so the plan has one run, number 0. Its result file gives the
  // counts directly, without reading them out of a table.
  const Result r = run("sweep " + s + " --run 0 --result " + result);
  ASSERT_EQ(r.status, 0) << r.out;
  // Key 12 keeps the firmware's threshold: its touch is found.
  const tk::SweepResult got = tk::parse_result(slurp(result), result);
  EXPECT_EQ(got.point.threshold, 120);
  EXPECT_EQ(got.touches, 1);
  EXPECT_EQ(got.detected, 1);
}

struct BadPlan {
  const char* text;
  // The whole message, including the plan's name in front, since the test compares for equality
  // and not for a part.
  const char* error;
};

class BadSweepPlan : public ::testing::TestWithParam<BadPlan> {};

TEST_P(BadSweepPlan, IsRefusedWithWhereAndWhat) {
  try {
    // No s.json exists: the parser takes the text itself, and the name only labels its errors.
    // FAIL returns from the test without throwing, so the handler below sees only the parser's own
    // errors; an exception of another type would leave the test and be reported as a failure.
    tk::parse_sweep(GetParam().text, "s.json");
    FAIL() << "accepted: " << GetParam().text;
  } catch (const vb::Error& e) {
    EXPECT_EQ(std::string(e.what()), GetParam().error);
  }
}

// The last two cases pass the limit by multiplying axes. A range without a step counts in ones, so
// 0 to 255 has 256 values, and 256 * 256 * 2 = 131072; likewise 100000 seeds * 255 thresholds =
// 25500000. In the 'no\nise' case JSON turns the escape into a real line break, and the message
// must escape it again to stay on one line.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadSweepPlan,
    ::testing::Values(
        BadPlan{"{", "s.json: not valid JSON: parse error at line 1, column 2: syntax error while parsing object key - "
                     "unexpected end of input; expected string literal"},
        BadPlan{"[]", "s.json: must be an object"},
        BadPlan{R"({"noize": 1})", "s.json: unknown field 'noize'"},
        BadPlan{R"({"no\nise": 1})", R"(s.json: unknown field 'no\nise')"},
        BadPlan{R"({"noise": 1e400})", "s.json: not valid JSON: line 1, column 15: number overflow parsing '1e400'"},
        BadPlan{R"({"scenario": 3})", "s.json: scenario: must be a file name"},
        BadPlan{R"({"noise": "high"})", "s.json: noise: must be a number, a list of numbers or {\"from\", \"to\", \"step\"}"},
        BadPlan{R"({"noise": []})", "s.json: noise: an empty list"},
        BadPlan{R"({"noise": [1, "x"]})", "s.json: noise[1]: must be a number"},
        BadPlan{R"({"noise": [1, 1]})", "s.json: noise: names a value twice"},
        BadPlan{R"({"noise": {"from": 1}})", "s.json: noise: a range needs 'from' and 'to'"},
        BadPlan{R"({"noise": {"from": 2, "to": 1}})", "s.json: noise: 'to' (1) is below 'from' (2)"},
        BadPlan{R"({"noise": {"from": 0, "to": 1, "step": 0}})", "s.json: noise.step: must be above 0"},
        BadPlan{R"({"noise": {"from": 0, "to": 1, "by": 1}})", "s.json: noise: unknown field 'by' (from, to, step)"},
        BadPlan{R"({"noise": -1})", "s.json: noise: -1 is outside 0 to 100"},
        BadPlan{R"({"strength": 95})", "s.json: strength: 95 is outside 0.01 to 90"},
        BadPlan{R"({"threshold": [20, 256]})", "s.json: threshold[1]: 256 is outside 1 to 255"},
        BadPlan{R"({"threshold": 20.5})", "s.json: threshold: 20.5 is not a whole number"},
        BadPlan{R"({"seed": -2})", "s.json: seed: -2 is outside 0 to 9000000000000000"},
        BadPlan{R"({"period": 18})", "s.json: period: a period without 'period_noise'"},
        BadPlan{R"({"period_noise": 2, "period": 17})", "s.json: period: the PWM periods are 16, 18 and 20 ticks"},
        BadPlan{R"({"keys": [12]})", "s.json: keys: keys without a 'threshold' to write"},
        BadPlan{R"({"threshold": 30, "keys": [25]})", "s.json: keys[0]: 25 is outside 1 to 24"},
        BadPlan{R"({"duration_ms": 0})", "s.json: duration_ms: 0 is outside 1 to 3600000"},
        BadPlan{R"({"params": []})", "s.json: params: must be an object of settings, such as {\"SingleFilter\": [2, 4]}"},
        BadPlan{R"({"params": {}})", "s.json: params: must be an object of settings, such as {\"SingleFilter\": [2, 4]}"},
        BadPlan{R"({"params": {"singlefilter": 2}})", "s.json: params: 'singlefilter': no such setting; did you mean SingleFilter? "
                                                    "(names are the members of TSC_ParaDef, as spelt there)"},
        BadPlan{R"({"params": {"Upcount": 2}})", "s.json: params: 'Upcount': no such setting; Upcount is the global that "
                                               "TSC_Init copies BaselineUpSpeed into: name the member, BaselineUpSpeed"},
        BadPlan{R"({"params": {"Multiple": [0, 80]}})", "s.json: params.Multiple[0]: 0 is outside 1 to 255"},
        BadPlan{R"({"params": {"SingleFilter": 2.5}})", "s.json: params.SingleFilter: 2.5 is not a whole number"},
        BadPlan{R"({"params": {"SingleFilter": {"from": 0, "to": 256}}})", "s.json: params.SingleFilter.to: 256 is outside 0 to 255"},
        BadPlan{R"({"params": {"SingleFilter": {"from": 0, "to": 255}, "StrongFilter": {"from": 0, "to": 255}, "Multiple": [1, 2]}})",
                "s.json: 131072 combinations: at most 100000"},
        BadPlan{R"({"seed": {"from": 0, "to": 99999}, "threshold": {"from": 1, "to": 255}})",
                "s.json: 25500000 combinations: at most 100000"}));

TEST(Sweep, APlanMakesEveryCombinationOnce) {
  // Two thresholds, three noises and one seed make 2 * 3 * 1 = 6 points.
  const tk::SweepPlan s = tk::parse_sweep(R"({"threshold": [20, 40], "noise": {"from": 0.1, "to": 0.3, "step": 0.1},
                                               "seed": 7})",
                                          "s");
  // The comparison is exact. In doubles, adding 0.1 twice to 0.1 gives 0.30000000000000004, which
  // is not the literal 0.3 and lies past the end of the range. The parser must therefore both keep
  // the end value and give it as the nearest double to 0.3.
  EXPECT_EQ(s.noise, (std::vector<double>{0.1, 0.2, 0.3}));
  const auto points = tk::sweep_points(s);
  ASSERT_EQ(points.size(), 6u);
  std::set<std::pair<int, double>> seen;
  for (size_t i = 0; i < points.size(); ++i) {
    // A point's index is its place in the list, and it is the number by which --run and the
    // run-N.json files name it.
    EXPECT_EQ(points[i].index, i);
    EXPECT_EQ(points[i].seed, 7u);
    EXPECT_FALSE(points[i].drift.has_value()) << "the scenario's drift";
    seen.insert({*points[i].threshold, *points[i].noise});
  }
  // The set drops repeated pairs, so six pairs from six points prove that none came twice and none
  // is missing.
  EXPECT_EQ(seen.size(), 6u);
}

// In both texts PLAN stands for the path of the shared plan, which is known only at run time and
// so cannot be part of the literals.
struct BadRun {
  const char* args;
  const char* message;
};

class SweepError : public ::testing::TestWithParam<BadRun> {};

TEST_P(SweepError, IsOneLineAndNonZero) {
  std::string args = GetParam().args;
  // The search starts again from the front after each replacement, so the loop ends only if the
  // plan's path does not itself contain PLAN in capitals.
  for (auto at = args.find("PLAN"); at != std::string::npos; at = args.find("PLAN")) args.replace(at, 4, plan());
  const Result r = run("sweep " + args);
  EXPECT_NE(r.status, 0);
  std::string want = GetParam().message;
  for (auto at = want.find("PLAN"); at != std::string::npos; at = want.find("PLAN")) want.replace(at, 4, plan());
  EXPECT_THAT(r.out, HasSubstr(want));
  // One newline in all the output means the message ends its line and no usage text or second
  // error follows it.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
}

// PLAN has four runs, so --run 9 is out of range, and 0 and 1025 lie just outside the thread
// limits on either side. The cases that name PLAN as an output file depend on being refused before
// anything is written: if that check were lost, they would overwrite the shared plan that other
// tests read.
INSTANTIATE_TEST_SUITE_P(
    Cases, SweepError,
    ::testing::Values(BadRun{"/nonexistent/plan.json", "tk-vboard: /nonexistent/plan.json: cannot open the sweep plan file"},
                      BadRun{"PLAN --run 9 --result /tmp/x.json", "tk-vboard: --run 9: PLAN has runs 0 to 3"},
                      BadRun{"PLAN --run 1", "tk-vboard: --run requires --result"},
                      BadRun{"PLAN --jobs a --collect b", "tk-vboard: --jobs excludes --collect"},
                      BadRun{"PLAN --collect /nonexistent/results", "tk-vboard: /nonexistent/results: cannot read the results folder"},
                      BadRun{"PLAN --threads many", "tk-vboard: --threads: Value many not in range 1 to 1024"},
                      BadRun{"PLAN --threads 0", "tk-vboard: --threads: Value 0 not in range 1 to 1024"},
                      BadRun{"PLAN --threads 1025", "tk-vboard: --threads: Value 1025 not in range 1 to 1024"},
                      BadRun{"PLAN --run -1 --result /tmp/x.json", "tk-vboard: --run: -1: give a run number, 0 or more"},
                      BadRun{"PLAN --seed 3", "tk-vboard: sweep: --seed is an option of one run; a sweep takes its settings from its plan"},
                      BadRun{"PLAN --threshold 12=30", "tk-vboard: sweep: --threshold is an option of one run"},
                      BadRun{"PLAN --param SingleFilter=2", "tk-vboard: sweep: --param is an option of one run"},
                      BadRun{"PLAN --scenario PLAN", "tk-vboard: sweep: --scenario is an option of one run"},
                      BadRun{"PLAN --log x.csv", "tk-vboard: sweep: --log is an option of one run"},
                      BadRun{"PLAN --csv same.out --html same.out", "tk-vboard: --html same.out: --csv writes that file too"},
                      BadRun{"PLAN --csv PLAN", "tk-vboard: --csv PLAN: that is the file of the plan, which it would overwrite"},
                      BadRun{"PLAN --run 0 --result PLAN", "tk-vboard: --result PLAN: that is the file of the plan"}));

// A setting of the configuration record as an axis: the scenario's output is the
// strongest key's LED, and a strongest-key debounce limit of 30 needs 31 passes
// in a row, longer than the scenario's touch, so its runs find no touch; the
// firmware's 4 finds it.
TEST(Sweep, ASettingIsAnAxisOfThePlan) {
  const std::string p = file("params.json", "{\"scenario\": \"" + (data_dir() / "replay_scenario.json").string() +
                                                "\", \"params\": {\"StrongFilter\": [4, 30], \"BaselineUpSpeed\": 50}, "
                                                "\"threshold\": [30, 35]}");
  // The second argument is the folder of the board's own scenarios. The plan names its scenario by
  // full path, so that folder is not needed and need not exist.
  const tk::SweepPlan plan = tk::load_sweep(p, "/nonexistent");
  ASSERT_EQ(plan.params.size(), 2u);
  // The settings come back in order of name, not in the order of the plan, which gives
  // StrongFilter first. The single value 50 becomes an axis with one value.
  EXPECT_EQ(plan.params[0].first->member, "BaselineUpSpeed");
  EXPECT_EQ(plan.params[1].second, (std::vector<int>{4, 30}));
  const std::string csv = temp_path("params.csv"), html = temp_path("params.html");
  const Result r = run("sweep " + p + " --threads 4 --csv " + csv + " --html " + html);
  ASSERT_EQ(r.status, 0) << r.out;
  const auto rows = lines(slurp(csv));
  // Two thresholds, one BaselineUpSpeed and two StrongFilter values make four runs, plus the
  // header.
  ASSERT_EQ(rows.size(), 5u);
  // The settings' columns stand between threshold and noise. Two of them move touches from column
  // 7 to 9 and detected from 8 to 10, counted from 0, which is where the loop below looks.
  EXPECT_EQ(rows[0].substr(0, 52), "run,threshold,BaselineUpSpeed,StrongFilter,noise,per");
  // Cells count from 0. A row that is too short gives "?", which equals no expected value, so the
  // check fails with the row printed and nothing is read past the end. An empty last cell counts
  // as absent, because getline yields nothing after a final comma.
  const auto column = [](const std::string& row, size_t n) {
    std::vector<std::string> cells;
    std::istringstream in(row);
    std::string c;
    while (std::getline(in, c, ',')) cells.push_back(c);
    return n < cells.size() ? cells[n] : std::string("?");
  };
  // Row 0 is the header.
  for (size_t i = 1; i < rows.size(); ++i) {
    EXPECT_EQ(column(rows[i], 2), "50") << rows[i];
    const bool slow = column(rows[i], 3) == "30";
    EXPECT_EQ(column(rows[i], 9), "1") << rows[i];             // touches
    EXPECT_EQ(column(rows[i], 10), slow ? "0" : "1") << rows[i];  // detected
  }
  EXPECT_THAT(slurp(html), HasSubstr("<th>BaselineUpSpeed</th><th>StrongFilter</th><th>noise</th>"));
  EXPECT_THAT(slurp(html), HasSubstr("into the globals TSC_Init latched them in: BaselineUpSpeed (Upcount), StrongFilter "
                                     "(TK_OK_strongest).</p>"));
  // Through a job's result file too.
  const std::string one = temp_path("params-run.json");
  // Run 3 is the last of the four, so it has the last value of each axis, StrongFilter 30 among
  // them, and must miss the touch just as the slow rows of the table do.
  ASSERT_EQ(run("sweep " + p + " --run 3 --result " + one).status, 0);
  const tk::SweepResult got = tk::parse_result(slurp(one), one);
  EXPECT_EQ(got.point.params, (std::vector<std::pair<std::string, int>>{{"BaselineUpSpeed", 50}, {"StrongFilter", 30}}));
  EXPECT_EQ(got.detected, 0);
}

// A relative scenario is looked for beside the plan first, then among the
// board's own scenarios; when it is in neither, both places are named.
TEST(Sweep, APlansScenarioIsFoundBesideThePlanThenAmongTheBoardsScenarios) {
  const std::string shipped = (source_dir() / "vboard/scenarios").string();
  std::filesystem::create_directories(temp_path("plans"));
  const std::string p = file("plans/shipped.json", R"({"scenario": "default.json", "threshold": 30})");
  // This check must come before the next line: only while no default.json lies beside the plan
  // does the search go on to the board's folder.
  EXPECT_EQ(tk::load_sweep(p, shipped).scenario, shipped + "/default.json");
  file("plans/default.json", R"({"events": []})");
  // The same plan, loaded again, now gives the file beside it, which hides the board's scenario of
  // the same name.
  EXPECT_EQ(tk::load_sweep(p, shipped).scenario, temp_path("plans/default.json"));
  // The path is taken from the plan's folder, not the working folder, and comes back without its
  // "..", so it equals the plain path.
  const std::string sub = file("plans/sub.json", R"({"scenario": "../plans/default.json"})");
  EXPECT_EQ(tk::load_sweep(sub, shipped).scenario, temp_path("plans/default.json"));
  const std::string missing = file("plans/missing.json", R"({"scenario": "none.json"})");
  try {
    (void)tk::load_sweep(missing, shipped);
    FAIL() << "a missing scenario was accepted";
  } catch (const vb::Error& e) {
    // The message starts with the plan's path and then names both places in the order in which
    // they were searched.
    EXPECT_EQ(std::string(e.what()), missing + ": scenario: 'none.json' is neither " + temp_path("plans/none.json") +
                                         " (beside the plan) nor " + shipped + "/none.json (the board's scenarios)");
  }
}

// As the README's example has it: a plan in the working folder naming the
// default scenario by its file name.
TEST(Sweep, TheReadmesPlanRunsFromAnotherFolder) {
  const std::string dir = temp_path("readme");
  std::filesystem::create_directories(dir);
  // Every setting has one value, hence the single run in the message below.
  file("readme/plan.json", R"({"scenario": "default.json", "threshold": 40, "noise": 0.7, "duration_ms": 5500})");
  // The shell changes folder first, so the plan and jobs.txt are both relative to the new one.
  // Writing the job list is enough to show that the scenario was found; the 5500 ms are not
  // simulated.
  const Result r = shell("cd " + dir + " && " + TK_VBOARD + " sweep plan.json --jobs jobs.txt");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("jobs.txt: 1 runs;"));
}

TEST(Sweep, KeysTheFirmwareDoesNotEnableAreRefused) {
  // Key 12 is enabled and key 5 is not, so the error has to point at the second entry, keys[1].
  const std::string p = file("key5.json", R"({"threshold": 30, "keys": [12, 5]})");
  const Result r = run("sweep " + p + " --csv " + temp_path("key5.csv"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "tk-vboard: " + p + ": keys[1]: " TOUCHKEY_IMAGE " does not enable key 5 (it enables 9 to 16): a "
                   "threshold would enable it after the warm-up, with a baseline of 0\n");
  // The refusal comes before any output, so no table is left behind.
  EXPECT_FALSE(std::filesystem::exists(temp_path("key5.csv")));
  const std::string s = file("touch5.json", R"({"events": [{"at_ms": 10, "touch": 5, "strength": 10}]})");
  // The key can also come from the scenario. This plan writes no threshold, and the error names
  // the scenario file and its event instead of the plan.
  const std::string q = file("touch5-plan.json", "{\"scenario\": \"" + s + "\", \"noise\": 1}");
  const Result t = run("sweep " + q + " --csv " + temp_path("touch5.csv"));
  EXPECT_EQ(t.status, 1);
  EXPECT_THAT(t.out, HasSubstr(s + ": events[0].touch: " TOUCHKEY_IMAGE " does not enable key 5"));
}

// A result file read back names the field that is wrong, as a plan does.
TEST(Sweep, AResultFileIsReadWithItsFieldsChecked) {
  tk::SweepResult good;
  good.point.index = 2;
  good.point.threshold = 40;
  good.point.params = {{"SingleFilter", 3}};
  // This is 2^64 - 1, the largest 64-bit seed. It fits neither a signed 64-bit integer nor a
  // double, which would round it to 2^64, so the JSON must carry it as an unsigned whole number to
  // give it back unchanged.
  good.point.seed = 18446744073709551615ull;
  good.seed = 18446744073709551615ull;
  good.touches = 2;
  good.detected = 1;
  good.on_ms = {60.5};
  good.simulated_ms = 700;
  const tk::SweepResult back = tk::parse_result(tk::result_json(good), "r.json");
  EXPECT_EQ(back.point.index, 2u);
  EXPECT_EQ(back.point.threshold, 40);
  EXPECT_EQ(back.point.params, good.point.params);
  EXPECT_EQ(back.point.seed, good.point.seed);
  EXPECT_EQ(back.seed, good.seed);
  EXPECT_EQ(back.on_ms, good.on_ms);
  // A setting that the plan left out must come back as absent and not as 0, which would be a noise
  // of its own.
  EXPECT_FALSE(back.point.noise.has_value());
  // Each case below changes one thing in a fresh copy of this valid document, so the error can
  // come only from that change.
  const nlohmann::json doc = nlohmann::json::parse(tk::result_json(good));
  const std::vector<std::pair<std::function<void(nlohmann::json&)>, std::string>> cases = {
      {[](nlohmann::json& j) { j["touches"] = -1; }, "touches: -1 is outside 0 to 1000000000"},
      {[](nlohmann::json& j) { j.erase("detected"); }, "missing 'detected'"},
      {[](nlohmann::json& j) { j["point"]["threshold"] = "40"; }, "point.threshold: must be a number"},
      {[](nlohmann::json& j) { j["point"]["params"]["SingleFilter"] = 2.5; }, "point.params.SingleFilter: 2.5 is not a whole number"},
      {[](nlohmann::json& j) { j["on_ms"] = 3; }, "on_ms: must be a list of numbers"},
      {[](nlohmann::json& j) { j["seed"] = -3; }, "seed: must be a whole number of 0 or more"},
      {[](nlohmann::json& j) { j["extra"] = 1; }, "unknown field 'extra'"},
  };
  for (const auto& [change, error] : cases) {
    nlohmann::json j = doc;
    change(j);
    try {
      (void)tk::parse_result(j.dump(), "r.json");
      // ADD_FAILURE lets the loop go on, so one accepted document does not hide the cases after
      // it.
      ADD_FAILURE() << "accepted " << j.dump();
    } catch (const vb::Error& e) {
      EXPECT_EQ(std::string(e.what()), "r.json: not a sweep result: " + error);
    }
  }
}

// The folder goes through three states: empty, then a run-0.json that is JSON but lacks fields,
// then a complete result made with other settings. Runs 1 to 3 are missing throughout, so the last
// two messages also show that run 0 is checked before a missing later run is reported.
TEST(Sweep, CollectingRefusesMissingAndForeignResults) {
  const std::string dir = temp_path("results");
  std::filesystem::create_directories(dir);
  const Result none = run("sweep " + plan() + " --collect " + dir);
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "tk-vboard: " + dir + ": no result of run 0 (run-0.json) of 4 runs\n");
  file("results/run-0.json", R"({"point": {"index": 0}})");
  const Result bad = run("sweep " + plan() + " --collect " + dir);
  EXPECT_EQ(bad.status, 1);
  EXPECT_THAT(bad.out, HasSubstr("tk-vboard: " + dir + "/run-0.json: not a sweep result: "));
  tk::SweepResult other;
  other.point.index = 0;
  // The plan gives run 0 a threshold of 30. The index matches and only the settings differ, so
  // collecting must compare the whole point and not just the run number.
  other.point.threshold = 77;
  file("results/run-0.json", tk::result_json(other));
  const Result foreign = run("sweep " + plan() + " --collect " + dir);
  EXPECT_EQ(foreign.status, 1);
  EXPECT_EQ(foreign.out, "tk-vboard: " + dir + "/run-0.json: run 0 was made with other settings than " + plan() + " gives it\n");
  // No --csv was given, so the check looks in the working folder. It needs that folder to hold no
  // sweep.csv from before.
  EXPECT_FALSE(std::filesystem::exists("sweep.csv"));
}

}  // namespace
