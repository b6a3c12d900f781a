// What the page saves of a tuning session plays again exactly: the session as
// a scenario file gives `tk-vboard --scenario` the same evaluation passes (the
// pass log, flags and so the LEDs) as the live board had, and the recording
// gives `--replay` the same again; a session that also changed what a scenario
// cannot hold (thresholds, noise) is refused as a scenario, saying why.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tune_helpers.h"

namespace {

using ::testing::HasSubstr;
using namespace tk_tune;

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

void save(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::string run_tool(const std::string& args) { return run_command(std::string("timeout 120 ") + TK_VBOARD + " " + args); }

// Every row of the live pass log is the replay's row of the same pass (the
// replay may end with one pass more: the one the live board was in the middle
// of when it was saved).
void expect_same_passes(const std::vector<std::string>& live, const std::vector<std::string>& replayed) {
  ASSERT_GT(live.size(), 100u);
  ASSERT_GE(replayed.size(), live.size());
  EXPECT_LE(replayed.size(), live.size() + 8) << "at most one pass of eight keys more";
  for (size_t i = 0; i < live.size(); ++i) {
    ASSERT_EQ(live[i], replayed[i]) << "line " << i + 1 << " of the pass log";
  }
}

TEST(TuneSession, TheSavedScenarioAndRecordingPlayAgainToTheSamePasses) {
  TuneServer s({"--scenario", data_file("quiet.json"), "--pace", "fast"});
  ASSERT_GT(s.port(), 0) << s.output();
  ASSERT_TRUE(eventually([&] { const auto st = s.state(); return st.is_object() && st["passes"].get<int>() > 40; }, 20));
  nlohmann::json st;
  // A short session: key 12 pressed until its LED lights and let go, a weak
  // touch of key 14 with key 12, then key 11 pressed until its LED lights.
  ASSERT_EQ(s.post("/api/touch", R"({"key": 12, "strength": 10})").status, 200);
  ASSERT_TRUE(eventually([&] { st = s.state(); return output_on(st, "LED 12") == true; }, 20)) << st.dump();
  ASSERT_EQ(s.post("/api/touch", R"({"key": 14, "strength": 6})").status, 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(s.post("/api/release", R"({"key": 12})").status, 200);
  ASSERT_TRUE(eventually([&] { st = s.state(); return output_on(st, "LED 12") == false; }, 20)) << st.dump();
  ASSERT_EQ(s.post("/api/release", R"({"key": 14})").status, 200);
  ASSERT_EQ(s.post("/api/touch", R"({"key": 11, "strength": 12})").status, 200);
  ASSERT_TRUE(eventually([&] { st = s.state(); return output_on(st, "LED 11") == true; }, 20)) << st.dump();
  ASSERT_EQ(s.post("/api/release", R"({"key": 11})").status, 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(s.post("/api/pause", "").status, 200);
  ASSERT_TRUE(eventually([&] { return s.state()["paused"] == true; }, 10));

  const std::string dir = output_dir();
  const Reply scenario = http_exchange(s.port(), request(s.port(), "GET", "/api/download/scenario"));
  ASSERT_EQ(scenario.status, 200) << scenario.raw.substr(0, 500);
  EXPECT_THAT(scenario.head, HasSubstr("attachment; filename=\"tuning-session.json\""));
  const auto j = nlohmann::json::parse(scenario.body, nullptr, false);
  ASSERT_TRUE(j.is_object()) << scenario.body;
  ASSERT_EQ(j["events"].size(), 6u) << j.dump(1);
  EXPECT_EQ(j["events"][0]["touch"], 12);
  EXPECT_EQ(j["events"][1]["touch"], 14);
  EXPECT_EQ(j["events"][2]["release"], 12);
  EXPECT_EQ(j["events"][4]["touch"], 11);
  save(dir + "session.json", scenario.body);
  const Reply log = http_exchange(s.port(), request(s.port(), "GET", "/api/download/log"));
  ASSERT_EQ(log.status, 200);
  save(dir + "live-passes.csv", log.body);
  const Reply recording = http_exchange(s.port(), request(s.port(), "GET", "/api/download/recording"));
  ASSERT_EQ(recording.status, 200);
  save(dir + "session-counts.csv", recording.body);

  const std::string replay = run_tool("--scenario " + dir + "session.json --log " + dir + "replayed-passes.csv");
  ASSERT_THAT(replay, HasSubstr("exit status 0")) << replay;
  EXPECT_THAT(replay, HasSubstr("LED 12 (PC14) on"));
  EXPECT_THAT(replay, HasSubstr("LED 12 (PC14) off"));
  EXPECT_THAT(replay, HasSubstr("LED 11 (PC13) on"));
  std::ifstream in(dir + "replayed-passes.csv");
  expect_same_passes(lines(log.body), lines(std::string(std::istreambuf_iterator<char>(in), {})));

  const std::string counts = run_tool("--quiet --scenario " + dir + "session.json --replay " + dir + "session-counts.csv --log " +
                                      dir + "replayed-counts-passes.csv");
  ASSERT_THAT(counts, HasSubstr("exit status 0")) << counts;
  std::ifstream in2(dir + "replayed-counts-passes.csv");
  expect_same_passes(lines(log.body), lines(std::string(std::istreambuf_iterator<char>(in2), {})));
}

TEST(TuneSession, ASessionThatChangedAThresholdIsNotSavedAsAScenario) {
  TuneServer s({"--scenario", data_file("quiet.json")});
  ASSERT_GT(s.port(), 0) << s.output();
  ASSERT_TRUE(eventually([&] { const auto st = s.state(); return st.is_object() && st["passes"].get<int>() > 25; }, 20));
  ASSERT_EQ(s.post("/api/threshold", R"({"key": 12, "value": 30})").status, 200);
  ASSERT_EQ(s.post("/api/electrodes", R"({"noise": 2})").status, 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const Reply r = http_exchange(s.port(), request(s.port(), "GET", "/api/download/scenario"));
  EXPECT_EQ(r.status, 409) << r.raw;
  EXPECT_THAT(r.body, HasSubstr("a scenario has no events for threshold changes, noise and drift changes"));
  // The report is still there, with the board's threshold write.
  const Reply report = http_exchange(s.port(), request(s.port(), "GET", "/api/download/report"));
  ASSERT_EQ(report.status, 200);
  EXPECT_THAT(report.body, HasSubstr("Key 12: threshold 30 written by the board"));
}

}  // namespace
