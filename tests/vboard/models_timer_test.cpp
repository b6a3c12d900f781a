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
  uint32_t sr_at(uint64_t cycle) {
    rig.clock.set_now(cycle);
    return rig.bus.read(t(SR), 2, 0);
  }
  uint64_t enable(uint32_t cr1 = 0x0001) {
    rig.clock.advance(2);
    const uint64_t at = rig.clock.now();
    rig.bus.write(t(CR1), 2, cr1, 0);
    return at;
  }
  void write_at(uint64_t cycle, uint32_t offset, unsigned width, uint32_t value) {
    rig.clock.set_now(cycle);
    rig.bus.write(t(offset), width, value, 0);
  }
  vb::Timer& timer() { return GetParam() == TIM1 ? rig.models.tim1() : rig.models.tim3(); }
  uint64_t fingerprint() {
    vb::StateHash h;
    timer().fingerprint(h);
    return h.value();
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

TEST_P(ModelsTimer, PrescalerDividesTheTicksFromTheUpdateEvent) {
  rig.wr(t(ARR), 4, 36000);
  rig.wr(t(PSC), 2, 3);
  EXPECT_EQ(rig.rd(t(PSC), 2), 3u);  // the written value reads back ...
  EXPECT_EQ(timer().prescaler(), 0u);  // ... but waits for an update event
  const uint64_t on = enable();
  EXPECT_EQ(cnt_at(on + 40), 40u);
  rig.clock.set_now(on + 40);
  rig.bus.write(t(EGR), 2, 0x0001, 0);
  EXPECT_EQ(timer().prescaler(), 3u);
  EXPECT_EQ(cnt_at(on + 40 + 3), 0u);
  EXPECT_EQ(cnt_at(on + 40 + 4), 1u);
  EXPECT_EQ(cnt_at(on + 40 + 40), 10u);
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

// ---------------------------------------------------------------- update flag

TEST_P(ModelsTimer, OverflowSetsTheUpdateFlagAtTheExactTick) {
  rig.wr(t(ARR), 4, 17);
  const uint64_t on = enable();
  EXPECT_EQ(sr_at(on + 17), 0u);
  EXPECT_EQ(timer().peek(SR), 0u);
  rig.clock.set_now(on + 18);
  EXPECT_EQ(timer().peek(SR), 0x0001u);  // shows at once, to a peek as well
  EXPECT_EQ(rig.bus.read(t(SR), 2, 0), 0x0001u);
  // Cleared by writing 0 (a written 1 leaves it), set again by the next overflow.
  write_at(on + 20, SR, 2, 0xFFFF);
  EXPECT_EQ(sr_at(on + 21), 0x0001u);
  write_at(on + 22, SR, 2, 0xFFFE);
  EXPECT_EQ(sr_at(on + 35), 0u);
  EXPECT_EQ(sr_at(on + 36), 0x0001u);
}

TEST_P(ModelsTimer, CounterWrappingAtTheTopAboveArrIsAnOverflow) {
  rig.wr(t(ARR), 4, 100);
  rig.wr(t(CNT), 4, 0xFFF0);
  const uint64_t on = enable();
  EXPECT_EQ(sr_at(on + 15), 0u);
  EXPECT_EQ(sr_at(on + 16), 0x0001u);
}

TEST_P(ModelsTimer, OverflowWithThePrescalerAtItsTick) {
  rig.wr(t(ARR), 4, 9);
  rig.wr(t(PSC), 2, 2);
  rig.set(t(EGR), 2, 1);       // loads the prescaler, sets the flag
  rig.wr(t(SR), 2, 0);         // which is cleared again
  const uint64_t on = enable();
  EXPECT_EQ(sr_at(on + 29), 0u);
  EXPECT_EQ(sr_at(on + 30), 0x0001u);  // 10 ticks of 3 cycles
}

struct UgCase {
  const char* name;
  uint32_t cr1;   // UDIS (bit 1), URS (bit 2)
  bool flag;      // SR bit 0 after UG
  bool loads;     // the waiting PSC is loaded
};

TEST(ModelsTimerUpdate, UgLoadsAndFlagsUnlessUpdatesAreDisabledOrRestricted) {
  const UgCase cases[] = {{"plain", 0x0000, true, true}, {"urs", 0x0004, false, true}, {"udis", 0x0002, false, false}};
  for (const UgCase& c : cases) {
    Rig rig;
    rig.enable_clocks();
    rig.set(RCC_APB1ENR, 4, 1u << 1);
    rig.wr(TIM3 + ARR, 4, 1000);
    rig.wr(TIM3 + CR1, 2, c.cr1 | 0x0001);
    rig.wr(TIM3 + PSC, 2, 4);
    rig.clock.advance(100);
    rig.set(TIM3 + EGR, 2, 1);
    EXPECT_EQ(rig.rd(TIM3 + SR, 2) & 1u, c.flag ? 1u : 0u) << c.name;
    EXPECT_EQ(rig.models.tim3().prescaler(), c.loads ? 4u : 0u) << c.name;
    EXPECT_LE(rig.rd(TIM3 + CNT, 4), 4u) << c.name << ": the counter restarts in every case";
  }
}

TEST_P(ModelsTimer, UpdateDisabledOverflowsSetNoFlagAndLoadNothing) {
  rig.wr(t(ARR), 4, 9);
  const uint64_t on = enable(0x0003);  // UDIS
  write_at(on + 2, PSC, 2, 1);
  EXPECT_EQ(sr_at(on + 25), 0u);
  EXPECT_EQ(timer().prescaler(), 0u);
  EXPECT_EQ(cnt_at(on + 25), 5u);
  EXPECT_FALSE(timer().next_event().has_value());
}

// ---------------------------------------------------------------- preload

TEST_P(ModelsTimer, PrescalerWrittenWhileRunningTakesEffectAtTheNextOverflow) {
  rig.wr(t(ARR), 4, 9);
  const uint64_t on = enable();
  write_at(on + 3, PSC, 2, 1);
  EXPECT_TRUE(timer().preload_pending());
  EXPECT_EQ(cnt_at(on + 9), 9u);
  EXPECT_EQ(cnt_at(on + 10), 0u);  // the overflow, then two cycles per tick
  EXPECT_EQ(cnt_at(on + 11), 0u);
  EXPECT_EQ(cnt_at(on + 12), 1u);
  EXPECT_EQ(cnt_at(on + 10 + 2 * 9), 9u);
  EXPECT_EQ(cnt_at(on + 10 + 2 * 10), 0u);
  EXPECT_EQ(timer().prescaler(), 1u);
  EXPECT_FALSE(timer().preload_pending());
}

TEST_P(ModelsTimer, AutoReloadIsBufferedOnlyWithArpe) {
  struct Case {
    uint32_t cr1;
    uint32_t at_7, at_10, at_12;  // CNT after ARR 9 -> 4 written at count 3
  };
  for (const Case c : {Case{0x0001, 2, 0, 2}, Case{0x0081, 7, 0, 2}}) {
    Rig r;
    r.enable_clocks();
    r.set(RCC_APB2ENR, 4, 1u << 11);
    r.set(RCC_APB1ENR, 4, 1u << 1);
    r.wr(t(ARR), 4, 9);
    r.clock.advance(2);
    const uint64_t on = r.clock.now();
    r.bus.write(t(CR1), 2, c.cr1, 0);
    r.clock.set_now(on + 3);
    r.bus.write(t(ARR), 4, 4, 0);
    EXPECT_EQ((GetParam() == TIM1 ? r.models.tim1() : r.models.tim3()).peek(ARR), 4u);  // the written value
    for (const auto& [cycle, want] : {std::pair{on + 7, c.at_7}, std::pair{on + 10, c.at_10}, std::pair{on + 12, c.at_12}}) {
      r.clock.set_now(cycle);
      EXPECT_EQ(r.bus.read(t(CNT), 4, 0), want) << "CR1 " << c.cr1 << " at " << cycle - on;
    }
    EXPECT_EQ((GetParam() == TIM1 ? r.models.tim1() : r.models.tim3()).auto_reload(), 4u);
  }
}

// OCxPE of each compare channel: CCMR1 bit 3, CCMR1 bit 11, CCMR2 bit 3.
TEST_P(ModelsTimer, CompareValuesAreBufferedWithTheirChannelsPreload) {
  struct Channel {
    int n;
    uint32_t ccr, ccmr, ocpe;
  };
  for (const Channel ch : {Channel{1, CCR1, CCMR1, 1u << 3}, Channel{2, CCR2, CCMR1, 1u << 11}, Channel{3, CCR3, CCMR2, 1u << 3}}) {
    rig.wr(t(ch.ccmr), 2, 0);
    rig.wr(t(ch.ccr), 4, 5);
    EXPECT_EQ(timer().compare(ch.n), 5u) << "no preload: at once";
    rig.wr(t(ch.ccmr), 2, ch.ocpe);
    rig.wr(t(ch.ccr), 4, 7);
    EXPECT_EQ(rig.rd(t(ch.ccr), 4), 7u);
    EXPECT_EQ(timer().compare(ch.n), 5u) << "channel " << ch.n << ": waits";
    rig.set(t(EGR), 2, 1);
    EXPECT_EQ(timer().compare(ch.n), 7u) << "channel " << ch.n << ": loaded";
    rig.wr(t(ch.ccmr), 2, 0);
  }
}

// TIM1 as the charge-timer set-up leaves it: the period and compare value in
// effect, nothing waiting; without the closing update event the compare value
// (preloaded in PWM mode 0x68) would not count yet.
TEST(ModelsTimerFirmwareSetup, ChannelSetUpPutsItsValuesInEffect) {
  for (int g = 0; g < 3; ++g) {
    for (uint32_t p : {16u, 18u, 20u}) {
      Rig rig;
      rig.init();
      rig.tim1_channel(g, p);
      const vb::Timer& t1 = rig.models.tim1();
      EXPECT_EQ(t1.auto_reload(), p - 1);
      EXPECT_EQ(t1.prescaler(), 0u);
      EXPECT_EQ(t1.compare(g + 1), p / 2) << "group " << g << " period " << p;
      EXPECT_FALSE(t1.preload_pending());
      EXPECT_EQ(t1.status() & 1u, 1u);  // the update event's flag
    }
  }
  Rig rig;
  rig.init();
  rig.tim1_channel(1, 20);
  rig.wr(TIM1 + CCR2, 4, 8);  // as the set-up writes it, without its EGR write
  EXPECT_EQ(rig.models.tim1().compare(2), 10u);
}

// ---------------------------------------------------------------- events, time, state

TEST_P(ModelsTimer, NextEventIsAnOverflowOnlyWhenItChangesSomething) {
  rig.wr(t(ARR), 4, 99);
  const uint64_t on = enable();
  ASSERT_EQ(timer().next_event(), on + 100);  // the flag is clear
  EXPECT_EQ(sr_at(on + 100), 1u);
  EXPECT_FALSE(timer().next_event().has_value());  // set: overflows change nothing
  write_at(on + 150, PSC, 2, 1);
  EXPECT_EQ(timer().next_event(), on + 200);  // a value waits for the overflow
  rig.clock.set_now(on + 201);
  timer().sync();
  EXPECT_FALSE(timer().next_event().has_value());
  write_at(on + 250, SR, 2, 0);
  EXPECT_EQ(timer().next_event(), on + 200 + 2 * 100);
  // Due but not looked at yet: the event is in the past.
  rig.clock.set_now(on + 450);
  EXPECT_EQ(timer().next_event(), on + 400);
  write_at(on + 451, CR1, 2, 0x0000);
  EXPECT_FALSE(timer().next_event().has_value());  // stopped
}

TEST_P(ModelsTimer, OnlyARunningCounterVariesWithTime) {
  for (uint32_t off : {CR1, SR, CNT, PSC, ARR, CCR1}) EXPECT_FALSE(timer().varies_with_time(off)) << off;
  enable();
  EXPECT_TRUE(timer().varies_with_time(CNT));
  for (uint32_t off : {CR1, SR, PSC, ARR, CCR1, CCR2}) EXPECT_FALSE(timer().varies_with_time(off)) << off;
  rig.wr(t(CR1), 2, 0);
  EXPECT_FALSE(timer().varies_with_time(CNT));
}

TEST_P(ModelsTimer, FingerprintFollowsStateNotTimeOrReads) {
  rig.wr(t(ARR), 4, 99);
  rig.set(t(EGR), 2, 1);  // flag set: overflows change nothing
  const uint64_t stopped = fingerprint();
  rig.clock.advance(1000);
  EXPECT_EQ(fingerprint(), stopped);
  enable();
  const uint64_t running = fingerprint();
  EXPECT_NE(running, stopped);
  rig.clock.advance(12345);
  EXPECT_EQ(fingerprint(), running) << "time passing";
  for (uint32_t off : {CNT, SR, CCR1, ARR, PSC}) {
    (void)rig.rd(t(off), off == CNT || off == ARR || off == CCR1 ? 4 : 2);
    EXPECT_EQ(fingerprint(), running) << "a read of " << off;
  }
  rig.wr(t(ARR), 4, 99);
  rig.wr(t(PSC), 2, 0);
  rig.wr(t(CCR2), 4, 0);
  EXPECT_EQ(fingerprint(), running) << "writes of the values already there";
  rig.wr(t(CCR2), 4, 3);
  const uint64_t ccr2 = fingerprint();
  EXPECT_NE(ccr2, running);
  rig.wr(t(PSC), 2, 1);
  EXPECT_NE(fingerprint(), ccr2) << "a value waiting for the update event";
  const uint64_t pending = fingerprint();
  rig.clock.advance(200);
  timer().sync();
  EXPECT_NE(fingerprint(), pending) << "the overflow loaded it";
}

TEST_P(ModelsTimer, FingerprintCoversACaptureOnItsWay) {
  rig.wr(t(CCMR1), 2, 0x0001);
  rig.wr(t(CCER), 2, 0x0001);
  const uint64_t on = enable();
  const uint64_t before = fingerprint();
  ASSERT_TRUE(timer().input_edge(on + 500, 7));
  EXPECT_NE(fingerprint(), before);
  EXPECT_EQ(timer().next_event(), on + 500 + vb::Timer::kCaptureLatency);
  timer().cancel_capture(7);
  EXPECT_EQ(fingerprint(), before);
  // Not set to capture: nothing is scheduled.
  rig.wr(t(CCER), 2, 0);
  EXPECT_FALSE(timer().input_edge(on + 600, 8));
}

// peek gives what a read would, and changes nothing: not the flag a read of
// CCR1 clears, not a capture or an overflow that is due but not landed.
TEST_P(ModelsTimer, PeekShowsWhatIsDueWithoutLandingIt) {
  rig.wr(t(ARR), 4, 999);
  rig.wr(t(CCMR1), 2, 0x0001);
  rig.wr(t(CCER), 2, 0x0001);
  const uint64_t on = enable();
  ASSERT_TRUE(timer().input_edge(on + 100, 1));
  rig.clock.set_now(on + 1500);  // the capture and an overflow are due
  const uint64_t f = fingerprint();
  uint32_t v = 0;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(timer().peek(SR), 0x0003u);
    ASSERT_TRUE(timer().peek(SR, 2, v));
    EXPECT_EQ(v, 0x0003u);
    EXPECT_EQ(timer().peek(CCR1), 100u + vb::Timer::kCaptureLatency);
    EXPECT_EQ(timer().peek(CNT), 500u);
  }
  EXPECT_FALSE(timer().peek(SR, 4, v));  // SR is a 16-bit register
  EXPECT_EQ(fingerprint(), f);
  EXPECT_EQ(timer().stored(SR), 0u);
  EXPECT_EQ(timer().next_event(), on + 100 + vb::Timer::kCaptureLatency);  // still due
  // The bus read returns the same and lands them.
  EXPECT_EQ(rig.bus.read(t(CCR1), 4, 0), 102u);
  EXPECT_NE(fingerprint(), f);
  EXPECT_EQ(timer().peek(SR), 0x0001u);  // the read of CCR1 cleared bit 1
  EXPECT_EQ(timer().stored(SR), 0x0001u);
  EXPECT_FALSE(timer().next_event().has_value());
}

// Captures before and after an overflow that loads a new prescaler count with
// the prescaler of their own moment, however late they are looked at.
TEST_P(ModelsTimer, CapturesAroundAPreloadCountWithThePrescalerOfTheirMoment) {
  rig.wr(t(ARR), 4, 9);
  rig.wr(t(CCMR1), 2, 0x0001);
  rig.wr(t(CCER), 2, 0x0001);
  const uint64_t on = enable();
  write_at(on + 3, PSC, 2, 1);  // loads at the overflow at on + 10
  ASSERT_TRUE(timer().input_edge(on + 5, 1));
  rig.clock.set_now(on + 40);
  EXPECT_EQ(rig.bus.read(t(CCR1), 4, 0), 5u + vb::Timer::kCaptureLatency);
  ASSERT_TRUE(timer().input_edge(on + 40, 2));
  rig.clock.set_now(on + 100);
  EXPECT_EQ(rig.bus.read(t(CCR1), 4, 0), ((40 + vb::Timer::kCaptureLatency - 10) / 2) % 10);
  EXPECT_EQ(timer().prescaler(), 1u);
}

TEST_P(ModelsTimer, CaptureOnItsWayIsDroppedWhenChannel1StopsCapturing) {
  rig.wr(t(CCMR1), 2, 0x0001);
  rig.wr(t(CCER), 2, 0x0001);
  rig.set(t(EGR), 2, 1);  // the update flag set: overflows are no events
  const uint64_t on = enable();
  ASSERT_TRUE(timer().input_edge(on + 100, 1));
  write_at(on + 101, CCER, 2, 0);
  EXPECT_FALSE(timer().next_event().has_value());
  rig.clock.set_now(on + 200);
  EXPECT_EQ(rig.bus.read(t(SR), 2, 0) & 0x2, 0u);
}

// SR polled at every cycle near the overflow: UIF shows from the overflow's
// cycle on and not before, and a change between two polls (a new ARR, a CNT
// write, a host poke of SR) moves what the next poll sees at once.
TEST_P(ModelsTimer, PolledFlagFollowsEveryChangeBetweenPolls) {
  rig.wr(t(ARR), 4, 999);
  const uint64_t on = enable();
  EXPECT_EQ(sr_at(on + 10) & 1u, 0u);
  write_at(on + 20, ARR, 4, 49);  // no preload: the wrap now comes after 49
  for (uint64_t c = on + 21; c < on + 50; ++c) ASSERT_EQ(sr_at(c) & 1u, 0u) << c - on;
  EXPECT_EQ(sr_at(on + 50) & 1u, 1u);
  write_at(on + 51, SR, 2, 0);         // cleared
  EXPECT_EQ(sr_at(on + 52) & 1u, 0u);  // next wrap at on + 100
  write_at(on + 60, CNT, 4, 45);       // ... now at on + 65
  for (uint64_t c = on + 61; c < on + 65; ++c) ASSERT_EQ(sr_at(c) & 1u, 0u) << c - on;
  EXPECT_EQ(sr_at(on + 65) & 1u, 1u);
  timer().poke(vb::Timer::kSR, 0);  // the flag gone with no write: the next wrap sets it again
  EXPECT_EQ(sr_at(on + 66) & 1u, 0u);
  EXPECT_EQ(sr_at(on + 114) & 1u, 0u);
  EXPECT_EQ(sr_at(on + 115) & 1u, 1u);
}

// A stopped counter has no overflow to come, however long it is polled; once
// started again its first overflow comes at the exact tick from the held
// count, and a capture on its way while it is stopped lands on time with the
// held count.
TEST_P(ModelsTimer, PollingAStoppedCounterKeepsNothingPastItsStart) {
  rig.wr(t(ARR), 4, 49);
  rig.wr(t(CCMR1), 2, 0x0001);
  rig.wr(t(CCER), 2, 0x0001);
  const uint64_t on = enable();
  write_at(on + 20, CR1, 2, 0);  // stopped at 20
  for (uint64_t c = on + 21; c < on + 100; c += 7) ASSERT_EQ(sr_at(c), 0u) << c - on;
  rig.clock.set_now(on + 100);
  ASSERT_TRUE(timer().input_edge(on + 100, 1));
  EXPECT_EQ(sr_at(on + 101), 0u);
  EXPECT_EQ(sr_at(on + 102), 0x0002u);  // captured two cycles after the edge
  EXPECT_EQ(timer().ccr1(), 20u);        // the held count
  write_at(on + 110, SR, 2, 0);
  write_at(on + 120, CR1, 2, 1);  // on again from 20: the wrap after 49 is 30 ticks away
  for (uint64_t c = on + 121; c < on + 150; ++c) ASSERT_EQ(sr_at(c) & 1u, 0u) << c - on;
  EXPECT_EQ(sr_at(on + 150) & 1u, 1u);
}

INSTANTIATE_TEST_SUITE_P(Models, ModelsTimer, ::testing::Values(TIM1, TIM3),
                         [](const auto& info) { return info.param == TIM1 ? "TIM1" : "TIM3"; });

}  // namespace
}  // namespace vbtest
