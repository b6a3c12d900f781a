// The command-line tool: a short scenario end to end, and one-line errors with a
// non-zero exit for bad flags and bad files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

struct Result {
  int status;
  std::string out;
};

Result run(const std::string& args) {
  const std::string command = std::string(TK_VBOARD) + " " + args + " 2>&1";
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return {-1, "popen failed"};
  std::string out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  const int rc = pclose(p);
  return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, out};
}

std::string file(const std::string& name, const std::string& text) {
  const std::string path = ::testing::TempDir() + name;
  std::ofstream(path) << text;
  return path;
}

TEST(Cli, RunsAScenarioAndReportsLedTimes) {
  const std::string s = file("cli-touch.json", R"({"events": [
      {"at_ms": 350, "touch": 12, "strength": 10}, {"at_ms": 550, "release": 12}], "duration_ms": 700})");
  const Result r = run("--scenario " + s);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("touch key 12 (10% lower pulse count)"));
  EXPECT_THAT(r.out, HasSubstr("LED 12 (PC14) lit"));
  EXPECT_THAT(r.out, HasSubstr("LED 12 (PC14) dark"));
  // The summary row of the touch: lit and dark within 100 ms.
  EXPECT_THAT(r.out, ::testing::ContainsRegex("  12  PC14 +10% +350\\.0 +[0-9]{2}\\.[0-9] +550\\.0 +[0-9]{2}\\.[0-9]"));
  EXPECT_THAT(r.out, Not(HasSubstr("LED 9 ")));
}

TEST(Cli, WritesThePassLog) {
  const std::string s = file("cli-log.json", R"({"events": [], "duration_ms": 100})");
  const std::string log = ::testing::TempDir() + "cli-passes.csv";
  const Result r = run("--quiet --scenario " + s + " --log " + log);
  ASSERT_EQ(r.status, 0) << r.out;
  std::ifstream in(log);
  std::string header, row;
  std::getline(in, header);
  EXPECT_EQ(header, "time_ms,pass,key,reading,working_value,baseline,difference,single,strongest,strongest_key");
  ASSERT_TRUE(std::getline(in, row));
  // The first pass: key 9 first, an untouched reading of 400 pulses.
  EXPECT_THAT(row, MatchesRegex("[0-9.]+,1,9,400,819,819,0,0,0,0"));
}

// Everything before the closing lines about wall time and skipping.
std::string events_and_summary(const std::string& out) {
  return out.substr(0, out.find("\nsimulated "));
}

TEST(Cli, SkippingIdlePollingChangesNothingThatHappens) {
  const std::string s = file("cli-skip.json", R"({"seed": 3, "electrodes": {"noise": 1.2, "drift": 3},
      "events": [{"at_ms": 330, "touch": [11, 13], "strength": [20, 5]}, {"at_ms": 520, "release": [11, 13]},
                 {"at_ms": 600, "fault": "shorted", "key": 15}, {"at_ms": 650, "touch": 9, "strength": 12}],
      "duration_ms": 800})");
  const std::string fast_log = ::testing::TempDir() + "cli-fast.csv", slow_log = ::testing::TempDir() + "cli-slow.csv";
  const Result fast = run("--scenario " + s + " --log " + fast_log);
  const Result slow = run("--no-skip --scenario " + s + " --log " + slow_log);
  ASSERT_EQ(fast.status, 0) << fast.out;
  ASSERT_EQ(slow.status, 0) << slow.out;
  EXPECT_THAT(fast.out, HasSubstr("fast-forwarded"));
  EXPECT_THAT(fast.out, HasSubstr("LED 11 (PC13) lit"));
  EXPECT_EQ(events_and_summary(fast.out), events_and_summary(slow.out));
  std::ifstream a(fast_log), b(slow_log);
  const std::string fast_rows((std::istreambuf_iterator<char>(a)), std::istreambuf_iterator<char>());
  const std::string slow_rows((std::istreambuf_iterator<char>(b)), std::istreambuf_iterator<char>());
  EXPECT_GT(fast_rows.size(), 1000u);
  EXPECT_EQ(fast_rows, slow_rows) << "every evaluation pass at the same time with the same values";
}

struct Bad {
  const char* args;
  const char* message;
};

class CliError : public ::testing::TestWithParam<Bad> {};

TEST_P(CliError, IsOneLineAndNonZero) {
  const Result r = run(GetParam().args);
  EXPECT_NE(r.status, 0);
  EXPECT_THAT(r.out, HasSubstr(GetParam().message));
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CliError,
    ::testing::Values(Bad{"--sed 3", "tk-vboard: The following arguments were not expected: 3 --sed"},
                      Bad{"--seed three", "tk-vboard: Could not convert: --seed = three"},
                      Bad{"--image /nonexistent.elf", "tk-vboard: --image: File does not exist: /nonexistent.elf"},
                      Bad{"--image /proc/self/status", "tk-vboard: /proc/self/status: not an ELF file"}));

TEST(Cli, ABadScenarioIsNamedWithWhereAndWhat) {
  const std::string s = file("cli-bad.json", R"({"events": [{"at_ms": 1, "touch": 25, "strength": 5}]})");
  const Result r = run("--scenario " + s);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "tk-vboard: " + s + ": events[0].touch: key 25 is not a key number (1 to 24)\n");
}

}  // namespace
