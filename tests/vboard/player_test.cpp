// The scenario player: events of every source reach the electrodes through it,
// and what was played, saved as a scenario, plays again to the same board.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "vboard/board.h"
#include "vboard/error.h"
#include "vboard/library_settings.h"
#include "vboard/player.h"

namespace {

constexpr const char* kNoisy = R"({"seed": 7, "electrodes": {"noise": 1.2, "drift": 3}, "duration_ms": 400,
  "events": [{"at_ms": 50, "touch": 12, "strength": 15}, {"at_ms": 90, "release": 12}]})";

// The library's records and results, and where the board is.
struct Outcome {
  uint64_t cycles = 0;
  std::vector<uint8_t> records;
  uint32_t single = 0;
  bool operator==(const Outcome&) const = default;
};

Outcome outcome(vb::Board& b) {
  return {b.cycles(), b.peek_memory(b.symbol("TK_STRUCT").address, 24 * 12), b.get<uint32_t>("TK_OUT_SINGLE")};
}

// Runs the board to `ms` in steps that end at the player's events, applying
// them, as a caller of the player between its own stops does.
void run_until(vb::Board& board, vb::ScenarioPlayer& player, double ms) {
  while (board.ms() < ms) {
    player.apply_due();
    board.run_for_ms(std::min(ms, player.next_ms()) - board.ms());
  }
  player.apply_due();
}

// Events injected between runs of odd lengths (as a debugger or a page makes
// them), saved with played_scenario(), replay on a fresh board to the same
// cycle and the same library state, at the same simulated times.
TEST(ScenarioPlayer, WhatWasPlayedSavedAsAScenarioPlaysAgainCycleForCycle) {
  vb::Board a(TOUCHKEY_IMAGE, vb::powered_up());
  vb::ScenarioPlayer live(a, vb::Scenario::parse(kNoisy, "noisy"));
  live.prepare();
  a.reset();
  const auto run_to = [&](double ms) { run_until(a, live, ms); };
  run_to(123.4567);
  live.inject({0, vb::ScenarioEvent::Kind::Touch, {9, 13}, {12, 5}, {}}, vb::EventSource::Page);
  run_to(201.001);
  live.inject({0, vb::ScenarioEvent::Kind::Release, {9}, {}, {}}, vb::EventSource::Monitor);
  live.inject({0, vb::ScenarioEvent::Kind::Fault, {13}, {}, "lost_capture"}, vb::EventSource::Monitor);
  run_to(260.3);
  live.inject({0, vb::ScenarioEvent::Kind::Fault, {13}, {}, "none"}, vb::EventSource::Page);
  run_to(400);
  ASSERT_EQ(live.played().size(), 6u);

  const vb::Scenario saved = live.played_scenario();
  EXPECT_EQ(saved.events.size(), 6u);
  vb::Board b(TOUCHKEY_IMAGE, vb::powered_up());
  vb::ScenarioPlayer again(b, saved);
  again.prepare();
  b.reset();
  again.run(10.0);
  EXPECT_EQ(outcome(b), outcome(a));
  ASSERT_EQ(again.played().size(), live.played().size());
  for (size_t i = 0; i < live.played().size(); ++i) {
    EXPECT_EQ(again.played()[i].ms, live.played()[i].ms) << i;
    EXPECT_EQ(again.played()[i].source, vb::EventSource::Scenario);
  }
}

// Recorded counts are a second source: each row lands at its time, before the
// scenario's events due then; the scenario's touches are reported but not
// applied (the counts hold them), its faults are applied.
TEST(ScenarioPlayer, ReplayRowsComeFirstAndScenarioTouchesAreNotApplied) {
  vb::Board board(TOUCHKEY_IMAGE, vb::powered_up());
  const vb::ReplayCounts counts{{11, 8}, {{0, {400, 380}}, {2, {360, 381}}, {3.5, {401, 382}}}};
  vb::ScenarioPlayer player(board, vb::Scenario::parse(R"({"duration_ms": 5, "events": [{"at_ms": 2, "touch": 12, "strength": 10},
      {"at_ms": 3, "fault": "stuck_high", "key": 9}]})", "s"), 4, &counts);
  std::vector<vb::PlayedEvent> seen;
  player.add_listener([&](const vb::PlayedEvent& e) { seen.push_back(e); });
  player.prepare();
  auto& el = board.models().electrodes();
  EXPECT_EQ(el.untouched_count(11), 400);
  EXPECT_EQ(el.untouched_count(8), 380);
  EXPECT_EQ(el.seed(), 4u);
  board.reset();
  player.run(1.0);
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0].source, vb::EventSource::Replay);
  EXPECT_EQ(seen[0].row, &counts.rows[0]);
  EXPECT_EQ(seen[1].row, &counts.rows[1]);  // the row at 2 ms, then the touch at 2 ms
  EXPECT_EQ(seen[2].source, vb::EventSource::Scenario);
  EXPECT_FALSE(seen[2].applied_to_electrodes);
  EXPECT_TRUE(seen[3].applied_to_electrodes);  // the fault
  EXPECT_EQ(seen[4].row, &counts.rows[2]);
  EXPECT_FALSE(el.touched(11));
  EXPECT_EQ(el.fault(8), vb::ElectrodeFault::StuckHigh);
  EXPECT_EQ(el.untouched_count(11), 401);
  EXPECT_EQ(player.played().size(), 2u);  // rows are not kept
}

// After a board reset, restart() lifts the injected fingers, clears the faults
// and plays the scenario from its first event again; with keep_electrodes the
// fingers stay. (The noise and drift go on: the electrodes are outside the chip.)
TEST(ScenarioPlayer, ARestartAfterAResetPlaysTheScenarioAgainWithoutTheInjectedEvents) {
  vb::Board board(TOUCHKEY_IMAGE, vb::powered_up());
  vb::ScenarioPlayer player(board, vb::Scenario::parse(kNoisy, "noisy"));
  auto& el = board.models().electrodes();
  player.prepare();
  board.reset();
  const auto run_to = [&](double ms) { run_until(board, player, ms); };
  run_to(95);
  player.inject({0, vb::ScenarioEvent::Kind::Touch, {10}, {30}, {}}, vb::EventSource::Monitor);
  player.inject({0, vb::ScenarioEvent::Kind::Fault, {11}, {}, "stuck_high"}, vb::EventSource::Monitor);
  ASSERT_EQ(player.played().size(), 4u);
  board.reset();
  player.restart();
  EXPECT_TRUE(player.played().empty());
  EXPECT_FALSE(el.touched(9));
  EXPECT_EQ(el.fault(10), vb::ElectrodeFault::None);
  run_to(60);
  ASSERT_EQ(player.played().size(), 1u);
  EXPECT_EQ(player.played()[0].event.keys, std::vector<int>{12});
  EXPECT_TRUE(el.touched(11));

  player.inject({0, vb::ScenarioEvent::Kind::Touch, {10}, {30}, {}}, vb::EventSource::Monitor);
  board.reset();
  player.restart(/*keep_electrodes=*/true);
  EXPECT_TRUE(el.touched(9));
  EXPECT_TRUE(el.touched(11));  // the scenario's touch too: nothing is lifted
}

TEST(ScenarioPlayer, AnInjectedEventIsCheckedBeforeAnythingChanges) {
  vb::Board board(TOUCHKEY_IMAGE, vb::powered_up());
  vb::ScenarioPlayer player(board, vb::Scenario{});
  using K = vb::ScenarioEvent::Kind;
  const vb::ScenarioEvent bad[] = {
      {0, K::Touch, {25}, {10}, {}}, {0, K::Touch, {12}, {0}, {}}, {0, K::Touch, {12}, {91}, {}},
      {0, K::Touch, {12}, {}, {}},   {0, K::Release, {}, {}, {}},  {0, K::Fault, {3}, {}, "melted"},
      {0, K::Touch, {12, 0}, {10, 10}, {}},
  };
  for (const auto& e : bad) EXPECT_THROW(player.inject(e, vb::EventSource::Page), vb::Error);
  vb::ScenarioEvent threshold{0, K::Threshold, {12}, {}, {}};
  for (int v : {0, 256}) {
    threshold.value = v;
    EXPECT_THROW(player.inject(threshold, vb::EventSource::Page), vb::Error) << v;
  }
  threshold.keys.clear();
  threshold.value = 30;
  EXPECT_THROW(player.inject(threshold, vb::EventSource::Page), vb::Error);
  vb::ScenarioEvent setting{0, K::Setting, {}, {}, {}};
  for (const auto& [name, value] : std::vector<std::pair<std::string, int>>{{"singlefilter", 2}, {"Multiple", 0}, {"SingleFilter", 256}}) {
    setting.setting = name;
    setting.value = value;
    EXPECT_THROW(player.inject(setting, vb::EventSource::Page), vb::Error) << name << "=" << value;
  }
  vb::ScenarioEvent el{0, K::Electrodes, {}, {}, {}};
  EXPECT_THROW(player.inject(el, vb::EventSource::Page), vb::Error) << "changes nothing";
  el.electrodes.noise = -1;
  EXPECT_THROW(player.inject(el, vb::EventSource::Page), vb::Error);
  el.electrodes.noise.reset();
  el.electrodes.noisy_period = 17;
  el.electrodes.period_noise = 1;
  EXPECT_THROW(player.inject(el, vb::EventSource::Page), vb::Error);
  EXPECT_FALSE(player.writes().pending());
  EXPECT_THROW(player.inject({0, K::Release, {3}, {}, {}}, vb::EventSource::Scenario), vb::Error);
  EXPECT_FALSE(board.models().electrodes().touched(11));
  EXPECT_TRUE(player.played().empty());
}

// A threshold or setting event waits for the firmware's next TSC_Start, is
// written there (never inside a pass), and saved with played_scenario() it is
// written again at the same cycle on a fresh board.
TEST(ScenarioPlayer, ThresholdAndSettingEventsAreWrittenAtTheNextTscStartAndPlayAgain) {
  constexpr const char* kWrites = R"({"seed": 3, "electrodes": {"noise": 0.7}, "duration_ms": 120,
    "events": [{"at_ms": 50, "threshold": 30, "key": 12}, {"at_ms": 50, "setting": "SingleFilter", "value": 2},
               {"at_ms": 70, "electrodes": {"noise": 3}}]})";
  const auto threshold_of = [](const vb::Board& b, int key) { return vb::key_thresholds(b)[static_cast<size_t>(key - 1)]; };
  struct Written {
    double ms;
    uint64_t cycle;
    std::vector<vb::LibraryWrite> writes;
  };
  // Runs as an owner of the board does: every breakpoint stop to the writes.
  const auto play = [&](vb::Board& b, vb::ScenarioPlayer& p, std::vector<Written>& written) {
    p.prepare();
    b.reset();
    p.apply_due();
    while (!p.done()) {
      const double before = b.ms();
      const uint8_t held = threshold_of(b, 12);
      if (b.run_for_ms(std::min(before + 1, p.next_ms()) - before) == vb::Stop::Breakpoint) {
        EXPECT_EQ(threshold_of(b, 12), held) << "nothing is written before TSC_Start";
        const auto done = p.apply_writes();
        ASSERT_TRUE(done.has_value()) << "the only breakpoint is the writes'";
        EXPECT_EQ(b.pc() & ~1u, b.symbol("TSC_Start").address & ~1u);
        written.push_back({b.ms(), b.cycles(), *done});
      }
      p.apply_due();
    }
  };
  vb::Board a(TOUCHKEY_IMAGE, vb::powered_up());
  vb::ScenarioPlayer live(a, vb::Scenario::parse(kWrites, "writes"));
  std::vector<Written> first;
  play(a, live, first);
  ASSERT_EQ(first.size(), 1u) << "both writes at one TSC_Start";
  ASSERT_EQ(first[0].writes.size(), 2u);
  EXPECT_GT(first[0].ms, 50);
  EXPECT_LT(first[0].ms, 70);
  EXPECT_EQ(first[0].writes[0].kind, vb::LibraryWrite::Kind::Setting);
  EXPECT_EQ(first[0].writes[0].after, 2);
  EXPECT_EQ(first[0].writes[1].kind, vb::LibraryWrite::Kind::Threshold);
  EXPECT_EQ(first[0].writes[1].key, 12);
  EXPECT_EQ(first[0].writes[1].after, 30);
  EXPECT_TRUE(first[0].writes[1].refused.empty());
  EXPECT_EQ(threshold_of(a, 12), 30);
  EXPECT_EQ(a.get<uint8_t>("TK_OK_single"), 2);
  ASSERT_EQ(live.played().size(), 3u);
  EXPECT_EQ(live.played()[2].event.kind, vb::ScenarioEvent::Kind::Electrodes);

  vb::Board b(TOUCHKEY_IMAGE, vb::powered_up());
  vb::ScenarioPlayer again(b, live.played_scenario());
  std::vector<Written> second;
  play(b, again, second);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].cycle, first[0].cycle);
  EXPECT_EQ(outcome(b), outcome(a));
}

// A threshold for a key the firmware does not enable is refused where it
// would be written; run() says so.
TEST(ScenarioPlayer, AThresholdForAKeyTheFirmwareDoesNotEnableStopsTheRun) {
  vb::Board board(TOUCHKEY_IMAGE, vb::powered_up());
  vb::ScenarioPlayer player(board, vb::Scenario::parse(R"({"duration_ms": 60, "events": [{"at_ms": 20, "threshold": 30, "key": 1}]})", "t"));
  player.prepare();
  board.reset();
  try {
    player.run(1.0);
    FAIL() << "the run went on";
  } catch (const vb::Error& e) {
    EXPECT_NE(std::string(e.what()).find("key 1's threshold (LINMIDU in TK_STRUCT): the firmware has not enabled key 1"), std::string::npos)
        << e.what();
  }
  EXPECT_EQ(vb::key_thresholds(board)[0], 0);
}

}  // namespace
