// TIM1 and TIM3: counting only while enabled, wrap at ARR, the counter set by a
// write or an update event, and channel 1 capture with its flag.
#include <gtest/gtest.h>

#include "models_fixture.h"

namespace vbtest {
namespace {

class ModelsTimer : public ::testing::TestWithParam<uint32_t> {
 protected:
  void SetUp() override {
    rig.enable_clocks();
    rig.set(RCC_APB2ENR, 4, 1u << 11);
    rig.set(RCC_APB1ENR, 4, 1u << 1);
  }
  uint32_t t(uint32_t offset) const { return GetParam() + offset; }
  // CNT read at exactly `cycle`.
  uint32_t cnt_at(uint64_t cycle) {
    rig.clock.set_now(cycle);
    return rig.bus.read(t(CNT), 4, 0);
  }
  uint64_t enable() {
    rig.clock.advance(2);
    const uint64_t at = rig.clock.now();
    rig.bus.write(t(CR1), 2, 0x0001, 0);
    return at;
  }
  Rig rig;
};

TEST_P(ModelsTimer, ResetValues) {
  EXPECT_EQ(rig.rd(t(CR1), 2), 0u);
  EXPECT_EQ(rig.rd(t(CNT), 4), 0u);
  EXPECT_EQ(rig.rd(t(PSC), 2), 0u);
  EXPECT_EQ(rig.rd(t(ARR), 4), 0xFFFFu);
  EXPECT_EQ(rig.rd(t(SR), 2), 0u);
}

TEST_P(ModelsTimer, CountsOneTickPerCycleOnlyWhileEnabled) {
  rig.wr(t(ARR), 4, 1000);
  rig.clock.advance(500);
  EXPECT_EQ(rig.rd(t(CNT), 4), 0u);  // not enabled: holds
  const uint64_t on = enable();
  EXPECT_EQ(cnt_at(on + 123), 123u);
  rig.clock.set_now(on + 300);
  rig.bus.write(t(CR1), 2, 0x0000, 0);
  EXPECT_EQ(cnt_at(on + 5000), 300u);  // stopped: keeps its count
  const uint64_t again = enable();
  EXPECT_EQ(cnt_at(again + 10), 310u);  // goes on from where it stopped
}

TEST_P(ModelsTimer, WrapsToZeroAfterArr) {
  rig.wr(t(ARR), 4, 17);
  const uint64_t on = enable();
  EXPECT_EQ(cnt_at(on + 17), 17u);
  EXPECT_EQ(cnt_at(on + 18), 0u);
  EXPECT_EQ(cnt_at(on + 18 * 5 + 7), 7u);
}

TEST_P(ModelsTimer, CountsFromAWrittenValue) {
  rig.wr(t(ARR), 4, 36000);
  rig.wr(t(CNT), 4, 1234);
  const uint64_t on = enable();
  EXPECT_EQ(cnt_at(on + 10), 1244u);
  rig.clock.set_now(on + 50);
  rig.bus.write(t(CNT), 4, 7, 0);  // while running
  EXPECT_EQ(cnt_at(on + 60), 17u);
}

TEST_P(ModelsTimer, CounterAboveArrRunsToTheTopFirst) {
  rig.wr(t(ARR), 4, 100);
  rig.wr(t(CNT), 4, 0xFFF0);
  const uint64_t on = enable();
  EXPECT_EQ(cnt_at(on + 15), 0xFFFFu);
  EXPECT_EQ(cnt_at(on + 16), 0u);
  EXPECT_EQ(cnt_at(on + 16 + 101 + 3), 3u);
}

TEST_P(ModelsTimer, UpdateEventClearsTheCounter) {
  rig.wr(t(ARR), 4, 36000);
  const uint64_t on = enable();
  rig.clock.set_now(on + 40);
  rig.bus.write(t(EGR), 2, 0x0001, 0);
  EXPECT_EQ(cnt_at(on + 45), 5u);
  EXPECT_EQ(rig.rd(t(EGR), 2), 0u);
  // Stopped: the update event clears the held count.
  rig.wr(t(CR1), 2, 0);
  rig.wr(t(EGR), 2, 1);
  EXPECT_EQ(rig.rd(t(CNT), 4), 0u);
}

TEST_P(ModelsTimer, PrescalerDividesTheTicks) {
  rig.wr(t(ARR), 4, 36000);
  rig.wr(t(PSC), 2, 3);
  const uint64_t on = enable();
  EXPECT_EQ(cnt_at(on + 40), 10u);
}

TEST_P(ModelsTimer, Channel1CaptureSetsTheFlagUntilCcr1IsRead) {
  rig.wr(t(ARR), 4, 36000);
  rig.wr(t(CCMR1), 2, 0x0001);
  rig.wr(t(CCER), 2, 0x0001);
  const uint64_t on = enable();
  vb::Timer& timer = GetParam() == TIM1 ? rig.models.tim1() : rig.models.tim3();
  rig.clock.set_now(on + 1000);
  timer.capture(on + 777);
  EXPECT_EQ(rig.rd(t(SR), 2), 0x0002u);
  EXPECT_EQ(rig.rd(t(SR), 2), 0x0002u);  // reading SR does not clear it
  EXPECT_EQ(timer.ccr1(), 777u);          // nor does the host's look
  EXPECT_EQ(rig.rd(t(SR), 2), 0x0002u);
  EXPECT_EQ(rig.rd(t(CCR1), 4), 777u);
  EXPECT_EQ(rig.rd(t(SR), 2), 0u);
  EXPECT_EQ(rig.rd(t(CCR1), 4), 777u);  // the capture stays
  rig.wr(t(CCR1), 4, 5);                // read-only in capture mode
  EXPECT_EQ(rig.rd(t(CCR1), 4), 777u);
}

TEST_P(ModelsTimer, SecondCaptureBeforeReadingIsAnOvercapture) {
  rig.wr(t(CCMR1), 2, 0x0001);
  const uint64_t on = enable();
  vb::Timer& timer = GetParam() == TIM1 ? rig.models.tim1() : rig.models.tim3();
  rig.clock.set_now(on + 100);
  timer.capture(on + 10);
  timer.capture(on + 20);
  EXPECT_EQ(rig.rd(t(SR), 2), 0x0202u);
  EXPECT_EQ(rig.rd(t(CCR1), 4), 20u);
  EXPECT_EQ(rig.rd(t(SR), 2), 0x0200u);
  rig.wr(t(SR), 2, 0xFDFF);  // written 0 clears, 1 leaves alone
  EXPECT_EQ(rig.rd(t(SR), 2), 0u);
}

TEST_P(ModelsTimer, Ccr1IsAPlainRegisterOutOfCaptureMode) {
  rig.wr(t(CCR1), 4, 9);
  EXPECT_EQ(rig.rd(t(CCR1), 4), 9u);
  rig.wr(t(CCR1), 4, 0x12345);
  EXPECT_EQ(rig.rd(t(CCR1), 4), 0x2345u);  // 16-bit compare value
}

TEST_P(ModelsTimer, RegisterWidths) {
  vb::Timer& timer = GetParam() == TIM1 ? rig.models.tim1() : rig.models.tim3();
  struct W {
    uint32_t offset;
    unsigned width;
  };
  for (W w : {W{CR1, 2}, W{CR2, 2}, W{SMCR, 2}, W{SR, 2}, W{EGR, 2}, W{CCMR1, 2}, W{CCMR2, 2}, W{CCER, 2}, W{CNT, 4}, W{PSC, 2},
              W{ARR, 4}, W{CCR1, 4}, W{CCR2, 4}, W{CCR3, 4}, W{BDTR, 2}}) {
    uint32_t v = 0;
    for (unsigned width : {1u, 2u, 4u}) {
      EXPECT_EQ(timer.read(w.offset, width, v), width == w.width) << w.offset << " width " << width;
    }
  }
  uint32_t v = 0;
  EXPECT_FALSE(timer.read(0x0C, 2, v));  // no DIER
  EXPECT_FALSE(timer.read(0x30, 4, v));  // no RCR
  EXPECT_FALSE(timer.read(0x40, 4, v));  // no CCR4
}

INSTANTIATE_TEST_SUITE_P(Models, ModelsTimer, ::testing::Values(TIM1, TIM3),
                         [](const auto& info) { return info.param == TIM1 ? "TIM1" : "TIM3"; });

}  // namespace
}  // namespace vbtest
