// The measurement model: a measurement completes with the channel's count only
// when everything it needs is set up, the comparator tripping at exactly
// pulses x period + phase TIM3 ticks and the capture landing the capture latency
// later; faults, touches, drift and seeded noise.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numeric>
#include <optional>
#include <set>

#include "models_fixture.h"

namespace vbtest {
namespace {

// Phase plus latency has to stay under 16, the shortest period used here. Otherwise the capture
// falls into the next period, and dividing the ticks by the period gives a count one too high.
constexpr uint32_t kPhase = 5;
// Taken from the model's own constant, so the expected ticks move with it if the latency changes.
constexpr uint32_t kLatency = static_cast<uint32_t>(vb::Timer::kCaptureLatency);
// Ticks from the start of the trip's PWM period to the capture.
constexpr uint32_t kCaptured = kPhase + kLatency;

// COMP CSR bit 14 and TIM3 SR bit 1 read at exactly `cycle`.
bool output_at(Rig& rig, uint64_t cycle) {
  // The clock is set and the bus read directly. Rig::rd would advance two cycles first, and the
  // check could no longer tell one cycle from the next.
  rig.clock.set_now(cycle);
  return (rig.bus.read(COMP_CSR, 4, 0) & (1u << 14)) != 0;
}
// Reading SR leaves the capture flag set, so this can be called repeatedly around an edge. Only a
// read of CCR1 clears the flag.
bool captured_at(Rig& rig, uint64_t cycle) {
  rig.clock.set_now(cycle);
  return (rig.bus.read(TIM3 + SR, 2, 0) & 0x2) != 0;
}

// ---------------------------------------------------------------- completion

struct ChannelPeriod {
  int channel;
  uint32_t period;
};

// One case per channel and period, so a wrong pin, group or compare register in the set-up shows
// up as the failing channel's own test.
class MeasurementEveryChannel : public ::testing::TestWithParam<ChannelPeriod> {};

TEST_P(MeasurementEveryChannel, TripsAtCountTimesPeriodPlusPhaseAndCapturesTheLatencyLater) {
  const auto [channel, period] = GetParam();
  Rig rig(fixed_phase(kPhase));
  rig.init();
  // t0 is the cycle of TIM3's update event, where its count restarts. With a prescaler of 0, ticks
  // since then equal cycles since t0.
  const uint64_t t0 = rig.start(channel, period);
  // At period 18 this is 400 x 18 + 5 = 7205 ticks.
  const uint32_t ticks = 400 * period + kPhase;  // untouched count 400

  // One cycle before the trip nothing shows; at the trip the output is high,
  // and the capture follows kLatency ticks later, not a cycle sooner.
  EXPECT_FALSE(captured_at(rig, t0 + ticks - 1));
  EXPECT_FALSE(output_at(rig, t0 + ticks - 1));
  EXPECT_TRUE(output_at(rig, t0 + ticks));
  EXPECT_FALSE(captured_at(rig, t0 + ticks));
  EXPECT_FALSE(captured_at(rig, t0 + ticks + kLatency - 1));
  EXPECT_TRUE(output_at(rig, t0 + ticks + kLatency - 1));
  EXPECT_TRUE(captured_at(rig, t0 + ticks + kLatency));
  // Read last, because reading CCR1 clears the flag that the checks above depend on.
  const uint32_t ccr1 = rig.bus.read(TIM3 + CCR1, 4, 0);
  EXPECT_EQ(ccr1, ticks + kLatency);  // the count at the capture
  // The whole-number division drops phase and latency, which together are shorter than one period,
  // and leaves the pulse count.
  EXPECT_EQ(ccr1 / period, 400u);
  ASSERT_NE(rig.electrodes().current(), nullptr);
  EXPECT_EQ(rig.electrodes().current()->outcome, vb::MeasurementOutcome::Captured);
  EXPECT_EQ(rig.electrodes().current()->channel, channel);
}

// 24 channels at 3 periods give 72 cases, covering the three groups of eight channels.
std::vector<ChannelPeriod> every_channel_and_period() {
  std::vector<ChannelPeriod> v;
  for (int c = 0; c < 24; ++c) {
    for (uint32_t p : {16u, 18u, 20u}) v.push_back({c, p});
  }
  return v;
}

// Names cases like ch9_p18. gtest needs these names to be unique within the suite and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Models, MeasurementEveryChannel, ::testing::ValuesIn(every_channel_and_period()),
                         [](const auto& info) { return "ch" + std::to_string(info.param.channel) + "_p" + std::to_string(info.param.period); });

TEST(ModelsMeasurement, ScanStepCollectionSeesTheFlagUntilCcr1IsRead) {
  Rig rig(fixed_phase(kPhase));
  rig.init();
  rig.start(9, 18);
  // wait_capture polls SR without touching CCR1, so the flag is still set for the reads that
  // follow.
  ASSERT_NE(rig.wait_capture(100'000), 0u);
  // Completion test, then the result test: SR bit 1 holds across both reads and
  // a read of the comparator in between.
  EXPECT_EQ(rig.rd(TIM3 + SR, 2) & 0x2, 0x2u);
  EXPECT_TRUE(rig.comparator_high());
  EXPECT_EQ(rig.rd(TIM3 + SR, 2) & 0x2, 0x2u);
  EXPECT_EQ(rig.rd(TIM3 + CCR1, 4), 400u * 18 + kCaptured);
  EXPECT_EQ(rig.rd(TIM3 + SR, 2) & 0x2, 0u);  // cleared by reading CCR1
  // The comparator stays high until the channel is deselected.
  rig.clear(TIM1 + CR1, 2, 1);
  // Stopping both timers leaves the output high. It follows the selected channel, not the timers.
  rig.clear(TIM3 + CR1, 2, 1);
  EXPECT_TRUE(rig.comparator_high());
  // The mask clears bits 0 to 26, which hold the 24 channel bits and the 3 group bits, and keeps
  // the bits above them.
  rig.wr(TOUCH_CR, 4, rig.rd(TOUCH_CR, 4) & 0xF8000000);
  EXPECT_FALSE(rig.comparator_high());
  EXPECT_EQ(rig.rd(TIM3 + SR, 2) & 0x2, 0u);
}

TEST(ModelsMeasurement, ComparatorRestsLowAndNothingIsCapturedBeforeAStart) {
  Rig rig;
  rig.init();
  // A million cycles is far longer than a measurement takes, so a trip that needed no start would
  // have shown by now.
  rig.clock.advance(1'000'000);
  EXPECT_FALSE(rig.comparator_high());
  EXPECT_EQ(rig.rd(TIM3 + SR, 2) & 0x2, 0u);
  EXPECT_EQ(rig.electrodes().measurements_started(), 0u);
}

TEST(ModelsMeasurement, NineMeasurementsOfAChannelAtRotatingPeriods) {
  Rig rig(fixed_phase(kPhase));
  rig.init();
  const uint32_t periods[3] = {16, 18, 20};
  for (int i = 0; i < 9; ++i) {
    // The index is shifted by one, so the order is 18, 20, 16 and then round again. Each period
    // follows a different one, and a set-up left over from the previous measurement would give
    // wrong ticks.
    const uint32_t p = periods[(i + 1) % 3];
    const uint32_t ticks = rig.measure(12, p);
    EXPECT_EQ(ticks, 400u * p + kCaptured) << "measurement " << i;
  }
  // Released pins are outputs driven low between measurements.
  EXPECT_EQ(rig.models.gpio('B').mode(13), vb::PinMode::Output);
  EXPECT_EQ(rig.models.gpio('B').level(13), false);
}

TEST(ModelsMeasurement, LedWritesDuringAMeasurementDoNotDisturbIt) {
  Rig rig(fixed_phase(kPhase));
  rig.init();
  // LED pins PB6..PB9 and PC13..PC15 as outputs, then rewritten while measuring.
  rig.wr(gpio_base('B') + MODER, 4, rig.rd(gpio_base('B') + MODER, 4) | 0x00055400);
  const uint64_t t0 = rig.start(13, 20);
  // Each write takes two cycles, so the loop spends about 300 cycles, well inside the 8005 ticks
  // before the trip.
  for (int i = 0; i < 50; ++i) {
    rig.wr(gpio_base('B') + BSRR, 4, 0x03C0);
    rig.wr(gpio_base('B') + BRR, 2, 0x0100);
    rig.wr(gpio_base('C') + BSRR, 4, 0xE000);
  }
  EXPECT_TRUE(captured_at(rig, t0 + 400 * 20 + kCaptured));
  EXPECT_EQ(rig.rd(TIM3 + CCR1, 4), 400u * 20 + kCaptured);
}

TEST(ModelsMeasurement, SeededPhaseLeavesTheCaptureInTheTripsPeriodAndIsPredicted) {
  Rig rig;
  rig.init();
  std::set<uint32_t> phases;
  for (int i = 0; i < 40; ++i) {
    for (uint32_t p : {16u, 18u, 20u}) {
      // Phase and count are asked for before measure, because they predict the channel's next
      // measurement. Asking afterwards would describe the one after it.
      const uint32_t phase = rig.electrodes().next_phase(8, p);
      const uint32_t count = rig.electrodes().next_count(8, p);
      ASSERT_LT(phase + kLatency, p);
      EXPECT_EQ(count, 400u);
      const uint32_t ticks = rig.measure(8, p);
      EXPECT_EQ(ticks, count * p + phase + kLatency);
      EXPECT_EQ(ticks / p, count);  // whole periods up to the capture
      phases.insert(phase);
    }
  }
  // There are 120 measurements, and at least nine different phases must turn up among them.
  EXPECT_GT(phases.size(), 8u);  // seeded, not fixed
}

TEST(ModelsMeasurement, CaptureWrapsAtTim3AutoReload) {
  vb::ModelOptions o = fixed_phase(3);
  // Past the reload value the captured number no longer gives the count by division, so this test
  // compares raw ticks.
  o.electrodes.untouched_count = 1900;  // 1900 x 20 + 3 = 38003 ticks, past 36000
  Rig rig(o);
  rig.init();
  // With a reload of 36000, TIM3 counts 0 to 36000, which is 36001 steps. 38003 ticks therefore
  // read as 2002, plus the latency.
  EXPECT_EQ(rig.measure(8, 20), (1900u * 20 + 3 + kLatency) % 36001);
}

TEST(ModelsMeasurement, NextEventsAreTheTripAndThenTheCapture) {
  Rig rig(fixed_phase(kPhase));
  rig.init();
  const uint64_t t0 = rig.start(10, 16);
  ASSERT_TRUE(rig.models.next_event().has_value());
  // 400 x 16 + 5 = 6405 cycles after the start. The model knows the trip in advance, so a caller
  // can jump the clock straight to it.
  EXPECT_EQ(*rig.models.next_event(), t0 + 400 * 16 + kPhase);
  EXPECT_TRUE(output_at(rig, *rig.models.next_event()));
  EXPECT_FALSE(captured_at(rig, *rig.models.next_event()));
  ASSERT_TRUE(rig.models.next_event().has_value());
  EXPECT_EQ(*rig.models.next_event(), t0 + 400 * 16 + kCaptured);
  EXPECT_TRUE(captured_at(rig, *rig.models.next_event()));
  // TIM3's update flag was set by the start's update event: its overflows
  // change nothing, so they are no events.
  EXPECT_FALSE(rig.models.next_event().has_value());
}

// The scan step's completion test can find the output high before the capture
// has landed; its second look at SR, a few cycles later, finds the capture.
TEST(ModelsMeasurement, OutputHighWithTheCaptureStillOnItsWay) {
  Rig rig(fixed_phase(kPhase));
  rig.init();
  const uint64_t t0 = rig.start(13, 18);
  const uint64_t trip = t0 + 400 * 18 + kPhase;
  rig.clock.set_now(trip - 1);
  EXPECT_EQ(rig.bus.read(TIM3 + SR, 2, 0) & 0x2, 0u);  // completion test: no capture ...
  rig.clock.set_now(trip);
  EXPECT_NE(rig.bus.read(COMP_CSR, 4, 0) & (1u << 14), 0u);  // ... but the output is high
  EXPECT_EQ(rig.electrodes().current()->outcome, vb::MeasurementOutcome::Running);
  // Read from the model, not over the bus, because a bus read of CCR1 would clear the flag the
  // later checks wait for.
  EXPECT_EQ(rig.models.tim3().ccr1(), 0u);  // nothing captured yet
  rig.clock.set_now(trip + kLatency);
  EXPECT_NE(rig.bus.read(TIM3 + SR, 2, 0) & 0x2, 0u);  // the result test sees it
  EXPECT_EQ(rig.bus.read(TIM3 + CCR1, 4, 0), 400u * 18 + kCaptured);
  EXPECT_EQ(rig.electrodes().current()->outcome, vb::MeasurementOutcome::Captured);
  EXPECT_EQ(rig.electrodes().current()->capture, 400u * 18 + kCaptured);
  // Tick and cycle describe the same moment: the capture value equals capture_cycle minus t0.
  EXPECT_EQ(rig.electrodes().current()->capture_cycle, trip + kLatency);
}

// The edge has happened: the capture lands even when the measurement is torn
// down in between, and holds the count where TIM3 stopped.
TEST(ModelsMeasurement, CaptureOnItsWayLandsAfterTheTeardown) {
  Rig rig(fixed_phase(kPhase));
  rig.init();
  const uint64_t t0 = rig.start(9, 16);
  const uint64_t trip = t0 + 400 * 16 + kPhase;
  rig.clock.set_now(trip);
  ASSERT_TRUE(rig.models.comp().output());
  // Written with bus.write at the set cycle, since Rig::wr would first move the clock on by two
  // cycles.
  rig.bus.write(TOUCH_CR, 4, 0, 0);  // deselected at the trip: the output falls
  rig.clock.set_now(trip + 1);
  rig.bus.write(TIM3 + CR1, 2, 0, 0);  // stopped a cycle later, before the capture
  EXPECT_FALSE(rig.models.comp().output());
  // Holds only while the latency is more than one cycle, so that the capture is still pending at
  // trip + 1.
  EXPECT_EQ(rig.models.tim3().status() & 0x2, 0u);
  rig.clock.set_now(trip + 100);
  EXPECT_EQ(rig.bus.read(TIM3 + SR, 2, 0) & 0x2, 0x2u);
  // TIM3 ran one cycle past the trip before it was stopped: 6400 + 5 + 1 = 6406, whatever the
  // latency is.
  EXPECT_EQ(rig.bus.read(TIM3 + CCR1, 4, 0), 400u * 16 + kPhase + 1);  // the count held since the stop
}

// ---------------------------------------------------------------- set-up broken

struct Broken {
  // Used as the gtest case name, so it has to be unique within its table and free of spaces and
  // punctuation other than underscores.
  const char* name;
  int channel;
  // Runs after the normal set-up and undoes a part of it. The tests differ in when they call it:
  // before TIM3 starts, or while the measurement is running.
  std::function<void(Rig&)> breaks;
  const char* reason;  // part of the reason the model gives
};

class MeasurementNeedsEverything : public ::testing::TestWithParam<Broken> {};

TEST_P(MeasurementNeedsEverything, NeverCompletesWhenOneThingIsMissing) {
  const Broken& b = GetParam();
  Rig rig(fixed_phase(kPhase));
  rig.init();
  rig.prepare(b.channel, 18);
  // Has to come after prepare, which writes pins, timers, comparator and touch control itself and
  // would repair the damage.
  b.breaks(rig);
  rig.tim3_on();
  // An intact measurement at period 18 trips after 7205 ticks, so two million cycles rule out one
  // that is merely late.
  rig.clock.advance(2'000'000);
  EXPECT_EQ(rig.models.tim3().status() & 0x2, 0u);
  EXPECT_FALSE(rig.models.comp().output());
  EXPECT_FALSE(rig.models.next_event().has_value());
  ASSERT_NE(rig.electrodes().current(), nullptr);
  // Refused means the set-up was already wrong at the start. A measurement broken later ends as
  // Aborted instead.
  EXPECT_EQ(rig.electrodes().current()->outcome, vb::MeasurementOutcome::Refused);
  // The reason has to name the register or pin that was broken, so a refusal for some other cause
  // does not pass. The full text is printed on failure.
  EXPECT_NE(rig.electrodes().current()->reason.find(b.reason), std::string::npos) << rig.electrodes().current()->reason;
}

uint32_t gb(char port) { return gpio_base(port); }

// Channels 0 and 4 stand for group 0, 8 for group 1, 16 and 22 for group 2. Analog pin mode is 3,
// so clearing mask 2 leaves output (1), clearing 1 leaves alternate function (2) and clearing 3
// leaves input (0).
INSTANTIATE_TEST_SUITE_P(
    Models, MeasurementNeedsEverything,
    ::testing::Values(
        // Pins.
        Broken{"common_pin_output", 8, [](Rig& r) { r.clear(gb('B') + MODER, 4, 2u << 24); }, "PB12"},
        Broken{"sense_pin_input", 8, [](Rig& r) { r.clear(gb('B') + MODER, 4, 3u << 0); }, "PB0"},
        Broken{"group0_common_pin", 4, [](Rig& r) { r.clear(gb('A') + MODER, 4, 1u << 8); }, "PA4"},
        Broken{"group2_sense_pin", 22, [](Rig& r) { r.clear(gb('B') + MODER, 4, 3u << 6); }, "PB3"},
        // Touch-control block.
        Broken{"no_group_bit", 8, [](Rig& r) { r.clear(TOUCH_CR, 4, 1u << 25); }, "TOUCH.CR"},
        Broken{"two_group_bits", 8, [](Rig& r) { r.set(TOUCH_CR, 4, 1u << 24); }, "TOUCH.CR"},
        Broken{"two_channel_bits", 8, [](Rig& r) { r.set(TOUCH_CR, 4, 1u << 9); }, "TOUCH.CR"},
        Broken{"channel_of_another_group", 8, [](Rig& r) { r.wr(TOUCH_CR, 4, 0x02000001); }, "TOUCH.CR"},
        Broken{"cfgr_charge_bit", 8, [](Rig& r) { r.clear(TOUCH_CFGR, 4, 1u << 8); }, "TOUCH.CFGR"},
        Broken{"cfgr_init_bit", 8, [](Rig& r) { r.clear(TOUCH_CFGR, 4, 1u << 9); }, "TOUCH.CFGR"},
        Broken{"cfgr_bit_s2", 8, [](Rig& r) { r.clear(TOUCH_CFGR, 4, 1u << 10); }, "TOUCH.CFGR"},
        Broken{"cfgr_bit_s3", 8, [](Rig& r) { r.clear(TOUCH_CFGR, 4, 1u << 11); }, "TOUCH.CFGR"},
        Broken{"cfgr_bit_s4_set", 8, [](Rig& r) { r.set(TOUCH_CFGR, 4, 1u << 12); }, "TOUCH.CFGR"},
        Broken{"cfgr_enable_bit", 8, [](Rig& r) { r.clear(TOUCH_CFGR, 4, 1u << 24); }, "TOUCH.CFGR"},
        Broken{"cfgr_bytes_of_group0_for_group2", 16,
               [](Rig& r) {
                 // Each group has its own byte in TOUCH.CFGR, and group 2's starts at bit 16.
                 // After prepare it holds 0x0F. The two steps empty it and put the same value into
                 // group 0's byte, so the bits are right but in the wrong place.
                 r.clear(TOUCH_CFGR, 4, 0x001F0000);
                 r.set(TOUCH_CFGR, 4, 0x0000000F);
               },
               "TOUCH.CFGR"},
        // Charge timer.
        Broken{"tim1_stopped", 8, [](Rig& r) { r.clear(TIM1 + CR1, 2, 1); }, "TIM1 is not running"},
        Broken{"tim1_down_counting", 8, [](Rig& r) { r.set(TIM1 + CR1, 2, 1u << 4); }, "TIM1.CR1"},
        Broken{"tim1_trigger_of_channel1", 8, [](Rig& r) { r.wr(TIM1 + CR2, 2, 0x0040); }, "TIM1.CR2"},
        Broken{"tim1_pwm_mode2", 8, [](Rig& r) { r.wr(TIM1 + CCMR1, 2, 0x7800); }, "TIM1.CCMR1"},
        Broken{"tim1_ccmr_of_channel1", 8, [](Rig& r) { r.wr(TIM1 + CCMR1, 2, 0x0068); }, "TIM1.CCMR1"},
        Broken{"tim1_group2_ccmr2", 16, [](Rig& r) { r.wr(TIM1 + CCMR2, 2, 0x6800); }, "TIM1.CCMR2"},
        Broken{"tim1_no_complementary_output", 8, [](Rig& r) { r.wr(TIM1 + CCER, 2, 0x0010); }, "TIM1.CCER"},
        Broken{"tim1_ccer_of_channel1", 8, [](Rig& r) { r.wr(TIM1 + CCER, 2, 0x0005); }, "TIM1.CCER"},
        Broken{"tim1_no_main_output", 8, [](Rig& r) { r.wr(TIM1 + BDTR, 2, 0x0001); }, "TIM1.BDTR"},
        Broken{"tim1_period_17", 8, [](Rig& r) { r.wr(TIM1 + ARR, 4, 16); }, "TIM1.ARR"},
        // The compare registers are preloaded (OCxPE in 0x68): a new value counts from the update event.
        Broken{"tim1_compare_not_half", 8,
               [](Rig& r) {
                 // Half of period 18 is 9, so 8 makes the pulse too short.
                 r.wr(TIM1 + CCR2, 4, 8);
                 r.set(TIM1 + EGR, 2, 1);
               },
               "TIM1.CCR2"},
        Broken{"tim1_compare_in_wrong_channel", 0,
               [](Rig& r) {
                 // Channel 0 belongs to group 0, which charges from TIM1 channel 1, so CCR1 is the
                 // compare register that matters here.
                 r.wr(TIM1 + CCR1, 4, 0);
                 r.set(TIM1 + EGR, 2, 1);
               },
               "TIM1.CCR1"},
        // Capture timer.
        Broken{"tim3_slave_reset_mode", 8, [](Rig& r) { r.wr(TIM3 + SMCR, 2, 0x0054); }, "TIM3.SMCR"},
        // Comparator and threshold.
        Broken{"comp_set_for_group0", 8, [](Rig& r) { r.wr(COMP_CSR, 4, 0x605); }, "COMP.CSR"},
        Broken{"comp_disabled", 8, [](Rig& r) { r.wr(COMP_CSR, 4, 0x608); }, "COMP.CSR"},
        Broken{"comp_group2_value_for_group1", 16, [](Rig& r) { r.wr(COMP_CSR, 4, 0x609); }, "COMP.CSR"},
        Broken{"dac_disabled", 8, [](Rig& r) { r.wr(DAC_CTRL, 4, 0); }, "DAC.CTRL"},
        Broken{"dac_threshold", 8, [](Rig& r) { r.wr(DAC_DATA1, 4, 0x40); }, "DAC.DATA1"},
        // Clocks.
        Broken{"touch_clock_off", 8, [](Rig& r) { r.clear(RCC_AHBENR, 4, 1u << 24); }, "clock of TOUCH"},
        Broken{"comp_clock_off", 8, [](Rig& r) { r.clear(RCC_APB2ENR, 4, 1u << 0); }, "clock of COMP"}),
    [](const auto& info) { return std::string(info.param.name); });

// A change after the start, before the trip, abandons the measurement for good.
class MeasurementChangedWhileRunning : public ::testing::TestWithParam<Broken> {};

TEST_P(MeasurementChangedWhileRunning, IsAbandoned) {
  const Broken& b = GetParam();
  Rig rig(fixed_phase(kPhase));
  rig.init();
  rig.start(b.channel, 18);
  // 1000 cycles is well before the trip at 7205 ticks, so the change hits a measurement still
  // charging.
  rig.clock.advance(1000);
  b.breaks(rig);
  // Sparse polling is enough, because a capture flag would stay set until CCR1 is read. A return
  // of 0 means no capture was seen within the limit.
  EXPECT_EQ(rig.wait_capture(2'000'000, 997), 0u);
  EXPECT_FALSE(rig.comparator_high());
  ASSERT_NE(rig.electrodes().current(), nullptr);
  EXPECT_EQ(rig.electrodes().current()->outcome, vb::MeasurementOutcome::Aborted);
  EXPECT_NE(rig.electrodes().current()->reason.find(b.reason), std::string::npos) << rig.electrodes().current()->reason;
}

INSTANTIATE_TEST_SUITE_P(
    Models, MeasurementChangedWhileRunning,
    ::testing::Values(Broken{"sense_pin_released", 9, [](Rig& r) { r.clear(gb('B') + MODER, 4, 2u << 4); }, "PB2"},
                      Broken{"channel_deselected", 9, [](Rig& r) { r.clear(TOUCH_CR, 4, 1u << 9); }, "TOUCH.CR"},
                      Broken{"tim1_stopped", 9, [](Rig& r) { r.clear(TIM1 + CR1, 2, 1); }, "TIM1 is not running"},
                      Broken{"tim3_stopped", 9, [](Rig& r) { r.clear(TIM3 + CR1, 2, 1); }, "TIM3 is not running"},
                      Broken{"period_changed", 9,
                             [](Rig& r) {
                               r.wr(TIM1 + ARR, 4, 19);
                               r.wr(TIM1 + CCR2, 4, 10);
                             },
                             "TIM1.CCR2"},
                      Broken{"other_channel_selected", 9,
                             [](Rig& r) {
                               r.set(gb('B') + MODER, 4, 3u << 20);  // PB10, channel 10's sense pin
                               r.wr(TOUCH_CR, 4, 0x02000400);
                             },
                             "set-up changed"},
                      Broken{"compare_loaded_by_an_update", 9,
                             [](Rig& r) {
                               r.wr(TIM1 + CCR2, 4, 8);
                               r.set(TIM1 + EGR, 2, 1);
                             },
                             "TIM1.CCR2"},
                      Broken{"comp_reconfigured", 9, [](Rig& r) { r.wr(COMP_CSR, 4, 0x607); }, "COMP.CSR"},
                      // Each other block the set-up is read from, and a change
                      // made without a write, seen at the next write (one that
                      // breaks nothing itself: TIM3's counter set again).
                      Broken{"common_pin_released", 9, [](Rig& r) { r.clear(gb('B') + MODER, 4, 2u << 24); }, "PB12"},
                      Broken{"tim3_slave_mode", 9, [](Rig& r) { r.wr(TIM3 + SMCR, 2, 0x0054); }, "TIM3.SMCR"},
                      Broken{"dac_threshold_changed", 9, [](Rig& r) { r.wr(DAC_DATA1, 4, 0x40); }, "DAC.DATA1"},
                      Broken{"tim1_clock_off", 9, [](Rig& r) { r.clear(RCC_APB2ENR, 4, 1u << 11); }, "clock of TIM1"},
                      Broken{"dac_poked_then_tim3_counter_set", 9,
                             [](Rig& r) {
                               r.models.dac().poke(vb::Dac::kDATA1, 0x40);
                               r.wr(TIM3 + CNT, 4, 0);
                             },
                             "DAC.DATA1"},
                      Broken{"touch_poked_then_tim3_counter_set", 9,
                             [](Rig& r) {
                               r.models.touch_control().poke(0x00, 0);  // TOUCH.CR: nothing selected
                               r.wr(TIM3 + CNT, 4, 0);
                             },
                             "TOUCH.CR"}),
    [](const auto& info) { return std::string(info.param.name); });

// A compare value written with the channel's preload on waits for an update
// event, which the running charge timer makes at its next overflow: from then
// the pulses are wrong for the measurement, which is abandoned.
TEST(ModelsMeasurement, PreloadedCompareValueCountsFromTheNextOverflow) {
  Rig rig(fixed_phase(kPhase));
  rig.init();
  rig.start(9, 18);
  rig.clock.advance(1000);
  rig.wr(TIM1 + CCR2, 4, 8);
  EXPECT_EQ(rig.rd(TIM1 + CCR2, 4), 8u);  // a read gives the written value
  // The compare value in force is still half of 18, so the measurement carries on although the
  // register already reads 8.
  EXPECT_EQ(rig.models.tim1().compare(2), 9u);
  EXPECT_TRUE(rig.models.tim1().preload_pending());
  EXPECT_EQ(rig.electrodes().current()->outcome, vb::MeasurementOutcome::Running);
  // One full period holds an overflow wherever in the period the write fell, so the waiting value
  // must have been loaded by then.
  rig.clock.advance(18);
  rig.rd(TIM1 + SR, 2);
  EXPECT_EQ(rig.models.tim1().compare(2), 8u);
  EXPECT_FALSE(rig.models.tim1().preload_pending());
  EXPECT_EQ(rig.electrodes().current()->outcome, vb::MeasurementOutcome::Aborted);
  EXPECT_NE(rig.electrodes().current()->reason.find("TIM1.CCR2"), std::string::npos);
  EXPECT_EQ(rig.wait_capture(100'000), 0u);
}

// Without channel 1 set to capture the rising edge, the comparator trips but
// nothing is captured.
struct CaptureSetup {
  const char* name;
  // The working value of both registers is 0x0001, as tim3_init writes them. Each case departs
  // from it in one register.
  uint32_t ccmr1;
  uint32_t ccer;
};

class MeasurementCaptureSetup : public ::testing::TestWithParam<CaptureSetup> {};

TEST_P(MeasurementCaptureSetup, TripsWithoutCapture) {
  const CaptureSetup& c = GetParam();
  Rig rig(fixed_phase(kPhase));
  rig.init();
  // Written after init, which sets the working values. start leaves these two registers alone, so
  // the change lasts through the measurement.
  rig.wr(TIM3 + CCMR1, 2, c.ccmr1);
  rig.wr(TIM3 + CCER, 2, c.ccer);
  const uint64_t t0 = rig.start(11, 16);
  EXPECT_FALSE(output_at(rig, t0 + 400 * 16 + kPhase - 1));
  EXPECT_TRUE(output_at(rig, t0 + 400 * 16 + kPhase));
  EXPECT_EQ(rig.wait_capture(100'000), 0u);
  EXPECT_FALSE(rig.models.next_event().has_value());  // no capture on its way
  EXPECT_EQ(rig.electrodes().current()->outcome, vb::MeasurementOutcome::TrippedUncaptured);
  // The high comparator takes collect into its result branch, but with SR bit 1 clear CCR1 is not
  // read and the ticks stay 0.
  EXPECT_EQ(rig.collect(), 0u);  // an empty measurement
  EXPECT_FALSE(rig.comparator_high());
}

INSTANTIATE_TEST_SUITE_P(Models, MeasurementCaptureSetup,
                         ::testing::Values(CaptureSetup{"no_capture_mode", 0x0000, 0x0001},
                                           CaptureSetup{"input_filter", 0x0031, 0x0001},
                                           CaptureSetup{"capture_disabled", 0x0001, 0x0000},
                                           CaptureSetup{"falling_edge", 0x0001, 0x0003}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- faults

TEST(ModelsElectrodeFaults, ShortedChannelNeverTripsOthersStillDo) {
  Rig rig(fixed_phase(kPhase));
  rig.init();
  rig.electrodes().set_fault(10, vb::ElectrodeFault::Shorted);
  rig.start(10, 18);
  EXPECT_EQ(rig.wait_capture(2'000'000, 997), 0u);
  EXPECT_FALSE(rig.comparator_high());
  EXPECT_EQ(rig.electrodes().current()->outcome, vb::MeasurementOutcome::Shorted);
  // Collecting deselects channel 10. charge_select only adds bits to TOUCH.CR, so without this
  // channel 11 would start with two channel bits set and be refused.
  rig.collect();
  rig.release_pins(10);
  EXPECT_EQ(rig.measure(11, 18), 400u * 18 + kCaptured);
}

TEST(ModelsElectrodeFaults, StuckHighComparatorMakesEveryMeasurementEmpty) {
  Rig rig(fixed_phase(kPhase));
  rig.init();
  rig.electrodes().set_fault(14, vb::ElectrodeFault::StuckHigh);
  for (int i = 0; i < 3; ++i) {
    // The steps of start are spelled out so that the comparator can be read just before and just
    // after the channel is connected.
    rig.pins_analog(14);
    rig.tim1_channel(1, 16);
    rig.comp_group(1);
    EXPECT_FALSE(rig.comparator_high());
    rig.charge_select(14);
    EXPECT_TRUE(rig.comparator_high());  // as soon as the channel is connected
    rig.tim1_on();
    rig.tim3_on();
    // The output was high before TIM3 started, so no rising edge is left to capture.
    EXPECT_EQ(rig.wait_capture(100'000), 0u);
    EXPECT_TRUE(rig.comparator_high());
    EXPECT_EQ(rig.collect(), 0u);
    EXPECT_FALSE(rig.comparator_high());
  }
}

TEST(ModelsElectrodeFaults, LostCaptureTripsOnTimeWithoutCapture) {
  Rig rig(fixed_phase(kPhase));
  rig.init();
  rig.electrodes().set_fault(15, vb::ElectrodeFault::LostCapture);
  const uint64_t t0 = rig.start(15, 20);
  EXPECT_FALSE(output_at(rig, t0 + 400 * 20 + kPhase - 1));
  EXPECT_TRUE(output_at(rig, t0 + 400 * 20 + kPhase));
  EXPECT_FALSE(captured_at(rig, t0 + 400 * 20 + kPhase + 1000));
  EXPECT_EQ(rig.collect(), 0u);
  // Clearing the fault is enough for the next measurement to capture again; no new init is needed.
  rig.electrodes().set_fault(15, vb::ElectrodeFault::None);
  EXPECT_EQ(rig.measure(15, 20), 400u * 20 + kCaptured);
}

// A fault that comes or goes while a measurement runs acts on it as on the
// hardware: when the fault goes before the measurement is torn down, the
// measurement completes (a short: charged again from the next whole PWM period
// on, so the capture holds all the ticks since the start, wrapped at TIM3's
// reload; stuck high or a lost capture: the trip on time, captured, unless the
// output was still stuck when the electrode crossed the threshold).
struct FaultWindow {
  const char* name;
  vb::ElectrodeFault fault;
  std::optional<uint64_t> comes;  // ticks after the start; none: set before the start
  uint64_t goes;                  // ticks after the start
  bool captured;                  // the measurement ends with a capture
};

class ModelsFaultThatGoes : public ::testing::TestWithParam<FaultWindow> {};

TEST_P(ModelsFaultThatGoes, LetsTheMeasurementCompleteAsTheHardwareWould) {
  const FaultWindow& f = GetParam();
  constexpr int kChannel = 12;
  constexpr uint32_t kPeriod = 18;
  constexpr uint64_t kTrip = 400 * kPeriod + kPhase;  // untouched, no fault
  constexpr uint32_t kWrap = 36001;                   // TIM3 ARR 36000 + 1
  Rig rig(fixed_phase(kPhase));
  rig.init();
  vb::Electrodes& e = rig.electrodes();
  if (!f.comes) e.set_fault(kChannel, f.fault);
  const uint64_t t0 = rig.start(kChannel, kPeriod);
  if (f.comes) {
    rig.clock.set_now(t0 + *f.comes);
    e.set_fault(kChannel, f.fault);
  }
  // While the fault lasts: no capture; a short keeps the output low, a stuck
  // comparator holds it high.
  EXPECT_FALSE(captured_at(rig, t0 + f.goes - 1));
  EXPECT_EQ(output_at(rig, t0 + f.goes - 1), f.fault == vb::ElectrodeFault::StuckHigh ||
                                                 (f.fault == vb::ElectrodeFault::LostCapture && f.goes > kTrip));
  rig.clock.set_now(t0 + f.goes);
  e.set_fault(kChannel, vb::ElectrodeFault::None);
  ASSERT_NE(e.current(), nullptr);
  EXPECT_EQ(e.current()->fault, f.fault);
  // (when it goes after the trip, the measurement is no longer running)
  EXPECT_EQ(e.current()->fault_gone_cycle, f.captured ? t0 + f.goes : 0);

  if (!f.captured) {
    // The electrode was above the threshold when the output came free: no edge.
    EXPECT_TRUE(output_at(rig, t0 + f.goes + 1));
    EXPECT_FALSE(captured_at(rig, t0 + f.goes + 100'000));
    EXPECT_EQ(rig.collect(), 0u) << "an empty measurement, which the scan measures again";
    EXPECT_NE(e.current()->outcome, vb::MeasurementOutcome::Captured);
    return;
  }
  // A short starts the charge again at the next PWM period after it went.
  const uint64_t trip = f.fault == vb::ElectrodeFault::Shorted ? (f.goes + kPeriod - 1) / kPeriod * kPeriod + kTrip : kTrip;
  EXPECT_FALSE(output_at(rig, t0 + trip - 1));
  EXPECT_TRUE(output_at(rig, t0 + trip));
  EXPECT_FALSE(captured_at(rig, t0 + trip + kLatency - 1));
  EXPECT_TRUE(captured_at(rig, t0 + trip + kLatency));
  const uint32_t ticks = static_cast<uint32_t>((trip + kLatency) % kWrap);
  EXPECT_EQ(rig.collect(), ticks);
  EXPECT_EQ(e.current()->outcome, vb::MeasurementOutcome::Captured);
  EXPECT_EQ(e.current()->capture, ticks);
  // The next measurement is an ordinary one.
  rig.release_pins(kChannel);
  EXPECT_EQ(rig.measure(kChannel, kPeriod), kTrip + kLatency);
}

INSTANTIATE_TEST_SUITE_P(
    Models, ModelsFaultThatGoes,
    ::testing::Values(
        // Shorted at the start and for long (TIM3 wraps several times), or for a
        // moment in the middle: the trip comes a whole charge after the short.
        FaultWindow{"shorted_from_the_start", vb::ElectrodeFault::Shorted, std::nullopt, 100'003, true},
        FaultWindow{"shorted_in_the_middle", vb::ElectrodeFault::Shorted, 3'000, 3'500, true},
        FaultWindow{"shorted_after_the_due_trip", vb::ElectrodeFault::Shorted, 1'000, 9'001, true},
        FaultWindow{"stuck_high_gone_before_the_trip", vb::ElectrodeFault::StuckHigh, std::nullopt, 5'000, true},
        FaultWindow{"stuck_high_in_the_middle_gone_before_the_trip", vb::ElectrodeFault::StuckHigh, 2'000, 7'000, true},
        FaultWindow{"stuck_high_gone_after_the_trip", vb::ElectrodeFault::StuckHigh, std::nullopt, 9'000, false},
        FaultWindow{"stuck_high_in_the_middle_gone_after_the_trip", vb::ElectrodeFault::StuckHigh, 2'000, 9'000, false},
        FaultWindow{"lost_capture_gone_before_the_trip", vb::ElectrodeFault::LostCapture, std::nullopt, 5'000, true},
        FaultWindow{"lost_capture_in_the_middle_gone_after_the_trip", vb::ElectrodeFault::LostCapture, 2'000, 9'000,
                    false}),
    [](const auto& info) { return std::string(info.param.name); });

// A fault that comes after the trip changes nothing: the edge has happened.
TEST(ModelsElectrodeFaults, AFaultAfterTheTripLeavesTheCapture) {
  for (vb::ElectrodeFault fault : {vb::ElectrodeFault::Shorted, vb::ElectrodeFault::StuckHigh, vb::ElectrodeFault::LostCapture}) {
    Rig rig(fixed_phase(kPhase));
    rig.init();
    const uint64_t t0 = rig.start(9, 16);
    rig.clock.set_now(t0 + 400 * 16 + kPhase + 1);  // tripped, the capture on its way
    rig.electrodes().set_fault(9, fault);
    rig.clock.set_now(t0 + 400 * 16 + kCaptured);
    EXPECT_EQ(rig.collect(), 400u * 16 + kCaptured) << vb::to_string(fault);
    rig.electrodes().set_fault(9, vb::ElectrodeFault::None);
  }
}

// While the short lasts the measurement waits: nothing is due, so a waiting
// firmware may be skipped ahead to the next host event.
TEST(ModelsElectrodeFaults, AShortedMeasurementHasNoEventUntilTheShortGoes) {
  Rig rig(fixed_phase(kPhase));
  rig.init();
  const uint64_t t0 = rig.start(4, 20);
  rig.clock.set_now(t0 + 100);
  rig.electrodes().set_fault(4, vb::ElectrodeFault::Shorted);
  EXPECT_FALSE(rig.electrodes().next_event().has_value());
  EXPECT_EQ(rig.electrodes().current()->outcome, vb::MeasurementOutcome::Shorted);
  const uint64_t held = rig.electrodes().state_value();
  rig.clock.set_now(t0 + 50'000);
  EXPECT_EQ(rig.electrodes().state_value(), held);
  rig.electrodes().set_fault(4, vb::ElectrodeFault::None);
  ASSERT_TRUE(rig.electrodes().next_event().has_value());
  EXPECT_EQ(*rig.electrodes().next_event(), t0 + 50'000 + 400 * 20 + kPhase);
  EXPECT_EQ(rig.electrodes().current()->outcome, vb::MeasurementOutcome::Running);
}

// ---------------------------------------------------------------- the electrodes

TEST(ModelsElectrodes, TouchLowersTheCountByItsPercentageOrPulses) {
  Rig rig(fixed_phase(kPhase));
  rig.init();
  rig.electrodes().touch(12, 5);  // 5 % of 400 = 20 pulses
  EXPECT_EQ(rig.electrodes().expected_count(12), 380u);
  EXPECT_EQ(rig.measure(12, 18), 380u * 18 + kCaptured);
  EXPECT_EQ(rig.measure(11, 18), 400u * 18 + kCaptured);  // the neighbour is untouched
  // Pulses replace the earlier percentage and do not add to it: 400 - 33 = 367, not 380 - 33 =
  // 347.
  rig.electrodes().touch_pulses(12, 33);
  EXPECT_EQ(rig.measure(12, 16), 367u * 16 + kCaptured);
  rig.electrodes().release(12);
  EXPECT_EQ(rig.measure(12, 20), 400u * 20 + kCaptured);
}

TEST(ModelsElectrodes, UntouchedCountPerChannel) {
  Rig rig(fixed_phase(kPhase));
  rig.init();
  rig.electrodes().set_untouched_count(8, 512);
  EXPECT_EQ(rig.measure(8, 16), 512u * 16 + kCaptured);
  EXPECT_EQ(rig.measure(9, 16), 400u * 16 + kCaptured);
}

TEST(ModelsElectrodes, DriftMovesTheCountWithSimulatedTime) {
  vb::ModelOptions o = fixed_phase(kPhase);
  o.electrodes.drift = -3;  // pulses per second
  Rig rig(o);
  rig.init();
  rig.clock.advance(2 * vb::Clock::kResetHz);  // two seconds at 8 MHz
  // Two seconds at -3 pulses per second take 6 off 400. The few cycles spent in init are too short
  // to matter.
  EXPECT_EQ(rig.electrodes().expected_count(8), 394u);
  EXPECT_EQ(rig.measure(8, 18) / 18, 394u);
  rig.electrodes().set_drift(8, 0);
  rig.clock.advance(vb::Clock::kResetHz);
  EXPECT_EQ(rig.electrodes().expected_count(8), 394u);  // held where it had drifted to
  // Three seconds in all: 400 - 9 = 391. Channel 8's own setting did not affect channel 9.
  EXPECT_EQ(rig.electrodes().expected_count(9), 391u);  // still drifting
}

// Measures one channel once per entry of periods on a fresh board and returns the pulse counts in
// that order. Each count is also checked against the model's prediction, so the noise tests cover
// next_count too.
std::vector<uint32_t> counts(uint64_t seed, double white, uint32_t noisy_period, double period_noise,
                             const std::vector<uint32_t>& periods, int channel = 8) {
  vb::ModelOptions o = fixed_phase(kPhase);
  o.electrodes.seed = seed;
  o.electrodes.white_noise = white;
  o.electrodes.noisy_period = noisy_period;
  o.electrodes.period_noise = period_noise;
  Rig rig(o);
  rig.init();
  std::vector<uint32_t> out;
  for (uint32_t p : periods) {
    const uint32_t predicted = rig.electrodes().next_count(channel, p);
    const uint32_t ticks = rig.measure(channel, p);
    // Noise may change only the number of whole pulses. The remainder stays phase plus latency.
    EXPECT_EQ(ticks % p, kCaptured);
    EXPECT_EQ(ticks / p, predicted);
    out.push_back(ticks / p);
  }
  return out;
}

double mean(const std::vector<uint32_t>& v) { return std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size()); }
// Sample standard deviation, dividing by n - 1, so it needs at least two values.
double stdev(const std::vector<uint32_t>& v) {
  const double m = mean(v);
  double s = 0;
  // m is a double, so the subtraction is not done in unsigned arithmetic and counts below the mean
  // do not wrap.
  for (uint32_t x : v) s += (x - m) * (x - m);
  return std::sqrt(s / static_cast<double>(v.size() - 1));
}

TEST(ModelsElectrodeNoise, SameSeedRepeatsOtherSeedDiffers) {
  const std::vector<uint32_t> periods(60, 18);
  const auto a = counts(7, 2.0, 0, 0, periods);
  const auto b = counts(7, 2.0, 0, 0, periods);
  const auto c = counts(8, 2.0, 0, 0, periods);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
}

TEST(ModelsElectrodeNoise, WhiteNoiseHasItsStandardDeviation) {
  const auto v = counts(3, 3.0, 0, 0, std::vector<uint32_t>(600, 16));
  EXPECT_NEAR(mean(v), 400.0, 0.6);   // standard error 3 / sqrt(600) = 0.12
  // The standard error of the deviation is about 3 / sqrt(2 x 600) = 0.09, so the margin is
  // roughly four of them. The seed is fixed, so the result is the same on each run.
  EXPECT_NEAR(stdev(v), 3.0, 0.35);
}

TEST(ModelsElectrodeNoise, PeriodNoiseOnlyAtItsPeriod) {
  std::vector<uint32_t> periods;
  for (int i = 0; i < 300; ++i) periods.insert(periods.end(), {16, 18, 20});
  // White noise is 0 here, so the counts at 16 and 20 must be exactly 400 and the spread at 18
  // comes from the period noise alone.
  const auto v = counts(5, 0, 18, 6.0, periods);
  std::vector<uint32_t> at18;
  for (size_t i = 0; i < v.size(); ++i) {
    if (periods[i] == 18) {
      at18.push_back(v[i]);
    } else {
      EXPECT_EQ(v[i], 400u) << "measurement " << i << " at " << periods[i];
    }
  }
  EXPECT_NEAR(stdev(at18), 6.0, 0.8);
  // 300 values at 18 give a standard error of 6 / sqrt(300) = 0.35, and the margin is four times
  // that.
  EXPECT_NEAR(mean(at18), 400.0, 1.4);
}

TEST(ModelsElectrodeNoise, ChannelsDrawIndependently) {
  // Channel 9's counts do not depend on whether channel 8 was measured between.
  vb::ModelOptions o = fixed_phase(kPhase);
  o.electrodes.white_noise = 2.0;
  // Both boards get the same options and so the same seed. A noise sequence shared between
  // channels would drift apart as soon as channel 8 is measured on one of them.
  Rig alone(o), mixed(o);
  alone.init();
  mixed.init();
  for (int i = 0; i < 20; ++i) {
    mixed.measure(8, 16);
    EXPECT_EQ(alone.measure(9, 18), mixed.measure(9, 18)) << i;
  }
}

struct BadCall {
  const char* name;
  std::function<void(vb::Electrodes&)> call;
};

class ModelsElectrodeArguments : public ::testing::TestWithParam<BadCall> {};

TEST_P(ModelsElectrodeArguments, AreRefusedWithAnError) {
  // No init is needed, as the arguments are checked whether or not the front end is set up.
  Rig rig;
  EXPECT_THROW(GetParam().call(rig.electrodes()), vb::Error);
}

// Most values sit just past a limit: channels end at 23, a touch of 100 percent or 400 pulses
// would leave no count, and 17 is not one of the periods 16, 18 and 20. NaN compares false with
// any number, so it needs its own case.
INSTANTIATE_TEST_SUITE_P(
    Models, ModelsElectrodeArguments,
    ::testing::Values(BadCall{"channel_24", [](vb::Electrodes& e) { e.touch(24, 5); }},
                      BadCall{"channel_negative", [](vb::Electrodes& e) { e.set_fault(-1, vb::ElectrodeFault::Shorted); }},
                      BadCall{"touch_100_percent", [](vb::Electrodes& e) { e.touch(3, 100); }},
                      BadCall{"touch_negative", [](vb::Electrodes& e) { e.touch(3, -1); }},
                      BadCall{"touch_pulses_whole_count", [](vb::Electrodes& e) { e.touch_pulses(3, 400); }},
                      BadCall{"count_zero", [](vb::Electrodes& e) { e.set_untouched_count(3, 0); }},
                      BadCall{"noise_negative", [](vb::Electrodes& e) { e.set_white_noise(-0.1); }},
                      BadCall{"noisy_period_17", [](vb::Electrodes& e) { e.set_period_noise(17, 1); }},
                      BadCall{"predict_period_17", [](vb::Electrodes& e) { (void)e.next_count(3, 17); }},
                      BadCall{"drift_nan", [](vb::Electrodes& e) { e.set_drift(3, std::nan("")); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ModelsElectrodes, FixedPhaseMustLeaveTheCaptureInTheShortestPeriod) {
  // The first phase puts the capture at tick 16, one past the last tick of a 16-tick period. The
  // second is already past it before the latency is added.
  for (uint32_t phase : {16u - kLatency, 16u}) {
    vb::ModelOptions o;
    o.electrodes.phase = phase;
    EXPECT_THROW(Rig rig(o), vb::Error) << phase;
  }
  vb::ModelOptions o;
  o.electrodes.phase = 15 - kLatency;
  Rig rig(o);
  rig.init();
  // 6415 / 16 still gives 400. One tick more would be 6416 and read as 401, which is why the limit
  // lies here.
  EXPECT_EQ(rig.measure(8, 16), 400u * 16 + 15);  // the last tick of the trip's period
}

TEST(ModelsElectrodes, BoardResetEndsTheMeasurementKeepsTheTouch) {
  Rig rig(fixed_phase(kPhase));
  rig.init();
  rig.electrodes().touch(9, 10);
  rig.start(9, 18);
  rig.clock.reset();
  rig.models.reset();
  EXPECT_EQ(rig.electrodes().current(), nullptr);
  EXPECT_FALSE(rig.models.next_event().has_value());
  rig.clock.set_now(400 * 18 + kPhase + 100);  // where the old one would have tripped
  EXPECT_FALSE(rig.models.tim3().status() & 0x2);
  rig.init();
  // The touch of 10 percent takes 40 off 400. Getting 360 after the reset and a new init shows
  // that the touch outlived both.
  EXPECT_EQ(rig.measure(9, 18), 360u * 18 + kCaptured);
}

}  // namespace
}  // namespace vbtest
