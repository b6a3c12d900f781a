// Runs that go wrong say so: a stalled scan is reported as the run goes, in the
// summary and in the report, with the channel it waits on and the scenario's
// fault on it; every missed touch gets its reason. tk-vboard runs as a user
// runs it, on the shipped image.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <sstream>

#include "cli_helpers.h"

namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace tk_cli;

constexpr const char* kLeds = R"("outputs": [
    {"pin": "PC15", "label": "LED 9", "active": "low", "key": 9},
    {"pin": "PF1", "label": "LED 10", "active": "low", "key": 10},
    {"pin": "PC13", "label": "LED 11", "active": "low", "key": 11},
    {"pin": "PC14", "label": "LED 12", "active": "low", "key": 12}])";

double number(const std::string& s) { return std::stod(s); }

// The times of the evaluation passes of a pass log, in order.
std::vector<double> pass_times(const std::string& log) {
  std::vector<double> out;
  for (const auto& row : pass_log(log)) {
    if (out.empty() || out.back() != row.ms) out.push_back(row.ms);
  }
  return out;
}

// ---------------------------------------------------------------- stalls

// Key 10 faulty from 500 ms (to `until`, or to the end); key 9 touched at 1500 ms.
std::string fault_scenario(const std::string& fault, std::optional<double> until = std::nullopt) {
  std::string events = R"({"at_ms": 500, "fault": ")" + fault + R"(", "key": 10}, )";
  if (until && *until < 1500) events += fmt::format(R"({{"at_ms": {}, "fault": "none", "key": 10}}, )", *until);
  events += R"({"at_ms": 1500, "touch": 9, "strength": 10}, {"at_ms": 1800, "release": 9})";
  if (until && *until >= 1500) events += fmt::format(R"(, {{"at_ms": {}, "fault": "none", "key": 10}})", *until);
  return R"({"events": [)" + events + R"(], "duration_ms": 2200, )" + kLeds + "}";
}

struct StallCase {
  const char* name;
  const char* fault;
  const char* what;  // how the scan's state reads
};

class StalledScan : public ::testing::TestWithParam<StallCase> {};

TEST_P(StalledScan, IsReportedLiveInTheSummaryAndInTheReportWithItsChannelAndFault) {
  const StallCase& c = GetParam();
  const std::string s = file("stall.json", fault_scenario(c.fault));
  const std::string page = temp_path("stall.html"), log = temp_path("stall.csv");
  const Result r = run("--scenario " + s + " --report " + page + " --log " + log);
  ASSERT_EQ(r.status, 0) << r.out;
  const auto passes = pass_times(log);
  ASSERT_GT(passes.size(), 30u);
  const double period = passes[30] - passes[29];
  // Once the fault has met key 10's measurement no pass comes (the scan
  // reaches key 10 within the scan after 500 ms).
  EXPECT_LT(passes.back(), 500 + 2 * period);

  // Live: since the last pass, noticed five scan periods later.
  std::smatch m;
  const std::regex live(R"(\n +([0-9.]+) +[.*] +[.*] +[.*] +[.*] +scan stalled: no evaluation pass since ([0-9.]+) ms )"
                        R"(\(more than 5 scan periods of ([0-9.]+) ms\); ([^\n]*)\n)");
  ASSERT_TRUE(std::regex_search(r.out, m, live)) << r.out;
  const double noticed = number(m[1]), since = number(m[2]), judged = number(m[3]);
  const std::string cause = m[4];
  EXPECT_NEAR(since, passes.back(), 0.001) << "since the last pass";
  EXPECT_NEAR(judged, period, 0.5);
  EXPECT_NEAR(noticed, since + 5 * judged, 0.03) << "the period is printed to 0.01 ms";
  EXPECT_THAT(cause, ContainsRegex(c.what)) << cause;
  EXPECT_THAT(cause, HasSubstr(std::string("; the scenario's fault on key 10: ") + c.fault + " since 500.000 ms"));
  EXPECT_EQ(r.out.find("scan stalled"), r.out.rfind("scan stalled: ")) << "noticed once";
  EXPECT_THAT(r.out, Not(HasSubstr("scan resumed")));
  // The scan period the summary gives is the passes', not stretched by the stall.
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex(R"(evaluation passes, one every ([0-9.]+) ms \(median\))"))) << r.out;
  EXPECT_NEAR(number(m[1]), period, 0.05);

  // The summary: the stall to the end, and the touch missed because of it.
  EXPECT_THAT(r.out, HasSubstr(fmt::format("scan stalls (no evaluation pass for more than 5 scan periods):\n  from {:.3f} ms to "
                                           "the end of the run (",
                                           since)));
  EXPECT_THAT(r.out, ContainsRegex("missed touches:\n  key 9 touched at 1500\\.0 ms: the scan had stalled from [0-9.]+ ms to "
                                   "the end of the run \\([0-9.]+ ms\\): " + std::string(c.what)));
  // The report: the stall and the reason in key 9's table of touches.
  const std::string html = slurp(page);
  EXPECT_THAT(html, HasSubstr("The scan stalled 1 time"));
  EXPECT_THAT(html, ContainsRegex("<p class=\"warn stall\">Scan stalled from [0-9.]+ ms to the end of the run \\([0-9.]+ ms\\), "
                                  "noticed at [0-9.]+ ms \\(a scan period of [0-9.]+ ms\\): " + std::string(c.what)));
  EXPECT_THAT(html, ContainsRegex("<table id=\"touches-9\">.*\n<tr>.*<td class=\"text warn\">the scan had stalled from"));
  EXPECT_THAT(html, HasSubstr(fmt::format("\"stalls\":[[{}", std::floor(since))));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, StalledScan,
    ::testing::Values(
        StallCase{"shorted", "shorted",
                  "the measurement of key 10 \\(channel 9\\), started at [0-9.]+ ms, has not completed \\(shorted\\)"},
        StallCase{"stuck_high", "stuck_high",
                  "the scan stays on key 10 \\(channel 9\\): [0-9]{3,} measurements of it in a row since [0-9.]+ ms, the "
                  "latest: comparator stuck high"},
        StallCase{"lost_capture", "lost_capture",
                  "the scan stays on key 10 \\(channel 9\\): [0-9]{2,} measurements of it in a row since [0-9.]+ ms, the "
                  "latest: tripped, not captured"}),
    [](const auto& info) { return std::string(info.param.name); });

// The issue's case: a short of 100 ms holds the scan while it lasts; once it is
// gone the scan goes on, the stall has an end, and the touch at 1500 ms lights
// key 9's LED. A short that lasts past the touch makes it missed, for that reason.
TEST(ScanStall, EndsWhenTheFaultGoesAndSaysSo) {
  for (const double until : {600.0, 1900.0}) {
    SCOPED_TRACE(until);
    const std::string s = file("resume.json", fault_scenario("shorted", until));
    const std::string log = temp_path("resume.csv");
    const Result r = run("--scenario " + s + " --log " + log);
    ASSERT_EQ(r.status, 0) << r.out;
    const auto passes = pass_times(log);
    double before = 0, after = 0;  // the passes on either side of the gap
    for (size_t i = 1; i < passes.size() && after == 0; ++i) {
      if (passes[i] > 500 && passes[i] - passes[i - 1] > 50) before = passes[i - 1], after = passes[i];
    }
    EXPECT_GT(before, 500 - 2 * (passes[30] - passes[29]));
    ASSERT_GT(after, until) << "the first pass after the short comes once it is gone";
    EXPECT_LT(after, until + 2 * (passes[30] - passes[29])) << "within two scan periods of the short's end";
    EXPECT_THAT(r.out, ContainsRegex(fmt::format("\n +{:.3f} .* scan resumed: an evaluation pass after {:.1f} ms without one\n",
                                                 after, after - before)));
    EXPECT_THAT(r.out, HasSubstr(fmt::format("  from {:.3f} to {:.3f} ms ({:.1f} ms), noticed at ", before, after, after - before)));
    // The scan period the summary gives is the passes', not stretched by the gap.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex(R"(evaluation passes, one every ([0-9.]+) ms \(median\))"))) << r.out;
    EXPECT_NEAR(std::stod(m[1]), passes[30] - passes[29], 0.05);
    if (until < 1500) {
      EXPECT_THAT(r.out, ContainsRegex("LED 9 \\(PC15\\) +10% +1500\\.0 +[0-9]{2}\\.[0-9] ")) << "key 9 lights";
      EXPECT_THAT(r.out, Not(HasSubstr("missed touches:")));
    } else {
      EXPECT_THAT(r.out, ContainsRegex(fmt::format("  key 9 touched at 1500\\.0 ms: the scan had stalled from {:.3f} to "
                                                   "{:.3f} ms",
                                                   before, after)));
    }
  }
}

TEST(ScanStall, ARunWithoutFaultsHasNone) {
  const std::string page = temp_path("clean.html");
  const Result r = run("--report " + page);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, Not(HasSubstr("stall")));
  EXPECT_THAT(slurp(page), HasSubstr("No stall: an evaluation pass came at least every 5 scan periods."));
}

// Without a touch there is no SNR: the report does not say that every key has
// a good one.
TEST(ReportSnr, WithoutTouchesNoSnrIsClaimed) {
  const std::string s = file("quiet.json", std::string(R"({"events": [], "duration_ms": 400, )") + kLeds + "}");
  const std::string page = temp_path("quiet.html");
  const Result r = run("--scenario " + s + " --report " + page);
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string html = slurp(page);
  EXPECT_THAT(html, HasSubstr("<p>No key was touched in an evaluation pass: no SNR was measured.</p>"));
  EXPECT_THAT(html, Not(HasSubstr("has an SNR of at least")));
}

// ---------------------------------------------------------------- missed touches

// Each reason on a scenario made for it (key 12 and key 11, seed 1, no noise).
struct MissCase {
  const char* name;
  const char* events;
  const char* reason;  // a regular expression
};

class MissedTouch : public ::testing::TestWithParam<MissCase> {};

TEST_P(MissedTouch, GetsItsReasonInTheSummaryAndTheReport) {
  const MissCase& c = GetParam();
  const std::string s = file("miss.json", std::string(R"({"events": [)") + c.events + R"(], "duration_ms": 1500, )" + kLeds + "}");
  const std::string page = temp_path("miss.html");
  const Result r = run("--scenario " + s + " --report " + page);
  ASSERT_EQ(r.status, 0) << r.out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex("missed touches:\n  key 12 touched at 800\\.0 ms: ([^\n]*)\n"))) << r.out;
  const std::string reason = m[1];
  EXPECT_TRUE(std::regex_match(reason, std::regex(c.reason))) << reason;
  EXPECT_THAT(slurp(page), HasSubstr("<td class=\"text warn\">" + reason + "</td>"));
}

INSTANTIATE_TEST_SUITE_P(
    Reasons, MissedTouch,
    ::testing::Values(
        MissCase{"below_the_threshold", R"({"at_ms": 800, "touch": 12, "strength": 2}, {"at_ms": 1100, "release": 12})",
                 "the largest difference, 1[0-9], stayed below the threshold of 40 by 2[0-9]"},
        MissCase{"no_pass_inside", R"({"at_ms": 800, "touch": 12, "strength": 20}, {"at_ms": 800.5, "release": 12})",
                 "no evaluation pass fell inside the touch \\(0\\.5 ms long; a pass every 13\\.[0-9]{2} ms\\)"},
        MissCase{"too_short_for_the_debounce",
                 R"({"at_ms": 800, "touch": 12, "strength": 10}, {"at_ms": 845, "release": 12})",
                 "the difference was above the threshold in [1-4] pass(es)? in a row at most; the single flag needs 5"},
        MissCase{"another_key_stronger",
                 R"({"at_ms": 800, "touch": [11, 12], "strength": [25, 6]}, {"at_ms": 1100, "release": [11, 12]})",
                 "the library flagged the key \\(single flag at [0-9.]+ ms\\) but key 11 was stronger"}),
    [](const auto& info) { return std::string(info.param.name); });

// The reasons are checked in order: a consistent figure for "below".
TEST(MissedTouchReason, BelowTheThresholdSaysByHowMuch) {
  const std::string s = file("below.json", std::string(R"({"events": [{"at_ms": 800, "touch": 12, "strength": 3},
      {"at_ms": 1100, "release": 12}], "duration_ms": 1300, )") + kLeds + "}");
  const std::string log = temp_path("below.csv");
  const Result r = run("--quiet --scenario " + s + " --log " + log);
  ASSERT_EQ(r.status, 0) << r.out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex("the largest difference, ([0-9]+), stayed below the threshold of 40 by "
                                                     "([0-9]+)")))
      << r.out;
  const int largest = std::stoi(m[1]), by = std::stoi(m[2]);
  EXPECT_EQ(largest + by, 40);
  // The largest difference of key 12 in the passes from the touch to 150 ms
  // after its release, from the pass log.
  int seen = -1;
  for (const auto& row : pass_log(log)) {
    if (row.key == 12 && row.ms > 800 && row.ms <= 1250) seen = std::max(seen, row.difference);
  }
  EXPECT_EQ(largest, seen);
}

}  // namespace
