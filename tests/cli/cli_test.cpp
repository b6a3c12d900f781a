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

// Key 12 is touched from 350 to 550 ms and key 11 never, so LED 11 serves as the control: the same
// run must show one LED following its key and the other staying out of it.
TEST(Cli, RunsAScenarioAndReportsOutputTimes) {
  // The scenario is joined from pieces: this text ends in a comma, kOutputs adds the "outputs"
  // member and the last "}" closes the object. Without that comma the file would not be valid
  // JSON.
  const std::string s = file("cli-touch.json", std::string(R"({"events": [
      {"at_ms": 350, "touch": 12, "strength": 10}, {"at_ms": 550, "release": 12}], "duration_ms": 700, )") +
                                                   kOutputs + "}");
  const Result r = run("--scenario " + s);
  // The run's stdout and stderr arrive together in r.out, so streaming it here shows the tool's
  // own error message when the run fails. ASSERT stops the test, as the checks below need a
  // complete run.
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("time (ms)  LED 11 LED 12  event"));
  EXPECT_THAT(r.out, HasSubstr("touch key 12 (10% lower pulse count)"));
  // The two columns follow the heading's order: "." under LED 11 is dark and "*" under LED 12 is
  // lit. The row thus proves that LED 12 came on while LED 11 was off.
  EXPECT_THAT(r.out, ContainsRegex("[0-9.]+     \\.      \\*    LED 12 \\(PC14\\) on"));
  EXPECT_THAT(r.out, HasSubstr("LED 12 (PC14) off"));
  // The summary row of the touch: on and off within 100 ms.
  EXPECT_THAT(r.out, ContainsRegex("  12  LED 12 \\(PC14\\) +10% +350\\.0 +[0-9]{2}\\.[0-9] +550\\.0 +[0-9]{2}\\.[0-9]"));
  // Start-up drives the LED pins low for a few microseconds while it sets them
  // up; after that key 11's LED stays dark.
  EXPECT_THAT(r.out, ContainsRegex("\n     0\\.1[0-9]{2}     \\*      .    LED 11 \\(PC13\\) on\n"));
  // The first and the last occurrence are at the same place, so the line appears once. Two missing
  // lines would compare equal too (npos on both sides), but the check above has already found one.
  EXPECT_EQ(r.out.find("LED 11 (PC13) on"), r.out.rfind("LED 11 (PC13) on"));
}

// The same touch as in the first test, without an "outputs" member. The summary then has no pin to
// time and takes the key's debounced flag from the library instead.
TEST(Cli, WithoutOutputsAKeyShowsTheLibrarysSingleFlag) {
  const std::string s = file("cli-flag.json", R"({"events": [
      {"at_ms": 350, "touch": 12, "strength": 10}, {"at_ms": 550, "release": 12}], "duration_ms": 700})");
  const Result r = run("--scenario " + s);
  ASSERT_EQ(r.status, 0) << r.out;
  // An output's switching line has its pin in brackets before the state, as in "LED 12 (PC14) on",
  // so ") on" finds such a line whatever the label.
  EXPECT_THAT(r.out, Not(HasSubstr(") on")));
  // Two digits before the point hold each delay, after the touch and after the release, between 10
  // and 99.9 ms.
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
  // Event lines come out in time order, so a position in the text stands in for a time. find gives
  // the first match of each: the first on, the first off and the touch.
  const auto on = r.out.find("dark 12 (PC14) on"), off = r.out.find("dark 12 (PC14) off"),
             touch = r.out.find("touch key 12");
  // npos is the largest size_t. A missing "off" would pass the EXPECT_GT below unnoticed, so both
  // positions are asserted first.
  ASSERT_NE(on, std::string::npos) << r.out;
  ASSERT_NE(off, std::string::npos) << r.out;
  EXPECT_LT(on, touch);
  EXPECT_GT(off, touch);
  // The search starts at the "off" line and so skips the start-up "on"; what it finds is a second
  // one, after the key has gone dark again.
  EXPECT_NE(r.out.find("dark 12 (PC14) on", off), std::string::npos) << "on again after the release";
}

// No events are needed: an idle board still scans its keys, and 100 ms is long enough for the
// first evaluation pass to be logged.
TEST(Cli, WritesThePassLog) {
  const std::string s = file("cli-log.json", R"({"events": [], "duration_ms": 100})");
  const std::string log = temp_path("cli-passes.csv");
  const Result r = run("--quiet --scenario " + s + " --log " + log);
  ASSERT_EQ(r.status, 0) << r.out;
  std::ifstream in(log);
  std::string header, row;
  std::getline(in, header);
  // The column order is a contract with the readers of the log: pass_log in cli_helpers.h picks
  // its fields by index (0, 1, 2, 4, 5 and 6), and the regular expressions in these tests count
  // commas.
  EXPECT_EQ(header, "time_ms,pass,key,reading,working_value,baseline,difference,single,strongest,strongest_key");
  ASSERT_TRUE(std::getline(in, row));
  // The first pass: key 9 first, an untouched reading of 400 pulses.
  EXPECT_THAT(row, MatchesRegex("[0-9.]+,1,9,400,819,819,0,0,0,0"));
}

// The touch is the one that lights LED 12 in the first test, so the threshold given on the command
// line is what makes the difference here.
TEST(Cli, TheBoardWritesAThresholdOverTheFirmwares) {
  const std::string s = file("cli-thr.json", std::string(R"({"events": [
      {"at_ms": 350, "touch": 12, "strength": 10}, {"at_ms": 550, "release": 12}], "duration_ms": 700, )") +
                                                 kOutputs + "}");
  const std::string log = temp_path("cli-thr.csv");
  // A threshold above the touch's difference (about 90): the key never lights.
  const Result r = run("--scenario " + s + " --threshold 12=120 --log " + log);
  ASSERT_EQ(r.status, 0) << r.out;
  // The firmware's own threshold is left open as a number, so that a change of its sensitivity
  // does not break this test.
  EXPECT_THAT(r.out, ContainsRegex("the board sets key 12's threshold \\(LINMIDU in TK_STRUCT\\) to 120, the firmware's was [0-9]+"));
  EXPECT_THAT(r.out, HasSubstr("never on"));
  // Equal first and last positions allow one "on" line at most. A lit key would add a second one
  // after the touch.
  EXPECT_EQ(r.out.find("LED 12 (PC14) on"), r.out.rfind("LED 12 (PC14) on")) << "only the start-up flash";
  const std::string rows = slurp(log);
  // After the key number come reading, working value and baseline, then a difference of 80 to 99,
  // then zeros for single, strongest and strongest_key. One such row is enough: the touch was
  // measured, and the threshold of 120 held it back.
  EXPECT_THAT(rows, ContainsRegex(",12,[0-9]+,[0-9]+,[0-9]+,(8[0-9]|9[0-9]),0,0,0\n")) << "the difference is there, the flag is not";
}

// Everything before the closing line about wall time.
std::string events_and_summary(const std::string& out) { return out.substr(0, out.find("\nsimulated ")); }

// The output lines ("LED 12 (PC14) on") without their times, and the times.
std::vector<std::string> output_lines(const std::string& out, std::vector<double>* times = nullptr) {
  // Callers compare the lines of two runs for equality while their times may differ, which is why
  // the two are returned apart. Entry i of times belongs to line i.
  std::vector<std::string> lines;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    const auto at = line.find("LED ");
    // The ") o" matches both ") on" and ") off". It drops the heading, which names the LEDs
    // without a pin, and the summary rows, where a strength such as "+10%" or spaces follow the
    // bracket.
    if (at == std::string::npos || line.find(") o") == std::string::npos) continue;
    lines.push_back(line.substr(at));
    // stod skips the leading blanks and stops after the first number, which is the time column. It
    // throws on a line that does not start with a number, so the filter above must let through
    // event lines alone.
    if (times != nullptr) times->push_back(std::stod(line));
  }
  return lines;
}

// Shared by the two tests that compare engines. It mixes noise, drift, two keys at once, a fault
// and a later touch, so that many paths of the simulation are compared; the fixed seed gives both
// runs the same noise. The text ends in a comma for kOutputs to follow.
const char* kEngineScenario = R"({"seed": 3, "electrodes": {"noise": 1.2, "drift": 3},
      "events": [{"at_ms": 330, "touch": [11, 13], "strength": [20, 5]}, {"at_ms": 520, "release": [11, 13]},
                 {"at_ms": 600, "fault": "shorted", "key": 15}, {"at_ms": 650, "touch": 12, "strength": 12}],
      "duration_ms": 800, )";

// Fast-forward changes nothing that happens, or when.
TEST(Cli, FastForwardChangesNothing) {
  const std::string s = file("engine.json", std::string(kEngineScenario) + kOutputs + "}");
  // Each run gets a log of its own, because the two files are compared after both runs have ended.
  const std::string base_log = temp_path("base.csv"), other_log = temp_path("no-skip.csv");
  const Result base = run("--scenario " + s + " --log " + base_log);
  const Result other = run("--no-skip --scenario " + s + " --log " + other_log);
  ASSERT_EQ(base.status, 0) << base.out;
  ASSERT_EQ(other.status, 0) << other.out;
  // Guards against an empty comparison: two runs in which nothing happened would also be equal.
  EXPECT_THAT(base.out, HasSubstr("LED 11 (PC13) on"));
  // This check and the next prove that the runs took different ways, one skipping cycles and the
  // other not. Without them the test would still pass if --no-skip had no effect.
  EXPECT_THAT(base.out, ContainsRegex("[0-9]+ % of the cycles were fast-forwarded"));
  EXPECT_THAT(other.out, Not(HasSubstr("fast-forwarded")));
  // The closing line with the wall time differs from run to run, so it is cut off before the
  // comparison. If that line were absent, find would return npos and the whole output would be
  // compared.
  EXPECT_EQ(events_and_summary(base.out), events_and_summary(other.out));
  const std::string base_rows = slurp(base_log), other_rows = slurp(other_log);
  // Two empty logs would be equal as well; a minimum size in bytes shows that passes were
  // recorded.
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
  // The times of this run go into a, those of the other core into b below, and the lines
  // themselves are compared without times.
  const auto events = output_lines(base.out, &a);
  EXPECT_GE(events.size(), 5u) << base.out;  // start-up flashes, key 11 on (the shorted key 15 then stalls the scan)
  // Order and wording must match exactly; only the times get a tolerance. This is an EXPECT, so
  // the test goes on after a mismatch and the loop below must cope with lists of unequal length.
  EXPECT_EQ(output_lines(other.out, &b), events);
  // The allowance is 5 % of the time plus 0.01 ms: 17.51 ms for an event at 350 ms, but 0.0175 ms
  // for one at 0.15 ms. The fixed part keeps the earliest events from needing near equality, and
  // min keeps the index inside both lists.
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) EXPECT_NEAR(a[i], b[i], 0.05 * a[i] + 0.01) << events[i];
}

// The helper reads the tool through popen, so neither stdout nor stderr is a terminal here. That
// alone must switch the progress display off, as no --quiet is given.
TEST(Cli, ShowsNoProgressInAPipe) {
  const std::string s = file("cli-pipe.json", R"({"events": [], "duration_ms": 50})");
  const Result r = run("--scenario " + s);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, Not(HasSubstr("simulated (")));
  // The progress line is redrawn with carriage returns, so a single one in the output would betray
  // it even if its wording changed.
  EXPECT_EQ(r.out.find('\r'), std::string::npos);
}

// On a terminal (a pseudo-terminal from script(1)) a run shows its progress on
// stderr, and clears it; --quiet shows none.
TEST(Cli, ShowsProgressOnATerminalOnly) {
  // A machine without script(1) fails this test with the name of the package to install; it does
  // not skip it.
  ASSERT_EQ(shell("command -v script >/dev/null").status, 0) << "script(1) from util-linux";
  const std::string s = file("tty.json", R"({"events": [], "duration_ms": 300})");
  // With -e script returns the exit status of the command it runs, so the status below is the
  // tool's. -c gives the command, -q drops script's own messages, and /dev/null takes the
  // typescript file.
  const Result r = shell("script -qec '" + std::string(TK_VBOARD) + " --scenario " + s + "' /dev/null");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, ContainsRegex("\r[0-9]+ of 300 ms simulated \\([0-9]+ %\\)"));
  // Carriage return, then the terminal's erase-to-end-of-line sequence: this is how the progress
  // line is cleared.
  EXPECT_THAT(r.out, HasSubstr("\r\033[K"));
  // Run on a pseudo-terminal again, so that the missing progress is the work of --quiet and not of
  // a pipe.
  const Result quiet = shell("script -qec '" + std::string(TK_VBOARD) + " --quiet --scenario " + s + "' /dev/null");
  ASSERT_EQ(quiet.status, 0) << quiet.out;
  EXPECT_THAT(quiet.out, Not(HasSubstr("ms simulated (")));
}

// The log path is writable and the waveform path is not, as its directory does not exist. The good
// output must not be left behind because the other one failed.
TEST(Cli, AnOutputThatCannotBeWrittenFailsBeforeTheRunAndLeavesNothing) {
  const std::string log = temp_path("passes.csv");
  const Result r = run("--log " + log + " --vcd /nonexistent/run.vcd");
  EXPECT_EQ(r.status, 1);
  // The whole output is compared, so a heading or an event line printed before the error would
  // fail the test.
  EXPECT_EQ(r.out, "tk-vboard: /nonexistent/run.vcd: cannot write the waveforms\n");
  EXPECT_FALSE(std::filesystem::exists(log));
  // temp_dir empties the directory on its first call within a test and not again, so this second
  // call still sees whatever the run left there.
  EXPECT_EQ(count_entries(temp_dir(), ".tmp"), 0);
}

// One case of the parameterised test: the arguments as they would be typed, and the text expected
// in the error. The shell splits args at blanks, so one string can hold several flags.
struct Bad {
  const char* args;
  // Matched as a substring, so a case may leave out a leading path that depends on the build tree,
  // or the end of a long message.
  const char* message;
};

class CliError : public ::testing::TestWithParam<Bad> {};

// Runs once for each entry of the list below.
TEST_P(CliError, IsOneLineAndNonZero) {
  const Result r = run(GetParam().args);
  EXPECT_NE(r.status, 0);
  EXPECT_THAT(r.out, HasSubstr(GetParam().message));
  // Exactly one line break means that the message ends its line and that no usage text or second
  // error follows it.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
}

// Many cases sit just outside a limit: 18446744073709551616 is one above the largest 64-bit
// number, 256 one above a byte, and key 25 one above the last key. The TOUCHKEY_ macros must be
// string literals, since they are joined to their neighbours at compile time. gtest numbers the
// cases by position, so one inserted in the middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(
    Cases, CliError,
    ::testing::Values(Bad{"--sed 3", "tk-vboard: The following arguments were not expected: 3 --sed"},
                      Bad{"--seed three", "tk-vboard: --seed three: give a whole number from 0 to 18446744073709551615"},
                      Bad{"--seed -1", "tk-vboard: --seed -1: give a whole number from 0 to 18446744073709551615"},
                      Bad{"--seed 18446744073709551616", "tk-vboard: --seed 18446744073709551616: give a whole number"},
                      Bad{"--seed 1e3", "tk-vboard: --seed 1e3: give a whole number"},
                      Bad{"--gdb 70000", "tk-vboard: Could not convert: --gdb = 70000"},
                      Bad{"--gdb -1", "tk-vboard: Could not convert: --gdb = -1"},
                      Bad{"--gdb 1234 --threshold 12=30", "tk-vboard: --gdb serves the board to a debugger: --threshold does not go with it"},
                      Bad{"--gdb 1234 --param SingleFilter=2", "tk-vboard: --gdb serves the board to a debugger: --param does not go with it"},
                      Bad{"--log same.csv --vcd same.csv", "tk-vboard: --vcd same.csv: --log writes that file too"},
                      Bad{"--report " TOUCHKEY_DEFAULT_SCENARIO_FILE, "default.json: that is the file of --scenario, which it would overwrite"},
                      Bad{"--threshold 5=30", "tk-vboard: --threshold 5=30: " TOUCHKEY_IMAGE " does not enable key 5 (it enables 9 to 16): "
                                              "a threshold would enable it after the warm-up, with a baseline of 0"},
                      Bad{"--param SingleFilter=256", "tk-vboard: --param SingleFilter=256: 256 is outside 0 to 255"},
                      Bad{"--param SingleFilter=-1", "tk-vboard: --param SingleFilter=-1: -1 is outside 0 to 255"},
                      Bad{"--param Multiple=0", "tk-vboard: --param Multiple=0: 0 is outside 1 to 255"},
                      Bad{"--param SingleFilter", "tk-vboard: --param SingleFilter: give NAME=VALUE, such as SingleFilter=2"},
                      Bad{"--param singlefilter=2", "tk-vboard: --param singlefilter=2: no such setting; did you mean SingleFilter?"},
                      Bad{"--param TK_OK_single=2", "tk-vboard: --param TK_OK_single=2: no such setting; TK_OK_single is the global "
                                                    "that TSC_Init copies SingleFilter into: name the member, SingleFilter"},
                      Bad{"--param Sensitivity=2", "tk-vboard: --param Sensitivity=2: no such setting (the members of TSC_ParaDef: "
                                                   "MeantimeMaxKeyNum, Multiple, SingleFilter, StrongFilter, BaselineUpSpeed, "
                                                   "BaselineDownSpeed, BaselineEqualSpeed, SignalNoiseRatio)"},
                      Bad{"--param SingleFilter=2 --param SingleFilter=3", "tk-vboard: --param SingleFilter=3: SingleFilter is given twice"},
                      Bad{"--image /nonexistent.elf", "tk-vboard: --image: File does not exist: /nonexistent.elf"},
                      Bad{"--image /proc/self/status", "tk-vboard: /proc/self/status: not an ELF file"},
                      Bad{"--image " TOUCHKEY_PROBE_IMAGE, "probe.elf: has no 'TK_STRUCT': not an image that uses the touch-key library"},
                      Bad{"--core arm7", "tk-vboard: --core: arm7 not in {m0,unicorn}"},
                      Bad{"--threshold 12", "tk-vboard: --threshold 12: give KEY=VALUE, such as 12=30"},
                      Bad{"--threshold 12=x", "tk-vboard: --threshold 12=x: give KEY=VALUE"},
                      Bad{"--threshold 25=30", "tk-vboard: --threshold 25=30: key 25 is not a key number (1 to 24)"},
                      Bad{"--threshold 12=0", "tk-vboard: --threshold 12=0: 0 is outside 1 to 255"},
                      Bad{"--threshold 12=3 --threshold 12=4", "tk-vboard: --threshold 12=4: key 12 is given twice"}));

// The message must lead the user to the spot: the file, the place inside the JSON with events
// counted from 0, then what is wrong with the value.
TEST(Cli, ABadScenarioIsNamedWithWhereAndWhat) {
  const std::string s = file("cli-bad.json", R"({"events": [{"at_ms": 1, "touch": 25, "strength": 5}]})");
  const Result r = run("--scenario " + s);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "tk-vboard: " + s + ": events[0].touch: key 25 is not a key number (1 to 24)\n");
}

// The faulty key is the second of a list in the second event, behind a valid event and a valid
// key. The check must therefore look at every key of every event, and name events[1].
TEST(Cli, ATouchOfAKeyTheFirmwareDoesNotEnableIsRefused) {
  const std::string s = file("cli-key5.json", R"({"events": [{"at_ms": 100, "touch": 12, "strength": 10},
      {"at_ms": 200, "touch": [11, 5], "strength": 10}], "duration_ms": 300})");
  const std::string log = temp_path("key5.csv");
  const Result r = run("--scenario " + s + " --log " + log);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "tk-vboard: " + s + ": events[1].touch: " TOUCHKEY_IMAGE
                   " does not enable key 5 (it enables 9 to 16): the library never measures it, so no touch of it can be "
                   "seen\n");
  // The refusal comes before the run, so not even an empty log is created.
  EXPECT_FALSE(std::filesystem::exists(log));
}

// The settings reach the library: the demo lights the strongest key's LED, and
// a strongest-key debounce limit of 30 needs 31 passes in a row as the dominant
// key (about 400 ms), longer than the touch lasts, so the LED never lights; the
// firmware's own 4 lights it.
TEST(Cli, ASettingIsWrittenAtTheMainLoopAndTheLibraryUsesIt) {
  const std::string s = file("cli-param.json", std::string(R"({"events": [
      {"at_ms": 350, "touch": 12, "strength": 10}, {"at_ms": 550, "release": 12}], "duration_ms": 700, )") +
                                                   kOutputs + "}");
  const Result slow = run("--scenario " + s + " --param StrongFilter=30 --param BaselineUpSpeed=60");
  ASSERT_EQ(slow.status, 0) << slow.out;
  // The time starts with "0.", so the write happens within the first millisecond, long before the
  // touch at 350 ms.
  EXPECT_THAT(slow.out, ContainsRegex("\n +0\\.[0-9]{3} .*  the board sets StrongFilter \\(TK_OK_strongest\\) to 30, the "
                                      "firmware's was 4\n"));
  EXPECT_THAT(slow.out, HasSubstr("the board sets BaselineUpSpeed (Upcount) to 60, the firmware's was 50\n"));
  EXPECT_THAT(slow.out, ContainsRegex("\nStrongFilter: 30 written by the board into TK_OK_strongest at 0\\.[0-9]{3} ms \\(the "
                                      "firmware's was 4\\)\n"));
  // The touch is still listed with its strength and time; only the delay gives way to "never on".
  EXPECT_THAT(slow.out, ContainsRegex("  12  LED 12 \\(PC14\\) +10% +350\\.0 +never on"));
  // The control run: it leaves StrongFilter alone and writes the value the firmware already has.
  // The write must be reported all the same, and the LED must light.
  const Result own = run("--scenario " + s + " --param SignalNoiseRatio=30");
  ASSERT_EQ(own.status, 0) << own.out;
  EXPECT_THAT(own.out, HasSubstr("the board sets SignalNoiseRatio to 30, the firmware's was 30"));
  EXPECT_THAT(own.out, ContainsRegex("  12  LED 12 \\(PC14\\) +10% +350\\.0 +[0-9]{2}\\.[0-9] "));
}

TEST(Cli, TheReportSaysWhichSettingsTheBoardWrote) {
  const std::string s = file("cli-param-report.json", R"({"events": [{"at_ms": 350, "touch": 12, "strength": 10}], "duration_ms": 500})");
  const std::string report = temp_path("param-report.html");
  // With --quiet the report is the place to look for the setting, so the checks below read the
  // HTML file and not r.out.
  const Result r = run("--quiet --scenario " + s + " --param StrongFilter=2 --report " + report);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(slurp(report), ContainsRegex("<p>StrongFilter: 2 written by the board into TK_OK_strongest at 0\\.[0-9]{3} ms, "
                                           "as the firmware entered TSC_Start \\(the top of its main loop\\); the firmware's was 4\\.</p>"));
}

// A scenario's threshold and setting events are written as the firmware next
// enters TSC_Start after them, the run shows the event and the write, and the
// report says what the board wrote and when. A threshold of a key the firmware
// does not enable is refused before the run, naming the event.
TEST(Cli, AScenariosThresholdAndSettingEventsAreWrittenAtTheNextTscStart) {
  const std::string s = file("cli-threshold-event.json", std::string(R"({"events": [
      {"at_ms": 200, "threshold": 25, "key": [12, 13]}, {"at_ms": 250, "setting": "StrongFilter", "value": 30},
      {"at_ms": 260, "electrodes": {"noise": 1.5, "period_noise": {"period": 18, "noise": 2}}},
      {"at_ms": 350, "touch": 12, "strength": 10}, {"at_ms": 550, "release": 12}], "duration_ms": 700, )") +
                                                   kOutputs + "}");
  const std::string report = temp_path("threshold-event-report.html");
  const Result r = run("--scenario " + s + " --report " + report);
  ASSERT_EQ(r.status, 0) << r.out;
  // One event with two keys gives a line for each key, both at the event's own time.
  EXPECT_THAT(r.out, ContainsRegex("\n +200\\.000 .*  threshold of key 12 to 25 at the next TSC_Start\n"));
  EXPECT_THAT(r.out, ContainsRegex("\n +200\\.000 .*  threshold of key 13 to 25 at the next TSC_Start\n"));
  EXPECT_THAT(r.out, ContainsRegex("\n +250\\.000 .*  set StrongFilter to 30 at the next TSC_Start\n"));
  EXPECT_THAT(r.out, ContainsRegex("\n +260\\.000 .*  electrodes: white noise 1\\.5 pulses, noise 2 pulses at PWM period 18\n"));
  // The write follows the event by less than 10 ms, the wait for the next TSC_Start. For the event
  // at 250 ms the pattern below allows up to 269.999 ms.
  EXPECT_THAT(r.out, ContainsRegex("\n +20[0-9]\\.[0-9]{3} .*  the board sets key 12's threshold \\(LINMIDU in TK_STRUCT\\) to 25, "
                                   "the firmware's was [0-9]+\n"));
  EXPECT_THAT(r.out, ContainsRegex("\n +2[56][0-9]\\.[0-9]{3} .*  the board sets StrongFilter \\(TK_OK_strongest\\) to 30, the "
                                   "firmware's was 4\n"));
  // The summary repeats the write for key 13 too, although that key is never touched.
  EXPECT_THAT(r.out, ContainsRegex("\nkey 13: threshold 25 written by the board at 20[0-9]\\.[0-9]{3} ms"));
  // The library uses it: a strongest-key debounce of 30 passes outlasts the touch.
  EXPECT_THAT(r.out, ContainsRegex("  12  LED 12 \\(PC14\\) +10% +350\\.0 +never on"));
  const std::string html = slurp(report);
  EXPECT_THAT(html, ContainsRegex("<p>Key 12: threshold 25 written by the board \\(LINMIDU in TK_STRUCT\\) at 20[0-9]\\.[0-9]{3} ms, "
                                  "as the firmware entered TSC_Start"));
  EXPECT_THAT(html, ContainsRegex("<p>StrongFilter: 30 written by the board into TK_OK_strongest at 2[56][0-9]\\.[0-9]{3} ms"));

  // Key 12 in the same list is enabled, so the refusal is due to key 5 alone. The valid first
  // event makes the expected index 1.
  const std::string bad = file("cli-threshold-key5.json", R"({"events": [{"at_ms": 10, "release": 12},
      {"at_ms": 100, "threshold": 30, "key": [12, 5]}], "duration_ms": 300})");
  const Result refused = run("--scenario " + bad);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "tk-vboard: " + bad + ": events[1].key: " TOUCHKEY_IMAGE
                         " does not enable key 5 (it enables 9 to 16): a threshold would enable it after the warm-up, with "
                         "a baseline of 0\n");
}

}  // namespace
