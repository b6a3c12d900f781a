// The library's settings written from outside: the table of TSC_ParaDef's
// members and their latched globals, names and values as a user gives them,
// and queued writes applied when the firmware enters TSC_Start.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "vboard/board.h"
#include "vboard/error.h"
#include "vboard/library_settings.h"

namespace {

using ::testing::HasSubstr;
using Kind = vb::LibraryWrite::Kind;

// Spare RAM above the stack, which the image uses for nothing.
constexpr uint32_t kRecordAddress = 0x20001F00;
// The demonstration's record and thresholds.
constexpr uint8_t kDemo[8] = {8, 80, 4, 4, 50, 50, 50, 30};
// Keys 11 and 12 hold this value until a write changes them, so the tests use it both as a write's
// `before` and as the value of an untouched neighbour.
constexpr int kDemoThreshold = 40;

// The table is checked against what TSC_Init does: a record of eight distinct
// values, and each latched global must then hold its own member's value.
TEST(LibrarySettings, EachGlobalIsWhereTscInitCopiesItsMember) {
  vb::Board board(TOUCHKEY_IMAGE, vb::powered_up());
  const std::vector<uint8_t> record = {11, 22, 33, 44, 55, 66, 77, 88};
  board.write_memory(kRecordAddress, record);
  // The record must be in RAM before this call, because TSC_Init gets only its address and copies
  // the members from there.
  board.call("TSC_Init", {kRecordAddress});
  const auto& table = vb::library_settings();
  // Asserted, not just expected: both loops below use the table's index on lists of eight.
  ASSERT_EQ(table.size(), 8u);
  for (size_t i = 0; i < table.size(); ++i) {
    // Row i is paired with byte i of the record, so the table has to keep the record's member
    // order. Row 2, SingleFilter, must find 33 in its global.
    EXPECT_EQ(board.get<uint8_t>(std::string(table[i].global)), record[i]) << table[i].member;
  }
  const std::vector<std::string> members = {"MeantimeMaxKeyNum", "Multiple", "SingleFilter", "StrongFilter",
                                            "BaselineUpSpeed", "BaselineDownSpeed", "BaselineEqualSpeed", "SignalNoiseRatio"};
  for (size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(table[i].member, members[i]);
    // Compares addresses, not contents: the lookup has to return the table's own entry.
    EXPECT_EQ(vb::find_library_setting(members[i]), &table[i]);
    EXPECT_FALSE(table[i].meaning.empty());
  }
}

TEST(LibrarySettings, RangesAreWhatAByteHoldsAndMultipleIsNotZero) {
  for (const auto& s : vb::library_settings()) {
    EXPECT_EQ(s.max, 255) << s.member;
    EXPECT_EQ(s.min, s.member == "Multiple" ? 1 : 0) << s.member;
  }
}

TEST(LibrarySettings, ParsesNameAndValue) {
  const auto v = vb::parse_library_setting("SingleFilter=2");
  // Must stop the test on null, as the next line goes through the pointer.
  ASSERT_NE(v.setting, nullptr);
  EXPECT_EQ(v.setting->global, "TK_OK_single");
  EXPECT_EQ(v.value, 2);
  // Both ends of a range are accepted: 0 and 255 here, and 1 as the lowest Multiple. The values
  // just outside them are among the refused items below.
  EXPECT_EQ(vb::parse_library_setting("SignalNoiseRatio=0").value, 0);
  EXPECT_EQ(vb::parse_library_setting("BaselineUpSpeed=255").value, 255);
  EXPECT_EQ(vb::parse_library_setting("Multiple=1").value, 1);
}

struct BadSetting {
  const char* item;
  const char* message;  // part of the error
};

class LibrarySettingRefused : public ::testing::TestWithParam<BadSetting> {};

// Catches the error by hand because its text is checked as well as its type. FAIL() returns from
// the test, so an accepted item never reaches the checks in the handler.
TEST_P(LibrarySettingRefused, WithOneLineNamingTheItem) {
  try {
    (void)vb::parse_library_setting(GetParam().item);
    FAIL() << "accepted " << GetParam().item;
  } catch (const vb::Error& e) {
    const std::string what = e.what();
    EXPECT_THAT(what, HasSubstr(GetParam().message));
    // Matters most for the item with a newline in its name, which the message has to show as the
    // four characters \x0A.
    EXPECT_EQ(what.find('\n'), std::string::npos) << what;
  }
}

// A whole number outside the range gets the range message, but one of twenty digits, too large
// even for 64 bits, is answered like malformed input. A name in the wrong case gets a suggestion,
// and a global's name is led back to its member.
INSTANTIATE_TEST_SUITE_P(
    Items, LibrarySettingRefused,
    ::testing::Values(BadSetting{"SingleFilter=256", "SingleFilter=256: 256 is outside 0 to 255"},
                      BadSetting{"SingleFilter=-1", "SingleFilter=-1: -1 is outside 0 to 255"},
                      BadSetting{"Multiple=0", "Multiple=0: 0 is outside 1 to 255"},
                      BadSetting{"SingleFilter=99999999999999999999", "give NAME=VALUE"},
                      BadSetting{"singlefilter=2", "did you mean SingleFilter?"},
                      BadSetting{"TK_OK_single=2", "the global that TSC_Init copies SingleFilter into"},
                      BadSetting{"Threshold=2", "no such setting (the members of TSC_ParaDef: MeantimeMaxKeyNum, "},
                      BadSetting{"SingleFilter", "give NAME=VALUE"}, BadSetting{"SingleFilter=", "give NAME=VALUE"},
                      BadSetting{"=2", "give NAME=VALUE"}, BadSetting{"SingleFilter=2x", "give NAME=VALUE"},
                      BadSetting{"SingleFilter=2.5", "give NAME=VALUE"}, BadSetting{"SingleFilter= 2", "give NAME=VALUE"},
                      BadSetting{"Single\nFilter=2", "Single\\x0AFilter=2: no such setting"}));

TEST(LibrarySettings, ListsKeysAsRuns) {
  // Three or more neighbouring keys become "a to b". Two stay separate, as in "1, 2 and 24", and
  // "and" stands before the last part, whether that is a key or a run.
  EXPECT_EQ(vb::key_list({9, 10, 11, 12, 13, 14, 15, 16}), "9 to 16");
  EXPECT_EQ(vb::key_list({3, 5, 9, 10, 11, 12}), "3, 5 and 9 to 12");
  EXPECT_EQ(vb::key_list({1, 2, 24}), "1, 2 and 24");
  EXPECT_EQ(vb::key_list({7}), "7");
  EXPECT_EQ(vb::key_list({}), "none");
}

TEST(LibraryWrites, RefusesBadKeysAndThresholdsWhenQueued) {
  vb::LibraryWrites w;
  // Keys run from 1 to 24 and thresholds from 1 to 255, so these four calls probe just outside
  // each end.
  EXPECT_THROW(w.set_threshold(0, 30), vb::Error);
  EXPECT_THROW(w.set_threshold(25, 30), vb::Error);
  EXPECT_THROW(w.set_threshold(12, 0), vb::Error);
  EXPECT_THROW(w.set_threshold(12, 256), vb::Error);
  EXPECT_THROW(w.set_threshold_all(0), vb::Error);
  EXPECT_THROW(w.set("Multiple", 0), vb::Error);
  EXPECT_THROW(w.set("Nothing", 1), vb::Error);
  // A refused call must leave nothing behind in the queue.
  EXPECT_FALSE(w.pending());
  w.set_threshold(12, 30);
  EXPECT_TRUE(w.pending());
}

// The demo booted from reset, with writes armed before it runs.
class WritesOnTheDemo : public ::testing::Test {
 protected:
  WritesOnTheDemo() : board_(TOUCHKEY_IMAGE, vb::powered_up()) { board_.reset(); }

  // Runs until the next stop at a breakpoint (at most `max_ms`); the writes it made.
  std::vector<vb::LibraryWrite> RunToWrites(double max_ms = 50) {
    // Arms on each call, since the breakpoint goes once the writes are made. One test has already
    // armed by hand before it gets here, so arming twice must do no harm.
    writes_.arm(board_);
    const double end = board_.ms() + max_ms;
    while (board_.ms() < end) {
      // Slices of 1 ms let the time limit be checked between them. A stop of another kind does not
      // end the loop.
      if (board_.run_for_ms(1) == vb::Stop::Breakpoint) {
        auto done = writes_.apply(board_);
        // ADD_FAILURE rather than an ASSERT, which cannot be used in a function that returns a
        // value. The caller then gets an empty list and fails on its size.
        if (!done) ADD_FAILURE() << "a stop at " << board_.where(board_.pc()) << " not taken as the writes' own";
        return done.value_or(std::vector<vb::LibraryWrite>{});
      }
    }
    ADD_FAILURE() << "no stop at TSC_Start within " << max_ms << " ms";
    return {};
  }
  // Whether the board runs `ms` without stopping at a breakpoint.
  bool RunsWithoutStop(double ms) {
    const double end = board_.ms() + ms;
    while (board_.ms() < end) {
      // Stricter than a check for breakpoints: a stop for any reason but the deadline gives false.
      if (board_.run_for_ms(1) != vb::Stop::Deadline) return false;
    }
    return true;
  }
  // Keys count from 1 and the vector from 0, so key 12 is element 11.
  int Threshold(int key) { return vb::key_thresholds(board_)[static_cast<size_t>(key - 1)]; }

  vb::Board board_;
  vb::LibraryWrites writes_;
};

TEST_F(WritesOnTheDemo, WritesSettingsAndThresholdsAtTheFirstTscStart) {
  writes_.set("SingleFilter", 2);
  writes_.set("SignalNoiseRatio", 15);
  writes_.set("SingleFilter", 1);  // the later write of a name wins
  writes_.set_threshold(12, 25);
  const auto done = RunToWrites();
  // Stopped at the entry of TSC_Start, after TSC_Init and the enable calls.
  EXPECT_EQ(board_.pc() & ~1u, board_.symbol("TSC_Start").address & ~1u);
  // Four calls leave three writes, as the two for SingleFilter become one. SignalNoiseRatio comes
  // first although SingleFilter was queued before it, and the threshold follows the settings.
  ASSERT_EQ(done.size(), 3u);
  EXPECT_EQ(done[0].kind, Kind::Setting);
  EXPECT_EQ(done[0].setting->member, "SignalNoiseRatio");
  EXPECT_EQ(done[0].before, kDemo[7]);
  EXPECT_EQ(done[0].after, 15);
  EXPECT_EQ(done[1].setting->member, "SingleFilter");
  // The firmware's own 4, not the 2 from the replaced write.
  EXPECT_EQ(done[1].before, kDemo[2]);
  EXPECT_EQ(done[1].after, 1);
  EXPECT_EQ(done[2].kind, Kind::Threshold);
  EXPECT_EQ(done[2].key, 12);
  EXPECT_EQ(done[2].before, kDemoThreshold);
  EXPECT_EQ(done[2].after, 25);
  for (const auto& w : done) {
    EXPECT_TRUE(w.refused.empty());
    EXPECT_DOUBLE_EQ(w.ms, board_.ms());
  }
  EXPECT_GT(board_.ms(), 0);
  EXPECT_EQ(board_.get<uint8_t>("TK_OK_single"), 1);
  EXPECT_EQ(board_.get<uint8_t>("SignalNoiseRatio"), 15);
  EXPECT_EQ(Threshold(12), 25);
  EXPECT_EQ(Threshold(11), kDemoThreshold);
  // The global is named in brackets only where its name differs from the member's;
  // SignalNoiseRatio below has none.
  EXPECT_EQ(done[1].describe(), "the board sets SingleFilter (TK_OK_single) to 1, the firmware's was 4");
  EXPECT_EQ(done[0].describe(), "the board sets SignalNoiseRatio to 15, the firmware's was 30");
  EXPECT_EQ(done[2].describe(), "the board sets key 12's threshold (LINMIDU in TK_STRUCT) to 25, the firmware's was 40");
  // Done once: the breakpoint has gone, and the library keeps the values.
  EXPECT_FALSE(writes_.pending());
  EXPECT_TRUE(RunsWithoutStop(100));
  EXPECT_EQ(board_.get<uint8_t>("TK_OK_single"), 1);
  EXPECT_EQ(Threshold(12), 25);
}

TEST_F(WritesOnTheDemo, RefusesAThresholdForAKeyTheFirmwareDoesNotEnable) {
  // Key 5 is within 1 to 24, so queueing accepts it. Whether the firmware enabled it is only known
  // at TSC_Start, where the refusal is reported in the list without holding up key 9.
  writes_.set_threshold(5, 30);
  writes_.set_threshold(9, 35);
  const auto done = RunToWrites();
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0].key, 5);
  EXPECT_THAT(done[0].refused, HasSubstr("the firmware has not enabled key 5"));
  EXPECT_THAT(done[0].refused, HasSubstr("enabled: 9 to 16"));
  // What the key holds after the refusal, not the 30 that was asked for.
  EXPECT_EQ(done[0].after, 0);
  EXPECT_THAT(done[0].describe(), HasSubstr("the board does not set key 5's threshold (LINMIDU in TK_STRUCT) to 30: "));
  EXPECT_EQ(Threshold(5), 0);
  EXPECT_TRUE(done[1].refused.empty());
  EXPECT_EQ(Threshold(9), 35);
}

TEST_F(WritesOnTheDemo, ThresholdForAllGoesToEnabledKeysOnlyAndAKeyOfItsOwnWins) {
  writes_.set_threshold_all(33);
  writes_.set_threshold(14, 20);
  const auto done = RunToWrites();
  // One write for each enabled key, 9 to 16. Key 14 appears once, with its own 20 in place of the
  // common 33.
  ASSERT_EQ(done.size(), 8u);
  EXPECT_EQ(vb::enabled_keys(board_), (std::vector<int>{9, 10, 11, 12, 13, 14, 15, 16}));
  for (int key = 1; key <= 24; ++key) {
    const int want = key == 14 ? 20 : key >= 9 && key <= 16 ? 33 : 0;
    EXPECT_EQ(Threshold(key), want) << "key " << key;
  }
  // Keys that are not enabled are passed over here, not reported as refused, unlike a threshold
  // queued for such a key by number.
  for (const auto& w : done) EXPECT_TRUE(w.refused.empty()) << w.describe();
}

// Queued while the firmware runs (as a page does): written at the next TSC_Start,
// between two turns of the main loop and never inside an evaluation pass.
TEST_F(WritesOnTheDemo, AWriteQueuedLaterWaitsForTheNextTurnOfTheLoop) {
  EXPECT_TRUE(RunsWithoutStop(200));
  // From another thread, as a page's server would queue it.
  std::thread([&] { writes_.set("StrongFilter", 7); }).join();
  EXPECT_TRUE(writes_.pending());
  const double queued_ms = board_.ms();
  // The 5 ms limit requires the main loop to come back to TSC_Start within that time.
  const auto done = RunToWrites(5);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_GE(done[0].ms, queued_ms);
  EXPECT_EQ(done[0].before, kDemo[3]);
  EXPECT_EQ(board_.get<uint8_t>("TK_OK_strongest"), 7);
  EXPECT_EQ(board_.pc() & ~1u, board_.symbol("TSC_Start").address & ~1u);
  EXPECT_EQ(board_.get<uint8_t>("TOUCH_READ_OK"), 0);
}

TEST_F(WritesOnTheDemo, AStopElsewhereIsNotTheWritesOwn) {
  writes_.set("SingleFilter", 3);
  writes_.arm(board_);
  const uint32_t other = board_.symbol("TSC_Init").address & ~1u;
  // TSC_Init runs before the first TSC_Start, so this stop comes while the writes are still
  // waiting for theirs.
  board_.add_breakpoint(other);
  vb::Stop stop = vb::Stop::Deadline;
  for (int i = 0; i < 50 && stop != vb::Stop::Breakpoint; ++i) stop = board_.run_for_ms(1);
  ASSERT_EQ(stop, vb::Stop::Breakpoint);
  ASSERT_EQ(board_.pc() & ~1u, other);
  // A write made at this point would be lost, since TSC_Init is about to copy the record over the
  // globals. The queue therefore has to stay as it is.
  EXPECT_FALSE(writes_.apply(board_).has_value());
  EXPECT_TRUE(writes_.pending());
  // Must go before the next run, because RunToWrites takes the first breakpoint it meets to be the
  // writes' own.
  board_.remove_breakpoint(other);
  const auto done = RunToWrites();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].before, kDemo[2]);
  EXPECT_EQ(board_.get<uint8_t>("TK_OK_single"), 3);
}

TEST_F(WritesOnTheDemo, NothingQueuedArmsNothing) {
  writes_.arm(board_);
  EXPECT_TRUE(RunsWithoutStop(50));
  // No value at all, as opposed to an empty list of writes.
  EXPECT_FALSE(writes_.apply(board_).has_value());
}

}  // namespace
