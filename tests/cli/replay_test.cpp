// Replay of recorded pulse counts: a recording replayed gives the run that made
// it, pass for pass; the shipped recording gives the key events of its
// scenario; bad files get one-line errors naming file, line and column.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli_helpers.h"
#include "replay.h"
#include "vboard/error.h"

namespace {

using ::testing::HasSubstr;
using namespace tk_cli;

// The lines about outputs ("LED 12 (PC14) on") with their times.
std::vector<std::pair<double, std::string>> output_events(const std::string& out) {
  std::vector<std::pair<double, std::string>> events;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    // The length test comes first because size() - 4 would wrap around on a shorter line and
    // compare would throw out_of_range. The endings " on" and " off" then select the lines that
    // report a change.
    if (line.size() < 4 || (line.compare(line.size() - 3, 3, " on") != 0 && line.compare(line.size() - 4, 4, " off") != 0)) continue;
    // Other lines can end in the same words, so one without an output label is skipped before stod
    // has to find a number in it.
    const auto cut = line.find("LED ");
    if (cut == std::string::npos) continue;
    events.push_back({std::stod(line), line.substr(cut)});
  }
  return events;
}

TEST(Replay, ARecordingReplayedGivesTheRunThatMadeIt) {
  const std::string s = file("noisy.json", std::string(R"({"seed": 4, "electrodes": {"noise": 1.5, "drift": 4},
      "events": [{"at_ms": 330, "touch": 12, "strength": 10}, {"at_ms": 480, "release": 12},
                 {"at_ms": 500, "touch": 11, "strength": 20}, {"at_ms": 640, "release": 11}],
      "duration_ms": 760, )") + kOutputs + "}");
  const std::string rec = temp_path("recorded.csv"), a = temp_path("recorded-run.csv"), b = temp_path("replayed-run.csv");
  const Result made = run("--scenario " + s + " --record " + rec + " --log " + a);
  ASSERT_EQ(made.status, 0) << made.out;
  // The second run gets the same scenario and takes its pulse counts from the file the first one
  // recorded. Each run writes its own log, so the two can be compared afterwards.
  const Result again = run("--scenario " + s + " --replay " + rec + " --log " + b);
  ASSERT_EQ(again.status, 0) << again.out;
  EXPECT_THAT(again.out, HasSubstr("pulse counts replayed from " + rec));
  const auto events = output_events(made.out);
  ASSERT_GE(events.size(), 4u + 4u) << made.out;  // the start-up flashes, then both keys on and off
  // Times are compared as well as texts, with no tolerance: a replay has to hit the printed moment
  // of each change.
  EXPECT_EQ(output_events(again.out), events);
  // Every pass, every key, at the same time with the same values.
  const std::string recorded = slurp(a), replayed = slurp(b);
  // A log that could not be read comes back empty, and two empty ones would be equal. The size
  // check keeps the comparison below meaningful.
  EXPECT_GT(recorded.size(), 10000u);
  EXPECT_EQ(recorded, replayed);
}

TEST(Replay, TheShippedRecordingGivesItsScenariosKeyEvents) {
  const std::string scenario = (data_dir() / "replay_scenario.json").string();
  const std::string recording = (data_dir() / "recorded.csv").string();
  const Result live = run("--scenario " + scenario);
  const Result replayed = run("--scenario " + scenario + " --replay " + recording);
  ASSERT_EQ(live.status, 0) << live.out;
  ASSERT_EQ(replayed.status, 0) << replayed.out;
  const auto a = output_events(live.out), b = output_events(replayed.out);
  // The loop uses one index for both lists, so a difference in length has to end the test before
  // it.
  ASSERT_EQ(a.size(), b.size()) << replayed.out;
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].second, b[i].second);
    // The same moments, to within two passes (a board whose timing has
    // changed since the file was made moves them a little).
    EXPECT_NEAR(a[i].first, b[i].first, 30.0) << a[i].second;
  }
  // Two empty lists would pass everything above; this asks for at least one change in the replayed
  // run.
  EXPECT_THAT(replayed.out, HasSubstr("LED 12 (PC14) on"));
}

// The error is the complete message, not a part of it, so any change of wording in the parser has
// to be repeated in the table below.
struct BadReplay {
  const char* text;
  const char* error;
};

class BadReplayFile : public ::testing::TestWithParam<BadReplay> {};

TEST_P(BadReplayFile, IsRefusedWithLineAndColumn) {
  try {
    // The text is parsed straight from memory. The name "r.csv" serves as the prefix of the
    // message, and no such file is needed.
    tk::parse_replay(GetParam().text, "r.csv");
    // Reached when the parser accepts the text. FAIL records the failure and returns from the
    // test; an exception of a type other than vb::Error is not caught here and fails the test too.
    FAIL() << "accepted: " << GetParam().text;
  } catch (const vb::Error& e) {
    EXPECT_EQ(std::string(e.what()), GetParam().error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadReplayFile,
    ::testing::Values(
        BadReplay{"", "r.csv: empty: a header 'time_ms,ch...' and rows are needed"},
        BadReplay{"time_ms,ch8\n", "r.csv: line 1: no rows after the header"},
        BadReplay{"time,ch8\n0,400\n", "r.csv: line 1, column 1 (time): the first column is 'time_ms', not 'time'"},
        BadReplay{"time_ms\n0\n", "r.csv: line 1, column 1 (time_ms): no channel columns (ch0 to ch23) after time_ms"},
        BadReplay{"time_ms,ch8,ch24\n0,1,2\n", "r.csv: line 1, column 3 (ch24): 'ch24' is not a channel (ch0 to ch23)"},
        BadReplay{"time_ms,key8\n0,1\n", "r.csv: line 1, column 2 (key8): 'key8' is not a channel (ch0 to ch23)"},
        BadReplay{"time_ms,ch08\n0,1\n", "r.csv: line 1, column 2 (ch08): 'ch08' is not a channel (ch0 to ch23)"},
        BadReplay{"time_ms,ch8,ch8\n0,1,2\n", "r.csv: line 1, column 3 (ch8): channel 8 has two columns"},
        BadReplay{"time_ms,ch8\n0,400\n5,abc\n", "r.csv: line 3, column 2 (ch8): 'abc' is not a whole number"},
        BadReplay{"time_ms,ch8\n0,400\n5,4.5\n", "r.csv: line 3, column 2 (ch8): '4.5' is not a whole number"},
        BadReplay{"time_ms,ch8\n0,400\n5,-3\n", "r.csv: line 3, column 2 (ch8): '-3' is a negative count"},
        BadReplay{"time_ms,ch8\n0,0\n", "r.csv: line 2, column 2 (ch8): 0 is outside 1 to 100000 pulses"},
        BadReplay{"time_ms,ch8\n0,100001\n", "r.csv: line 2, column 2 (ch8): 100001 is outside 1 to 100000 pulses"},
        BadReplay{"time_ms,ch8\n0,99999999999999999999999\n",
                  "r.csv: line 2, column 2 (ch8): 99999999999999999999999 is above 100000 pulses"},
        BadReplay{"time_ms,ch8\n0,\n", "r.csv: line 2, column 2 (ch8): no count"},
        BadReplay{"time_ms,ch8,ch9\n0,400\n", "r.csv: line 2, column 3 (ch9): 2 fields where the header has 3"},
        BadReplay{"time_ms,ch8\n0,400,5\n", "r.csv: line 2, column 3: 3 fields where the header has 2"},
        BadReplay{"time_ms,ch8\nsoon,400\n", "r.csv: line 2, column 1 (time_ms): 'soon' is not a time in ms"},
        BadReplay{"time_ms,ch8\n-1,400\n", "r.csv: line 2, column 1 (time_ms): -1 ms is outside 0 to 3600000"},
        BadReplay{"time_ms,ch8\n5,400\n\n4,401\n", "r.csv: line 4, column 1 (time_ms): 4 ms is not after the previous row (5 ms)"},
        BadReplay{"time_ms,ch8\n5,400\n5,401\n", "r.csv: line 3, column 1 (time_ms): 5 ms is not after the previous row (5 ms)"},
        // Text from the file is shown escaped: the message stays on one line.
        BadReplay{"time_ms,ch8\n0,4\r00\n", "r.csv: line 2, column 2 (ch8): '4\\x0D00' is not a whole number"}));

TEST(Replay, ReadsChannelsRowsAndBlankLines) {
  // Spaces around a channel name, CRLF line ends and an empty line are all accepted. The two rows
  // left are 0 ms and 12.5 ms: a time may have a fraction, though a count may not.
  const tk::Replay r = tk::parse_replay("time_ms, ch8 ,ch15\r\n0,400,410\r\n\n12.5,398,411\n", "ok.csv");
  EXPECT_EQ(r.channels, (std::vector<int>{8, 15}));
  ASSERT_EQ(r.rows.size(), 2u);
  // 12.5 has an exact binary form, so comparing for equality is sound.
  EXPECT_EQ(r.rows[1].ms, 12.5);
  EXPECT_EQ(r.rows[1].counts, (std::vector<uint32_t>{398, 411}));
}

TEST(Replay, ABadFileStopsTheRunWithOneLineAndLeavesNoOutputBehind) {
  // The first data row is valid and the fault comes in the second, so the parser has already taken
  // in good data when it stops.
  const std::string bad = file("bad.csv", "time_ms,ch8\n0,400\n10,-4\n");
  const std::string log = temp_path("never.csv"), page = temp_path("never.html");
  const Result r = run("--replay " + bad + " --log " + log + " --report " + page);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "tk-vboard: " + bad + ": line 3, column 2 (ch8): '-4' is a negative count\n");
  EXPECT_FALSE(std::filesystem::exists(log));
  EXPECT_FALSE(std::filesystem::exists(page));
  // Neither output may exist under its final name, and no temporary file may remain beside them.
  EXPECT_EQ(count_entries(temp_dir(), ".tmp"), 0);
  // The file is never created, which gives the error for opening instead of one with line and
  // column.
  const Result missing = run("--replay " + temp_path("nothing.csv"));
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "tk-vboard: " + temp_path("nothing.csv") + ": cannot open the replay file\n");
}

}  // namespace
