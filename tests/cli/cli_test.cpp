// The command-line tool: a short scenario end to end, the outputs it watches,
// and one-line errors with a non-zero exit for bad flags and bad files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "cli_helpers.h"

namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using namespace tk_cli;

TEST(Cli, RunsAScenarioAndReportsOutputTimes) {
  // The raw string stops after a comma so that kOutputs can supply the "outputs" member and the
  // final "}" can close the object. A change to any piece must keep the joined text valid JSON.
  const std::string s = file("cli-touch.json", std::string(R"({"events": [
      {"at_ms": 350, "touch": 12, "strength": 10}, {"at_ms": 550, "release": 12}], "duration_ms": 700, )") +
                                                   kOutputs + "}");
  const Result r = run("--scenario " + s);
  // The checks below read the output of a finished run, so a failed one stops the test here and
  // prints what the tool said. The status is -1 when popen fails or the shell does not exit
  // normally.
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("time (ms)  LED 11 LED 12  event"));
  EXPECT_THAT(r.out, HasSubstr("touch key 12 (10% lower pulse count)"));
  // The two marks stand in the order of the header, LED 11 then LED 12: "." is off and "*" is on.
  // Both are escaped because they are regex operators, so this wants a row with key 11 dark and
  // key 12 lit.
  EXPECT_THAT(r.out, ContainsRegex("[0-9.]+     \\.      \\*    LED 12 \\(PC14\\) on"));
  EXPECT_THAT(r.out, HasSubstr("LED 12 (PC14) off"));
  // The summary row of the touch: on and off within 100 ms.
  EXPECT_THAT(r.out, ContainsRegex("  12  LED 12 \\(PC14\\) +10% +350\\.0 +[0-9]{2}\\.[0-9] +550\\.0 +[0-9]{2}\\.[0-9]"));
  // Start-up drives the LED pins low for a few microseconds while it sets them
  // up; after that key 11's LED stays dark.
  EXPECT_THAT(r.out, ContainsRegex("\n     0\\.1[0-9]{2}     \\*      .    LED 11 \\(PC13\\) on\n"));
  // When the first and the last match are at the same place, the line occurs once. Without a match
  // both would be npos and equal too, so this relies on the check above having found one.
  EXPECT_EQ(r.out.find("LED 11 (PC13) on"), r.out.rfind("LED 11 (PC13) on"));
}

TEST(Cli, WithoutOutputsAKeyShowsTheLibrarysSingleFlag) {
  const std::string s = file("cli-flag.json", R"({"events": [
      {"at_ms": 350, "touch": 12, "strength": 10}, {"at_ms": 550, "release": 12}], "duration_ms": 700})");
  const Result r = run("--scenario " + s);
  ASSERT_EQ(r.status, 0) << r.out;
  // An output change is printed as a label, the pin in parentheses and "on", so the text ") on"
  // stands for any output's line. The summary row then has "single flag" in the place of label and
  // pin.
  EXPECT_THAT(r.out, Not(HasSubstr(") on")));
  EXPECT_THAT(r.out, ContainsRegex("  12  single flag +10% +350\\.0 +[0-9]{2}\\.[0-9] +550\\.0 +[0-9]{2}\\.[0-9]"));
}

TEST(Cli, AnActiveHighOutputIsOnWhileDrivenHigh) {
  // The LED pin of key 12 read the other way round: on from the moment the
  // firmware makes it an output driven high (dark), off while the key is lit.
  const std::string s = file("cli-high.json", R"({"events": [
      {"at_ms": 350, "touch": 12, "strength": 10}, {"at_ms": 550, "release": 12}], "duration_ms": 700,
      "outputs": [{"pin": "PC14", "label": "dark 12", "active": "high"}]})");
  const Result r = run("--scenario " + s);
  ASSERT_EQ(r.status, 0) << r.out;
  // find gives the first match, so these are the earliest changes of the pin. The order wanted is
  // on, touch, off, and on once more.
  const auto on = r.out.find("dark 12 (PC14) on"), off = r.out.find("dark 12 (PC14) off"),
             touch = r.out.find("touch key 12");
  // A text that is not found gives npos, the largest size_t, and would pass the check that off
  // comes after the touch. Both positions are therefore required before they are compared.
  ASSERT_NE(on, std::string::npos) << r.out;
  ASSERT_NE(off, std::string::npos) << r.out;
  EXPECT_LT(on, touch);
  EXPECT_GT(off, touch);
  // Searching from off skips the "on" of the start-up, so a match here is a later one.
  EXPECT_NE(r.out.find("dark 12 (PC14) on", off), std::string::npos) << "on again after the release";
}

TEST(Cli, WritesThePassLog) {
  const std::string s = file("cli-log.json", R"({"events": [], "duration_ms": 100})");
  const std::string log = temp_path("cli-passes.csv");
  const Result r = run("--quiet --scenario " + s + " --log " + log);
  ASSERT_EQ(r.status, 0) << r.out;
  // shell() returns after pclose has waited for the command, so the log is complete when it is
  // opened here.
  std::ifstream in(log);
  std::string header, row;
  std::getline(in, header);
  EXPECT_EQ(header, "time_ms,pass,key,reading,working_value,baseline,difference,single,strongest,strongest_key");
  ASSERT_TRUE(std::getline(in, row));
  // The first pass: key 9 first, an untouched reading of 400 pulses.
  EXPECT_THAT(row, MatchesRegex("[0-9.]+,1,9,400,819,819,0,0,0,0"));
}

TEST(Cli, TheBoardWritesAThresholdOverTheFirmwares) {
  const std::string s = file("cli-thr.json", std::string(R"({"events": [
      {"at_ms": 350, "touch": 12, "strength": 10}, {"at_ms": 550, "release": 12}], "duration_ms": 700, )") +
                                                 kOutputs + "}");
  const std::string log = temp_path("cli-thr.csv");
  // A threshold above the touch's difference (about 90): the key never lights.
  const Result r = run("--scenario " + s + " --threshold 12=120 --log " + log);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, ContainsRegex("the board sets key 12's threshold \\(LINMIDU in TK_STRUCT\\) to 120, the firmware's was [0-9]+"));
  EXPECT_THAT(r.out, HasSubstr("never on"));
  EXPECT_EQ(r.out.find("LED 12 (PC14) on"), r.out.rfind("LED 12 (PC14) on")) << "only the start-up flash";
  const std::string rows = slurp(log);
  // Seven fields follow the 12: reading, working value, baseline, a difference of 80 to 99, and
  // three zeros for single, strongest and strongest key. The newline pins them to the end of the
  // row, so a row whose pass number is 12 cannot match by shifted columns.
  EXPECT_THAT(rows, ContainsRegex(",12,[0-9]+,[0-9]+,[0-9]+,(8[0-9]|9[0-9]),0,0,0\n")) << "the difference is there, the flag is not";
}

// Everything before the closing line about wall time.
std::string events_and_summary(const std::string& out) { return out.substr(0, out.find("\nsimulated ")); }

// The output lines ("LED 12 (PC14) on") without their times, and the times.
std::vector<std::string> output_lines(const std::string& out, std::vector<double>* times = nullptr) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    // Cutting at the label drops the time and the on/off marks before it, which leaves text that
    // can be compared between runs with different timing.
    const auto at = line.find("LED ");
    // ") o" fits both "(PC14) on" and "(PC14) off". It leaves out the header and the summary rows,
    // which contain "LED " as well.
    if (at == std::string::npos || line.find(") o") == std::string::npos) continue;
    lines.push_back(line.substr(at));
    // stod skips leading spaces and stops after the first number, the time in ms. One time is
    // added per line kept, so both vectors share their indexes.
    if (times != nullptr) times->push_back(std::stod(line));
  }
  return lines;
}

// This text also ends after a comma and needs kOutputs and "}" behind it. Noise and drift are on,
// and the seed is fixed because the tests below compare separate runs of it.
const char* kEngineScenario = R"({"seed": 3, "electrodes": {"noise": 1.2, "drift": 3},
      "events": [{"at_ms": 330, "touch": [11, 13], "strength": [20, 5]}, {"at_ms": 520, "release": [11, 13]},
                 {"at_ms": 600, "fault": "shorted", "key": 15}, {"at_ms": 650, "touch": 12, "strength": 12}],
      "duration_ms": 800, )";

// Fast-forward changes nothing that happens, or when.
TEST(Cli, FastForwardChangesNothing) {
  const std::string s = file("engine.json", std::string(kEngineScenario) + kOutputs + "}");
  const std::string base_log = temp_path("base.csv"), other_log = temp_path("no-skip.csv");
  const Result base = run("--scenario " + s + " --log " + base_log);
  const Result other = run("--no-skip --scenario " + s + " --log " + other_log);
  ASSERT_EQ(base.status, 0) << base.out;
  ASSERT_EQ(other.status, 0) << other.out;
  EXPECT_THAT(base.out, HasSubstr("LED 11 (PC13) on"));
  // These two checks make sure that the runs really differ in mode; otherwise the comparisons
  // after them would prove nothing.
  EXPECT_THAT(base.out, ContainsRegex("[0-9]+ % of the cycles were fast-forwarded"));
  EXPECT_THAT(other.out, Not(HasSubstr("fast-forwarded")));
  EXPECT_EQ(events_and_summary(base.out), events_and_summary(other.out));
  const std::string base_rows = slurp(base_log), other_rows = slurp(other_log);
  // slurp gives an empty string for a file it cannot open, and two empty logs would compare equal,
  // hence the minimum size.
  EXPECT_GT(base_rows.size(), 1000u);
  EXPECT_EQ(base_rows, other_rows) << "every evaluation pass at the same time with the same values";
}

// The Unicorn reference core fetches from flash without wait states: the same
// events, a little earlier.
TEST(Cli, TheReferenceCoreGivesTheSameEvents) {
  const std::string s = file("engine.json", std::string(kEngineScenario) + kOutputs + "}");
  const Result base = run("--scenario " + s);
  const Result other = run("--core unicorn --scenario " + s);
  ASSERT_EQ(base.status, 0) << base.out;
  ASSERT_EQ(other.status, 0) << other.out;
  std::vector<double> a, b;
  const auto events = output_lines(base.out, &a);
  EXPECT_GE(events.size(), 5u) << base.out;  // start-up flashes, key 11 on (the shorted key 15 then stalls the scan)
  EXPECT_EQ(output_lines(other.out, &b), events);
  // The tolerance is 5 % of the time plus 0.01 ms: 0.015 ms at 0.1 ms, but 17.51 ms at 350 ms. The
  // loop runs to the shorter list because a mismatch reported above does not end the test.
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) EXPECT_NEAR(a[i], b[i], 0.05 * a[i] + 0.01) << events[i];
}

TEST(Cli, ShowsNoProgressInAPipe) {
  const std::string s = file("cli-pipe.json", R"({"events": [], "duration_ms": 50})");
  const Result r = run("--scenario " + s);
  ASSERT_EQ(r.status, 0) << r.out;
  // The parenthesis matters: the closing line also has the word "simulated", while the progress
  // text goes on with a percentage in parentheses.
  EXPECT_THAT(r.out, Not(HasSubstr("simulated (")));
  EXPECT_EQ(r.out.find('\r'), std::string::npos);
}

// On a terminal (a pseudo-terminal from script(1)) a run shows its progress on
// stderr, and clears it; --quiet shows none.
TEST(Cli, ShowsProgressOnATerminalOnly) {
  ASSERT_EQ(shell("command -v script >/dev/null").status, 0) << "script(1) from util-linux";
  const std::string s = file("tty.json", R"({"events": [], "duration_ms": 300})");
  // -e makes script pass on the exit status of the tool, which the next check needs, and /dev/null
  // takes the typescript. The inner command stands in single quotes, so its paths must not contain
  // one.
  const Result r = shell("script -qec '" + std::string(TK_VBOARD) + " --scenario " + s + "' /dev/null");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, ContainsRegex("\r[0-9]+ of 300 ms simulated \\([0-9]+ %\\)"));
  // Carriage return and "erase to end of line": the sequence that wipes the progress text.
  EXPECT_THAT(r.out, HasSubstr("\r\033[K"));
  const Result quiet = shell("script -qec '" + std::string(TK_VBOARD) + " --quiet --scenario " + s + "' /dev/null");
  ASSERT_EQ(quiet.status, 0) << quiet.out;
  EXPECT_THAT(quiet.out, Not(HasSubstr("ms simulated (")));
}

TEST(Cli, AnOutputThatCannotBeWrittenFailsBeforeTheRunAndLeavesNothing) {
  const std::string log = temp_path("passes.csv");
  // The log path is writable and the waveform path is not, so the run fails with one good output
  // already named.
  const Result r = run("--log " + log + " --vcd /nonexistent/run.vcd");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "tk-vboard: /nonexistent/run.vcd: cannot write the waveforms\n");
  EXPECT_FALSE(std::filesystem::exists(log));
  // temp_dir() empties the directory when the test changes, not on a second call within one test,
  // so leftovers of the run would still be counted here.
  EXPECT_EQ(count_entries(temp_dir(), ".tmp"), 0);
}

struct Bad {
  const char* args;
  const char* message;
};

class CliError : public ::testing::TestWithParam<Bad> {};

// The message is matched as a part of the output, and the newline count of exactly one rules out
// usage text or a second error after it.
TEST_P(CliError, IsOneLineAndNonZero) {
  const Result r = run(GetParam().args);
  EXPECT_NE(r.status, 0);
  EXPECT_THAT(r.out, HasSubstr(GetParam().message));
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
}

// The threshold cases sit just outside the limits: key 25 where 24 is the last, value 0 where 1 is
// the lowest. TOUCHKEY_PROBE_IMAGE must be a string literal, since it is joined to the flag before
// it at compile time.
INSTANTIATE_TEST_SUITE_P(
    Cases, CliError,
    ::testing::Values(Bad{"--sed 3", "tk-vboard: The following arguments were not expected: 3 --sed"},
                      Bad{"--seed three", "tk-vboard: Could not convert: --seed = three"},
                      Bad{"--image /nonexistent.elf", "tk-vboard: --image: File does not exist: /nonexistent.elf"},
                      Bad{"--image /proc/self/status", "tk-vboard: /proc/self/status: not an ELF file"},
                      Bad{"--image " TOUCHKEY_PROBE_IMAGE, "probe.elf: has no 'TK_STRUCT': not an image that uses the touch-key library"},
                      Bad{"--core arm7", "tk-vboard: --core: arm7 not in {m0,unicorn}"},
                      Bad{"--threshold 12", "tk-vboard: --threshold 12: give KEY=VALUE, such as 12=30"},
                      Bad{"--threshold 12=x", "tk-vboard: --threshold 12=x: give KEY=VALUE"},
                      Bad{"--threshold 25=30", "tk-vboard: --threshold 25=30: key 25 is not a key number (1 to 24)"},
                      Bad{"--threshold 12=0", "tk-vboard: --threshold 12=0: 0 is outside 1 to 255"},
                      Bad{"--threshold 12=3 --threshold 12=4", "tk-vboard: --threshold 12=4: key 12 is given twice"}));

TEST(Cli, ABadScenarioIsNamedWithWhereAndWhat) {
  const std::string s = file("cli-bad.json", R"({"events": [{"at_ms": 1, "touch": 25, "strength": 5}]})");
  const Result r = run("--scenario " + s);
  EXPECT_EQ(r.status, 1);
  // The whole output is compared, so the file name, the path to the bad member and the final
  // newline are all part of what is fixed here.
  EXPECT_EQ(r.out, "tk-vboard: " + s + ": events[0].touch: key 25 is not a key number (1 to 24)\n");
}

}  // namespace
