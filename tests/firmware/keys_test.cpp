// The library's state after start-up, its layout in the image, key enabling
// (TSC_EnableKey1 to TSC_EnableKey24) and TSC_GetStrongest.
#include <cstddef>
#include <cstdint>
#include <string>

#include "library_fixture.h"

namespace tk {
namespace {

static_assert(sizeof(TSC_ParaDef) == 8);
static_assert(sizeof(TK_KeyDef) == 12);
// WithRecordByte() takes offsets from TK_KeyFieldsDef but strides by sizeof(TK_KeyDef), so both
// must have the same size.
static_assert(sizeof(TK_KeyFieldsDef) == 12);

class KeysTest : public LibraryTest {
 protected:
  // Every record gets different bytes, so a write to the wrong one shows.
  void FillRecords() {
    for (int c = 0; c < kChannels; ++c) {
      // The largest value is 10 * 23 + 7 = 237, so no byte wraps and the filled counters stay
      // distinct between channels.
      const auto b = static_cast<uint8_t>(10 * c);
      SetRecord(c, {.TK_BASE_L = static_cast<uint16_t>(1000 + c),
                    .TK_DATA_TMP1 = static_cast<uint16_t>(2000 + c),
                    .TK_BIAN = static_cast<uint8_t>(b + 1),
                    .TK_SINGLE_COUNT = static_cast<uint8_t>(b + 2),
                    .TK_BASE_OK_COUNT = static_cast<uint8_t>(b + 3),
                    .TK_BASE_UP_COUNT = static_cast<uint8_t>(b + 4),
                    .TK_BASE_DOWN_COUNT = static_cast<uint8_t>(b + 5),
                    .TK_strongest_COUNT = static_cast<uint8_t>(b + 6),
                    .TK_SINGLE_strongest = static_cast<uint8_t>(c % 4),
                    .LINMIDU = static_cast<uint8_t>(b + 7)});
    }
  }
  // The snapshot with one byte of TK_STRUCT replaced.
  static Snapshot WithRecordByte(Snapshot s, int c, size_t offset, uint8_t value) {
    // The snapshot was passed by value, so the caller's copy stays as taken. For channel 11 the
    // byte replaced is 11 * 12 = 132 plus the field's offset; at() throws if that lies outside the
    // variable.
    for (auto& [name, bytes] : s) {
      if (name == "TK_STRUCT") bytes.at(c * sizeof(TK_KeyDef) + offset) = value;
    }
    return s;
  }
  // Keys count from 1 and records from 0: key 12 lands in record 11. The call runs the image's own
  // function, not a host copy.
  void Enable(int key, uint8_t sensitivity) { board().call("TSC_EnableKey" + std::to_string(key), {sensitivity}); }
};

// ---------------------------------------------------------------- start-up state

TEST_F(KeysTest, AfterStartUpOnlySignalNoiseRatioIsSet) {
  EXPECT_EQ(U8("SignalNoiseRatio"), 30);
  // The expected vector takes its length from the variable itself, so arrays and single bytes go
  // through the same check.
  for (const auto& [name, bytes] : TakeSnapshot()) {
    if (name == "SignalNoiseRatio") continue;
    EXPECT_EQ(bytes, std::vector<uint8_t>(bytes.size(), 0)) << name;
  }
  // Before any evaluated pass there is no result.
  EXPECT_EQ(board().call("TSC_GetStrongest"), 0u);
  EXPECT_EQ(U32("TK_OUT_SINGLE"), 0u);
}

// ---------------------------------------------------------------- key enabling

class EnableKeyTest : public KeysTest, public ::testing::WithParamInterface<int> {};

TEST_P(EnableKeyTest, WritesTheThresholdOfRecordKeyMinusOneAndNothingElse) {
  const int key = GetParam();
  FillRecords();
  const auto before = TakeSnapshot();
  // Keys 1 to 24 give 129 to 152. None equals the threshold FillRecords() left in that key's
  // record, 10 * (key - 1) + 7, so a missing write can't pass unnoticed.
  const auto sensitivity = static_cast<uint8_t>(0x80 + key);
  Enable(key, sensitivity);
  // Comparing the whole state also catches a stray write to a neighbouring record or to another
  // global.
  ExpectSameState(WithRecordByte(before, key - 1, offsetof(TK_KeyFieldsDef, LINMIDU), sensitivity), TakeSnapshot());
  EXPECT_EQ(Record(key - 1).LINMIDU, sensitivity);
}

// Range() excludes its end, so this runs keys 1 to 24.
INSTANTIATE_TEST_SUITE_P(Keys, EnableKeyTest, ::testing::Range(1, 25),
                         [](const auto& info) { return "key" + std::to_string(info.param); });

TEST_F(KeysTest, EnablingTwiceKeepsTheSecondThreshold) {
  FillRecords();
  const auto before = TakeSnapshot();
  Enable(12, 40);
  Enable(12, 75);
  ExpectSameState(WithRecordByte(before, 11, offsetof(TK_KeyFieldsDef, LINMIDU), 75), TakeSnapshot());
}

TEST_F(KeysTest, AThresholdOf255IsStoredAsIs) {
  Enable(9, 255);
  EXPECT_EQ(Record(8).LINMIDU, 255);
}

TEST_F(KeysTest, ZeroDisablesTheKeyAndFreezesItsRecord) {
  Configure({.single = 3});
  SetU8("TK_TIMER", kRunning);
  // Key 14 (channel 13) released and counting down with its single flag set.
  SetRecord(13, {.TK_BASE_L = 400, .TK_DATA_TMP1 = 400, .TK_SINGLE_COUNT = 2, .TK_SINGLE_strongest = kSingleFlag});
  // Enabling has to follow SetRecord(), which rewrites the whole record and would put the
  // threshold back to 0.
  Enable(14, 40);
  Hold(13, 400);
  Pass();
  ASSERT_EQ(Singles(), 1u << 13);
  const auto kept = Record(13);
  // The pass took the count from 2 to 1. The frozen record therefore holds a countdown in
  // progress, which any further evaluation would disturb.
  ASSERT_EQ(kept.TK_SINGLE_COUNT, 1);

  Enable(14, 0);
  auto disabled = kept;
  disabled.LINMIDU = 0;
  EXPECT_EQ(Record(13), disabled);
  // Moving the working value from 400 to 300 gives an evaluation something to react to; an
  // unchanged reading could leave the record alone even if the key were still active.
  Hold(13, 300);
  Passes(3);
  EXPECT_EQ(Record(13), disabled);
  // The output bit clears although the record still holds its count of 1.
  EXPECT_EQ(Singles(), 0u);
}

TEST_F(KeysTest, AnEnabledKeyIsEvaluated) {
  // TK_TIMER stays at its start-up value of 0 here, unlike in the tests that set kRunning, which
  // is why the pass below is a warm-up one.
  Configure({});
  Enable(9, 40);
  HoldReading(8, 400);  // working value 327680 / 400 = 819
  Pass();               // the first pass: warm-up
  EXPECT_EQ(Record(8).TK_BASE_L, 819);
  EXPECT_EQ(Record(9), KeyRecord{});  // key 10 was not enabled
}

// ---------------------------------------------------------------- strongest key

class GetStrongestTest : public KeysTest, public ::testing::WithParamInterface<uint8_t> {};

TEST_P(GetStrongestTest, ReturnsTheStrongestKeyNumberAndChangesNothing) {
  FillRecords();
  // The result is planted directly, without a pass, so the test covers just the getter. The value
  // 255 shows that it is not limited to the 24 key numbers.
  SetU8("TK_OUT_strongest", GetParam());
  const auto before = TakeSnapshot();
  EXPECT_EQ(board().call("TSC_GetStrongest"), GetParam());
  ExpectSameState(before, TakeSnapshot());
}

INSTANTIATE_TEST_SUITE_P(Values, GetStrongestTest, ::testing::Values(0, 1, 12, 24, 255));

TEST_F(KeysTest, GetStrongestReportsTheKeyOfTheLastPass) {
  Configure({});
  SetU8("TK_TIMER", kRunning);
  // Key 16 (channel 15) touched, the only maximum: it becomes the strongest.
  SetRecord(15, {.TK_BASE_L = 400, .TK_DATA_TMP1 = 460, .TK_BIAN = 60, .LINMIDU = 40});
  // This equals the record's prepared difference, 460 - 400 = 60, which is above the threshold of
  // 40.
  SetU8("MAX_TMP", 60);
  Hold(15, 460);
  Pass();
  // The result is a key number, channel 15 plus 1; 0 is what the getter returns before any
  // evaluated pass.
  EXPECT_EQ(board().call("TSC_GetStrongest"), 16u);
}

}  // namespace
}  // namespace tk
