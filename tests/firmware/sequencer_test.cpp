// The scan sequencer (TSC_Start) on the image: the completion test, collection
// and scaling of a capture, the PWM period rotation, stopping the timers and
// clearing the touch-control block, the pin release and the sample store, the
// completion of a channel, the channel search with its wrap and TOUCH_READ_OK,
// and the start of the next measurement.
//
// Captures come either from real measurements on the electrode model or are
// prepared in the TIM3 model (SR bit 1 and CCR1) while a measurement runs.

#include <array>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "frontend_fixture.h"

namespace tk {
namespace {

class SequencerTest : public FrontEndTest {
 protected:
  SequencerTest() { Init(); }

  // The period of the running measurement, in ticks, as TIM1 was loaded for it.
  uint32_t Period() { return tim1().stored(vb::Timer::kARR) + 1; }
  const vb::MeasurementRecord& Current() {
    const vb::MeasurementRecord* r = electrodes().current();
    if (r == nullptr) throw std::runtime_error("no measurement has been started");
    return *r;
  }
  // Every channel that JudgeGroupCharge is called with from now on.
  std::vector<uint32_t>& WatchStarts() {
    board().on_entry("JudgeGroupCharge", [this] { starts_.push_back(board().reg(vb::CoreReg::R0)); });
    return starts_;
  }
  std::array<uint16_t, 9> Samples() const { return board_.get<std::array<uint16_t, 9>>("ChargeDataBuff"); }

  std::vector<uint32_t> starts_;
};

// ---------------------------------------------------------------- the first call

// The first call after reset waits for nothing: no measurement has been started.
// TIM3 may still hold a capture from before (no peripheral reset since it last
// ran: a debugger restart); that capture is consumed, not stored.
struct FirstCallCase {
  std::string name;
  bool pending;  // a capture waits in TIM3 (SR bit 1, CCR1)
};

void PrintTo(const FirstCallCase& c, std::ostream* os) { *os << c.name; }

class FirstCallTest : public SequencerTest, public ::testing::WithParamInterface<FirstCallCase> {};

TEST_P(FirstCallTest, IsAnEmptyCollectionThatStartsTheFirstEnabledChannel) {
  Enable(9);
  Enable(14);
  ASSERT_EQ(U8("TK_MEASURING"), 0);
  if (GetParam().pending) PrepareCapture(1000);
  auto& starts = WatchStarts();
  const size_t from = Mark();
  Start();
  std::vector<Op> reads = {Read("TIM3.SR")};
  if (GetParam().pending) reads.push_back(Read("TIM3.CCR1"));
  EXPECT_TRUE(tk_test::TraceIs(board(), from, Concat({reads, StopAndClearOps(), StartOps(9, 18)})));
  EXPECT_EQ(starts, std::vector<uint32_t>{9});
  EXPECT_EQ(U16("iData"), 0);
  EXPECT_EQ(U8("ucFrequNum"), 1);  // the first measurement runs at index 1
  EXPECT_EQ(U8("capturecount"), 0);
  EXPECT_EQ(U8("INT_COUNT"), 9);
  EXPECT_EQ(U8("TOUCH_READ_OK"), 0);  // the search did not wrap
  EXPECT_EQ(U8("TK_MEASURING"), 1);
  EXPECT_EQ(Samples(), (std::array<uint16_t, 9>{}));
  EXPECT_EQ(tim3().status() & vb::Timer::kCC1IF, 0u) << "no capture is left pending";
  EXPECT_EQ(Current().channel, 9);
  EXPECT_EQ(Current().period, 18u);
  EXPECT_STREQ(vb::to_string(Current().outcome), "running") << Current().reason;

  // The next collection is the measurement just started: 400 pulses, its first sample.
  Collect();
  EXPECT_EQ(U16("iData"), 400);
  EXPECT_EQ(U8("capturecount"), 1);
  EXPECT_EQ(Samples()[0], 400);
}

INSTANTIATE_TEST_SUITE_P(Tim3, FirstCallTest,
                         ::testing::Values(FirstCallCase{"nothing_pending", false},
                                           FirstCallCase{"capture_pending", true}),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------- still running

TEST_F(SequencerTest, WhileTheMeasurementRunsACallOnlyReadsTheTwoFlags) {
  Enable(9);
  Start();
  ASSERT_STREQ(vb::to_string(Current().outcome), "running");
  const auto before = TakeSnapshot();
  for (int i = 0; i < 20; ++i) {
    const size_t from = Mark();
    Start();
    ASSERT_TRUE(tk_test::TraceIs(board(), from, {Read("TIM3.SR"), Read("COMP.CSR")})) << "call " << i;
  }
  ExpectSameState(before, TakeSnapshot());
  EXPECT_STREQ(vb::to_string(Current().outcome), "running");
  EXPECT_EQ(electrodes().check_setup(), "");
}

// ---------------------------------------------------------------- a stored sample

TEST_F(SequencerTest, Channel12SampleIsCollectedStoredAndTheChannelMeasuredAgain) {
  electrodes().set_untouched_count(12, 150);
  Enable(12);
  Start();
  ASSERT_EQ(Current().period, 18u);
  const size_t from = Collect();
  EXPECT_TRUE(tk_test::TraceIs(board(), from,
                               Concat({CapturedReads(),
                                       StopAndClearOps(),
                                       {
                                           And("GPIOB.MODER", 0xFCFFFFFF),  // PB12, the common pin
                                           Or("GPIOB.MODER", 0x01000000),
                                           And("GPIOB.ODR", 0xEFFF),
                                           And("GPIOB.MODER", 0xF3FFFFFF),  // PB13, the sense pin
                                           Or("GPIOB.MODER", 0x04000000),
                                           And("GPIOB.ODR", 0xDFFF),
                                       },
                                       StartOps(12, 20)})));
  EXPECT_EQ(U16("iData"), 150);
  EXPECT_EQ(Samples()[0], 150);
  EXPECT_EQ(U8("capturecount"), 1);
  EXPECT_EQ(U8("INT_COUNT"), 12);
  EXPECT_EQ(U8("ucFrequNum"), 2);
  EXPECT_EQ(U8("TOUCH_READ_OK"), 0);
  EXPECT_EQ(Current().channel, 12);
  EXPECT_EQ(Current().period, 20u);
}

TEST_F(SequencerTest, ReleaseOfChannels15And21) {
  const std::vector<Op> pa8 = {And("GPIOA.MODER", 0xFFFCFFFF), Or("GPIOA.MODER", 0x00010000), And("GPIOA.ODR", 0xFEFF)};
  const std::vector<Op> pb12 = {And("GPIOB.MODER", 0xFCFFFFFF), Or("GPIOB.MODER", 0x01000000),
                                And("GPIOB.ODR", 0xEFFF)};
  const std::vector<Op> pa15 = {And("GPIOA.MODER", 0x3FFFFFFF), Or("GPIOA.MODER", 0x40000000),
                                And("GPIOA.ODR", 0x7FFF)};
  const std::vector<Op> pa13 = {And("GPIOA.MODER", 0xF3FFFFFF), Or("GPIOA.MODER", 0x04000000),
                                And("GPIOA.ODR", 0xDFFF)};
  Enable(15);
  Enable(21);
  SetU8("INT_COUNT", 15);
  Start();  // channel 15
  ASSERT_EQ(Current().channel, 15);
  PrepareCapture(60 * Period());
  size_t from = Mark();
  Start();
  EXPECT_TRUE(
      tk_test::TraceIs(board(), from, Concat({CapturedReads(), StopAndClearOps(), pb12, pa8, StartOps(15, 20)})));

  // Channel 15 disabled while measured: its sample is dropped and channel 21 started.
  Disable(15);
  PrepareCapture(60 * Period());
  Start();
  ASSERT_EQ(Current().channel, 21);
  PrepareCapture(60 * Period());
  from = Mark();
  Start();
  EXPECT_TRUE(
      tk_test::TraceIs(board(), from, Concat({CapturedReads(), StopAndClearOps(), pa13, pa15, StartOps(21, 18)})));
}

class PinReleaseTest : public SequencerTest, public ::testing::WithParamInterface<int> {};

TEST_P(PinReleaseTest, StoringASampleDrivesBothPinsLowCommonPinFirst) {
  const int c = GetParam();
  Enable(c);
  Start();
  ASSERT_EQ(Current().channel, c);
  PrepareCapture(75 * Period() + 3);
  const uint64_t at = board().cycles();
  const size_t from = Mark();
  Start();
  EXPECT_TRUE(
      tk_test::TraceIs(board(), from, Concat({CapturedReads(), StopAndClearOps(), ReleaseOps(c), StartOps(c, 20)})));
  EXPECT_EQ(U16("iData"), 75);
  EXPECT_EQ(Samples()[0], 75);
  // Each pin was an output driven low, then analog again for the next measurement.
  for (const Pin p : {CommonPinOf(c), SensePinOf(c)}) {
    bool low = false, analog_after = false;
    for (const auto& e : gpio(p.port).history()) {
      if (e.cycle < at || e.pin != p.pin) continue;
      if (e.drives_low()) low = true;
      if (low && e.mode == vb::PinMode::Analog) analog_after = true;
    }
    EXPECT_TRUE(low) << "P" << p.port << p.pin;
    EXPECT_TRUE(analog_after) << "P" << p.port << p.pin;
  }
}

INSTANTIATE_TEST_SUITE_P(Channels, PinReleaseTest, ::testing::Range(0, 24),
                         [](const auto& info) { return "channel" + std::to_string(info.param); });

// ---------------------------------------------------------------- an empty measurement

TEST_F(SequencerTest, EmptyMeasurementIsMeasuredAgainAtTheNextPeriod) {
  // The comparator trips but nothing is captured: SR bit 1 stays clear, CSR bit 14 is set.
  electrodes().set_fault(9, vb::ElectrodeFault::LostCapture);
  electrodes().set_untouched_count(9, 40);
  Enable(9);
  Start();
  SetU8("capturecount", 4);
  board().set<uint16_t>("ChargeDataBuff", 4, 0xBEEF);
  auto& starts = WatchStarts();
  const size_t from = Collect();
  EXPECT_TRUE(tk_test::TraceIs(board(), from, Concat({EmptyReads(), StopAndClearOps(), StartOps(9, 20)})));
  EXPECT_EQ(starts, std::vector<uint32_t>{9});
  EXPECT_EQ(U16("iData"), 0);
  EXPECT_EQ(U8("ucFrequNum"), 2);
  EXPECT_EQ(U8("capturecount"), 4);
  EXPECT_EQ(U8("INT_COUNT"), 9);
  EXPECT_EQ(Samples()[4], 0xBEEF);
  const auto& h = electrodes().history();
  ASSERT_GE(h.size(), 2u);
  EXPECT_STREQ(vb::to_string(h[h.size() - 2].outcome), "tripped, not captured");
  EXPECT_EQ(Current().channel, 9);
  EXPECT_EQ(Current().period, 20u);
}

// ---------------------------------------------------------------- scaling

struct ScaleCase {
  uint32_t ccr1;
  uint32_t arr;
  uint16_t pulses;  // expected iData
};

void PrintTo(const ScaleCase& c, std::ostream* os) { *os << "CCR1 " << c.ccr1 << " / (ARR " << c.arr << " + 1)"; }

class CaptureScaleTest : public SequencerTest, public ::testing::WithParamInterface<ScaleCase> {};

TEST_P(CaptureScaleTest, CaptureIsDividedIntoWholePeriods) {
  const auto& p = GetParam();
  Enable(9);
  Start();
  ASSERT_EQ(tim1().stored(vb::Timer::kARR), 17u);
  if (p.arr != 17) tim1().poke(vb::Timer::kARR, p.arr);
  PrepareCapture(p.ccr1);
  const size_t from = Mark();
  Start();
  const bool stored = p.pulses != 0;
  EXPECT_TRUE(tk_test::TraceIs(
      board(), from,
      Concat({CapturedReads(), StopAndClearOps(), stored ? ReleaseOps(9) : std::vector<Op>{}, StartOps(9, 20)})));
  EXPECT_EQ(U16("iData"), p.pulses);
  EXPECT_EQ(U8("capturecount"), stored ? 1 : 0);
  EXPECT_EQ(Samples()[0], p.pulses);
  EXPECT_EQ(U8("ucFrequNum"), 2);  // rotated either way
}

INSTANTIATE_TEST_SUITE_P(Captures, CaptureScaleTest,
                         ::testing::Values(ScaleCase{35, 17, 1}, ScaleCase{17, 17, 0}, ScaleCase{0, 17, 0},
                                           ScaleCase{18, 17, 1}, ScaleCase{36, 17, 2}, ScaleCase{7217, 17, 400},
                                           ScaleCase{15, 15, 0}, ScaleCase{16, 15, 1}, ScaleCase{399, 19, 19},
                                           ScaleCase{0xFFFF, 15, 4095},
                                           // only the low 16 bits of CCR1 count
                                           ScaleCase{0x00010023, 17, 1}, ScaleCase{0xFFFF0011, 17, 0}),
                         [](const auto& info) { return fmt::format("ccr{}_arr{}", info.param.ccr1, info.param.arr); });

// ---------------------------------------------------------------- period rotation

TEST_F(SequencerTest, PeriodIndexRotatesFromOneAfterInitWrappingFrom2To0) {
  Enable(9);
  const size_t first = Mark();
  Start();
  EXPECT_EQ(U8("ucFrequNum"), 1);
  EXPECT_EQ(Current().period, 18u);
  EXPECT_TRUE(tk_test::TraceIs(board(), first, Concat({{Read("TIM3.SR")}, StopAndClearOps(), StartOps(9, 18)})));
  const uint8_t indices[] = {2, 0, 1, 2, 0, 1, 2, 0};
  for (uint8_t expected : indices) {
    // 100 pulses at the period of the running measurement.
    PrepareCapture(100 * Period() + Period() - 1);
    Start();
    EXPECT_EQ(U16("iData"), 100) << "index " << int{expected};
    ASSERT_EQ(U8("ucFrequNum"), expected);
    EXPECT_EQ(tim1().stored(vb::Timer::kARR), kPeriodOf[expected] - 1);
    EXPECT_EQ(Current().period, kPeriodOf[expected]);
  }
}

enum class Fate { Stored, Empty, Dropped };

struct RotationCase {
  Fate fate;
  uint8_t before;
  uint8_t after;
};

void PrintTo(const RotationCase& c, std::ostream* os) {
  *os << (c.fate == Fate::Stored  ? "stored"
          : c.fate == Fate::Empty ? "empty"
                                  : "dropped")
      << " at index " << int{c.before};
}

class PeriodRotationTest : public SequencerTest, public ::testing::WithParamInterface<RotationCase> {};

TEST_P(PeriodRotationTest, EveryCollectionAdvancesTheIndexWhateverBecomesOfTheSample) {
  const auto& p = GetParam();
  Enable(9);
  Enable(10);
  Start();
  SetU8("ucFrequNum", p.before);
  switch (p.fate) {
    case Fate::Stored:
      PrepareCapture(50 * 18);
      break;
    case Fate::Empty:
      PrepareCapture(10);
      break;
    case Fate::Dropped:
      Disable(9);
      PrepareCapture(50 * 18);
      break;
  }
  Start();
  EXPECT_EQ(U8("ucFrequNum"), p.after);
  EXPECT_EQ(U8("capturecount"), p.fate == Fate::Stored ? 1 : 0);
  EXPECT_EQ(Current().channel, p.fate == Fate::Dropped ? 10 : 9);
  EXPECT_EQ(Current().period, kPeriodOf[p.after]);
}

INSTANTIATE_TEST_SUITE_P(Collections, PeriodRotationTest,
                         ::testing::Values(RotationCase{Fate::Stored, 0, 1}, RotationCase{Fate::Stored, 1, 2},
                                           RotationCase{Fate::Stored, 2, 0}, RotationCase{Fate::Empty, 0, 1},
                                           RotationCase{Fate::Empty, 1, 2}, RotationCase{Fate::Empty, 2, 0},
                                           RotationCase{Fate::Dropped, 0, 1}, RotationCase{Fate::Dropped, 1, 2},
                                           RotationCase{Fate::Dropped, 2, 0}),
                         [](const auto& info) {
                           const char* fate = info.param.fate == Fate::Stored  ? "stored"
                                              : info.param.fate == Fate::Empty ? "empty"
                                                                               : "dropped";
                           return fmt::format("{}_index{}", fate, info.param.before);
                         });

// ---------------------------------------------------------------- nine samples

struct NineCase {
  uint16_t baseline;  // TK_BASE_L of channel 9
  uint16_t reading;   // expected TK_DATA[9]
};

void PrintTo(const NineCase& c, std::ostream* os) { *os << "baseline " << c.baseline; }

class NineSamplesTest : public SequencerTest, public ::testing::WithParamInterface<NineCase> {};

TEST_P(NineSamplesTest, NinthSampleOfChannel9WritesItsFilteredReadingAndMovesOn) {
  const std::array<uint16_t, 9> samples{100, 90, 120, 98, 110, 95, 130, 101, 97};
  ASSERT_EQ(U8("TK_AP"), 80);
  SetRecord(9, {.TK_BASE_L = GetParam().baseline, .LINMIDU = 40});
  Enable(10);
  // Each measurement gives the pulse count the channel has when it starts.
  electrodes().set_untouched_count(9, samples[0]);
  Start();
  for (size_t k = 1; k <= 9; ++k) {
    if (k < 9) electrodes().set_untouched_count(9, samples[k]);
    Collect();
    if (k < 9) {
      ASSERT_EQ(U8("capturecount"), k);
      ASSERT_EQ(U8("INT_COUNT"), 9);
      ASSERT_EQ(board().get<uint16_t>("TK_DATA", 9), 0) << "after sample " << k;
    }
  }
  EXPECT_EQ(Samples(), samples);
  EXPECT_EQ(board().get<uint16_t>("TK_DATA", 9), GetParam().reading);
  EXPECT_EQ(U8("capturecount"), 0);
  EXPECT_EQ(U8("INT_COUNT"), 10);
  EXPECT_EQ(U8("TOUCH_READ_OK"), 0);
  EXPECT_EQ(Current().channel, 10);
  // The nine measurements: three rounds of the periods 18, 20 and 16 ticks.
  const auto& h = electrodes().history();
  ASSERT_EQ(h.size(), 10u);
  for (size_t k = 0; k < 9; ++k) {
    EXPECT_EQ(h[k].channel, 9);
    EXPECT_STREQ(vb::to_string(h[k].outcome), "captured");
    EXPECT_EQ(h[k].pulses, samples[k]);
    EXPECT_EQ(h[k].period, (std::array<uint32_t, 3>{18, 20, 16}[k % 3])) << "measurement " << k;
  }
}

INSTANTIATE_TEST_SUITE_P(Baselines, NineSamplesTest, ::testing::Values(NineCase{3277, 100}, NineCase{0, 95}),
                         [](const auto& info) { return "baseline" + std::to_string(info.param.baseline); });

// Nine distinct samples, chosen so that only the grouping into the triples
// {0, 3, 6}, {1, 4, 7} and {2, 5, 8} (the three repeats at one PWM period each)
// gives the filtered reading: every other way of cutting nine samples into three
// triples gives another one (consecutive triples, for example, would give 111 and
// 104). Each triple keeps the sample nearest the baseline in raw units, the first
// one of equal distance; the reading is the median of the three kept.
struct DistinctCase {
  std::string name;
  std::array<uint16_t, 9> samples;
  uint16_t baseline;  // TK_BASE_L of channel 9
  uint16_t raw_base;  // 80 * 4096 / baseline
  uint16_t reading;   // expected TK_DATA[9]
};

void PrintTo(const DistinctCase& c, std::ostream* os) { *os << c.name; }

class DistinctSamplesTest : public SequencerTest, public ::testing::WithParamInterface<DistinctCase> {};

TEST_P(DistinctSamplesTest, TriplesAreTheSamplesAtOnePeriod) {
  const DistinctCase& c = GetParam();
  ASSERT_EQ(U8("TK_AP"), 80);
  ASSERT_EQ(327680u / c.baseline, c.raw_base);
  SetRecord(9, {.TK_BASE_L = c.baseline, .LINMIDU = 40});
  Enable(10);
  electrodes().set_untouched_count(9, c.samples[0]);
  Start();
  for (size_t k = 1; k <= 9; ++k) {
    if (k < 9) electrodes().set_untouched_count(9, c.samples[k]);
    Collect();
  }
  ASSERT_EQ(Samples(), c.samples);
  EXPECT_EQ(board().get<uint16_t>("TK_DATA", 9), c.reading);
  EXPECT_EQ(U16("BASE_YS"), c.raw_base);
  // The kept samples, sorted: yy3Freq[1] is the reading.
  const auto kept = board().get<std::array<uint16_t, 3>>("yy3Freq");
  EXPECT_EQ(kept[1], c.reading);
  EXPECT_LE(kept[0], kept[1]);
  EXPECT_LE(kept[1], kept[2]);
  // Samples k, k + 3 and k + 6 were measured at one period.
  const auto& h = electrodes().history();
  ASSERT_GE(h.size(), 9u);
  for (size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(h[k].period, h[k + 3].period);
    EXPECT_EQ(h[k].period, h[k + 6].period);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Samples, DistinctSamplesTest,
    ::testing::Values(
        // {127, 93, 92}: 127 (17, tied with 93, comes first); {114, 108, 111}: 111;
        // {116, 99, 104}: 116 (6, tied with 104); median of {127, 111, 116}: 116.
        DistinctCase{"raw_base_110", {127, 114, 116, 93, 108, 99, 92, 111, 104}, 2978, 110, 116},
        // {95, 100, 104}: 100; {129, 130, 91}: 91; {108, 94, 107}: 94; median 94.
        DistinctCase{"raw_base_100", {95, 129, 108, 100, 130, 94, 104, 91, 107}, 3270, 100, 94}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------- the end of a pass

class ChannelCompletionTest : public SequencerTest {
 protected:
  // Makes `channel` current with eight samples of `pulses` stored, and prepares
  // its ninth measurement to give `pulses` as well.
  void NinthPending(int channel, uint16_t pulses) {
    SetU8("INT_COUNT", static_cast<uint8_t>(channel));
    Start();
    ASSERT_EQ(Current().channel, channel);
    SetU8("capturecount", 8);
    std::array<uint16_t, 9> buff;
    buff.fill(pulses);
    buff[8] = 1;
    board().set("ChargeDataBuff", buff);
    PrepareCapture(pulses * Period() + 1);
  }
};

TEST_F(ChannelCompletionTest, CompletingTheLastEnabledChannelRaisesTouchReadOk) {
  for (int c = 8; c < 16; ++c) Enable(c);
  NinthPending(15, 250);
  auto& starts = WatchStarts();
  Start();
  EXPECT_EQ(board().get<uint16_t>("TK_DATA", 15), 250);
  EXPECT_EQ(U8("capturecount"), 0);
  EXPECT_EQ(U8("TOUCH_READ_OK"), 1);
  EXPECT_EQ(U8("INT_COUNT"), 8);
  EXPECT_EQ(starts, std::vector<uint32_t>{8});
  EXPECT_EQ(Current().channel, 8);
}

TEST_F(ChannelCompletionTest, CompletingAnotherChannelMovesOnWithoutRaisingTouchReadOk) {
  for (int c = 8; c < 16; ++c) Enable(c);
  NinthPending(12, 260);
  Start();
  EXPECT_EQ(board().get<uint16_t>("TK_DATA", 12), 260);
  EXPECT_EQ(U8("TOUCH_READ_OK"), 0);
  EXPECT_EQ(U8("INT_COUNT"), 13);
  EXPECT_EQ(Current().channel, 13);
}

TEST_F(ChannelCompletionTest, Channel23WrapsToTheFirstEnabledChannelBeforeAnyRecordPastItIsRead) {
  Enable(2);
  Enable(23);
  // The byte where a 25th record would keep its enable is made non-zero: a search
  // that consulted it would stop at a channel 24 and start nothing.
  const uint32_t past =
      board().symbol("TK_STRUCT").address + 24 * sizeof(TK_KeyDef) + offsetof(TK_KeyFieldsDef, LINMIDU);
  board().write_memory(past, {0x5A});
  NinthPending(23, 300);
  auto& starts = WatchStarts();
  Start();
  EXPECT_EQ(board().get<uint16_t>("TK_DATA", 23), 300);
  EXPECT_EQ(U8("TOUCH_READ_OK"), 1);
  EXPECT_EQ(U8("INT_COUNT"), 2);
  EXPECT_EQ(starts, std::vector<uint32_t>{2});
  EXPECT_EQ(Current().channel, 2);
  EXPECT_STREQ(vb::to_string(Current().outcome), "running") << Current().reason;
}

TEST_F(SequencerTest, OneChannelOnlyIsMeasuredContinuouslyAndEveryNinthSampleRaisesTouchReadOk) {
  Enable(5);
  Start();
  auto& starts = WatchStarts();
  std::vector<int> raised;
  for (int n = 1; n <= 27; ++n) {
    PrepareCapture(120 * Period() + 7);
    Start();
    if (U8("TOUCH_READ_OK") != 0) {
      raised.push_back(n);
      SetU8("TOUCH_READ_OK", 0);
    }
    ASSERT_EQ(U8("INT_COUNT"), 5);
  }
  EXPECT_EQ(raised, (std::vector<int>{9, 18, 27}));
  EXPECT_EQ(starts, std::vector<uint32_t>(27, 5));
  EXPECT_EQ(board().get<uint16_t>("TK_DATA", 5), 120);
}

// ---------------------------------------------------------------- disabled while measured

TEST_F(SequencerTest, ChannelDisabledWhileMeasuredIsCollectedAndDropped) {
  Enable(10);
  Enable(12);
  Start();  // channel 10
  SetU8("capturecount", 3);
  board().set<std::array<uint16_t, 9>>("ChargeDataBuff", {200, 200, 200, 0xABCD, 0, 0, 0, 0, 0});
  Disable(10);
  PrepareCapture(200 * 18);
  const size_t from = Mark();
  Start();
  EXPECT_TRUE(tk_test::TraceIs(board(), from, Concat({CapturedReads(), StopAndClearOps(), StartOps(12, 20)})));
  EXPECT_EQ(U16("iData"), 200);      // collected
  EXPECT_EQ(U8("capturecount"), 3);  // not reset
  EXPECT_EQ(Samples()[3], 0xABCD);   // not stored
  EXPECT_EQ(U8("INT_COUNT"), 12);
  EXPECT_EQ(U8("ucFrequNum"), 2);
  EXPECT_EQ(U8("TOUCH_READ_OK"), 0);
  EXPECT_EQ(Current().channel, 12);
  // The three samples count toward channel 12's nine: six more complete it.
  for (int n = 1; n <= 6; ++n) {
    PrepareCapture(200 * Period());
    Start();
    if (n < 6) {
      ASSERT_EQ(board().get<uint16_t>("TK_DATA", 12), 0) << "after " << n;
    }
  }
  EXPECT_EQ(board().get<uint16_t>("TK_DATA", 12), 200);
  EXPECT_EQ(U8("capturecount"), 0);
  EXPECT_EQ(board().get<uint16_t>("TK_DATA", 10), 0);
}

// ---------------------------------------------------------------- no channel enabled

TEST_F(SequencerTest, WithNoChannelEnabledNothingIsStarted) {
  SetU8("INT_COUNT", 7);
  auto& starts = WatchStarts();
  for (int call = 0; call < 3; ++call) {
    const size_t from = Mark();
    Start();
    // An empty collection each time, with nothing to start afterwards.
    EXPECT_TRUE(tk_test::TraceIs(board(), from, Concat({{Read("TIM3.SR")}, StopAndClearOps()}))) << "call " << call;
    EXPECT_EQ(U8("INT_COUNT"), 7);
    EXPECT_EQ(U8("TOUCH_READ_OK"), 0);
    EXPECT_EQ(U8("TK_MEASURING"), 0);
  }
  EXPECT_TRUE(starts.empty());
  EXPECT_EQ(tim3().starts(), 0u);
  EXPECT_EQ(electrodes().measurements_started(), 0u);

  // Once a key is enabled the scan resumes by itself.
  Enable(17);
  Start();
  EXPECT_EQ(starts, std::vector<uint32_t>{17});
  EXPECT_EQ(U8("INT_COUNT"), 17);
  EXPECT_EQ(U8("TOUCH_READ_OK"), 0);
  EXPECT_EQ(Current().channel, 17);
}

TEST_F(SequencerTest, DisablingTheOnlyChannelWhileMeasuredStopsTheScan) {
  Enable(4);
  Start();
  Disable(4);
  PrepareCapture(90 * 18);
  auto& starts = WatchStarts();
  size_t from = Mark();
  Start();
  EXPECT_TRUE(tk_test::TraceIs(board(), from, Concat({CapturedReads(), StopAndClearOps()})));
  EXPECT_TRUE(starts.empty());
  EXPECT_EQ(U8("INT_COUNT"), 4);
  EXPECT_EQ(U8("TOUCH_READ_OK"), 0);
  EXPECT_EQ(U8("TK_MEASURING"), 0);
  EXPECT_FALSE(tim3().running());
  // Nothing runs now, so the next call waits for nothing.
  from = Mark();
  Start();
  EXPECT_TRUE(tk_test::TraceIs(board(), from, Concat({{Read("TIM3.SR")}, StopAndClearOps()})));
}

}  // namespace
}  // namespace tk
