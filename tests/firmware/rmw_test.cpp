// Read-modify-write sequences of the scan step checked exactly: the value each
// access reads, the mask it applies and the value it writes. A read-modify-write
// whose bits are already in their final state writes what it read, whatever its
// mask, so the sequences run from register states where every mask bit shows:
// all ones (a clearing mask that clears too much or too little changes the
// result) and all zeros (the same for a setting mask).
//
// One TSC_Start that collects a measurement of a channel: the timers stopped and
// the touch-control selections cleared, the release of the channel's two pins,
// then JudgeGroupCharge for the channel again: the switch to analog, the group's
// set-up and its charge routine.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <ostream>
#include <string>

#include "frontend_fixture.h"

namespace tk {
namespace {

enum class Fill { Ones, Zeros };

struct RmwCase {
  int channel;
  Fill fill;
};

void PrintTo(const RmwCase& c, std::ostream* os) {
  *os << "channel " << c.channel << (c.fill == Fill::Ones ? " from ones" : " from zeros");
}

class ScanStepRmwTest : public FrontEndTest, public ::testing::WithParamInterface<RmwCase> {
 protected:
  // The TOUCH bits that exist (the others read 0 whatever is written).
  static constexpr uint32_t kTouchCrBits = vb::TouchControl::kCrWritable;
  static constexpr uint32_t kTouchCfgrBits = vb::TouchControl::kCfgrWritable;

  // Sets MODER and ODR of ports A and B and both TOUCH registers to the fill, and
  // returns that state for the expected sequence.
  tk_test::RegisterState Fill(Fill fill) {
    const bool ones = fill == Fill::Ones;
    tk_test::RegisterState state;
    for (char port : {'A', 'B'}) {
      const uint32_t moder = ones ? 0xFFFFFFFF : 0, odr = ones ? 0xFFFF : 0;
      gpio(port).poke(vb::Gpio::kMODER, moder);
      gpio(port).poke(vb::Gpio::kODR, odr);
      state.value[fmt::format("GPIO{}.MODER", port)] = moder;
      state.value[fmt::format("GPIO{}.ODR", port)] = odr;
      state.kept[fmt::format("GPIO{}.ODR", port)] = 0xFFFF;
      EXPECT_EQ(gpio(port).peek(vb::Gpio::kMODER), moder);
      EXPECT_EQ(gpio(port).peek(vb::Gpio::kODR), odr);
    }
    const uint32_t cr = ones ? kTouchCrBits : 0, cfgr = ones ? kTouchCfgrBits : 0;
    touch().poke(vb::TouchControl::kCR, cr);
    touch().poke(vb::TouchControl::kCFGR, cfgr);
    EXPECT_EQ(touch().cr(), cr);
    EXPECT_EQ(touch().cfgr(), cfgr);
    state.value["TOUCH.CR"] = cr;
    state.value["TOUCH.CFGR"] = cfgr;
    state.kept["TOUCH.CR"] = kTouchCrBits;
    state.kept["TOUCH.CFGR"] = kTouchCfgrBits;
    return state;
  }
};

TEST_P(ScanStepRmwTest, ReleaseAndChargeReadMaskAndWriteExactly) {
  const RmwCase& c = GetParam();
  Init();
  Enable(c.channel);
  Start();  // the first measurement, at 18 ticks
  ASSERT_EQ(electrodes().current()->channel, c.channel);
  PrepareCapture(75 * 18 + 3);
  const tk_test::RegisterState state = Fill(c.fill);

  const size_t from = Mark();
  Start();
  const std::vector<Op> expected = tk_test::resolve(
      Concat({CapturedReads(), StopAndClearOps(), ReleaseOps(c.channel), StartOps(c.channel, 20)}), state);
  EXPECT_TRUE(tk_test::TraceIs(board(), from, expected));
  EXPECT_EQ(U16("iData"), 75);
  EXPECT_EQ(U8("capturecount"), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Channels, ScanStepRmwTest,
    ::testing::Values(RmwCase{0, Fill::Ones}, RmwCase{0, Fill::Zeros}, RmwCase{7, Fill::Ones}, RmwCase{7, Fill::Zeros},
                      RmwCase{8, Fill::Ones}, RmwCase{8, Fill::Zeros}, RmwCase{12, Fill::Ones},
                      RmwCase{12, Fill::Zeros}, RmwCase{15, Fill::Ones}, RmwCase{15, Fill::Zeros},
                      RmwCase{20, Fill::Ones}, RmwCase{20, Fill::Zeros}, RmwCase{23, Fill::Ones},
                      RmwCase{23, Fill::Zeros}),
    [](const auto& info) {
      return fmt::format("channel{}_{}", info.param.channel, info.param.fill == Fill::Ones ? "ones" : "zeros");
    });

// The resolved expectation itself: from ones, the release of PB12 (channel 12's
// common pin) reads and writes these exact values, and no other mask gives them.
TEST(RmwResolveTest, PinReleaseFromOnesShowsEveryBitOfItsMasks) {
  tk_test::RegisterState state;
  state.value["GPIOB.MODER"] = 0xFFFFFFFF;
  state.value["GPIOB.ODR"] = 0xFFFF;
  const auto ops = tk_test::resolve({And("GPIOB.MODER", 0xFCFFFFFF), Or("GPIOB.MODER", 0x01000000),
                                     And("GPIOB.ODR", 0xEFFF)},
                                    state);
  ASSERT_EQ(ops.size(), 3u);
  const tk_test::Op right[] = {tk_test::Exact("GPIOB.MODER", 0xFFFFFFFF, 0xFCFFFFFF),
                               tk_test::Exact("GPIOB.MODER", 0xFCFFFFFF, 0xFDFFFFFF),
                               tk_test::Exact("GPIOB.ODR", 0xFFFF, 0xEFFF)};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(ops[i].kind, tk_test::Op::Kind::Exact);
    EXPECT_EQ(ops[i].before, right[i].before) << i;
    EXPECT_EQ(ops[i].value, right[i].value) << i;
  }
  // A release that cleared the wrong ODR bit, or both MODER bits of another pin,
  // no longer matches; with the plain And it would, from ODR 0.
  const tk_test::Op wrong_odr{tk_test::Op::Kind::Modify, "GPIOB.ODR", 0xDFFF, 0xFFFF};
  EXPECT_FALSE(tk_test::matches(ops[2], wrong_odr));
  const tk_test::Op wrong_odr_from_zero{tk_test::Op::Kind::Modify, "GPIOB.ODR", 0x0000, 0x0000};
  EXPECT_TRUE(tk_test::matches(And("GPIOB.ODR", 0xEFFF), wrong_odr_from_zero)) << "the loose matcher's blind spot";
  const tk_test::Op wide_moder{tk_test::Op::Kind::Modify, "GPIOB.MODER", 0xF0FFFFFF, 0xFFFFFFFF};
  EXPECT_FALSE(tk_test::matches(ops[0], wide_moder));
}

}  // namespace
}  // namespace tk
