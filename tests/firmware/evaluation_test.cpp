// Key evaluation on the image: TSC_DataProcessing with prepared readings, key
// records and parameters.
//
// Reminder of the rules the expected values below come from: working value W =
// TK_AP * 4096 / reading (16 bits; 0 for a reading of 0); a pass decides on the
// difference the previous pass stored (touched: threshold < difference; maximum:
// difference == MAX_TMP; dominant: ratio * MAX1_TMP / 10 < MAX_TMP) and then
// stores the new difference W - baseline (0 below the baseline, at most 255).
// Passes whose TK_TIMER (after its increment) is below 20 are warm-up passes.
#include <array>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "library_fixture.h"

namespace tk {
namespace {

// Both decisions of a key share this one byte: kSingleFlag is its bit 0 (value 1) and
// kStrongestFlag its bit 1 (value 2). A literal 3 in the records below therefore means that both
// are set.
uint8_t Flags(const TK_KeyFieldsDef& k) { return k.TK_SINGLE_strongest; }

// ============================================================ scan hand-over

class IdleCallTest : public EvaluationTest, public ::testing::WithParamInterface<uint8_t> {};

// The call must leave the state alone while TOUCH_READ_OK is 0, so the state is prepared to make a
// pass that ran anyway visible. Channel 8 is touched (60 > 40) and equals MAX_TMP, channel 9 shows
// a value below its baseline, and the timer would move with any evaluation.
TEST_P(IdleCallTest, WithoutACompletedScanNothingChanges) {
  SetU8("TK_TIMER", GetParam());
  SetRecord(8, {.TK_BASE_L = 400,
                .TK_DATA_TMP1 = 410,
                .TK_BIAN = 60,
                .TK_SINGLE_COUNT = 2,
                .TK_BASE_OK_COUNT = 3,
                .TK_BASE_UP_COUNT = 4,
                .TK_BASE_DOWN_COUNT = 5,
                .TK_strongest_COUNT = 1,
                .TK_SINGLE_strongest = 3,
                .LINMIDU = 40});
  SetRecord(9, {.TK_BASE_L = 300, .TK_DATA_TMP1 = 300, .TK_SINGLE_COUNT = 1, .TK_SINGLE_strongest = 1, .LINMIDU = 40});
  Hold(8, 470);
  Hold(9, 250);
  // This test calls TSC_DataProcessing directly instead of through Pass(), so the readings
  // prepared by Hold have to be written to the image here. Without them an evaluation that wrongly
  // ran would not see 470 and 250.
  board().set("TK_DATA", data_);
  SetU8("MAX_TMP", 60);
  SetU8("MAX1_TMP", 5);
  SetU8("MIN1", 5);
  // 0x300 is bits 8 and 9, matching the single flags stored in both records, and 9 is channel 8
  // plus 1. The results start out consistent with the records, as they would after a real pass.
  board().set<uint32_t>("TK_OUT_SINGLE", 0x300);
  SetU8("TK_OUT_strongest", 9);
  SetU8("TOUCH_READ_OK", 0);

  // The snapshot is taken after the last write of the preparation, so both calls are measured
  // against exactly this state. The second call shows that an idle call does not arm the next one
  // either.
  const auto before = TakeSnapshot();
  board().call("TSC_DataProcessing");
  board().call("TSC_DataProcessing");
  ExpectSameState(before, TakeSnapshot());
}

// The start values cover each timer situation: 0 and 7 would lead to a warm-up pass, 19 to the
// first normal pass, 110 to a pass in steady operation, and 255 would wrap to 0. In none of them
// may the idle call count.
INSTANTIATE_TEST_SUITE_P(Timers, IdleCallTest, ::testing::Values(0, 7, 19, 110, 255));

TEST_F(EvaluationTest, APassLowersTheScanFlagAndOnlyTheFirstCallEvaluates) {
  Live();
  Settled(8, 40, 400);
  Hold(8, 420);
  Pass();
  EXPECT_EQ(U8("TOUCH_READ_OK"), 0);
  EXPECT_EQ(board().get<decltype(data_)>("TK_DATA"), data_);  // readings are never written
  EXPECT_EQ(Record(8).TK_BIAN, 20);

  // Comparing with the state after the evaluated pass proves that the second call did nothing. Had
  // it evaluated 420 again, the change from the previous working value would be 0, and the stable
  // count of channel 8 would go from 0 to 1.
  const auto before = TakeSnapshot();
  board().call("TSC_DataProcessing");  // no new scan
  ExpectSameState(before, TakeSnapshot());
}

// ============================================================ working value

struct WorkingCase {
  // TK_AP sets the scale: 80 gives 80 * 4096 = 327680, which is already wider than 16 bits. The
  // column working holds the low 16 bits of the whole quotient, not the quotient of a truncated
  // scale.
  uint8_t ap;
  uint16_t reading;
  uint16_t working;
  // GoogleTest finds this friend by argument-dependent lookup and uses it to describe the case in
  // failure messages. The int{} conversion matters because a uint8_t would be streamed as a
  // character.
  friend void PrintTo(const WorkingCase& c, std::ostream* os) {
    *os << "TK_AP " << int{c.ap} << ", reading " << c.reading << " -> " << c.working;
  }
};

class WorkingValueTest : public EvaluationTest, public ::testing::WithParamInterface<WorkingCase> {};

// The working value is read from two places. TK_DATA_TMP1 takes it directly, and the baseline
// takes it because a warm-up pass raises a baseline of 0 to whatever is shown. For a working value
// of 0 both fields simply stay 0.
TEST_P(WorkingValueTest, IsTheScaleOverTheReadingInSixteenBits) {
  const auto& p = GetParam();
  Configure({.ap = p.ap});
  SetRecord(5, {.LINMIDU = 40});
  // HoldReading stores the raw reading, while Hold is given the working value that the channel
  // should show. These cases are about the division itself, so they have to supply the divisor.
  HoldReading(5, p.reading);
  Pass();  // the first pass after reset: warm-up, the baseline rises from 0 to W
  EXPECT_EQ(Record(5).TK_DATA_TMP1, p.working);
  EXPECT_EQ(Record(5).TK_BASE_L, p.working);
}

// The order of division and truncation decides the results. 327680 is 5 * 65536, so cutting the
// scale to 16 bits first would make every quotient for TK_AP 80 zero. Dividing first gives 327680
// / 3 = 109226, whose low 16 bits are 43690.
INSTANTIATE_TEST_SUITE_P(Cases, WorkingValueTest,
                         ::testing::Values(WorkingCase{80, 400, 819},     // 327680 / 400 = 819.2
                                           WorkingCase{80, 327, 1002},    // 1002.08
                                           WorkingCase{80, 4, 16384},     // 81920 - 65536
                                           WorkingCase{80, 3, 43690},     // 109226 - 65536
                                           WorkingCase{80, 2, 32768},     // 163840 = 0x28000
                                           WorkingCase{80, 5, 0},         // 65536
                                           WorkingCase{80, 1, 0},         // 327680 = 0x50000
                                           WorkingCase{80, 0, 0},         // no reading: no division
                                           WorkingCase{80, 65535, 5},     // 5.00008
                                           WorkingCase{255, 1, 61440},    // 1044480 = 0xFF000
                                           WorkingCase{255, 1021, 1022},  // 1022.99
                                           WorkingCase{255, 65535, 15},   // 15.9
                                           WorkingCase{1, 4096, 1}, WorkingCase{1, 4097, 0}, WorkingCase{0, 100, 0}),
                         [](const auto& info) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names and requires them to be unique within the suite. Each pair of
                           // TK_AP and reading may therefore appear only once in the list.
                           return "ap" + std::to_string(info.param.ap) + "_reading" +
                                  std::to_string(info.param.reading);
                         });

// A working value of 0 lies 300 below the baseline, and the unsigned subtraction must not turn
// that into a huge rise. The key gets a difference of 0 and one count downwards. A limit of 0 keys
// makes the timer show whether the key was counted.
TEST_F(EvaluationTest, AReadingOfZeroIsAWorkingValueOfZeroBelowTheBaseline) {
  Configure({.max_keys = 0});
  Live();
  Settled(5, 40, 300);
  HoldReading(5, 0);
  Pass();
  const auto k = Record(5);
  EXPECT_EQ(k.TK_DATA_TMP1, 0);
  EXPECT_EQ(k.TK_BIAN, 0);
  EXPECT_EQ(k.TK_BASE_DOWN_COUNT, 1);
  EXPECT_EQ(k.TK_BASE_UP_COUNT, 0);
  EXPECT_EQ(U8("MAX_TMP"), 0);
  EXPECT_EQ(U8("MIN1"), 255);  // not at or above its baseline
  // 20 < 0 is false: not counted, so even a limit of 0 keys does not reject.
  EXPECT_EQ(U8("TK_TIMER"), kRunning);
}

// ============================================================ warm-up

TEST_F(EvaluationTest, WarmUpRaisesEachBaselineToTheLargestWorkingValueSoFar) {
  SetRecord(8, {.LINMIDU = 40});
  SetRecord(9, {.LINMIDU = 40});
  // There are 19 values because the timer runs from 0 to 19 in these passes, and 20 would already
  // be a normal pass. The list contains falls, repeats and deep drops such as 366 to 100, which
  // must not pull the baseline down.
  const std::array<uint16_t, 19> shown = {300, 320, 310, 350, 340, 345, 330, 360, 355, 300,
                                          290, 365, 365, 364, 200, 366, 100, 250, 366};
  // This is the running maximum of the list above. Pass 3 shows 310 and keeps 320, pass 4 shows
  // 350 and takes it, and the 200 in pass 15 leaves 365 in place.
  const std::array<uint16_t, 19> baseline = {300, 320, 320, 350, 350, 350, 350, 360, 360, 360,
                                             360, 365, 365, 365, 365, 366, 366, 366, 366};
  Hold(9, 500);
  HoldReading(10, 400);  // disabled: its reading is ignored
  for (int p = 1; p <= 19; ++p) {
    SCOPED_TRACE("pass " + std::to_string(p));
    Hold(8, shown[p - 1]);
    Pass();
    EXPECT_EQ(U8("TK_TIMER"), p);
    // Comparing the whole record also proves what a warm-up pass leaves out. In pass 2 the value
    // 320 is 20 above the old baseline of 300, yet the difference and the three baseline counters
    // remain 0.
    EXPECT_EQ(Record(8), (KeyRecord{.TK_BASE_L = baseline[p - 1], .TK_DATA_TMP1 = shown[p - 1], .LINMIDU = 40}));
    EXPECT_EQ(Record(9), (KeyRecord{.TK_BASE_L = 500, .TK_DATA_TMP1 = 500, .LINMIDU = 40}));
    EXPECT_EQ(Record(10), KeyRecord{});
    EXPECT_EQ(Singles(), 0u);
    EXPECT_EQ(Strongest(), 0);
    EXPECT_EQ(U8("MAX_TMP"), 0);
    EXPECT_EQ(U8("MAX1_TMP"), 0);
    EXPECT_EQ(U8("MIN1"), 255);
  }
}

TEST_F(EvaluationTest, WarmUpZeroesTheDebounceCountersAndKeepsFlagsDifferenceAndBaselineCounters) {
  // Speeds of 0 and a limit of 0 keys would step every baseline and reject
  // every normal pass: a warm-up pass does neither.
  Configure({.max_keys = 0, .up = 0, .down = 0, .equal = 0});
  // The pass increments 5 to 6, which is below 20 and so makes it a warm-up pass. Live() is not
  // used here because it would put the timer into normal operation.
  SetU8("TK_TIMER", 5);
  // Each counter gets its own non-zero value, so a counter that is cleared, stepped or mixed up
  // with another one shows in the comparison. After the pass just the two debounce counters, here
  // 3 and 2, may have become 0.
  SetRecord(8, {.TK_BASE_L = 400,
                .TK_DATA_TMP1 = 410,
                .TK_BIAN = 77,
                .TK_SINGLE_COUNT = 3,
                .TK_BASE_OK_COUNT = 4,
                .TK_BASE_UP_COUNT = 5,
                .TK_BASE_DOWN_COUNT = 6,
                .TK_strongest_COUNT = 2,
                .TK_SINGLE_strongest = 3,
                .LINMIDU = 40});
  SetRecord(9, {.TK_BASE_L = 300,
                .TK_DATA_TMP1 = 300,
                .TK_BIAN = 10,
                .TK_SINGLE_COUNT = 1,
                .TK_SINGLE_strongest = 1,
                .LINMIDU = 40});
  Hold(8, 390);  // below the baseline: it stays
  Hold(9, 450);  // above: the baseline becomes 450
  // The published values start non-zero so that their reset can be seen. A warm-up pass puts the
  // two maxima to 0 and the minimum to 255, the values a search over differences starts from.
  SetU8("MAX_TMP", 77);
  SetU8("MAX1_TMP", 10);
  SetU8("MIN1", 10);
  board().set<uint32_t>("TK_OUT_SINGLE", 0x300);
  SetU8("TK_OUT_strongest", 9);
  Pass();
  EXPECT_EQ(U8("TK_TIMER"), 6);
  // The difference of 77 survives although 390 is below the baseline and a normal pass would store
  // 0. This is why the first normal pass after a warm-up decides on differences that are older
  // than the warm-up.
  EXPECT_EQ(Record(8), (KeyRecord{.TK_BASE_L = 400,
                                  .TK_DATA_TMP1 = 390,
                                  .TK_BIAN = 77,
                                  .TK_SINGLE_COUNT = 0,
                                  .TK_BASE_OK_COUNT = 4,
                                  .TK_BASE_UP_COUNT = 5,
                                  .TK_BASE_DOWN_COUNT = 6,
                                  .TK_strongest_COUNT = 0,
                                  .TK_SINGLE_strongest = 3,
                                  .LINMIDU = 40}));
  EXPECT_EQ(Record(9),
            (KeyRecord{.TK_BASE_L = 450, .TK_DATA_TMP1 = 450, .TK_BIAN = 10, .TK_SINGLE_strongest = 1, .LINMIDU = 40}));
  // The flags stay in the records but reach no result.
  EXPECT_EQ(Singles(), 0u);
  EXPECT_EQ(Strongest(), 0);
  EXPECT_EQ(U8("MAX_TMP"), 0);
  EXPECT_EQ(U8("MAX1_TMP"), 0);
  EXPECT_EQ(U8("MIN1"), 255);
}

// One timer step: before is the value in the image ahead of the pass, warm_up the mode the pass
// must choose, and after the value it leaves behind. The mode depends on the incremented timer, so
// before is one less than the value compared with 20.
struct TimerCase {
  uint8_t before;
  bool warm_up;
  uint8_t after;
  friend void PrintTo(const TimerCase& c, std::ostream* os) { *os << "TK_TIMER " << int{c.before}; }
};

class TimerModeTest : public EvaluationTest, public ::testing::WithParamInterface<TimerCase> {};

TEST_P(TimerModeTest, PassesBelowTwentyAreWarmUpPasses) {
  const auto& p = GetParam();
  // With a limit of 3 the starting count of 2 is below the cap. The three possible outcomes
  // therefore stay distinct: 0 for a warm-up pass, 1 for a normal release, and 3 if the key were
  // wrongly taken as touched.
  Configure({.single = 3});
  SetU8("TK_TIMER", p.before);
  SetRecord(4, {.TK_BASE_L = 300, .TK_DATA_TMP1 = 300, .TK_SINGLE_COUNT = 2, .LINMIDU = 40});
  Hold(4, 350);
  Pass();
  EXPECT_EQ(U8("TK_TIMER"), p.after);
  const auto k = Record(4);
  // The same value of 350 has opposite effects in the two modes. A warm-up pass takes it into the
  // baseline and publishes no difference, whereas a normal pass keeps 300 and measures 50.
  if (p.warm_up) {
    EXPECT_EQ(k.TK_BASE_L, 350);
    EXPECT_EQ(k.TK_SINGLE_COUNT, 0);
    EXPECT_EQ(k.TK_BIAN, 0);
    EXPECT_EQ(U8("MAX_TMP"), 0);
  } else {
    EXPECT_EQ(k.TK_BASE_L, 300);
    EXPECT_EQ(k.TK_SINGLE_COUNT, 1);  // not touched (difference 0 before): 2 - 1
    EXPECT_EQ(k.TK_BIAN, 50);
    EXPECT_EQ(U8("MAX_TMP"), 50);
  }
}

// 18 and 19 lie on either side of the limit: 18 becomes 19 and warms up, 19 becomes 20 and is
// normal. From 20 up to 254 the incremented value stays at 20 or more, and the pass then sets the
// timer to 110.
INSTANTIATE_TEST_SUITE_P(Timers, TimerModeTest,
                         ::testing::Values(TimerCase{0, true, 1}, TimerCase{18, true, 19},
                                           TimerCase{19, false, kRunning}, TimerCase{20, false, kRunning},
                                           TimerCase{109, false, kRunning}, TimerCase{110, false, kRunning},
                                           TimerCase{111, false, kRunning}, TimerCase{254, false, kRunning},
                                           // 255 + 1 wraps to 0 in 8 bits: a warm-up pass again
                                           TimerCase{255, true, 0}),
                         [](const auto& info) { return "timer" + std::to_string(info.param.before); });

// Each pass increments 110 to 111 and an enabled channel sets it back to 110. Without that the
// 8-bit timer would reach 255 and wrap to 0, which would start another warm-up in the middle of
// operation.
TEST_F(EvaluationTest, NormalOperationHoldsTheTimerAt110) {
  Live();
  Settled(8, 40, 400);
  Hold(8, 400);
  for (int p = 1; p <= 5; ++p) {
    Pass();
    EXPECT_EQ(U8("TK_TIMER"), kRunning) << "pass " << p;
  }
}

TEST_F(EvaluationTest, WithoutEnabledChannelsTheTimerKeepsCounting) {
  // The timer is set to 110 only at an enabled channel of a normal pass.
  Live();
  // From 110 the timer goes to 111 and 112 because no enabled channel sets it back. Nothing takes
  // part in the search for the minimum either, so MIN1 keeps its starting value of 255.
  Pass();
  EXPECT_EQ(U8("TK_TIMER"), 111);
  Pass();
  EXPECT_EQ(U8("TK_TIMER"), 112);
  EXPECT_EQ(Singles(), 0u);
  EXPECT_EQ(U8("MIN1"), 255);
}

// Live() is left out on purpose: the timer has to start from its reset value of 0 so that the
// whole path from reset to the first decision is run through.
TEST_F(EvaluationTest, FirstNormalPassIsTwentyAndFirstDecisionsComeInPass21) {
  SetRecord(8, {.LINMIDU = 40});
  SetRecord(9, {.LINMIDU = 40});
  Hold(8, 340);
  Hold(9, 500);
  for (int p = 1; p <= 19; ++p) {
    Pass();
    // ASSERT stops the test at the first deviation. The exact records checked below build on 19
    // correct warm-up passes, and further failures would only repeat the first one.
    ASSERT_EQ(U8("TK_TIMER"), p);
    ASSERT_EQ(Singles(), 0u);
    ASSERT_EQ(Strongest(), 0);
  }
  ASSERT_EQ(Record(8).TK_BASE_L, 340);

  // Pass 20: a touch (80 above the baseline) is measured, but the decisions
  // see the differences stored before the warm-up: 0 after reset.
  Hold(8, 420);
  Pass();
  EXPECT_EQ(U8("TK_TIMER"), kRunning);
  EXPECT_EQ(Singles(), 0u);
  EXPECT_EQ(Strongest(), 0);
  // Channel 8: unstable (change 80 > 340 / 256 = 1), one pass at or above.
  EXPECT_EQ(Record(8),
            (KeyRecord{.TK_BASE_L = 340, .TK_DATA_TMP1 = 420, .TK_BIAN = 80, .TK_BASE_UP_COUNT = 1, .LINMIDU = 40}));
  // Channel 9 stays at 500, so its change is 0 and counts as stable. Being exactly on the baseline
  // counts as at or above, which is why its up count rises too.
  EXPECT_EQ(Record(9), (KeyRecord{.TK_BASE_L = 500,
                                  .TK_DATA_TMP1 = 500,
                                  .TK_BIAN = 0,
                                  .TK_BASE_OK_COUNT = 1,
                                  .TK_BASE_UP_COUNT = 1,
                                  .LINMIDU = 40}));
  // Channel 8 supplies the largest difference, 80. Channel 9 takes part with a difference of 0, so
  // it accounts for both the second-largest value and the minimum.
  EXPECT_EQ(U8("MAX_TMP"), 80);
  EXPECT_EQ(U8("MAX1_TMP"), 0);
  EXPECT_EQ(U8("MIN1"), 0);

  // Pass 21: touched (40 < 80), the maximum and dominant (30 * 0 / 10 < 80);
  // with both filters 0 both flags come at once.
  Pass();
  EXPECT_EQ(U8("TK_TIMER"), kRunning);
  EXPECT_EQ(Singles(), 1u << 8);
  EXPECT_EQ(Strongest(), 9);
  // The up count is 1 and not 2: a touched pass first clears the baseline counters and then counts
  // itself. The stable count becomes 1 because 420 follows 420.
  EXPECT_EQ(Record(8), (KeyRecord{.TK_BASE_L = 340,
                                  .TK_DATA_TMP1 = 420,
                                  .TK_BIAN = 80,
                                  .TK_BASE_OK_COUNT = 1,
                                  .TK_BASE_UP_COUNT = 1,
                                  .TK_SINGLE_strongest = kSingleFlag | kStrongestFlag,
                                  .LINMIDU = 40}));
  // Channel 9 is not touched, so nothing clears its counters and the second pass brings them to 2.
  // It shows what an untouched key does next to the restart of channel 8.
  EXPECT_EQ(Record(9), (KeyRecord{.TK_BASE_L = 500,
                                  .TK_DATA_TMP1 = 500,
                                  .TK_BIAN = 0,
                                  .TK_BASE_OK_COUNT = 2,
                                  .TK_BASE_UP_COUNT = 2,
                                  .LINMIDU = 40}));
}

// ============================================================ debounce, one pass

struct DebounceCase {
  std::string name;
  // The limits for the two debounce counters. A clear flag is set when its counter would go past
  // the limit, so a limit of 2 needs three counted passes, and a limit of 0 needs one.
  uint8_t single_limit, strongest_limit;
  uint8_t difference;  // stored by the previous pass; threshold 40
  // The largest and second-largest difference as the previous pass published them. Making max_tmp
  // different from difference is how a case says that some other key is the maximum.
  uint8_t max_tmp, max1_tmp;
  uint8_t single_count, strongest_count, flags;                 // before
  // The expected state after exactly one pass. The flags use 1 for single, 2 for strongest and 3
  // for both.
  uint8_t want_single_count, want_strongest_count, want_flags;  // after
  friend void PrintTo(const DebounceCase& c, std::ostream* os) { *os << c.name; }
};

class DebounceTest : public EvaluationTest, public ::testing::WithParamInterface<DebounceCase> {};

// All inputs of the decision are written directly instead of being produced by earlier passes.
// Each case can so start from any combination of counters, flags and maxima, and it checks a
// single transition.
TEST_P(DebounceTest, OnePassMovesTheCountersAndFlags) {
  const auto& p = GetParam();
  Configure({.single = p.single_limit, .strongest = p.strongest_limit});
  Live();
  SetRecord(5, {.TK_BASE_L = 400,
                .TK_DATA_TMP1 = 400,
                .TK_BIAN = p.difference,
                .TK_SINGLE_COUNT = p.single_count,
                .TK_strongest_COUNT = p.strongest_count,
                .TK_SINGLE_strongest = p.flags,
                .LINMIDU = 40});
  SetU8("MAX_TMP", p.max_tmp);
  SetU8("MAX1_TMP", p.max1_tmp);
  // The key now shows its baseline value, so the new difference is 0. A decision that used the new
  // measurement instead of the stored one would see a release and fail the cases with a difference
  // of 60.
  Hold(5, 400);
  Pass();
  const auto k = Record(5);
  EXPECT_EQ(k.TK_SINGLE_COUNT, p.want_single_count);
  EXPECT_EQ(k.TK_strongest_COUNT, p.want_strongest_count);
  EXPECT_EQ(Flags(k), p.want_flags);
  // Channel 5 owns bit 5 of the single result, while the strongest result is a key number, channel
  // plus 1, so 6. A strongest result of 0 means that no key holds the flag.
  EXPECT_EQ(Singles(), (p.want_flags & kSingleFlag) ? 1u << 5 : 0u);
  EXPECT_EQ(Strongest(), (p.want_flags & kStrongestFlag) ? 6 : 0);
}

// Touched: difference 60 > 40. Maximum: MAX_TMP 60 (not: 70). Dominant:
// MAX1_TMP 10 (30 * 10 / 10 = 30 < 60); not dominant: MAX1_TMP 20 (60 < 60 fails).
INSTANTIATE_TEST_SUITE_P(Table, DebounceTest,
                         ::testing::Values(
                             // strongest flag set, maximum, dominant: +1 then +1 again, at most the limit
                             DebounceCase{"flag_max_dominant_adds_two", 2, 3, 60, 60, 10, 0, 0, 2, 1, 2, 2},
                             DebounceCase{"flag_max_dominant_capped", 2, 3, 60, 60, 10, 0, 2, 2, 1, 3, 2},
                             DebounceCase{"flag_max_dominant_full", 2, 3, 60, 60, 10, 0, 3, 2, 1, 3, 2},
                             DebounceCase{"flag_max_dominant_limit0", 2, 0, 60, 60, 10, 0, 0, 2, 1, 0, 2},
                             // strongest flag set, maximum, not dominant: +1 at most the limit, kept
                             DebounceCase{"flag_max_not_dominant_adds_one", 2, 3, 60, 60, 20, 0, 1, 2, 1, 2, 2},
                             DebounceCase{"flag_max_not_dominant_full", 2, 3, 60, 60, 20, 0, 3, 2, 1, 3, 2},
                             // ... except with a limit of 0: capped to 0, then cleared
                             DebounceCase{"flag_max_not_dominant_limit0", 2, 0, 60, 60, 20, 0, 0, 2, 1, 0, 0},
                             // strongest flag clear, maximum, dominant: +1, the flag once it passes the limit
                             DebounceCase{"noflag_max_dominant_counts", 2, 3, 60, 60, 10, 0, 1, 0, 1, 2, 0},
                             DebounceCase{"noflag_max_dominant_at_limit", 2, 3, 60, 60, 10, 0, 2, 0, 1, 3, 0},
                             DebounceCase{"noflag_max_dominant_passes_limit", 2, 3, 60, 60, 10, 0, 3, 0, 1, 3, 2},
                             DebounceCase{"noflag_max_dominant_limit0", 2, 0, 60, 60, 10, 0, 0, 0, 1, 0, 2},
                             // strongest flag clear, maximum, not dominant: unchanged
                             DebounceCase{"noflag_max_not_dominant", 2, 3, 60, 60, 20, 0, 2, 0, 1, 2, 0},
                             // not the maximum: counts down, and clears the flag at 0
                             DebounceCase{"not_max_counts_down", 2, 3, 60, 70, 10, 0, 2, 2, 1, 1, 2},
                             DebounceCase{"not_max_counts_down_to_zero", 2, 3, 60, 70, 10, 0, 1, 2, 1, 0, 2},
                             DebounceCase{"not_max_at_zero_clears_strongest", 2, 3, 60, 70, 10, 0, 0, 3, 1, 0, 1},
                             // the single counter: +1 at most the limit, the flag once it passes it
                             DebounceCase{"single_counts", 2, 3, 60, 70, 10, 1, 0, 0, 2, 0, 0},
                             DebounceCase{"single_passes_limit", 2, 3, 60, 70, 10, 2, 0, 0, 2, 0, 1},
                             DebounceCase{"single_flag_kept_while_counting", 2, 3, 60, 70, 10, 0, 0, 1, 1, 0, 1},
                             DebounceCase{"single_limit0", 0, 3, 60, 70, 10, 0, 0, 0, 0, 0, 1},
                             // not touched (40 is not above 40): counts down keeping both flags ...
                             DebounceCase{"released_counts_down", 2, 3, 40, 40, 0, 2, 2, 3, 1, 2, 3},
                             DebounceCase{"released_counts_down_to_zero", 2, 3, 40, 40, 0, 1, 3, 3, 0, 3, 3},
                             // ... and at 0 clears both flags and the strongest counter
                             DebounceCase{"released_at_zero_clears_both", 2, 3, 40, 40, 0, 0, 2, 3, 0, 0, 0},
                             DebounceCase{"no_difference_at_zero", 2, 3, 0, 0, 0, 0, 1, 2, 0, 0, 0}),
                         [](const auto& info) { return info.param.name; });

// ============================================================ debounce timing

TEST_F(EvaluationTest, SingleFilter4SetsTheFlagFivePassesAfterTheTouchAndDropsItFivePassesAfterRelease) {
  // With a limit of 4 the fifth touched pass sets the flag, and one more pass lies before it
  // because decisions use the stored difference. Release has the same delay: one pass until it is
  // seen, four to count down, and a flag that goes on the pass after.
  Configure({.single = 4});
  Live();
  Settled(11, 40, 400);
  // Passes 1 to 9 measure a difference of 41 (n = 1), passes 10 on 40, which is
  // not above the threshold (m = 10).
  const std::array<uint8_t, 16> single_count = {0, 1, 2, 3, 4, 4, 4, 4, 4, 4, 3, 2, 1, 0, 0, 0};
  // Pass 1 measures 41 but still sees 0, pass 5 reaches the count of 4, and pass 6 would reach 5,
  // so it sets the flag and stays at 4. Pass 11 is the first to see 40. Pass 14 brings the count
  // to 0, and pass 15 clears both flags.
  for (int p = 1; p <= 16; ++p) {
    SCOPED_TRACE("pass " + std::to_string(p));
    Hold(11, p < 10 ? 441 : 440);
    Pass();
    const auto k = Record(11);
    EXPECT_EQ(k.TK_SINGLE_COUNT, single_count[p - 1]);
    const bool single = p >= 6 && p <= 14;     // n + 5 .. m + 4
    const bool strongest = p >= 2 && p <= 14;  // filter 0: from the first touched pass
    EXPECT_EQ(Flags(k), (single ? kSingleFlag : 0) | (strongest ? kStrongestFlag : 0));
    EXPECT_EQ(Singles(), single ? 1u << 11 : 0u);
    EXPECT_EQ(Strongest(), strongest ? 12 : 0);
  }
}

TEST_F(EvaluationTest, SingleFilter0FollowsEveryPassWithOnePassDelay) {
  Live();
  Settled(3, 40, 400);
  // Values of 441 are touches, 440 is exactly at the threshold and is not. With a limit of 0 one
  // touched pass sets the flag and one untouched pass clears it, so the row of results is this row
  // moved by one pass.
  const std::array<uint16_t, 6> shown = {441, 440, 440, 441, 441, 440};
  const std::array<bool, 6> single = {false, true, false, false, true, true};
  for (int p = 1; p <= 6; ++p) {
    Hold(3, shown[p - 1]);
    Pass();
    EXPECT_EQ(Singles(), single[p - 1] ? 1u << 3 : 0u) << "pass " << p;
  }
}

TEST_F(EvaluationTest, StrongFilter3SetsTheStrongestFlagOnTheFourthTouchedDominantPass) {
  Configure({.strongest = 3});
  Live();
  Settled(11, 40, 400);
  Hold(11, 460);
  // Pass 1 sees no difference yet, passes 2 to 4 count to 3, and pass 5 would reach 4. That sets
  // the flag while the counter is held at 3.
  const std::array<uint8_t, 6> count = {0, 1, 2, 3, 3, 3};
  for (int p = 1; p <= 6; ++p) {
    SCOPED_TRACE("pass " + std::to_string(p));
    Pass();
    EXPECT_EQ(Record(11).TK_strongest_COUNT, count[p - 1]);
    EXPECT_EQ(Strongest(), p >= 5 ? 12 : 0);
    // The strongest decision does not wait for the single one, nor the other way.
    EXPECT_EQ(Singles(), p >= 2 ? 1u << 11 : 0u);
  }
}

TEST_F(EvaluationTest, StrongestKeyKeptWhileTheMaximumAndLostAfterCountingDown) {
  Configure({.strongest = 3});
  Live();
  // Key 12 holds the strongest flag with a full counter; the previous pass had
  // only its difference of 60.
  SetRecord(11, {.TK_BASE_L = 400,
                 .TK_DATA_TMP1 = 460,
                 .TK_BIAN = 60,
                 .TK_BASE_UP_COUNT = 1,
                 .TK_strongest_COUNT = 3,
                 .TK_SINGLE_strongest = 3,
                 .LINMIDU = 40});
  Settled(12, 40, 400);
  // MAX_TMP has to equal the stored difference of channel 11, otherwise pass 1 would not take it
  // for the maximum and would start counting down at once.
  SetU8("MAX_TMP", 60);
  Hold(11, 460);  // 60
  Hold(12, 450);  // 50: from pass 2 on 30 * 50 / 10 = 150 < 60 fails, key 12 no longer dominates
  // The strongest counter of channel 11 and whether its flag is still set, both after the pass
  // with the same number.
  struct Expect {
    uint8_t count;
    bool flag;
  };
  const std::array<Expect, 7> want = {{
      {3, true},   // maximum and dominant: +2 capped at 3
      {3, true},   // maximum, not dominant: +1 capped, no count-down
      {3, true},   // the same; this pass measures key 13 at 70
      {2, true},   // key 13 is the maximum now: count down
      {1, true},   //
      {0, true},   // the counter reaches 0, the flag stays ...
      {0, false},  // ... until the next pass that is not the maximum
  }};
  for (int p = 1; p <= 7; ++p) {
    SCOPED_TRACE("pass " + std::to_string(p));
    // Channel 12 measures 70 in pass 3, but that pass still decides on 60 against 50. Pass 4 is
    // the first to see 70 as the maximum, so the count falls 2, 1, 0 in passes 4 to 6 and the flag
    // goes in pass 7.
    if (p == 3) Hold(12, 470);
    Pass();
    EXPECT_EQ(Record(11).TK_strongest_COUNT, want[p - 1].count);
    // Only the strongest bit is compared. Channel 11 keeps a difference of 60 above its threshold
    // throughout, so its single flag is set as well and would disturb a comparison of the whole
    // byte.
    EXPECT_EQ((Flags(Record(11)) & kStrongestFlag) != 0, want[p - 1].flag);
    // Key 13 never dominates (30 * 60 / 10 = 180 is not below 70) and never gains it.
    EXPECT_EQ(Flags(Record(12)) & kStrongestFlag, 0);
    EXPECT_EQ(Strongest(), want[p - 1].flag ? 12 : 0);
  }
}

// ============================================================ dominance

struct DominanceCase {
  // The ratio is in tenths: 30 asks for a largest difference above three times the second. max
  // serves both as the stored difference of the key and as MAX_TMP, so the key is the maximum in
  // each case and dominance alone decides.
  uint8_t ratio, max1, max;
  bool dominant;
  friend void PrintTo(const DominanceCase& c, std::ostream* os) {
    *os << "ratio " << int{c.ratio} << ", second " << int{c.max1} << ", largest " << int{c.max};
  }
};

class DominanceTest : public EvaluationTest, public ::testing::WithParamInterface<DominanceCase> {};

TEST_P(DominanceTest, TheLargestDifferenceMustExceedRatioTimesTheSecondOverTen) {
  const auto& p = GetParam();
  Configure({.ratio = p.ratio});
  Live();
  // Threshold 1: every difference from 2 on is a touch.
  SetRecord(7, {.TK_BASE_L = 400, .TK_DATA_TMP1 = 400, .TK_BIAN = p.max, .LINMIDU = 1});
  SetU8("MAX_TMP", p.max);
  SetU8("MAX1_TMP", p.max1);
  Hold(7, 400);
  Pass();
  EXPECT_EQ((Flags(Record(7)) & kStrongestFlag) != 0, p.dominant);
  EXPECT_EQ(Strongest(), p.dominant ? 8 : 0);
}

// The pairs sit on both sides of the strict comparison. For ratio 25 and a second of 3, 75 / 10
// gives 7, so 7 fails and 8 passes. In 8 bits 100 * 20 would be 208 and give 20, making 200 look
// dominant.
INSTANTIATE_TEST_SUITE_P(Cases, DominanceTest,
                         ::testing::Values(DominanceCase{30, 30, 90, false},     // 900 / 10 = 90, not below 90
                                           DominanceCase{30, 30, 91, true},      //
                                           DominanceCase{10, 50, 50, false},     // equal is not enough
                                           DominanceCase{10, 50, 51, true},      //
                                           DominanceCase{25, 3, 7, false},       // 75 / 10 truncates to 7
                                           DominanceCase{25, 3, 8, true},        //
                                           DominanceCase{100, 20, 200, false},   // 2000 / 10: the product needs 16 bits
                                           DominanceCase{100, 20, 201, true},    //
                                           DominanceCase{9, 255, 229, false},    // 2295 / 10 = 229
                                           DominanceCase{9, 255, 230, true},     //
                                           DominanceCase{255, 255, 255, false},  // 65025 / 10 = 6502
                                           DominanceCase{30, 0, 2, true},        // no second difference
                                           DominanceCase{0, 2, 2, true}),        // a ratio of 0: any maximum dominates
                         [](const auto& info) {
                           return "ratio" + std::to_string(info.param.ratio) + "_second" +
                                  std::to_string(info.param.max1) + "_max" + std::to_string(info.param.max);
                         });

class TiedMaximumTest : public EvaluationTest, public ::testing::WithParamInterface<uint8_t> {};

// Two keys share the largest difference, so MAX1_TMP equals MAX_TMP. From a ratio of 10 on the
// product divided by 10 is at least the maximum itself, and the strict comparison fails for both
// keys.
TEST_P(TiedMaximumTest, TwoEqualLargestDifferencesLetNobodyBecomeStrongest) {
  Configure({.ratio = GetParam()});
  Live();
  Settled(4, 40, 400);
  Settled(6, 40, 400);
  Hold(4, 460);
  Hold(6, 460);
  Pass();
  // 60 and 60: the second equal one becomes the second-largest.
  EXPECT_EQ(U8("MAX_TMP"), 60);
  EXPECT_EQ(U8("MAX1_TMP"), 60);
  // The first pass only measures the differences. The passes from 2 on decide on them, and
  // repeating this shows that the tie stays unresolved and does not go to a key after some
  // counting.
  for (int p = 2; p <= 4; ++p) {
    Pass();
    // ratio * 60 / 10 is at least 60: neither dominates, both are touched.
    EXPECT_EQ(Strongest(), 0) << "pass " << p;
    EXPECT_EQ(Singles(), (1u << 4) | (1u << 6)) << "pass " << p;
  }
}

// 10 is the smallest ratio that blocks a tie: 10 * 60 / 10 is 60, which is not below 60. With 9
// the result is 54 and both keys dominate, which the next test uses.
INSTANTIATE_TEST_SUITE_P(Ratios, TiedMaximumTest, ::testing::Values(10, 30, 255));

TEST_F(EvaluationTest, TwoKeysGainingTheStrongestFlagReportTheHigherKeyNumber) {
  Configure({.ratio = 9});  // 9 * 60 / 10 = 54 < 60: tied maxima both dominate
  Live();
  Settled(4, 40, 400);
  Settled(6, 40, 400);
  Hold(4, 460);
  Hold(6, 460);
  // The first pass stores the differences and the maxima, the second decides on them. With both
  // filters at 0 one deciding pass is enough to set all four flags.
  Passes(2);
  EXPECT_EQ(Flags(Record(4)), kSingleFlag | kStrongestFlag);
  EXPECT_EQ(Flags(Record(6)), kSingleFlag | kStrongestFlag);
  EXPECT_EQ(Strongest(), 7);
}

// Two keys may hold the strongest flag at once because a released key keeps it until its single
// counter has run down. The result can name one key only, and it is the one on the higher channel.
TEST_F(EvaluationTest, TwoKeysHoldingTheStrongestFlagReportTheHigherKeyNumber) {
  Configure({.single = 3});
  Live();
  // Released keys counting down keep their flags.
  for (int c : {2, 20}) {
    // No difference is stored, so both keys count as released. The single count of 3 allows the
    // two passes of this test to count down to 1 without clearing the flag.
    SetRecord(c, {.TK_BASE_L = 400,
                  .TK_DATA_TMP1 = 400,
                  .TK_SINGLE_COUNT = 3,
                  .TK_strongest_COUNT = 1,
                  .TK_SINGLE_strongest = kStrongestFlag,
                  .LINMIDU = 40});
    Hold(c, 400);
  }
  Pass();
  EXPECT_EQ(Strongest(), 21);
  // A disabled key's flag no longer reaches the result.
  auto k = Record(20);
  // The record is read back and only the threshold is changed, so the strongest flag stays set in
  // it. The result must drop to channel 2, key number 3, because the channel is disabled and not
  // because its flag has gone.
  k.LINMIDU = 0;
  StoreRecord(20, k);
  Pass();
  EXPECT_EQ(Strongest(), 3);
}

// ============================================================ maxima and minimum

struct MaximaCase {
  std::string name;
  // Negative entries put a channel below its baseline. Such a channel stores a difference of 0 but
  // is left out of the search for the minimum.
  std::array<int, 3> differences;  // working value minus baseline of channels 1, 2, 3
  uint8_t max, max1, min1;
  friend void PrintTo(const MaximaCase& c, std::ostream* os) { *os << c.name; }
};

class MaximaTest : public EvaluationTest, public ::testing::WithParamInterface<MaximaCase> {};

TEST_P(MaximaTest, APassPublishesTheLargestTheSecondAndTheSmallestDifference) {
  const auto& p = GetParam();
  Live();
  for (int i = 0; i < 3; ++i) {
    // A threshold of 255 cannot be exceeded by a difference that is limited to 255, so no channel
    // is ever touched here. What remains is the search for the maxima and the minimum.
    Settled(i + 1, 255, 300);
    Hold(i + 1, static_cast<uint16_t>(300 + p.differences[i]));
  }
  Pass();
  EXPECT_EQ(U8("MAX_TMP"), p.max);
  EXPECT_EQ(U8("MAX1_TMP"), p.max1);
  EXPECT_EQ(U8("MIN1"), p.min1);
}

// The first three cases put the largest difference in each position, so it must push the former
// maximum down to second place whenever it comes. With all channels below, the starting values 0,
// 0 and 255 remain. In "limited" the difference 260 is cut to 255 before it is published.
INSTANTIATE_TEST_SUITE_P(Cases, MaximaTest,
                         ::testing::Values(MaximaCase{"rising_middle", {10, 50, 30}, 50, 30, 10},
                                           MaximaCase{"largest_first", {50, 10, 30}, 50, 30, 10},
                                           MaximaCase{"largest_last", {10, 30, 50}, 50, 30, 10},
                                           MaximaCase{"tied_largest_later", {30, 50, 50}, 50, 50, 30},
                                           MaximaCase{"tied_largest_first", {50, 50, 30}, 50, 50, 30},
                                           MaximaCase{"all_on_baseline", {0, 0, 0}, 0, 0, 0},
                                           MaximaCase{"all_below", {-20, -5, -1}, 0, 0, 255},
                                           MaximaCase{"below_takes_no_part", {-20, 0, 40}, 40, 0, 0},
                                           MaximaCase{"one_above", {-20, 5, -1}, 5, 0, 5},
                                           MaximaCase{"limited", {260, 20, -3}, 255, 20, 20}),
                         [](const auto& info) { return info.param.name; });

// ============================================================ difference limit

struct DifferenceCase {
  // TK_AP is part of the case because working values come from whole readings and not all can be
  // reached with one scale. With 80, readings 327 and 328 give 1002 and 999. With 255, reading
  // 1044 gives the wanted 1000.
  uint8_t ap;
  uint16_t baseline, working;
  uint8_t difference;
  friend void PrintTo(const DifferenceCase& c, std::ostream* os) {
    *os << "baseline " << c.baseline << ", working value " << c.working;
  }
};

class DifferenceTest : public EvaluationTest, public ::testing::WithParamInterface<DifferenceCase> {};

TEST_P(DifferenceTest, IsTheRiseAboveTheBaselineLimitedTo255) {
  const auto& p = GetParam();
  Configure({.ap = p.ap});
  Live();
  Settled(2, 255, p.baseline);
  Hold(2, p.working);
  Pass();
  EXPECT_EQ(Record(2).TK_BIAN, p.difference);
  EXPECT_EQ(U8("MAX_TMP"), p.difference);
  // The minimum tells two differences of 0 apart. A key exactly on its baseline takes part and
  // publishes 0, while a key below it takes no part and leaves 255.
  EXPECT_EQ(U8("MIN1"), p.working >= p.baseline ? p.difference : 255);
}

// 454, 455 and 456 give rises of 254, 255 and 256, one on each side of the limit and one on it.
// The rise must be compared with 255 in full width, since 256 and 512 both have a low byte of 0.
INSTANTIATE_TEST_SUITE_P(Cases, DifferenceTest,
                         ::testing::Values(DifferenceCase{80, 200, 500, 255},  // 300 above
                                           DifferenceCase{80, 200, 454, 254}, DifferenceCase{80, 200, 455, 255},
                                           DifferenceCase{80, 200, 456, 255},  // 256: not its low byte 0
                                           DifferenceCase{80, 0, 512, 255},    // 512: not its low byte 0
                                           DifferenceCase{80, 200, 200, 0},    // on the baseline
                                           DifferenceCase{80, 201, 200, 0},    // below it
                                           DifferenceCase{255, 100, 1000, 255},
                                           DifferenceCase{80, 0, 16384, 255}),  // reading 20
                         [](const auto& info) {
                           return "ap" + std::to_string(info.param.ap) + "_base" + std::to_string(info.param.baseline) +
                                  "_w" + std::to_string(info.param.working);
                         });

// ============================================================ values far apart

// Working value and baseline (or previous working value) 32768 or more apart: the
// arithmetic is unsigned, so a difference of 39960 is far above the baseline
// (limited to 255), a working value 40141 below it is below it, and a change from
// 65535 to 0 is a change of 65535, not of 1.
struct FarApartCase {
  // One pass on a single channel, given as the complete record before and after. The raw reading
  // is used instead of a working value because it can be chosen for an exact result, such as
  // 327680 / 8 = 40960.
  std::string name;
  KeyRecord before;
  uint16_t reading;  // with TK_AP 80
  KeyRecord after;
  uint8_t max_tmp;
  friend void PrintTo(const FarApartCase& c, std::ostream* os) { *os << c.name; }
};

class FarApartTest : public EvaluationTest, public ::testing::WithParamInterface<FarApartCase> {};

TEST_P(FarApartTest, DifferencesAndChangesAreUnsigned) {
  const FarApartCase& c = GetParam();
  Live();
  SetRecord(5, c.before);
  HoldReading(5, c.reading);
  Pass();
  EXPECT_EQ(Record(5), static_cast<TK_KeyFieldsDef>(c.after));
  EXPECT_EQ(U8("MAX_TMP"), c.max_tmp);
  // With one enabled channel the minimum equals the maximum, or stays 255 when the key lies below
  // its baseline. Taking 0 to mean "below" holds for the cases listed here. A case exactly on its
  // baseline would publish 0 for both.
  EXPECT_EQ(U8("MIN1"), c.max_tmp == 0 ? 255 : c.max_tmp);
}

// Signed 16-bit arithmetic would reverse the first two cases: a rise of 39960 would read as
// -25576, and a fall of 40141 as +25395. Three cases have a previous working value equal to the
// new one, so they are stable and count 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, FarApartTest,
    ::testing::Values(
        // Reading 8: W = 40960, 39960 above the baseline of 1000.
        FarApartCase{"far_above_the_baseline",
                     {.TK_BASE_L = 1000, .TK_DATA_TMP1 = 40960, .LINMIDU = 40},
                     8,
                     {.TK_BASE_L = 1000, .TK_DATA_TMP1 = 40960, .TK_BIAN = 255, .TK_BASE_OK_COUNT = 1,
                      .TK_BASE_UP_COUNT = 1, .LINMIDU = 40},
                     255},
        // Reading 400: W = 819, 40141 below the baseline of 40960.
        FarApartCase{"far_below_the_baseline",
                     {.TK_BASE_L = 40960, .TK_DATA_TMP1 = 819, .LINMIDU = 40},
                     400,
                     {.TK_BASE_L = 40960, .TK_DATA_TMP1 = 819, .TK_BASE_OK_COUNT = 1, .TK_BASE_DOWN_COUNT = 1,
                      .LINMIDU = 40},
                     0},
        // Reading 10: W = 32768, exactly 32768 above a baseline of 0.
        FarApartCase{"32768_above_a_zero_baseline",
                     {.TK_BASE_L = 0, .TK_DATA_TMP1 = 32768, .LINMIDU = 40},
                     10,
                     {.TK_BASE_L = 0, .TK_DATA_TMP1 = 32768, .TK_BIAN = 255, .TK_BASE_OK_COUNT = 1,
                      .TK_BASE_UP_COUNT = 1, .LINMIDU = 40},
                     255},
        // From a previous working value of 65535 to 0 (reading 0): not stable.
        FarApartCase{"change_from_65535_to_0",
                     {.TK_BASE_L = 40000, .TK_DATA_TMP1 = 65535, .TK_BASE_OK_COUNT = 5, .LINMIDU = 40},
                     0,
                     {.TK_BASE_L = 40000, .TK_DATA_TMP1 = 0, .TK_BASE_OK_COUNT = 0, .TK_BASE_DOWN_COUNT = 1,
                      .LINMIDU = 40},
                     0}),
    [](const auto& info) { return info.param.name; });

// ============================================================ multi-key count

struct CountCase {
  std::string name;
  // The value compared is half of this threshold, rounded down: both 40 and 41 give 20. The
  // working value must be above it, so 21 counts and 20 does not.
  uint8_t threshold;
  uint16_t baseline, working;
  bool counted;
  friend void PrintTo(const CountCase& c, std::ostream* os) { *os << c.name; }
};

class MultiKeyCountTest : public EvaluationTest, public ::testing::WithParamInterface<CountCase> {};

TEST_P(MultiKeyCountTest, CountsTheWorkingValueAgainstHalfTheThreshold) {
  const auto& p = GetParam();
  // With a limit of 0 a single counted key rejects the pass, and the timer tells the result: 18
  // after a rejection, 110 after an accepted pass. Live() is needed because a warm-up pass rejects
  // nothing.
  Configure({.max_keys = 0});  // one counted key is one too many
  Live();
  Settled(9, p.threshold, p.baseline);
  Hold(9, p.working);
  Pass();
  EXPECT_EQ(U8("TK_TIMER"), p.counted ? 18 : kRunning);
}

INSTANTIATE_TEST_SUITE_P(Cases, MultiKeyCountTest,
                         ::testing::Values(CountCase{"above_half", 40, 21, 21, true},  // 20 < 21
                                           CountCase{"at_half", 40, 20, 20, false},
                                           CountCase{"odd_threshold_above", 41, 21, 21, true},  // 41 / 2 = 20
                                           CountCase{"odd_threshold_at", 41, 20, 20, false},
                                           CountCase{"largest_threshold_above", 255, 128, 128, true},  // 127
                                           CountCase{"largest_threshold_at", 255, 127, 127, false},
                                           CountCase{"threshold1_small_value", 1, 5, 5, true},  // 0 < 5
                                           CountCase{"no_reading", 1, 0, 0, false},
                                           // the working value counts, not the difference (0 here)
                                           CountCase{"on_baseline", 40, 300, 300, true},
                                           CountCase{"below_baseline", 40, 500, 300, true},
                                           CountCase{"half_of_200_not_above", 200, 50, 100, false},
                                           CountCase{"half_of_200_above", 200, 50, 101, true}),
                         [](const auto& info) { return info.param.name; });

class KeyLimitTest : public EvaluationTest, public ::testing::WithParamInterface<int> {};

// All keys sit on their baselines and none is touched, yet each counts because 300 is above half
// of the threshold, 20. The count is about the size of the working values, not about touches.
TEST_P(KeyLimitTest, RejectsOnlyWhenMoreKeysCountThanTheLimit) {
  const int keys = GetParam();
  Configure({.max_keys = 2});
  Live();
  for (int c = 0; c < keys; ++c) {
    Settled(c, 40, 300);
    Hold(c, 300);
  }
  Pass();
  EXPECT_EQ(U8("TK_TIMER"), keys > 2 ? 18 : kRunning);
}

// 2 is exactly the limit and is still accepted, and 3 is the first number to be rejected. 24
// enables all channels at once.
INSTANTIATE_TEST_SUITE_P(Keys, KeyLimitTest, ::testing::Values(1, 2, 3, 24));

// ============================================================ multi-key rejection

TEST_F(EvaluationTest, RejectionClearsTheResultsKeepsTheRecordsAndForcesOneWarmUpPass) {
  Configure({.max_keys = 1});
  Live();
  // Key 4: touched (60 > 40), the maximum and dominant; it now shows 70.
  SetRecord(3, {.TK_BASE_L = 400, .TK_DATA_TMP1 = 400, .TK_BIAN = 60, .LINMIDU = 40});
  Hold(3, 470);
  // Key 6: threshold 255 (counts from a working value of 128 on), shows 30 above.
  Settled(5, 255, 100);
  Hold(5, 130);
  // These two values make the stored difference of key 4 the maximum and dominant. The rejected
  // pass thus has real flags to set, and the test can show that they reach the record but not the
  // results.
  SetU8("MAX_TMP", 60);
  SetU8("MAX1_TMP", 0);

  // Pass 1: two keys count (470 > 20, 130 > 127), one more than the limit.
  Pass();
  // The rejection takes effect after the channels have been evaluated. It clears the results and
  // MAX_TMP, while MAX1_TMP, MIN1 and the records keep what this pass wrote. The timer value of 18
  // becomes 19 on the next call, which gives exactly one warm-up pass.
  EXPECT_EQ(Singles(), 0u);
  EXPECT_EQ(Strongest(), 0);
  EXPECT_EQ(U8("MAX_TMP"), 0);
  EXPECT_EQ(U8("TK_TIMER"), 18);
  EXPECT_EQ(U8("MAX1_TMP"), 30);  // as the pass wrote them
  EXPECT_EQ(U8("MIN1"), 30);
  // The records as the pass wrote them: key 4 gained both flags.
  EXPECT_EQ(Record(3), (KeyRecord{.TK_BASE_L = 400,
                                  .TK_DATA_TMP1 = 470,
                                  .TK_BIAN = 70,
                                  .TK_BASE_UP_COUNT = 1,
                                  .TK_SINGLE_strongest = 3,
                                  .LINMIDU = 40}));
  EXPECT_EQ(Record(5),
            (KeyRecord{.TK_BASE_L = 100, .TK_DATA_TMP1 = 130, .TK_BIAN = 30, .TK_BASE_UP_COUNT = 1, .LINMIDU = 255}));

  // Pass 2 (timer 19): warm-up. Baselines rise to the working values shown.
  Hold(3, 480);
  Hold(5, 110);
  Pass();
  EXPECT_EQ(U8("TK_TIMER"), 19);
  EXPECT_EQ(Singles(), 0u);
  EXPECT_EQ(Strongest(), 0);
  EXPECT_EQ(U8("MAX_TMP"), 0);
  EXPECT_EQ(U8("MAX1_TMP"), 0);
  EXPECT_EQ(U8("MIN1"), 255);
  // The baseline absorbs the value 480, but the old difference of 70 and both flags stay in the
  // record. They have no effect in this pass and come into play again in the next normal one.
  EXPECT_EQ(Record(3), (KeyRecord{.TK_BASE_L = 480,
                                  .TK_DATA_TMP1 = 480,
                                  .TK_BIAN = 70,
                                  .TK_BASE_UP_COUNT = 1,
                                  .TK_SINGLE_strongest = 3,
                                  .LINMIDU = 40}));
  EXPECT_EQ(Record(5),
            (KeyRecord{.TK_BASE_L = 110, .TK_DATA_TMP1 = 110, .TK_BIAN = 30, .TK_BASE_UP_COUNT = 1, .LINMIDU = 255}));

  // Pass 3 (timer 20): normal again; key 6 no longer counts (120 < 127).
  // Key 4 still sees its difference of 70: touched, but MAX_TMP is 0, so not
  // the maximum, and its strongest counter is 0: the strongest flag goes.
  Hold(5, 120);
  Pass();
  EXPECT_EQ(U8("TK_TIMER"), kRunning);
  // The single flag is still reported although the key now lies on its raised baseline, because
  // the decision uses the difference of 70 stored before the warm-up. This pass stores 0, which
  // the following pass will see.
  EXPECT_EQ(Singles(), 1u << 3);
  EXPECT_EQ(Strongest(), 0);
  EXPECT_EQ(U8("MAX_TMP"), 10);
  EXPECT_EQ(U8("MAX1_TMP"), 0);
  EXPECT_EQ(U8("MIN1"), 0);
  // The touched pass cleared the baseline counters and then counted itself: 480 follows 480, so it
  // is stable, and it lies on the baseline, so it counts upwards. That gives 1 for both.
  EXPECT_EQ(Record(3), (KeyRecord{.TK_BASE_L = 480,
                                  .TK_DATA_TMP1 = 480,
                                  .TK_BIAN = 0,
                                  .TK_BASE_OK_COUNT = 1,
                                  .TK_BASE_UP_COUNT = 1,
                                  .TK_SINGLE_strongest = kSingleFlag,
                                  .LINMIDU = 40}));
  // Change 10 > 110 / 256 = 0: unstable.
  EXPECT_EQ(Record(5),
            (KeyRecord{.TK_BASE_L = 110, .TK_DATA_TMP1 = 120, .TK_BIAN = 10, .TK_BASE_UP_COUNT = 2, .LINMIDU = 255}));
}

// One key with a working value above half its threshold is enough to exceed a limit of 0. A
// rejected pass and its warm-up pass then alternate without end, and no result comes through even
// though the key is at rest.
TEST_F(EvaluationTest, KeysCountingInEveryPassKeepTheResultsAtZeroForGood) {
  Configure({.max_keys = 0});
  Live();
  Settled(9, 40, 300);
  Hold(9, 300);
  for (int p = 1; p <= 8; ++p) {
    SCOPED_TRACE("pass " + std::to_string(p));
    // Pass 4 is even and therefore a warm-up pass, which takes the 350 straight into the baseline.
    // The touch leaves no difference behind for later passes.
    if (p == 4) Hold(9, 350);  // a touch during a warm-up pass
    Pass();
    // Odd passes are normal and rejected, even ones the warm-up that follows.
    EXPECT_EQ(U8("TK_TIMER"), p % 2 ? 18 : 19);
    EXPECT_EQ(Singles(), 0u);
    EXPECT_EQ(Strongest(), 0);
    if (p >= 4) {
      EXPECT_EQ(Record(9).TK_BASE_L, 350);  // taken into the baseline
    }
  }
}

// ============================================================ baseline tracking

class UpStepTest : public EvaluationTest, public ::testing::WithParamInterface<uint16_t> {};

// The counter must pass the limit: with 3 the fourth pass makes it 4, so the baseline rises by one
// and the counter restarts at 0. An offset of 0 counts as well, so a baseline rises even under a
// key resting exactly on it.
TEST_P(UpStepTest, BaselineRisesByOneAfterMoreThanUpcountPassesAtOrAbove) {
  Configure({.up = 3});
  Live();
  Settled(6, 40, 400);
  Hold(6, static_cast<uint16_t>(400 + GetParam()));
  const std::array<uint8_t, 4> up = {1, 2, 3, 0};
  const std::array<uint16_t, 4> baseline = {400, 400, 400, 401};
  for (int p = 1; p <= 4; ++p) {
    Pass();
    EXPECT_EQ(Record(6).TK_BASE_UP_COUNT, up[p - 1]) << "pass " << p;
    EXPECT_EQ(Record(6).TK_BASE_L, baseline[p - 1]) << "pass " << p;
    EXPECT_EQ(Record(6).TK_BASE_DOWN_COUNT, 0) << "pass " << p;
  }
}

// On the baseline, just above it, and at the threshold (not a touch).
INSTANTIATE_TEST_SUITE_P(Offsets, UpStepTest, ::testing::Values(0, 1, 10, 40));

TEST_F(EvaluationTest, BaselineKeepsRisingWhileTheKeyStaysAbove) {
  Configure({.up = 3});
  Live();
  Settled(6, 40, 400);
  Hold(6, 410);
  // The baseline takes one step every fourth pass, limit plus one. The value 410 is also stable
  // from pass 2 on, so the stable count reaches 7. The test therefore relies on a default equal
  // limit of at least 7, or the baseline would jump to 410.
  const std::array<uint16_t, 8> baseline = {400, 400, 400, 401, 401, 401, 401, 402};
  for (int p = 1; p <= 8; ++p) {
    Pass();
    EXPECT_EQ(Record(6).TK_BASE_L, baseline[p - 1]) << "pass " << p;
  }
}

// Here the limit is 2, so each third pass below the baseline lowers it by one. The difference
// stays 0 and the minimum 255, because a key below its baseline adds nothing to either.
TEST_F(EvaluationTest, BaselineFallsByOneAfterMoreThanDowncountPassesBelow) {
  Configure({.down = 2});
  Live();
  Settled(6, 40, 400);
  Hold(6, 390);
  const std::array<uint8_t, 6> down = {1, 2, 0, 1, 2, 0};
  const std::array<uint16_t, 6> baseline = {400, 400, 399, 399, 399, 398};
  for (int p = 1; p <= 6; ++p) {
    SCOPED_TRACE("pass " + std::to_string(p));
    Pass();
    const auto k = Record(6);
    EXPECT_EQ(k.TK_BASE_DOWN_COUNT, down[p - 1]);
    EXPECT_EQ(k.TK_BASE_L, baseline[p - 1]);
    EXPECT_EQ(k.TK_BASE_UP_COUNT, 0);
    EXPECT_EQ(k.TK_BIAN, 0);
    EXPECT_EQ(U8("MIN1"), 255);
  }
}

// A pass on one side does not clear the counter of the other side. A value that swings around the
// baseline therefore fills both counters and moves the baseline in both directions, instead of
// holding it still.
TEST_F(EvaluationTest, UpAndDownCountsAccumulateIndependently) {
  Configure({.up = 2, .down = 2});
  Live();
  Settled(6, 40, 400);
  struct Expect {
    uint16_t shown;
    uint8_t up, down;
    uint16_t baseline;
  };
  // In pass 5 the third value above brings the up count past 2: the baseline becomes 401 and only
  // that counter restarts. The down count of 2 survives, so pass 6 makes it 3 and brings the
  // baseline back to 400.
  const std::array<Expect, 6> want = {{
      {405, 1, 0, 400},
      {395, 1, 1, 400},
      {405, 2, 1, 400},
      {395, 2, 2, 400},
      {405, 0, 2, 401},  // 3 > 2: up
      {395, 0, 0, 400},  // 3 > 2: down
  }};
  for (int p = 1; p <= 6; ++p) {
    SCOPED_TRACE("pass " + std::to_string(p));
    Hold(6, want[p - 1].shown);
    Pass();
    const auto k = Record(6);
    EXPECT_EQ(k.TK_BASE_UP_COUNT, want[p - 1].up);
    EXPECT_EQ(k.TK_BASE_DOWN_COUNT, want[p - 1].down);
    EXPECT_EQ(k.TK_BASE_L, want[p - 1].baseline);
    EXPECT_EQ(k.TK_BASE_OK_COUNT, 0);  // changes of 5 and 10 are not stable at 400
  }
}

struct TouchedCountersCase {
  uint16_t shown;
  uint8_t ok, up, down;
  friend void PrintTo(const TouchedCountersCase& c, std::ostream* os) { *os << "working value " << c.shown; }
};

class TouchedCountersTest : public EvaluationTest, public ::testing::WithParamInterface<TouchedCountersCase> {};

// All three counters start at 5, so a missing restart would show as 5 or 6. They are cleared first
// and the current pass is counted afterwards, which is why one or two of them end at 1 and not at
// 0.
TEST_P(TouchedCountersTest, ATouchedPassRestartsTheBaselineCounters) {
  const auto& p = GetParam();
  Live();
  SetRecord(6, {.TK_BASE_L = 400,
                .TK_DATA_TMP1 = 460,
                .TK_BIAN = 60,
                .TK_BASE_OK_COUNT = 5,
                .TK_BASE_UP_COUNT = 5,
                .TK_BASE_DOWN_COUNT = 5,
                .LINMIDU = 40});
  Hold(6, p.shown);
  Pass();
  const auto k = Record(6);
  EXPECT_EQ(k.TK_BASE_OK_COUNT, p.ok);
  EXPECT_EQ(k.TK_BASE_UP_COUNT, p.up);
  EXPECT_EQ(k.TK_BASE_DOWN_COUNT, p.down);
}

// In the second case the stored difference of 60 still makes the pass a touched one although the
// key already shows 390. The change from 460 is 70 and so not stable, and one pass below the
// baseline is counted.
INSTANTIATE_TEST_SUITE_P(Cases, TouchedCountersTest,
                         ::testing::Values(TouchedCountersCase{460, 1, 1, 0},    // held: stable, above
                                           TouchedCountersCase{390, 0, 0, 1}));  // gone: unstable, below

struct HeldTouchCase {
  std::string name;
  uint8_t up, down, equal;
  uint16_t baseline;  // after ten passes of a held touch
  friend void PrintTo(const HeldTouchCase& c, std::ostream* os) { *os << c.name; }
};

class HeldTouchTest : public EvaluationTest, public ::testing::WithParamInterface<HeldTouchCase> {};

// Each touched pass restarts the counters and then adds one, so they do not get beyond 1 during a
// held touch. A limit of 1 is not passed by that and protects the baseline, whereas a limit of 0
// is passed each time.
TEST_P(HeldTouchTest, AHeldTouchMovesTheBaselineOnlyWithASpeedOfZero) {
  const auto& p = GetParam();
  Configure({.up = p.up, .down = p.down, .equal = p.equal});
  Live();
  SetRecord(6, {.TK_BASE_L = 400, .TK_DATA_TMP1 = 460, .TK_BIAN = 60, .LINMIDU = 40});
  Hold(6, 460);
  Passes(10);
  EXPECT_EQ(Record(6).TK_BASE_L, p.baseline);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HeldTouchTest,
    ::testing::Values(HeldTouchCase{"speeds_1", 1, 1, 1, 400},
                      // 0 passes below: no down step either
                      HeldTouchCase{"down_0", 1, 0, 1, 400},
                      // every touched pass counts one up (1 > 0): +1 a pass, still touched (51 > 40 at the end)
                      HeldTouchCase{"up_0", 0, 1, 1, 410},
                      // every stable pass counts one (1 > 0): the baseline takes the working value at once
                      HeldTouchCase{"equal_0", 1, 1, 0, 460}),
    [](const auto& info) { return info.param.name; });

struct EqualStepCase {
  std::string name;
  uint8_t up, down;
  // The start values keep the key untouched: from 480 the shown 500 to 502 rise by at most 22,
  // below the threshold of 40, and 520 lies above them. A touch would restart the stable count and
  // prevent the step.
  uint16_t baseline;  // before; the key shows 500, 501, 502
  uint8_t up_after, down_after;
  friend void PrintTo(const EqualStepCase& c, std::ostream* os) { *os << c.name; }
};

class EqualStepTest : public EvaluationTest, public ::testing::WithParamInterface<EqualStepCase> {};

// The stable step differs from the up and down steps: it sets the baseline to the current working
// value at once instead of moving it by one. The third stable pass exceeds the limit of 2, so the
// baseline becomes 502, the value of that pass.
TEST_P(EqualStepTest, BaselineTakesTheWorkingValueAfterMoreThanEqualcountStablePasses) {
  const auto& p = GetParam();
  Configure({.up = p.up, .down = p.down, .equal = 2});
  Live();
  // The previous working value of 500 equals the first one shown, so even pass 1 has a change of 0
  // and counts as stable. With any distant start value the step would come one pass later.
  SetRecord(6, {.TK_BASE_L = p.baseline, .TK_DATA_TMP1 = 500, .LINMIDU = 40});
  const std::array<uint8_t, 3> ok = {1, 2, 0};  // changes 0, 1, 1: stable
  for (int p_ = 1; p_ <= 3; ++p_) {
    SCOPED_TRACE("pass " + std::to_string(p_));
    Hold(6, static_cast<uint16_t>(499 + p_));
    Pass();
    const auto k = Record(6);
    EXPECT_EQ(k.TK_BASE_OK_COUNT, ok[p_ - 1]);
    EXPECT_EQ(k.TK_BASE_L, p_ < 3 ? p.baseline : 502);
  }
  EXPECT_EQ(Record(6).TK_BASE_UP_COUNT, p.up_after);
  EXPECT_EQ(Record(6).TK_BASE_DOWN_COUNT, p.down_after);
}

// The stable step is applied last, so it wins over an up or down step of the same pass. It does
// not clear their counters: "alone" keeps an up count of 3, and the others show 0 because their
// own step restarted them.
INSTANTIATE_TEST_SUITE_P(Cases, EqualStepTest,
                         ::testing::Values(EqualStepCase{"alone", 200, 200, 480, 3, 0},
                                           // the up step (3 > 2) to 481 comes first and is overridden
                                           EqualStepCase{"overrides_up_step", 2, 200, 480, 0, 0},
                                           // the down step (3 > 2) to 519 comes first and is overridden
                                           EqualStepCase{"overrides_down_step", 200, 2, 520, 0, 0}),
                         [](const auto& info) { return info.param.name; });

struct StabilityCase {
  uint8_t ap;
  uint16_t previous, working;
  bool stable;
  friend void PrintTo(const StabilityCase& c, std::ostream* os) {
    *os << "previous " << c.previous << ", now " << c.working;
  }
};

class StabilityTest : public EvaluationTest, public ::testing::WithParamInterface<StabilityCase> {};

// A change is stable when it is at most the earlier value divided by 256, rounded down, or when it
// is below 2. The starting count of 5 separates the outcomes: a stable pass makes it 6, an
// unstable one clears it to 0.
TEST_P(StabilityTest, AChangeOfAtMostA256thOrOfOneIsStable) {
  const auto& p = GetParam();
  Configure({.ap = p.ap});
  Live();
  SetRecord(6, {.TK_BASE_L = p.previous, .TK_DATA_TMP1 = p.previous, .TK_BASE_OK_COUNT = 5, .LINMIDU = 40});
  Hold(6, p.working);
  Pass();
  EXPECT_EQ(Record(6).TK_BASE_OK_COUNT, p.stable ? 6 : 0);
}

// The earlier value sets the limit, not the new one: 511 to 513 is a change of 2 and fails because
// 511 / 256 is 1, although 513 / 256 would be 2. The cases around 819 use TK_AP 255 because no
// whole reading gives 822 or 816 with 80.
INSTANTIATE_TEST_SUITE_P(Cases, StabilityTest,
                         ::testing::Values(  // 819 / 256 = 3
                             StabilityCase{255, 819, 822, true}, StabilityCase{255, 819, 816, true},
                             StabilityCase{255, 819, 823, false}, StabilityCase{255, 819, 815, false},
                             // 300 / 256 = 1
                             StabilityCase{80, 300, 301, true}, StabilityCase{80, 300, 299, true},
                             StabilityCase{80, 300, 302, false}, StabilityCase{80, 300, 298, false},
                             // 512 / 256 = 2; 511 / 256 = 1
                             StabilityCase{80, 512, 514, true}, StabilityCase{80, 512, 515, false},
                             StabilityCase{80, 511, 512, true}, StabilityCase{80, 511, 513, false},
                             // below 256 only a change below 2
                             StabilityCase{80, 100, 101, true}, StabilityCase{80, 100, 102, false},
                             StabilityCase{80, 100, 100, true}, StabilityCase{80, 6, 5, true},
                             StabilityCase{80, 7, 5, false}, StabilityCase{80, 1, 0, true},
                             StabilityCase{80, 2, 0, false}),
                         [](const auto& info) {
                           return "ap" + std::to_string(info.param.ap) + "_from" + std::to_string(info.param.previous) +
                                  "_to" + std::to_string(info.param.working);
                         });

// ============================================================ 8-bit limits

struct LimitCase {
  std::string name;
  Params params;
  KeyRecord record;  // channel 6
  uint16_t shown;
  uint8_t max_tmp;
  // A pointer to member picks the counter that the case is about, so one test body serves all five
  // 8-bit counters of the record.
  uint8_t TK_KeyFieldsDef::*counter;
  std::array<uint8_t, 2> count;      // after passes 1 and 2
  std::array<uint16_t, 2> baseline;  // after passes 1 and 2
  std::array<uint8_t, 2> flags;      // after passes 1 and 2
  friend void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }
};

class LimitTest : public EvaluationTest, public ::testing::WithParamInterface<LimitCase> {};

// An event needs a counter value above its limit, and an 8-bit value cannot be above 255. The
// counter goes from 254 to 255 without an event and then wraps to 0, so a limit of 255 switches
// the event off.
TEST_P(LimitTest, ALimitOf255IsNeverPassedTheCounterWraps) {
  const auto& p = GetParam();
  Configure(p.params);
  Live();
  SetRecord(6, p.record);
  // For the debounce cases this is 60, equal to the stored difference, which makes the key the
  // maximum. The baseline cases store no difference, and 0 leaves them untouched.
  SetU8("MAX_TMP", p.max_tmp);
  Hold(6, p.shown);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE("pass " + std::to_string(i + 1));
    Pass();
    const auto k = Record(6);
    // With a limit of 254 the two kinds of counter behave differently after the event. A baseline
    // counter restarts at 0 and shows 1 after the second pass, while a debounce counter is held at
    // its limit and stays at 254.
    EXPECT_EQ(k.*p.counter, p.count[i]);
    EXPECT_EQ(k.TK_BASE_L, p.baseline[i]);
    EXPECT_EQ(Flags(k), p.flags[i]);
  }
}

// Each counter starts at 254. A limit of 254 is passed at 255 (the event
// happens); a limit of 255 never is: 255, then 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, LimitTest,
    ::testing::Values(
        LimitCase{"up_255",
                  {.up = 255},
                  {.TK_BASE_L = 400, .TK_DATA_TMP1 = 400, .TK_BASE_UP_COUNT = 254, .LINMIDU = 40},
                  410,
                  0,
                  &TK_KeyFieldsDef::TK_BASE_UP_COUNT,
                  {255, 0},
                  {400, 400},
                  {0, 0}},
        LimitCase{"up_254",
                  {.up = 254},
                  {.TK_BASE_L = 400, .TK_DATA_TMP1 = 400, .TK_BASE_UP_COUNT = 254, .LINMIDU = 40},
                  410,
                  0,
                  &TK_KeyFieldsDef::TK_BASE_UP_COUNT,
                  {0, 1},
                  {401, 401},
                  {0, 0}},
        LimitCase{"down_255",
                  {.down = 255},
                  {.TK_BASE_L = 400, .TK_DATA_TMP1 = 400, .TK_BASE_DOWN_COUNT = 254, .LINMIDU = 40},
                  390,
                  0,
                  &TK_KeyFieldsDef::TK_BASE_DOWN_COUNT,
                  {255, 0},
                  {400, 400},
                  {0, 0}},
        LimitCase{"down_254",
                  {.down = 254},
                  {.TK_BASE_L = 400, .TK_DATA_TMP1 = 400, .TK_BASE_DOWN_COUNT = 254, .LINMIDU = 40},
                  390,
                  0,
                  &TK_KeyFieldsDef::TK_BASE_DOWN_COUNT,
                  {0, 1},
                  {399, 399},
                  {0, 0}},
        LimitCase{"equal_255",
                  {.equal = 255},
                  {.TK_BASE_L = 400, .TK_DATA_TMP1 = 410, .TK_BASE_OK_COUNT = 254, .LINMIDU = 40},
                  410,
                  0,
                  &TK_KeyFieldsDef::TK_BASE_OK_COUNT,
                  {255, 0},
                  {400, 400},
                  {0, 0}},
        LimitCase{"equal_254",
                  {.equal = 254},
                  {.TK_BASE_L = 400, .TK_DATA_TMP1 = 410, .TK_BASE_OK_COUNT = 254, .LINMIDU = 40},
                  410,
                  0,
                  &TK_KeyFieldsDef::TK_BASE_OK_COUNT,
                  {0, 1},
                  {410, 410},
                  {0, 0}},
        // Touched (60 > 40) in both passes; the strongest limit is out of reach.
        LimitCase{"single_255",
                  {.single = 255, .strongest = 200},
                  {.TK_BASE_L = 400, .TK_DATA_TMP1 = 460, .TK_BIAN = 60, .TK_SINGLE_COUNT = 254, .LINMIDU = 40},
                  460,
                  60,
                  &TK_KeyFieldsDef::TK_SINGLE_COUNT,
                  {255, 0},
                  {400, 400},
                  {0, 0}},
        LimitCase{"single_254",
                  {.single = 254, .strongest = 200},
                  {.TK_BASE_L = 400, .TK_DATA_TMP1 = 460, .TK_BIAN = 60, .TK_SINGLE_COUNT = 254, .LINMIDU = 40},
                  460,
                  60,
                  &TK_KeyFieldsDef::TK_SINGLE_COUNT,
                  {254, 254},
                  {400, 400},
                  {kSingleFlag, kSingleFlag}},
        // Touched, the maximum and dominant in both passes; the single limit is out of reach.
        LimitCase{"strongest_255",
                  {.single = 200, .strongest = 255},
                  {.TK_BASE_L = 400, .TK_DATA_TMP1 = 460, .TK_BIAN = 60, .TK_strongest_COUNT = 254, .LINMIDU = 40},
                  460,
                  60,
                  &TK_KeyFieldsDef::TK_strongest_COUNT,
                  {255, 0},
                  {400, 400},
                  {0, 0}},
        LimitCase{"strongest_254",
                  {.single = 200, .strongest = 254},
                  {.TK_BASE_L = 400, .TK_DATA_TMP1 = 460, .TK_BIAN = 60, .TK_strongest_COUNT = 254, .LINMIDU = 40},
                  460,
                  60,
                  &TK_KeyFieldsDef::TK_strongest_COUNT,
                  {254, 254},
                  {400, 400},
                  {kStrongestFlag, kStrongestFlag}}),
    [](const auto& info) { return info.param.name; });

// ============================================================ disabled channels

TEST_F(EvaluationTest, ADisabledChannelKeepsItsRecordAndTakesNoPart) {
  Configure({.max_keys = 2});  // keys 14 and 16 count; key 15 would make three
  // A threshold of 0 is what disables the channel. All other fields hold values that an evaluation
  // would change or publish: both flags are set, and the difference of 90 would count as a touch.
  const TK_KeyFieldsDef frozen = KeyRecord{.TK_BASE_L = 300,
                                           .TK_DATA_TMP1 = 350,
                                           .TK_BIAN = 90,
                                           .TK_SINGLE_COUNT = 2,
                                           .TK_BASE_OK_COUNT = 3,
                                           .TK_BASE_UP_COUNT = 4,
                                           .TK_BASE_DOWN_COUNT = 5,
                                           .TK_strongest_COUNT = 6,
                                           .TK_SINGLE_strongest = 3,
                                           .LINMIDU = 0};
  StoreRecord(14, frozen);
  Hold(14, 500);  // 200 above its old baseline, were it evaluated
  Settled(13, 40, 400);
  Settled(15, 40, 400);
  Hold(13, 400);
  Hold(15, 400);
  // MAX_TMP equals the stored difference of the frozen record, so the disabled channel would also
  // pass as the maximum if it were evaluated. After the first pass the value is 0, which comes
  // from the two enabled keys resting on their baselines.
  SetU8("MAX_TMP", 90);
  Live();
  for (int p = 1; p <= 3; ++p) {
    SCOPED_TRACE("pass " + std::to_string(p));
    Pass();
    EXPECT_EQ(Record(14), frozen);
    EXPECT_EQ(Singles(), 0u);
    EXPECT_EQ(Strongest(), 0);
    EXPECT_EQ(U8("MAX_TMP"), 0);
    EXPECT_EQ(U8("MIN1"), 0);
    EXPECT_EQ(U8("TK_TIMER"), kRunning);
  }
  // A timer of 0 makes the next pass a warm-up. For an enabled channel that would raise the
  // baseline from 300 to 500 and clear both debounce counters.
  SetU8("TK_TIMER", 0);  // and in a warm-up pass
  Pass();
  EXPECT_EQ(Record(14), frozen);
}

class BitPositionTest : public EvaluationTest, public ::testing::WithParamInterface<int> {};

// A single enabled channel shows that bit and key number follow from the channel index and not
// from the count of enabled channels. Channel 14 alone must give bit 14 and key number 15, not bit
// 0 and key number 1.
TEST_P(BitPositionTest, AChannelOwnsItsBitWhateverElseIsDisabled) {
  const int c = GetParam();  // the only enabled channel
  Configure({.single = 3});
  Live();
  // Released, counting down: both flags still set.
  SetRecord(c, {.TK_BASE_L = 400,
                .TK_DATA_TMP1 = 400,
                .TK_SINGLE_COUNT = 1,
                .TK_strongest_COUNT = 1,
                .TK_SINGLE_strongest = 3,
                .LINMIDU = 40});
  Hold(c, 400);
  Pass();
  EXPECT_EQ(Singles(), 1u << c);
  EXPECT_EQ(Strongest(), c + 1);
  Pass();  // the counter is 0: both flags go
  EXPECT_EQ(Singles(), 0u);
  EXPECT_EQ(Strongest(), 0);
}

// 0 and 23 are the two ends of the channel range, giving bit 0 with key number 1 and bit 23 with
// key number 24.
INSTANTIATE_TEST_SUITE_P(Channels, BitPositionTest, ::testing::Values(0, 1, 8, 14, 15, 22, 23));

TEST_F(EvaluationTest, EveryChannelOwnsItsBitAndADisabledOneLeavesAGap) {
  Configure({.single = 3});
  Live();
  // All 24 keys show 400, above half of their threshold, and so count towards the multi-key limit.
  // The fixture's default limit must be at least 24, otherwise the pass would be rejected and the
  // result would be 0.
  for (int c = 0; c < kChannels; ++c) {
    SetRecord(c, {.TK_BASE_L = 400,
                  .TK_DATA_TMP1 = 400,
                  .TK_SINGLE_COUNT = 3,
                  .TK_SINGLE_strongest = kSingleFlag,
                  .LINMIDU = 40});
    Hold(c, 400);
  }
  Pass();
  EXPECT_EQ(Singles(), 0x00FFFFFFu);
  auto k = Record(14);
  k.LINMIDU = 0;
  StoreRecord(14, k);
  Pass();
  // 0x00FFFFFF without bit 14 (0x4000) is 0x00FFBFFF. The channels above the gap do not move down,
  // and the single count of 3 still leaves 1 after this second pass, so their flags are kept.
  EXPECT_EQ(Singles(), 0x00FFBFFFu);  // channel 15 keeps bit 15
}

// ============================================================ late enabling

struct LateKeyCase {
  std::string name;
  // The limits for the up step and the stable step, the two ways in which the baseline could leave
  // 0 while the key shows 300. The value 200 puts a step out of reach for this test.
  uint8_t up, equal;
  uint16_t baseline;  // after six passes
  friend void PrintTo(const LateKeyCase& c, std::ostream* os) { *os << c.name; }
};

class LateKeyTest : public EvaluationTest, public ::testing::WithParamInterface<LateKeyCase> {};

// Only a warm-up pass takes a working value into the baseline at once. A key enabled later starts
// from 0, so its resting value of 300 looks like a touch, and it is reported as pressed from the
// second pass on.
TEST_P(LateKeyTest, AKeyEnabledAfterTheWarmUpStartsFromBaselineZero) {
  const auto& p = GetParam();
  Configure({.up = p.up, .equal = p.equal});
  Live();
  SetRecord(10, {.LINMIDU = 40});
  Hold(10, 300);
  Pass();
  EXPECT_EQ(Record(10).TK_BIAN, 255);  // 300 - 0, limited
  EXPECT_EQ(Singles(), 0u);
  Pass();  // touched: 255 > 40, and the only (so dominant) maximum
  EXPECT_EQ(Singles(), 1u << 10);
  EXPECT_EQ(Strongest(), 11);
  // Two passes have already run, so this makes six. With an up limit of 200 the touched passes
  // keep restarting the up count and the baseline stays at 0. With a limit of 0 each of the six
  // passes adds one, giving 6.
  Passes(4);
  EXPECT_EQ(Record(10).TK_BASE_L, p.baseline);
}

INSTANTIATE_TEST_SUITE_P(Cases, LateKeyTest,
                         ::testing::Values(LateKeyCase{"stays_at_zero", 200, 200, 0},
                                           // one up step in every pass
                                           LateKeyCase{"up_0", 0, 200, 6},
                                           // the second pass is stable (300 to 300): the baseline becomes 300
                                           LateKeyCase{"equal_0", 200, 0, 300}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tk
