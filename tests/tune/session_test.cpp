// What the page saves of a tuning session plays again exactly: the session as
// a scenario file gives `tk-vboard --scenario` the same evaluation passes (the
// pass log, flags and so the LEDs) as the live board had, and the recording
// gives `--replay` the same again, with the thresholds, settings, noise and
// faults the session changed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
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

// The "at X ms" of the first line in `text` that holds `prefix`, or "" when none.
std::string write_time(const std::string& text, const std::string& prefix) {
  const auto at = text.find(prefix);
  if (at == std::string::npos) return "";
  const auto from = text.find(" at ", at + prefix.size());
  if (from == std::string::npos) return "";
  const auto to = text.find(" ms", from + 4);
  return to == std::string::npos ? "" : text.substr(from + 4, to - from - 4);
}

// The LEDs' changes as a run prints them, in order, from `from_ms` on: "LED 12 on", ...
std::vector<std::string> led_changes(const std::string& output, double from_ms) {
  std::vector<std::string> out;
  for (const auto& l : lines(output)) {
    const auto led = l.find("LED ");
    const auto pin = l.find(" (P", led);
    if (led == std::string::npos || pin == std::string::npos) continue;
    const auto close = l.find(") ", pin);
    if (close == std::string::npos) continue;
    if (std::strtod(l.c_str(), nullptr) < from_ms) continue;
    out.push_back(l.substr(led, pin - led) + " " + l.substr(close + 2));
  }
  return out;
}

// The LEDs that are on after `changes`.
std::set<std::string> lit_after(const std::vector<std::string>& changes) {
  std::set<std::string> lit;
  for (const auto& c : changes) {
    const auto space = c.rfind(' ');
    if (c.substr(space + 1) == "on") {
      lit.insert(c.substr(0, space));
    } else {
      lit.erase(c.substr(0, space));
    }
  }
  return lit;
}

TEST(TuneSession, TheSavedScenarioAndRecordingPlayAgainToTheSamePasses) {
  TuneServer s({"--scenario", data_file("quiet.json"), "--pace", "fast"});
  ASSERT_GT(s.port(), 0) << s.output();
  ASSERT_TRUE(eventually([&] { const auto st = s.state(); return st.is_object() && st["passes"].get<int>() > 40; }, 20));
  nlohmann::json st;
  // A session: key 12's threshold and SingleFilter changed, more noise; key 12
  // pressed until its LED lights and let go, a weak touch of key 14 with key
  // 12; key 11 shorted for a while, then cleared and pressed until its LED
  // lights.
  ASSERT_EQ(s.post("/api/threshold", R"({"key": 12, "value": 30})").status, 200);
  ASSERT_EQ(s.post("/api/setting", R"({"name": "SingleFilter", "value": 2})").status, 200);
  ASSERT_TRUE(eventually([&] { st = s.state(); return st["settings"]["SingleFilter"] == 2; }, 20)) << st.dump();
  ASSERT_EQ(s.post("/api/electrodes", R"({"noise": 1.5})").status, 200);
  ASSERT_EQ(s.post("/api/touch", R"({"key": 12, "strength": 10})").status, 200);
  ASSERT_TRUE(eventually([&] { st = s.state(); return output_on(st, "LED 12") == true; }, 20)) << st.dump();
  ASSERT_EQ(s.post("/api/touch", R"({"key": 14, "strength": 6})").status, 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(s.post("/api/release", R"({"key": 12})").status, 200);
  ASSERT_TRUE(eventually([&] { st = s.state(); return output_on(st, "LED 12") == false; }, 20)) << st.dump();
  ASSERT_EQ(s.post("/api/release", R"({"key": 14})").status, 200);
  ASSERT_EQ(s.post("/api/fault", R"({"key": 11, "fault": "shorted"})").status, 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(s.post("/api/fault", R"({"key": 11, "fault": "none"})").status, 200);
  ASSERT_EQ(s.post("/api/touch", R"({"key": 11, "strength": 12})").status, 200);
  ASSERT_TRUE(eventually([&] { st = s.state(); return output_on(st, "LED 11") == true; }, 20)) << st.dump();
  ASSERT_EQ(s.post("/api/release", R"({"key": 11})").status, 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(s.post("/api/pause", "").status, 200);
  ASSERT_TRUE(eventually([&] { return s.state()["paused"] == true; }, 10));
  std::set<std::string> lit_live;
  const nlohmann::json paused_state = s.state();  // held: a member of a temporary would dangle
  for (const auto& o : paused_state["outputs"]) {
    if (o["on"] == true) lit_live.insert(o["label"].get<std::string>());
  }

  const std::string dir = output_dir();
  const Reply scenario = http_exchange(s.port(), request(s.port(), "GET", "/api/download/scenario"));
  ASSERT_EQ(scenario.status, 200) << scenario.raw.substr(0, 500);
  EXPECT_THAT(scenario.head, HasSubstr("attachment; filename=\"tuning-session.json\""));
  const auto j = nlohmann::json::parse(scenario.body, nullptr, false);
  ASSERT_TRUE(j.is_object()) << scenario.body;
  const auto& ev = j["events"];
  ASSERT_EQ(ev.size(), 11u) << j.dump(1);
  EXPECT_EQ(ev[0]["threshold"], 30);
  EXPECT_EQ(ev[0]["key"], 12);
  EXPECT_EQ(ev[1]["setting"], "SingleFilter");
  EXPECT_EQ(ev[1]["value"], 2);
  EXPECT_EQ(ev[2]["electrodes"], nlohmann::json({{"noise", 1.5}}));
  EXPECT_EQ(ev[3]["touch"], 12);
  EXPECT_EQ(ev[4]["touch"], 14);
  EXPECT_EQ(ev[5]["release"], 12);
  EXPECT_EQ(ev[7]["fault"], "shorted");
  EXPECT_EQ(ev[8]["fault"], "none");
  EXPECT_EQ(ev[9]["touch"], 11);
  save(dir + "session.json", scenario.body);
  const Reply log = http_exchange(s.port(), request(s.port(), "GET", "/api/download/log"));
  ASSERT_EQ(log.status, 200);
  save(dir + "live-passes.csv", log.body);
  const Reply recording = http_exchange(s.port(), request(s.port(), "GET", "/api/download/recording"));
  ASSERT_EQ(recording.status, 200);
  save(dir + "session-counts.csv", recording.body);
  const Reply report = http_exchange(s.port(), request(s.port(), "GET", "/api/download/report"));
  ASSERT_EQ(report.status, 200);
  const std::string live_write = write_time(report.body, "Key 12: threshold 30 written by the board");
  ASSERT_NE(live_write, "") << "the live report shows the board's threshold write";

  const std::string replay = run_tool("--scenario " + dir + "session.json --log " + dir + "replayed-passes.csv");
  ASSERT_THAT(replay, HasSubstr("exit status 0")) << replay;
  EXPECT_THAT(replay, HasSubstr("threshold of key 12 to 30 at the next TSC_Start"));
  EXPECT_THAT(replay, HasSubstr("the board sets key 12's threshold (LINMIDU in TK_STRUCT) to 30"));
  EXPECT_THAT(replay, HasSubstr("the board sets SingleFilter (TK_OK_single) to 2"));
  EXPECT_THAT(replay, HasSubstr("electrodes: white noise 1.5 pulses"));
  EXPECT_THAT(replay, HasSubstr("fault on key 11: none"));
  // The write happens at the same TSC_Start as on the page.
  EXPECT_EQ(write_time(replay, "key 12: threshold 30 written by the board"), live_write) << replay;
  // The LEDs change as they did live (after the firmware's lamp test at
  // start-up): 12 on and off, 11 on later, and they end as the page had them.
  const auto leds = led_changes(replay, ev[0]["at_ms"].get<double>());
  const auto at = [&](const std::string& change) { return std::find(leds.begin(), leds.end(), change) - leds.begin(); };
  EXPECT_LT(at("LED 12 on"), at("LED 12 off")) << replay;
  EXPECT_LT(at("LED 12 off"), at("LED 11 on")) << replay;
  EXPECT_LT(at("LED 11 on"), static_cast<std::ptrdiff_t>(leds.size())) << replay;
  EXPECT_EQ(lit_after(led_changes(replay, 0)), lit_live) << replay;
  std::ifstream in(dir + "replayed-passes.csv");
  expect_same_passes(lines(log.body), lines(std::string(std::istreambuf_iterator<char>(in), {})));

  // From the recorded counts (which hold the touches and the noise) with the
  // scenario's writes and faults: the same passes again.
  const std::string counts = run_tool("--scenario " + dir + "session.json --replay " + dir + "session-counts.csv --log " +
                                      dir + "replayed-counts-passes.csv");
  ASSERT_THAT(counts, HasSubstr("exit status 0")) << counts;
  EXPECT_EQ(led_changes(counts, 0), led_changes(replay, 0));
  std::ifstream in2(dir + "replayed-counts-passes.csv");
  expect_same_passes(lines(log.body), lines(std::string(std::istreambuf_iterator<char>(in2), {})));
}

}  // namespace
