// Sample reduction on the image: the absolute difference (Sub2data), the pick of
// the sample nearest the baseline in raw units (findZJ2base), the median of three
// (median), and the reduction of a full buffer of nine samples.
#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <string>

#include "library_fixture.h"

namespace tk {
namespace {

// ---------------------------------------------------------------- Sub2data

struct Sub2Case {
  uint16_t a, b, expected;
  friend void PrintTo(const Sub2Case& c, std::ostream* os) { *os << "Sub2data(" << c.a << ", " << c.b << ")"; }
};

class Sub2dataTest : public LibraryTest, public ::testing::WithParamInterface<Sub2Case> {};

TEST_P(Sub2dataTest, ReturnsTheAbsoluteDifference) {
  const auto& p = GetParam();
  const auto before = TakeSnapshot();
  // The full register: a 16-bit result comes back zero-extended.
  EXPECT_EQ(board().call("Sub2data", {p.a, p.b}), p.expected);
  ExpectSameState(before, TakeSnapshot());  // writes nothing
}

INSTANTIATE_TEST_SUITE_P(Cases, Sub2dataTest,
                         ::testing::Values(Sub2Case{3, 10, 7}, Sub2Case{10, 3, 7}, Sub2Case{5, 5, 0},
                                           Sub2Case{0, 65535, 65535}, Sub2Case{65535, 0, 65535}, Sub2Case{0, 0, 0},
                                           Sub2Case{65535, 65534, 1}, Sub2Case{32768, 32767, 1},
                                           Sub2Case{1, 65535, 65534}),
                         // One format call: GCC 12 at -O3 warns (-Wrestrict) about a
                         // chain of string additions here, a false positive.
                         [](const auto& info) { return fmt::format("a{}_b{}", info.param.a, info.param.b); });

// ---------------------------------------------------------------- findZJ2base

class ReductionTest : public LibraryTest {
 protected:
  // The channel being reduced gets the baseline; its neighbours get a different
  // one, so reading the wrong record shows.
  void Prepare(uint8_t ap, uint8_t channel, uint16_t baseline) {
    SetU8("TK_AP", ap);
    SetU8("INT_COUNT", channel);
    for (int c = 0; c < kChannels; ++c) {
      SetRecord(c, {.TK_BASE_L = static_cast<uint16_t>(c == channel ? baseline : 1000), .LINMIDU = 40});
    }
  }
  uint16_t Nearest(std::array<uint16_t, 3> triple) {
    board().set("xx3Freq", triple);
    return static_cast<uint16_t>(board().call("findZJ2base"));
  }
  // The reduction of a full buffer: the triples {0,3,6}, {1,4,7}, {2,5,8} each
  // give their nearest sample into yy3Freq, then the median sorts yy3Freq.
  std::array<uint16_t, 3> Reduce(const std::array<uint16_t, 9>& samples) {
    for (uint32_t k = 0; k < 3; ++k) {
      const uint16_t pick = Nearest({samples[k], samples[k + 3], samples[k + 6]});
      board().set<uint16_t>("yy3Freq", k, pick);
    }
    board().call("median");
    return board().get<std::array<uint16_t, 3>>("yy3Freq");
  }
};

struct NearestCase {
  std::string name;
  uint8_t ap;
  uint16_t baseline;
  std::array<uint16_t, 3> triple;
  uint16_t raw_baseline;  // expected BASE_YS
  uint16_t expected;      // expected pick
  friend void PrintTo(const NearestCase& c, std::ostream* os) { *os << c.name; }
};

class FindNearestTest : public ReductionTest, public ::testing::WithParamInterface<NearestCase> {};

TEST_P(FindNearestTest, PicksTheSampleNearestTheBaselineInRawUnits) {
  const auto& p = GetParam();
  Prepare(p.ap, 9, p.baseline);
  EXPECT_EQ(Nearest(p.triple), p.expected);
  EXPECT_EQ(U16("BASE_YS"), p.raw_baseline);
  // Only BASE_YS is written: the triple and the records stay as they were.
  EXPECT_EQ(board().get<decltype(p.triple)>("xx3Freq"), p.triple);
  EXPECT_EQ(Record(9).TK_BASE_L, p.baseline);
}

INSTANTIATE_TEST_SUITE_P(Cases, FindNearestTest,
                         ::testing::Values(
                             // 327680 / 21845 = 15 (21845 * 15 = 327675). Distances 5, 5, 15: the
                             // first of the tied entries, not the larger one.
                             NearestCase{"tie_first_of_two", 80, 21845, {10, 20, 30}, 15, 10},
                             NearestCase{"tie_first_is_larger", 80, 21845, {20, 10, 30}, 15, 20},
                             // Distances 15, 5, 5: index 1 ties with index 2 and comes first.
                             NearestCase{"tie_later_pair", 80, 21845, {30, 20, 10}, 15, 20},
                             // Distances 15, 15, 5: a later entry strictly nearer wins.
                             NearestCase{"later_strictly_nearer", 80, 21845, {30, 0, 20}, 15, 20},
                             NearestCase{"exact_hit_last", 80, 21845, {100, 200, 15}, 15, 15},
                             // No baseline yet: the quotient is the dividend 327680 = 0x50000, low
                             // 16 bits 0, so the smallest sample is the nearest.
                             NearestCase{"zero_baseline_ap80", 80, 0, {30, 20, 10}, 0, 10},
                             NearestCase{"zero_baseline_ap80_tie", 80, 0, {7, 9, 7}, 0, 7},
                             // 40 * 4096 = 163840 = 0x28000, low 16 bits 32768: distances 32668,
                             // 7232, 2768 (a BASE_YS of 0 would pick 100).
                             NearestCase{"zero_baseline_ap40", 40, 0, {100, 40000, 30000}, 32768, 30000},
                             // 327680 / 5 = 65536, low 16 bits 0 (not clamped to 65535, which would
                             // pick 60000).
                             NearestCase{"baseline5_wraps_to_0", 80, 5, {50, 3, 60000}, 0, 3},
                             // 327680 / 2 = 163840, low 16 bits 32768: distances 32668, 768, 7232.
                             NearestCase{"baseline2_wraps_to_32768", 80, 2, {100, 32000, 40000}, 32768, 32000},
                             // 327680 / 3277 = 99 (3277 * 100 = 327700 is too much).
                             NearestCase{"worked_example_rounds_down", 80, 3277, {100, 98, 130}, 99, 100},
                             // 327680 / 65535 = 5: distances 1, 1, 95, the first wins.
                             NearestCase{"largest_baseline", 80, 65535, {6, 4, 100}, 5, 6},
                             // 255 * 4096 = 1044480 needs 32 bits: / 7 = 149211 = 0x246DB, low 16
                             // bits 18139; distances 9362, 139, 11861.
                             NearestCase{"dividend_needs_32_bits", 255, 7, {8777, 18000, 30000}, 18139, 18000}),
                         [](const auto& info) { return info.param.name; });

TEST_F(ReductionTest, ReadsTheBaselineOfTheChannelBeingMeasured) {
  Prepare(80, 9, 21845);  // BASE_YS 15 for channel 9; the others have 1000 (327)
  SetU8("INT_COUNT", 10);
  SetRecord(10, {.TK_BASE_L = 3277, .LINMIDU = 40});  // 99
  EXPECT_EQ(Nearest({20, 97, 10}), 97);               // distances 79, 2, 89
  EXPECT_EQ(U16("BASE_YS"), 99);
  SetU8("INT_COUNT", 9);
  EXPECT_EQ(Nearest({20, 97, 10}), 20);  // distances 5, 82, 5
  EXPECT_EQ(U16("BASE_YS"), 15);
}

TEST_F(ReductionTest, WorksOutTheRawBaselineAfreshOnEveryCall) {
  Prepare(80, 3, 21845);
  EXPECT_EQ(Nearest({10, 20, 30}), 10);
  EXPECT_EQ(U16("BASE_YS"), 15);
  SetRecord(3, {.TK_BASE_L = 0, .LINMIDU = 40});
  SetU8("TK_AP", 40);
  EXPECT_EQ(Nearest({10, 40000, 30000}), 30000);
  EXPECT_EQ(U16("BASE_YS"), 32768);
  SetU8("TK_AP", 80);
  EXPECT_EQ(Nearest({30, 20, 10}), 10);
  EXPECT_EQ(U16("BASE_YS"), 0);
}

// ---------------------------------------------------------------- median

struct MedianCase {
  std::array<uint16_t, 3> in, out;
  friend void PrintTo(const MedianCase& c, std::ostream* os) {
    *os << "{" << c.in[0] << ", " << c.in[1] << ", " << c.in[2] << "}";
  }
};

class MedianTest : public LibraryTest, public ::testing::WithParamInterface<MedianCase> {};

TEST_P(MedianTest, SortsTheThreePicksAscending) {
  const auto& p = GetParam();
  board().set("yy3Freq", p.in);
  board().call("median");
  EXPECT_EQ(board().get<decltype(p.in)>("yy3Freq"), p.out);
}

INSTANTIATE_TEST_SUITE_P(Cases, MedianTest,
                         ::testing::Values(MedianCase{{3, 2, 1}, {1, 2, 3}}, MedianCase{{2, 2, 1}, {1, 2, 2}},
                                           MedianCase{{1, 2, 3}, {1, 2, 3}}, MedianCase{{2, 1, 3}, {1, 2, 3}},
                                           MedianCase{{2, 3, 1}, {1, 2, 3}}, MedianCase{{3, 1, 2}, {1, 2, 3}},
                                           MedianCase{{1, 3, 2}, {1, 2, 3}}, MedianCase{{1, 2, 2}, {1, 2, 2}},
                                           MedianCase{{2, 1, 2}, {1, 2, 2}}, MedianCase{{5, 5, 5}, {5, 5, 5}},
                                           MedianCase{{65535, 0, 32768}, {0, 32768, 65535}}));

// ---------------------------------------------------------------- full buffer

TEST_F(ReductionTest, NineSamplesNearTheBaselineGiveTheirMedianPick) {
  // TK_AP 80, baseline 3277: BASE_YS 99. Triple {100, 98, 130}: distances 1, 1,
  // 31 -> 100 (tie, lower index). {90, 110, 101}: 9, 11, 2 -> 101. {120, 95,
  // 97}: 21, 4, 2 -> 97. Sorted {97, 100, 101}: the filtered reading is 100.
  Prepare(80, 9, 3277);
  const auto sorted = Reduce({100, 90, 120, 98, 110, 95, 130, 101, 97});
  EXPECT_EQ(sorted, (std::array<uint16_t, 3>{97, 100, 101}));
  EXPECT_EQ(sorted[1], 100);
}

TEST_F(ReductionTest, NineSamplesWithoutBaselineGiveTheMedianOfTheTripleMinima) {
  // No baseline: BASE_YS 0, so each triple gives its smallest: 98, 90, 95;
  // sorted {90, 95, 98}, filtered reading 95.
  Prepare(80, 9, 0);
  const auto sorted = Reduce({100, 90, 120, 98, 110, 95, 130, 101, 97});
  EXPECT_EQ(sorted, (std::array<uint16_t, 3>{90, 95, 98}));
  EXPECT_EQ(sorted[1], 95);
}

}  // namespace
}  // namespace tk
