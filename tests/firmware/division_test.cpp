// The divisions the library makes without the library routine (the core has no
// divide instruction), on the image: the capture in whole PWM periods at each of
// the three periods, and the tenth of the dominance product, for every input in
// range, against the exact quotient.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "library_fixture.h"

namespace tk {
namespace {

class DivisionTest : public LibraryTest {
 protected:
  DivisionTest() { Configure(Params{}); }
};

class WholePeriodsTest : public DivisionTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(WholePeriodsTest, EveryCaptureGivesTheExactQuotient) {
  const uint32_t ticks = GetParam();
  int wrong = 0;
  for (uint32_t capture = 0; capture <= 0xFFFF; ++capture) {
    const uint32_t got = board().call("TK_WholePeriods", {capture, ticks});
    if (got != capture / ticks && ++wrong <= 5) {
      ADD_FAILURE() << capture << " / " << ticks << ": " << got << ", not " << capture / ticks;
    }
  }
  EXPECT_EQ(wrong, 0);
}

// Any other divisor (TIM1 ARR changed from outside) takes the library routine.
TEST_P(WholePeriodsTest, OtherDivisorsAreExactToo) {
  const uint32_t ticks = GetParam();
  for (uint32_t other : {ticks - 1, ticks + 1, 1u, 7u, 36000u, 0x10000u}) {
    for (uint32_t capture : {0u, 1u, 17u, 7200u, 65534u, 65535u}) {
      EXPECT_EQ(board().call("TK_WholePeriods", {capture, other}), capture / other) << capture << " / " << other;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Periods, WholePeriodsTest, ::testing::Values(16u, 18u, 20u),
                         [](const auto& info) { return "ticks" + std::to_string(info.param); });

// SignalNoiseRatio * MAX1_TMP is at most 255 * 255 = 65025; the test covers 16 bits.
TEST_F(DivisionTest, TheTenthIsExactForEverySixteenBitValue) {
  int wrong = 0;
  for (uint32_t x = 0; x <= 0xFFFF; ++x) {
    const uint32_t got = board().call("TK_Tenth", {x});
    if (got != x / 10 && ++wrong <= 5) ADD_FAILURE() << x << " / 10: " << got;
  }
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace tk
