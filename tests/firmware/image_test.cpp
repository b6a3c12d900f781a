// The shipped image: its library symbols and the sizes of the library state.
#include <gtest/gtest.h>

#include "TK_LIB.h"
#include "vboard/board.h"

namespace {

struct Object {
  const char* name;
  uint32_t size;
};

class LibraryObject : public ::testing::TestWithParam<Object> {};

TEST_P(LibraryObject, HasItsNameAndSizeInTheImage) {
  vb::Board board(TOUCHKEY_IMAGE, vb::traced());
  const vb::Symbol& s = board.symbol(GetParam().name);
  EXPECT_FALSE(s.function);
  EXPECT_EQ(s.size, GetParam().size);
  EXPECT_GE(s.address, vb::kRamBase);
}

INSTANTIATE_TEST_SUITE_P(State, LibraryObject,
                         ::testing::Values(Object{"TK_STRUCT", 288}, Object{"TK_DATA", 48}, Object{"ChargeDataBuff", 18},
                                           Object{"xx3Freq", 6}, Object{"yy3Freq", 6}, Object{"BASE_YS", 2},
                                           Object{"iData", 2}, Object{"TK_OUT_SINGLE", 4}, Object{"TK_MAX_NUM", 1},
                                           Object{"TK_AP", 1}, Object{"TK_OK_single", 1}, Object{"TK_OK_strongest", 1},
                                           Object{"Upcount", 1}, Object{"Downcount", 1}, Object{"Equalcount", 1},
                                           Object{"SignalNoiseRatio", 1}, Object{"TOUCH_READ_OK", 1}, Object{"TK_TIMER", 1},
                                           Object{"TK_OUT_strongest", 1}, Object{"MAX_TMP", 1}, Object{"MAX1_TMP", 1},
                                           Object{"MIN1", 1}, Object{"INT_COUNT", 1}, Object{"capturecount", 1},
                                           Object{"ucFrequ1", 1}, Object{"ucFrequ2", 1}, Object{"ucFrequ3", 1},
                                           Object{"ucFrequNum", 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LibraryTypes, RecordLayoutsMatchTheImage) {
  static_assert(sizeof(TK_KeyDef) == 12 && sizeof(TK_WorkDef) == 14 && sizeof(TSC_ParaDef) == 8);
  vb::Board board(TOUCHKEY_IMAGE, vb::traced());
  EXPECT_EQ(board.symbol("TK_STRUCT").size, 24 * sizeof(TK_KeyDef));
}

TEST(LibraryFunctions, EveryInterfaceFunctionIsInTheImage) {
  vb::Board board(TOUCHKEY_IMAGE, vb::traced());
  std::vector<std::string> names = {"TSC_GetStrongest", "TSC_DataProcessing", "Sub2data", "findZJ2base", "median"};
  for (int n = 1; n <= 24; ++n) names.push_back("TSC_EnableKey" + std::to_string(n));
  for (const auto& n : names) {
    ASSERT_TRUE(board.has_symbol(n)) << n;
    EXPECT_TRUE(board.symbol(n).function) << n;
  }
}

}  // namespace
