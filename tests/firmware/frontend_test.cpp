// The measurement front end on the image: library initialisation (TSC_Init), the
// IO set-up, the start-up set-up of the touch-control block, the timers and the
// comparator, the per-group channel set-up and comparator settings, Get_Frequ,
// timer start and stop, and the charge sequence (JudgeGroupCharge, the charge
// routines, the settle wait and the interrupt mask around the timer starts).

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "frontend_fixture.h"

namespace tk {
namespace {

// Library globals that TSC_Init writes: the latched parameters and the periods.
const std::set<std::string> kLatched = {"TK_MAX_NUM", "TK_AP",     "TK_OK_single", "TK_OK_strongest",
                                        "Upcount",    "Downcount", "Equalcount",   "SignalNoiseRatio",
                                        "ucFrequ1",   "ucFrequ2",  "ucFrequ3"};

// The snapshot without the named variables.
using StateSnapshot = std::vector<std::pair<std::string, std::vector<uint8_t>>>;
// The snapshot is taken by value, so the caller's copy keeps its full contents and can be filtered
// again with another set. A name in the set that the snapshot does not hold is simply ignored, so
// a misspelt name would not fail here; the variable would stay in the comparison.
StateSnapshot Without(StateSnapshot s, const std::set<std::string>& names) {
  std::erase_if(s, [&](const auto& entry) { return names.count(entry.first) != 0; });
  return s;
}

// ================================================================ TSC_Init

// Everything TSC_Init writes, in order.
std::vector<Op> InitOps() {
  // The tests compare this list with the trace entry by entry, so a change in the order of the
  // set-up needs the same change here. The five AHBENR bits add up to 0x005E0000. TIM1 gets ARR
  // 0x11 = 17, a period of 18 ticks, with both compare values at half of that, 9. TIM3 gets ARR
  // 0x8CA0 = 36000.
  return {
      // the two clocks of TSC_Init, before everything
      Or("RCC.APB1ENR", 0x10000000),
      Or("RCC.APB2ENR", 0x00000001),
      // IO_Init
      Or("RCC.AHBENR", 0x00020000),
      Or("RCC.AHBENR", 0x00040000),
      Or("RCC.AHBENR", 0x00080000),
      Or("RCC.AHBENR", 0x00100000),
      Or("RCC.AHBENR", 0x00400000),
      Store("GPIOA.OSPEEDR", 0xFFFFFFFF),
      Store("GPIOB.OSPEEDR", 0xFFFFFFFF),
      Store("GPIOC.OSPEEDR", 0xFFFFFFFF),
      Store("GPIOD.OSPEEDR", 0x00000030),
      Store("GPIOF.OSPEEDR", 0x0000FF0F),
      // Touch_Init
      Or("RCC.AHBENR", 0x01000000),
      Store("TOUCH.CR", 0x00000000),
      Or("TOUCH.CFGR", 0x01000000),
      Or("TOUCH.CFGR", 0x00000002),
      Or("TOUCH.CFGR", 0x00000200),
      Or("TOUCH.CFGR", 0x00020000),
      // TIM1_Init
      Or("RCC.APB2ENR", 0x00000800),
      Store("TIM1.CNT", 0),
      Store("TIM1.PSC", 0),
      Store("TIM1.ARR", 0x00000011),
      Store("TIM1.CCR1", 9),
      Store("TIM1.CCR2", 9),
      Store("TIM1.BDTR", 0x8001),
      Or("TIM1.EGR", 0x0001),
      // TIM3_Init
      Or("RCC.APB1ENR", 0x00000002),
      And("TIM3.CR1", 0xFFFE),
      Store("TIM3.ARR", 0x00008CA0),
      Store("TIM3.PSC", 0),
      Store("TIM3.SMCR", 0x0050),
      Store("TIM3.CCMR1", 0x0001),
      Store("TIM3.CCER", 0x0001),
      // COMP1_DAC1_Init
      Store("DAC.DATA1", 0x0000003F),
      Store("DAC.CTRL", 0x00000000),
      Or("DAC.CTRL", 0x00000001),
      Store("COMP.CSR", 0x00000604),
      Or("COMP.CSR", 0x00000001),
  };
}

// Adds nothing to the base fixture; it gives the TSC_Init tests a suite name of their own. The
// test framework builds a new fixture object for each test, so no state passes from one to the
// next.
class TscInitTest : public FrontEndTest {};

// Checks the order twice, because the two checks see different things: the trace shows the
// register operations, the entry hooks show which routine was entered. Operations moved from one
// routine to its neighbour would leave the trace the same, and a routine entered twice would show
// in the list of names.
TEST_F(TscInitTest, EnablesItsTwoClocksFirstThenSetsUpTheFrontEndInOrder) {
  std::vector<std::string> called;
  for (const char* f : {"IO_Init", "Touch_Init", "TIM1_Init", "TIM3_Init", "COMP1_DAC1_Init"}) {
    // The name is captured by value because the loop variable is gone when the hook runs; the list
    // is captured by reference and so has to outlive the call to Init. The hooks must be in place
    // before Init, or the entries would go unrecorded.
    board().on_entry(f, [&called, f] { called.emplace_back(f); });
  }
  Init();
  EXPECT_TRUE(tk_test::TraceIs(board(), 0, InitOps()));
  EXPECT_EQ(called, (std::vector<std::string>{"IO_Init", "Touch_Init", "TIM1_Init", "TIM3_Init", "COMP1_DAC1_Init"}));
  // The strict board would have stopped at an access to an unclocked block.
  EXPECT_EQ(board().bus().unclocked_accesses(), 0u);
}

TEST_F(TscInitTest, LeavesTheFrontEndSetUpAndStopped) {
  Init();
  EXPECT_EQ(touch().cr(), 0x00000000u);
  EXPECT_EQ(touch().cfgr(), 0x01020202u);  // bits 1, 9, 17 and 24
  EXPECT_FALSE(tim1().running());
  EXPECT_EQ(tim1().stored(vb::Timer::kARR), 17u);
  // CR2, the two mode registers and CCER are still 0 here because TSC_Init does not write them.
  // The TIM1_CHn_Init routines fill them when a channel is set up for a measurement.
  EXPECT_EQ(tim1().stored(vb::Timer::kCR2), 0u);
  EXPECT_EQ(tim1().stored(vb::Timer::kCCMR1), 0u);
  EXPECT_EQ(tim1().stored(vb::Timer::kCCMR2), 0u);
  EXPECT_EQ(tim1().stored(vb::Timer::kCCER), 0u);
  EXPECT_FALSE(tim3().running());
  EXPECT_EQ(tim3().stored(vb::Timer::kARR), 36000u);
  EXPECT_EQ(tim3().stored(vb::Timer::kCCMR1), 0x0001u);
  EXPECT_EQ(models().dac().data1(), 0x3Fu);
  EXPECT_EQ(models().dac().ctrl() & 1u, 1u);
  // 0x604 stored and bit 0 set afterwards give 0x605, which is also the value COMP1_DAC1_Touch1
  // stores for group 0.
  EXPECT_EQ(models().comp().setup(), 0x00000605u);
  // No measurement is started.
  EXPECT_EQ(electrodes().measurements_started(), 0u);
  EXPECT_EQ(tim3().starts(), 0u);
  EXPECT_EQ(U8("TK_MEASURING"), 0) << "no measurement is running";
}

TEST_F(TscInitTest, LatchesTheDemonstrationRecord) {
  // The record is eight bytes in the order of the checks below. This one holds 4 twice and 50
  // three times, so it cannot show whether two of those members are swapped; the next test uses
  // distinct values for that.
  Init({8, 80, 4, 4, 50, 50, 50, 30});
  EXPECT_EQ(U8("TK_MAX_NUM"), 8);
  EXPECT_EQ(U8("TK_AP"), 80);
  EXPECT_EQ(U8("TK_OK_single"), 4);
  EXPECT_EQ(U8("TK_OK_strongest"), 4);
  EXPECT_EQ(U8("Upcount"), 50);
  EXPECT_EQ(U8("Downcount"), 50);
  EXPECT_EQ(U8("Equalcount"), 50);
  EXPECT_EQ(U8("SignalNoiseRatio"), 30);
}

TEST_F(TscInitTest, CopiesEveryMemberIntoItsOwnGlobal) {
  // 30 is also the last byte of the demonstration record, so the test above would pass even if
  // this member were not copied. Asserting the start-up value first and then passing 0 shows that
  // the byte really is written, and that 0 is taken over like any other value.
  ASSERT_EQ(U8("SignalNoiseRatio"), 30);  // the start-up value
  Init({11, 22, 33, 44, 55, 66, 77, 0});
  EXPECT_EQ(U8("TK_MAX_NUM"), 11);
  EXPECT_EQ(U8("TK_AP"), 22);
  EXPECT_EQ(U8("TK_OK_single"), 33);
  EXPECT_EQ(U8("TK_OK_strongest"), 44);
  EXPECT_EQ(U8("Upcount"), 55);
  EXPECT_EQ(U8("Downcount"), 66);
  EXPECT_EQ(U8("Equalcount"), 77);
  EXPECT_EQ(U8("SignalNoiseRatio"), 0);  // the start-up 30 does not survive
}

// FrontEndTest already supplies the test base class, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in a second copy of that base.
class TscInitPeriodsTest : public FrontEndTest, public ::testing::WithParamInterface<std::array<uint8_t, 8>> {};

TEST_P(TscInitPeriodsTest, PeriodsAre16_18_20WhateverTheRecordHolds) {
  Init(GetParam());
  EXPECT_EQ(U8("ucFrequ1"), 16);
  EXPECT_EQ(U8("ucFrequ2"), 18);
  EXPECT_EQ(U8("ucFrequ3"), 20);
}

// Besides the demonstration record: all bytes 0, all bytes 255, and a record filled with the
// period values themselves in a shifting order, so that a period taken from the record would most
// likely come out wrong in at least one case.
INSTANTIATE_TEST_SUITE_P(Records, TscInitPeriodsTest,
                         ::testing::Values(kDemoRecord, std::array<uint8_t, 8>{},
                                           std::array<uint8_t, 8>{255, 255, 255, 255, 255, 255, 255, 255},
                                           std::array<uint8_t, 8>{16, 18, 20, 16, 18, 20, 16, 18}));

TEST_F(TscInitTest, LeavesKeysReadingsAndScanStateAlone) {
  for (int c = 0; c < kChannels; ++c) {
    // The values vary with the channel, so a write to the wrong record or a copy between records
    // would show. LINMIDU is 0 for every third channel (0, 3, ... 21) and 40 + c for the others,
    // which covers keys that are off as well as keys that are on.
    SetRecord(c, {.TK_BASE_L = static_cast<uint16_t>(900 + c),
                  .TK_DATA_TMP1 = static_cast<uint16_t>(950 + c),
                  .TK_BIAN = static_cast<uint8_t>(c),
                  .TK_SINGLE_COUNT = 1,
                  .TK_BASE_OK_COUNT = 2,
                  .TK_BASE_UP_COUNT = 3,
                  .TK_BASE_DOWN_COUNT = 4,
                  .TK_strongest_COUNT = 5,
                  .TK_SINGLE_strongest = static_cast<uint8_t>(c % 4),
                  .LINMIDU = static_cast<uint8_t>(c % 3 == 0 ? 0 : 40 + c)});
    board().set<uint16_t>("TK_DATA", c, static_cast<uint16_t>(400 + c));
  }
  SetU8("INT_COUNT", 13);
  SetU8("capturecount", 6);
  SetU8("ucFrequNum", 2);
  SetU8("TK_MEASURING", 1);
  SetU8("TK_TIMER", 110);
  SetU8("TOUCH_READ_OK", 1);
  board().set<uint32_t>("TK_OUT_SINGLE", 0x00800400);
  SetU8("TK_OUT_strongest", 11);
  // The scan variables must be set before this snapshot, since it is the reference for the
  // comparison after the call. The record's own bytes are kept separately because they are checked
  // on their own at the end.
  const auto before = TakeSnapshot();
  WriteRecord(kDemoRecord);
  const auto record_before = board().read_memory(kRecordAddress, 8);

  board().call("TSC_Init", {kRecordAddress});

  // TK_MEASURING, the sequencer's own flag, says that the set-up ended the
  // measurement; every listed variable keeps its value.
  auto unchanged = kLatched;
  // Both snapshots are filtered with the same set, so the variables left out are the ones TSC_Init
  // is expected to write. A new global written by TSC_Init has to be added to kLatched, or this
  // comparison fails.
  unchanged.insert("TK_MEASURING");
  ExpectSameState(Without(before, unchanged), Without(TakeSnapshot(), unchanged));
  EXPECT_EQ(U8("TK_MEASURING"), 0);
  EXPECT_EQ(board().read_memory(kRecordAddress, 8), record_before);  // the record is only read
}

TEST_F(TscInitTest, ASecondCallRepeatsTheSetUpAndLatchesTheNewRecord) {
  Init(kDemoRecord);
  // The position in the trace after the first call. Comparing from here checks the second call
  // alone, and it has to repeat the full set-up rather than skip steps that look done already.
  const size_t from = Mark();
  Init({1, 40, 2, 3, 9, 8, 7, 20});
  EXPECT_TRUE(tk_test::TraceIs(board(), from, InitOps()));
  EXPECT_EQ(U8("TK_AP"), 40);
  EXPECT_EQ(U8("Equalcount"), 7);
  EXPECT_EQ(U8("SignalNoiseRatio"), 20);
  EXPECT_EQ(U8("ucFrequ1"), 16);
  EXPECT_EQ(U8("ucFrequ3"), 20);
}

// A second TSC_Init while the scan runs: its set-up stops both timers and clears
// the touch-control block, so whatever measurement ran has ended. The scan keeps
// its place (channel, stored samples, period index), and the next TSC_Start is a
// first call: a capture still pending is consumed and not stored (divided by the
// period TSC_Init reloaded it would read 11 % off at 16 or 20 ticks), a stopped
// measurement is not waited for, and the same channel is measured afresh.
struct ReinitCase {
  uint32_t period;  // ticks of the measurement running when TSC_Init comes again
  bool pending;     // its capture already waits in TIM3; otherwise it still runs
};

// The test framework finds this function by argument-dependent lookup, so it must stay in the
// namespace of ReinitCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const ReinitCase& c, std::ostream* os) {
  *os << (c.pending ? "capture pending" : "measurement running") << " at " << c.period << " ticks";
}

class TscInitAgainTest : public FrontEndTest, public ::testing::WithParamInterface<ReinitCase> {};

TEST_P(TscInitAgainTest, EndsTheMeasurementAndTheNextStartMeasuresTheChannelAfresh) {
  const auto [period, pending] = GetParam();
  // The inverse of the period table: 16, 18 and 20 ticks are indices 0, 1 and 2.
  const uint8_t index = static_cast<uint8_t>(period == 16 ? 0 : period == 18 ? 1 : 2);
  // The index wraps after 2, so the period that follows 20 is 16: (2 + 1) % 3 = 0.
  const uint32_t next_period = kPeriodOf[(index + 1) % 3];
  Init();
  Enable(11);  // key 12, 400 pulses untouched
  // Start steps the index before it measures, so the index stored here is the one before the
  // wanted one. For 18 ticks, index is 1 and (1 + 2) % 3 = 0 is stored; Start moves it to 1 and
  // measures at 18. The two assertions after Start confirm this before the test relies on it.
  SetU8("ucFrequNum", static_cast<uint8_t>((index + 2) % 3));
  Start();  // the first call starts channel 11 at the chosen period
  ASSERT_EQ(electrodes().current()->channel, 11);
  ASSERT_EQ(electrodes().current()->period, period);
  // Three samples already stored for the channel; the slot of the next is marked.
  SetU8("capturecount", 3);
  // 0xBEEF is 48879, far from the 400 pulses this electrode gives, so a sample wrongly stored in
  // slot 3 cannot be mistaken for the marker.
  board().set<uint16_t>("ChargeDataBuff", 3, 0xBEEF);
  if (pending) {
    // Runs the board until the capture flag is up, without calling the library, so that the
    // capture is still unread when TSC_Init comes. With 400 pulses the captured count must be at
    // least 400 times the period, for example 6400 at 16 ticks.
    ASSERT_TRUE(board().run_until([&] { return (tim3().status() & vb::Timer::kCC1IF) != 0; }, 10'000'000, 100));
    ASSERT_GE(tim3().peek(vb::Timer::kCCR1), 400 * period);
  }
  ASSERT_EQ(U8("TK_MEASURING"), 1);
  const auto scan = TakeSnapshot();

  Init({8, 80, 4, 4, 50, 50, 50, 20});
  EXPECT_EQ(U8("TK_MEASURING"), 0) << "the set-up has ended the measurement";
  EXPECT_FALSE(tim3().running());
  // The two snapshots enclose the second TSC_Init alone. This shows that channel, period index,
  // sample count and the marked slot survive it, which the expectations after the next Start build
  // on.
  auto unchanged = kLatched;
  unchanged.insert("TK_MEASURING");
  ExpectSameState(Without(scan, unchanged), Without(TakeSnapshot(), unchanged));

  const size_t from = Mark();
  Start();
  // The status register is read in both cases, the capture register just when a capture is
  // pending. After these reads the start is the same in both cases: stop and clear first, then the
  // full start of channel 11 at the next period.
  std::vector<Op> reads = {Read("TIM3.SR")};
  if (pending) reads.push_back(Read("TIM3.CCR1"));
  EXPECT_TRUE(tk_test::TraceIs(board(), from, Concat({reads, StopAndClearOps(), StartOps(11, next_period)})));
  // A capture that had been evaluated would have left a pulse count in iData. Together with the
  // unchanged capturecount and the untouched marker, 0 shows that the pending capture was dropped.
  EXPECT_EQ(U16("iData"), 0);
  EXPECT_EQ(U8("capturecount"), 3);
  EXPECT_EQ(board().get<uint16_t>("ChargeDataBuff", 3), 0xBEEF) << "the ended measurement is not a sample";
  EXPECT_EQ(U8("INT_COUNT"), 11);
  EXPECT_EQ(U8("ucFrequNum"), (index + 1) % 3);
  EXPECT_EQ(U8("TK_MEASURING"), 1);
  EXPECT_EQ(tim3().status() & vb::Timer::kCC1IF, 0u) << "no capture is left pending";
  EXPECT_EQ(electrodes().current()->channel, 11);
  EXPECT_EQ(electrodes().current()->period, next_period);

  // The scan goes on: the fresh measurement is the channel's fourth sample.
  Collect();
  // The new capture is divided by the period it was measured with, so the count is 400 again
  // whichever period came next. It goes into slot 3, where the marker was, and raises capturecount
  // from 3 to 4.
  EXPECT_EQ(U16("iData"), 400);
  EXPECT_EQ(U8("capturecount"), 4);
  EXPECT_EQ(board().get<uint16_t>("ChargeDataBuff", 3), 400);
}

INSTANTIATE_TEST_SUITE_P(Periods, TscInitAgainTest,
                         ::testing::Values(ReinitCase{16, true}, ReinitCase{18, true}, ReinitCase{20, true},
                                           ReinitCase{16, false}, ReinitCase{18, false}, ReinitCase{20, false}),
                         [](const auto& info) {
                           // The framework accepts only letters, digits and underscores in a
                           // generated name, and each name must be unique. That is why this does
                           // not reuse the text from PrintTo, which contains spaces.
                           return fmt::format("{}_at_{}", info.param.pending ? "capture_pending" : "running",
                                              info.param.period);
                         });

// The keys are enabled before TSC_Init on purpose, to show that the set-up does not reset the
// records. Key numbers start at 1 and channels at 0, so key 9 is channel 8 and key 16 is channel
// 15.
TEST_F(TscInitTest, KeysEnabledBeforeStayEnabled) {
  board().call("TSC_EnableKey9", {40});
  board().call("TSC_EnableKey16", {75});
  Init();
  EXPECT_EQ(Record(8).LINMIDU, 40);
  EXPECT_EQ(Record(15).LINMIDU, 75);
  for (int c = 0; c < kChannels; ++c) {
    if (c != 8 && c != 15) {
      EXPECT_EQ(Record(c).LINMIDU, 0) << "channel " << c;
    }
  }
}

// ================================================================ IO_Init

class IoInitTest : public FrontEndTest {};

TEST_F(IoInitTest, ClocksTheFivePortsThenSetsTheirOutputSpeed) {
  board().call("IO_Init");
  EXPECT_TRUE(
      tk_test::TraceIs(board(), 0,
                       {Or("RCC.AHBENR", 0x00020000), Or("RCC.AHBENR", 0x00040000), Or("RCC.AHBENR", 0x00080000),
                        Or("RCC.AHBENR", 0x00100000), Or("RCC.AHBENR", 0x00400000), Store("GPIOA.OSPEEDR", 0xFFFFFFFF),
                        Store("GPIOB.OSPEEDR", 0xFFFFFFFF), Store("GPIOC.OSPEEDR", 0xFFFFFFFF),
                        Store("GPIOD.OSPEEDR", 0x00000030), Store("GPIOF.OSPEEDR", 0x0000FF0F)}));
}

TEST_F(IoInitTest, SpeedsOfPortsDAndFReplaceWhatTheyHeldAndNoOtherClockBitChanges) {
  auto& rcc = models().rcc();
  // The registers are filled with foreign bits beforehand to tell a store from a
  // read-modify-write. The clock register must keep them: 0x80000015 | 0x005E0000 = 0x805E0015.
  // The speed registers must lose them: had port F been written with an OR, 0xA5A5A5A5 would have
  // become 0xA5A5FFAF instead of 0x0000FF0F.
  rcc.poke(vb::Rcc::kAHBENR, 0x80000015);  // bits the set-up must keep
  gpio('D').poke(vb::Gpio::kOSPEEDR, 0xFFFFFFFF);
  gpio('F').poke(vb::Gpio::kOSPEEDR, 0xA5A5A5A5);
  std::array<uint32_t, 4> modes_before{};
  // The modes are recorded and compared later, so the test does not depend on what the reset value
  // of each port is. The index picks one letter out of the literal, which names the port.
  for (size_t i = 0; i < 4; ++i) modes_before[i] = gpio("ABCD"[i]).peek(vb::Gpio::kMODER);

  board().call("IO_Init");

  EXPECT_EQ(rcc.peek(vb::Rcc::kAHBENR), 0x80000015u | 0x005E0000u);
  EXPECT_EQ(gpio('D').peek(vb::Gpio::kOSPEEDR), 0x00000030u);
  EXPECT_EQ(gpio('F').peek(vb::Gpio::kOSPEEDR), 0x0000FF0Fu);
  for (char p : {'A', 'B', 'C'}) EXPECT_EQ(gpio(p).peek(vb::Gpio::kOSPEEDR), 0xFFFFFFFFu) << p;
  // Every pin keeps its mode from reset.
  for (size_t i = 0; i < 4; ++i)
    EXPECT_EQ(gpio("ABCD"[i]).peek(vb::Gpio::kMODER), modes_before[i]) << "GPIO"
                                                                       << "ABCD"[i];
}

// ================================================================ comparator and DAC

class CompDacInitTest : public FrontEndTest {
 protected:
  // Running the set-up in the constructor means that each test body starts with the clocks on.
  // That matters here because the strict board stops at an access to a block without a clock.
  CompDacInitTest() { Init(); }
};

TEST_F(CompDacInitTest, InitStoresTheThresholdFirstAndLeavesGroup0sSettingWhateverCsrHeld) {
  // Group 1's setting is put in first so that the result is not already there. If COMP1_DAC1_Init
  // merged its value into the register, 0x609 | 0x605 would leave 0x60D; the expected 0x605 proves
  // that the old bits are replaced.
  board().call("COMP1_DAC1_Touch2");
  ASSERT_EQ(models().comp().setup(), 0x00000609u);
  const size_t from = Mark();
  board().call("COMP1_DAC1_Init");
  EXPECT_TRUE(
      tk_test::TraceIs(board(), from,
                       {Store("DAC.DATA1", 0x0000003F), Store("DAC.CTRL", 0x00000000), Or("DAC.CTRL", 0x00000001),
                        Store("COMP.CSR", 0x00000604), Or("COMP.CSR", 0x00000001)}));
  EXPECT_EQ(models().comp().setup(), 0x00000605u);
  EXPECT_EQ(models().dac().data1(), 0x3Fu);
  EXPECT_EQ(models().dac().ctrl(), 0x00000001u);
}

struct CompCase {
  const char* function;
  int group;
  uint32_t csr;
};

void PrintTo(const CompCase& c, std::ostream* os) { *os << c.function; }

class CompSettingTest : public CompDacInitTest, public ::testing::WithParamInterface<CompCase> {};

TEST_P(CompSettingTest, IsOneStoreOfTheWholeRegister) {
  const auto& p = GetParam();
  // Each setting is tried after all three, itself included, because groups may follow each other
  // in any order. The values differ in bits 1 to 3, so a merge would show in at least one pair:
  // group 2's 0x607 over group 1's 0x609 would give 0x60F.
  for (const char* before : {"COMP1_DAC1_Touch1", "COMP1_DAC1_Touch2", "COMP1_DAC1_Touch3"}) {
    board().call(before);
    const size_t from = Mark();
    board().call(p.function);
    EXPECT_TRUE(tk_test::TraceIs(board(), from, {Store("COMP.CSR", p.csr)})) << "after " << before;
    EXPECT_EQ(models().comp().setup(), p.csr) << "after " << before;
  }
  // Bits 0, 9 and 10 are set in every setting.
  EXPECT_EQ(p.csr & 0x601u, 0x601u);
}

INSTANTIATE_TEST_SUITE_P(Groups, CompSettingTest,
                         ::testing::Values(CompCase{"COMP1_DAC1_Touch1", 0, 0x00000605},
                                           CompCase{"COMP1_DAC1_Touch2", 1, 0x00000609},
                                           CompCase{"COMP1_DAC1_Touch3", 2, 0x00000607}),
                         [](const auto& info) { return "group" + std::to_string(info.param.group); });

// ================================================================ timers

class TimerOnOffTest : public FrontEndTest {
 protected:
  TimerOnOffTest() { Init(); }
  // Lets simulated time pass without touching any register.
  void Idle() { board().call("DelayuS", {100}); }
};

TEST_F(TimerOnOffTest, Tim1StartsFromZeroAndStopsKeepingItsCount) {
  size_t from = Mark();
  board().call("TIM1_ON");
  EXPECT_TRUE(tk_test::TraceIs(board(), from, {Store("TIM1.CNT", 0), Or("TIM1.CR1", 0x0001)}));
  EXPECT_TRUE(tim1().running());
  Idle();
  from = Mark();
  // The stop clears the enable bit and leaves the rest of CR1 as it was. The count is read after
  // the stop and again after a wait; equal values show that the timer really stands still, not
  // just that the bit is clear.
  board().call("TIM1_OFF");
  EXPECT_TRUE(tk_test::TraceIs(board(), from, {And("TIM1.CR1", 0xFFFE)}));
  EXPECT_FALSE(tim1().running());
  const uint32_t held = tim1().count();
  Idle();
  EXPECT_EQ(tim1().count(), held);
}

TEST_F(TimerOnOffTest, Tim3OffThenOnCountsFromZeroAgainWithItsRangeUntouched) {
  size_t from = Mark();
  board().call("TIM3_ON");
  // Unlike TIM1_ON, this start has a third step, the update event in EGR, which also restarts the
  // count from 0.
  EXPECT_TRUE(tk_test::TraceIs(board(), from, {Store("TIM3.CNT", 0), Or("TIM3.CR1", 0x0001), Or("TIM3.EGR", 0x0001)}));
  EXPECT_TRUE(tim3().running());
  EXPECT_EQ(tim3().stored(vb::Timer::kARR), 36000u);
  Idle();
  // Read while the timer still runs, so the count held after the stop may be higher but not lower.
  // The wait of 100 units takes at most about 2400 cycles, well under the range of 36000, so the
  // counter cannot have wrapped in between.
  const uint32_t counted = tim3().count();
  EXPECT_GT(counted, 100u);

  from = Mark();
  board().call("TIM3_OFF");
  EXPECT_TRUE(tk_test::TraceIs(board(), from, {And("TIM3.CR1", 0xFFFE)}));
  EXPECT_FALSE(tim3().running());
  const uint32_t held = tim3().count();
  EXPECT_GE(held, counted);
  Idle();
  EXPECT_EQ(tim3().count(), held);  // stopping keeps the count
  EXPECT_EQ(tim3().stored(vb::Timer::kARR), 36000u);

  const uint64_t on_at = board().cycles();
  board().call("TIM3_ON");
  EXPECT_TRUE(tim3().running());
  // Counting from 0 again: no more ticks than cycles since the call began.
  EXPECT_LE(tim3().count(), board().cycles() - on_at);
  // Smaller than the count held before, so the second start did not go on from the old value. The
  // bound above would allow any count up to the length of the call; the two checks together pin
  // the restart.
  EXPECT_LT(tim3().count(), held);
  EXPECT_EQ(tim3().stored(vb::Timer::kARR), 36000u);
  EXPECT_EQ(tim3().auto_reload(), 36000u);
  // Only TIM3_Init writes the range.
  for (const auto& op : OpsFrom(0)) {
    if (op.reg == "TIM3.ARR") {
      EXPECT_EQ(op.value, 36000u) << op.text();
    }
  }
  // The loop above looks at the values, this one counts the raw writes. One write over the whole
  // test, the set-up in the constructor included, means that neither TIM3_ON nor TIM3_OFF reloads
  // the range, even with the same value.
  size_t arr_writes = 0;
  for (const auto& a : board().bus().trace()) {
    if (a.write && board().bus().register_name(a.address) == "TIM3.ARR") ++arr_writes;
  }
  EXPECT_EQ(arr_writes, 1u);
}

// ================================================================ Get_Frequ

TEST_F(FrontEndTest, GetFrequIsZeroForEveryIndexBeforeInit) {
  // The periods are globals that TSC_Init loads, so before it even the three valid indices give 0.
  // A caller has to run TSC_Init before it uses a period.
  for (uint32_t i : {0u, 1u, 2u}) EXPECT_EQ(board().call("Get_Frequ", {i}), 0u) << "index " << i;
}

struct FrequCase {
  uint8_t index;
  uint32_t period;
};

// The index is an 8-bit type, which a stream would print as a character; the conversion to int
// makes it show as a number.
void PrintTo(const FrequCase& c, std::ostream* os) { *os << "Get_Frequ(" << int{c.index} << ")"; }

class GetFrequTest : public FrontEndTest, public ::testing::WithParamInterface<FrequCase> {};

TEST_P(GetFrequTest, MapsThePeriodIndexToItsPeriod) {
  Init();
  const auto before = TakeSnapshot();
  const size_t from = Mark();
  EXPECT_EQ(board().call("Get_Frequ", {GetParam().index}), GetParam().period);
  // The trace has not grown, so the lookup makes no register access. With the unchanged snapshot
  // this makes Get_Frequ a pure lookup that can be called at any moment of a measurement.
  EXPECT_EQ(Mark(), from);  // no register
  ExpectSameState(before, TakeSnapshot());
}

// Index 3 is the first one past the table; 128 and 255 try the upper half of the byte, where a
// signed comparison would go wrong. An index without a period gives 0, not the nearest valid
// period.
INSTANTIATE_TEST_SUITE_P(Indices, GetFrequTest,
                         ::testing::Values(FrequCase{0, 16}, FrequCase{1, 18}, FrequCase{2, 20}, FrequCase{3, 0},
                                           FrequCase{4, 0}, FrequCase{128, 0}, FrequCase{255, 0}),
                         [](const auto& info) { return "index" + std::to_string(info.param.index); });

// ================================================================ channel set-up

struct SetupCase {
  // The expected values follow from the period: arr is the period minus 1, because the counter
  // also counts 0, and compare is half the period. Index 1 is 18 ticks and gives 17 and 9.
  int group;
  uint8_t index;
  uint32_t arr;
  uint32_t compare;
};

void PrintTo(const SetupCase& c, std::ostream* os) {
  *os << "TIM1_CH" << c.group + 1 << "_Init at period index " << int{c.index};
}

class ChannelSetupTest : public FrontEndTest, public ::testing::WithParamInterface<SetupCase> {};

TEST_P(ChannelSetupTest, LoadsThePeriodOfTheIndexAndHalfOfItIntoTheGroupsCompareRegister) {
  const auto& p = GetParam();
  Init();
  SetU8("ucFrequNum", p.index);
  const size_t from = Mark();
  board().call(fmt::format("TIM1_CH{}_Init", p.group + 1));
  // The tables are indexed by group. Groups 0 and 1 share CCMR1, with group 1's value in the upper
  // byte, while group 2 uses the lower byte of CCMR2. The CCER value moves up four bits per group.
  // These are whole stores, so setting up one group wipes what another left in a shared register.
  static const uint32_t cr2[3] = {0x0040, 0x0050, 0x0060};
  static const char* mode_reg[3] = {"TIM1.CCMR1", "TIM1.CCMR1", "TIM1.CCMR2"};
  static const uint32_t mode[3] = {0x0068, 0x6800, 0x0068};
  static const uint32_t ccer[3] = {0x0005, 0x0050, 0x0500};
  static const char* compare_reg[3] = {"TIM1.CCR1", "TIM1.CCR2", "TIM1.CCR3"};
  const auto g = static_cast<size_t>(p.group);
  EXPECT_TRUE(tk_test::TraceIs(board(), from,
                               {Store("TIM1.CR2", cr2[g]), Store(mode_reg[g], mode[g]), Store("TIM1.CCER", ccer[g]),
                                Store("TIM1.CNT", 0), Store("TIM1.PSC", 0), Store("TIM1.ARR", p.arr),
                                Store(compare_reg[g], p.compare), Store("TIM1.BDTR", 0x8001), Or("TIM1.EGR", 0x0001)}));
  EXPECT_EQ(tim1().stored(vb::Timer::kARR), p.arr);
  // The compare registers are consecutive 32-bit words, so each group's register lies 4 bytes
  // after the one before; group 2 reads at an offset of 8, which is CCR3.
  EXPECT_EQ(tim1().stored(vb::Timer::kCCR1 + 4 * static_cast<uint32_t>(p.group)), p.compare);
  EXPECT_EQ(tim1().stored(vb::Timer::kCCER), ccer[g]);
  EXPECT_FALSE(tim1().running());        // not started here
  EXPECT_EQ(U8("ucFrequNum"), p.index);  // nor is the index changed
}

INSTANTIATE_TEST_SUITE_P(GroupsAndPeriods, ChannelSetupTest,
                         ::testing::Values(SetupCase{0, 0, 15, 8}, SetupCase{0, 1, 17, 9}, SetupCase{0, 2, 19, 10},  //
                                           SetupCase{1, 0, 15, 8}, SetupCase{1, 1, 17, 9}, SetupCase{1, 2, 19, 10},  //
                                           SetupCase{2, 0, 15, 8}, SetupCase{2, 1, 17, 9}, SetupCase{2, 2, 19, 10}),
                         [](const auto& info) {
                           return fmt::format("TIM1_CH{}_Init_index{}", info.param.group + 1, info.param.index);
                         });

TEST_F(FrontEndTest, Ch3SetUpAfterCh1LeavesCcmr1AsCh1LeftIt) {
  Init();
  SetU8("ucFrequNum", 1);
  board().call("TIM1_CH1_Init");
  // Group 2's set-up writes CCMR2 and not CCMR1, so group 0's mode value stays. CCER and CR2 are
  // shared by the groups and are stored whole, so they hold group 2's values alone.
  board().call("TIM1_CH3_Init");
  EXPECT_EQ(tim1().stored(vb::Timer::kCCMR1), 0x0068u);
  EXPECT_EQ(tim1().stored(vb::Timer::kCCMR2), 0x0068u);
  EXPECT_EQ(tim1().stored(vb::Timer::kCCER), 0x0500u);
  EXPECT_EQ(tim1().stored(vb::Timer::kCR2), 0x0060u);
}

TEST_F(FrontEndTest, Ch2SetUpAfterCh1ReplacesCcmr1AndCcerAndKeepsCcr1) {
  Init();
  SetU8("ucFrequNum", 2);
  board().call("TIM1_CH1_Init");
  ASSERT_EQ(tim1().stored(vb::Timer::kCCR1), 10u);
  // The two groups are set up at different periods so that their compare values differ: 20 / 2 =
  // 10 for group 0, then 16 / 2 = 8 for group 1. The 10 left in CCR1 shows that a group's set-up
  // does not touch the compare register of another.
  SetU8("ucFrequNum", 0);
  board().call("TIM1_CH2_Init");
  EXPECT_EQ(tim1().stored(vb::Timer::kCCMR1), 0x6800u);
  EXPECT_EQ(tim1().stored(vb::Timer::kCCER), 0x0050u);
  EXPECT_EQ(tim1().stored(vb::Timer::kCCR1), 10u);  // the old value
  EXPECT_EQ(tim1().stored(vb::Timer::kCCR2), 8u);
  EXPECT_EQ(tim1().stored(vb::Timer::kCCMR2), 0u);  // never written by groups 0 and 1
}

// ================================================================ JudgeGroupCharge

class JudgeGroupChargeTest : public FrontEndTest {
 protected:
  struct Entry {
    size_t trace;       // accesses recorded before the function's first instruction
    bool primask;       // PRIMASK there
    uint32_t r0;        // its first argument
    uint32_t lr;        // where it returns to
    uint32_t touch_cr;  // TOUCH CR there
  };
  // Records every entry of the function from now on.
  std::vector<Entry>& Watch(const std::string& function) {
    // References to the values of a std::map stay valid when further entries are added. The tests
    // rely on that: they keep the returned reference, and the hook keeps its own, while more
    // functions are put under watch.
    auto& log = watched_[function];
    board().on_entry(function, [this, &log] {
      // The size of the trace at entry is the index that the function's first access will get. Two
      // entries with the same value therefore had no access between them, and the value can be
      // compared directly with positions in the trace.
      log.push_back({board().bus().trace().size(), board().primask(), board().reg(vb::CoreReg::R0),
                     board().reg(vb::CoreReg::LR), touch().cr()});
    });
    return log;
  }
  std::map<std::string, std::vector<Entry>> watched_;
};

TEST_F(JudgeGroupChargeTest, Channel8InOrder) {
  Init();
  // JudgeGroupCharge takes the period index as it stands and does not step it, so 1 means 18 ticks
  // here. This differs from Start, which moves the index on first.
  SetU8("ucFrequNum", 1);
  auto& delays = Watch("DelayuS");
  auto& tim1_on = Watch("TIM1_ON");
  auto& tim3_on = Watch("TIM3_ON");
  auto& charge = Watch("Touch2_Charge");
  const size_t from = Mark();
  // Channel 8 is the first of group 1, so the group's byte in CFGR starts at bit 8. The charge
  // routine sets bits 11 and 12, selects the group, waits, selects the channel, clears both bits
  // again, then sets 10, 8 and 11 one at a time. Bits 8, 10 and 11 stay set and 12 stays clear.
  // The list fixes each of these as a separate write in this order.
  board().call("JudgeGroupCharge", {8});
  EXPECT_TRUE(tk_test::TraceIs(board(), from,
                               {
                                   Or("GPIOB.MODER", 0x03000000),  // PB12, the common pin
                                   Or("GPIOB.MODER", 0x00000003),  // PB0, the sense pin
                                   // TIM1_CH2_Init at a period of 18 ticks
                                   Store("TIM1.CR2", 0x0050),
                                   Store("TIM1.CCMR1", 0x6800),
                                   Store("TIM1.CCER", 0x0050),
                                   Store("TIM1.CNT", 0),
                                   Store("TIM1.PSC", 0),
                                   Store("TIM1.ARR", 17),
                                   Store("TIM1.CCR2", 9),
                                   Store("TIM1.BDTR", 0x8001),
                                   Or("TIM1.EGR", 0x0001),
                                   Store("COMP.CSR", 0x00000609),
                                   // Touch2_Charge(8)
                                   Or("TOUCH.CFGR", 0x00001800),
                                   Or("TOUCH.CR", 0x02000000),
                                   Or("TOUCH.CR", 0x00000100),
                                   And("TOUCH.CFGR", 0xFFFFE7FF),
                                   Or("TOUCH.CFGR", 0x00000400),
                                   Or("TOUCH.CFGR", 0x00000100),
                                   Or("TOUCH.CFGR", 0x00000800),
                                   Store("TIM1.CNT", 0),  // TIM1_ON
                                   Or("TIM1.CR1", 0x0001),
                                   Store("TIM3.CNT", 0),  // TIM3_ON
                                   Or("TIM3.CR1", 0x0001),
                                   Or("TIM3.EGR", 0x0001),
                               }));
  ASSERT_EQ(charge.size(), 1u);
  EXPECT_EQ(charge[0].r0, 8u);  // the channel number itself
  // The settle wait: ten calls of DelayuS(1) with the group selected and the
  // channel not yet, no register access in between, interrupts not masked.
  ASSERT_EQ(delays.size(), 10u);
  for (const auto& d : delays) {
    EXPECT_EQ(d.r0, 1u);
    EXPECT_EQ(d.touch_cr, 0x02000000u);
    EXPECT_EQ(d.trace, delays[0].trace);
    EXPECT_FALSE(d.primask);
  }
  // Both timers start with interrupts masked, and the mask is off again after.
  ASSERT_EQ(tim1_on.size(), 1u);
  ASSERT_EQ(tim3_on.size(), 1u);
  EXPECT_TRUE(tim1_on[0].primask);
  EXPECT_TRUE(tim3_on[0].primask);
  EXPECT_FALSE(board().primask());
  // The model sees a complete set-up: the measurement of channel 8 runs.
  EXPECT_EQ(electrodes().check_setup(), "");
  ASSERT_NE(electrodes().current(), nullptr);
  EXPECT_EQ(electrodes().current()->channel, 8);
  EXPECT_EQ(electrodes().current()->period, 18u);
  EXPECT_STREQ(vb::to_string(electrodes().current()->outcome), "running");
}

// The last channel of group 0, so a wrong group boundary would show. MODER has two bits per pin:
// PA4 is 3 << 8 = 0x300 and PB1 is 3 << 2 = 0xC. CR holds bit 24 for the group and bit 7 for the
// channel.
TEST_F(JudgeGroupChargeTest, Channel7SwitchesPa4ThenPb1AndSelectsGroup0WithBit7) {
  Init();
  const size_t from = Mark();
  board().call("JudgeGroupCharge", {7});
  const auto ops = OpsFrom(from);
  ASSERT_GE(ops.size(), 2u);
  EXPECT_TRUE(tk_test::matches(Or("GPIOA.MODER", 0x00000300), ops[0])) << ops[0].text();
  EXPECT_TRUE(tk_test::matches(Or("GPIOB.MODER", 0x0000000C), ops[1])) << ops[1].text();
  EXPECT_EQ(touch().cr(), 0x01000080u);
}

// The highest channel there is. PA13 is 3 << 26 = 0x0C000000 and PB4 is 3 << 8 = 0x300; CR holds
// bit 26 for group 2 and bit 23 for the channel.
TEST_F(JudgeGroupChargeTest, Channel23SwitchesPa13ThenPb4AndSelectsGroup2WithBit23) {
  Init();
  const size_t from = Mark();
  board().call("JudgeGroupCharge", {23});
  const auto ops = OpsFrom(from);
  ASSERT_GE(ops.size(), 2u);
  EXPECT_TRUE(tk_test::matches(Or("GPIOA.MODER", 0x0C000000), ops[0])) << ops[0].text();
  EXPECT_TRUE(tk_test::matches(Or("GPIOB.MODER", 0x00000300), ops[1])) << ops[1].text();
  EXPECT_EQ(touch().cr(), 0x04800000u);
}

// ---- every channel

class JudgeGroupChargeChannelTest : public JudgeGroupChargeTest, public ::testing::WithParamInterface<int> {};

TEST_P(JudgeGroupChargeChannelTest, StartsTheChannelsMeasurement) {
  const int c = GetParam();
  const int g = c / 8;
  // The position of the group's byte in CFGR: bit 0, 8 or 16.
  const unsigned s = 8u * static_cast<unsigned>(g);
  Init();
  SetU8("ucFrequNum", 2);
  auto& charge = Watch(fmt::format("Touch{}_Charge", g + 1));
  const size_t from = Mark();
  board().call("JudgeGroupCharge", {static_cast<uint32_t>(c)});

  EXPECT_TRUE(tk_test::TraceIs(board(), from, StartOps(c, 20)));
  ASSERT_EQ(charge.size(), 1u);
  EXPECT_EQ(charge[0].r0, static_cast<uint32_t>(c));
  // The charge routine leaves exactly the group and the channel selected, and the
  // group's byte with bits s, s+2, s+3 set and s+4 clear next to the start-up bits.
  EXPECT_EQ(touch().cr(), (1u << (24 + g)) | (1u << c));
  // 0x0D is bits 0, 2 and 3 of the group's byte, and the start-up value already has bit 1 there.
  // For channel 23, s is 16 and the result is 0x01020202 | 0x000D0000 = 0x010F0202; the bytes of
  // the other two groups keep their start-up value.
  EXPECT_EQ(touch().cfgr(), 0x01020202u | (0x0Du << s));
  // Both pins are analog; the other channels' pins are not touched.
  const Pin common = CommonPinOf(c), sense = SensePinOf(c);
  EXPECT_STREQ(ModeName(gpio(common.port).mode(common.pin)), "analog");
  EXPECT_STREQ(ModeName(gpio(sense.port).mode(sense.pin)), "analog");
  // Just the sense pins are compared here, since each channel has one of its own. The check needs
  // a freshly initialised board, where no earlier measurement has switched another pin to analog.
  for (int other = 0; other < kChannels; ++other) {
    const Pin p = SensePinOf(other);
    if (other != c) {
      EXPECT_STRNE(ModeName(gpio(p.port).mode(p.pin)), "analog") << "sense pin of channel " << other;
    }
  }
  EXPECT_TRUE(tim1().running());
  EXPECT_TRUE(tim3().running());
  EXPECT_FALSE(board().primask());
  EXPECT_EQ(electrodes().check_setup(), "");
  ASSERT_NE(electrodes().current(), nullptr);
  EXPECT_EQ(electrodes().current()->channel, c);
  EXPECT_EQ(electrodes().current()->period, 20u);
  EXPECT_STREQ(vb::to_string(electrodes().current()->outcome), "running") << electrodes().current()->reason;
}

// The upper end of Range is exclusive, so this runs channels 0 to 23.
INSTANTIATE_TEST_SUITE_P(Channels, JudgeGroupChargeChannelTest, ::testing::Range(0, 24),
                         [](const auto& info) { return "channel" + std::to_string(info.param); });

// ---- no such channel

class JudgeGroupChargeNoChannelTest : public JudgeGroupChargeTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(JudgeGroupChargeNoChannelTest, WritesNoRegisterAndCallsNothing) {
  Init();
  // Holds pointers into the map of logs, which stay valid while the loop adds the remaining
  // functions.
  std::vector<std::vector<Entry>*> logs;
  for (const char* f : {"TIM1_CH1_Init", "TIM1_CH2_Init", "TIM1_CH3_Init", "COMP1_DAC1_Touch1", "COMP1_DAC1_Touch2",
                        "COMP1_DAC1_Touch3", "Touch1_Charge", "Touch2_Charge", "Touch3_Charge", "DelayuS", "TIM1_ON",
                        "TIM3_ON", "Get_Frequ"}) {
    logs.push_back(&Watch(f));
  }
  const auto before = TakeSnapshot();
  const size_t from = Mark();
  board().call("JudgeGroupCharge", {GetParam()});
  // An empty list of expected operations, so not even a pin may be switched before the channel
  // number is rejected. The unchanged snapshot says the same for the variables.
  EXPECT_TRUE(tk_test::TraceIs(board(), from, {}));
  for (const auto* log : logs) EXPECT_TRUE(log->empty());
  ExpectSameState(before, TakeSnapshot());
  EXPECT_EQ(electrodes().measurements_started(), 0u);
}

// 24 is the first number past the last channel. 31 and 32 lie on either side of the width of a
// register, where a shift by the channel number would stop being defined; 128 and 255 cover the
// upper half of a byte.
INSTANTIATE_TEST_SUITE_P(Keybits, JudgeGroupChargeNoChannelTest, ::testing::Values(24u, 25u, 31u, 32u, 128u, 255u),
                         [](const auto& info) { return "keybit" + std::to_string(info.param); });

// ---- the group bytes after measurements of two groups

TEST_F(JudgeGroupChargeTest, Group1AfterGroup0CollectedInBetweenKeepsBit2) {
  Init();
  Enable(3);
  Start();  // starts channel 3
  ASSERT_EQ(electrodes().current()->channel, 3);
  // Channel 3 is disabled while measured: the next call collects it, drops it
  // and starts channel 8.
  Disable(3);
  Enable(8);
  // 100 * 18 + 4 = 1804 ticks: 100 full pulses of 18 ticks and a remainder that integer division
  // drops. The capture has to be in place before the next Start, which collects channel 3 before
  // it goes on to channel 8.
  PrepareCapture(100 * 18 + 4);
  auto& charge = Watch("Touch2_Charge");
  Start();
  ASSERT_EQ(charge.size(), 1u);
  EXPECT_EQ(charge[0].r0, 8u);
  const uint32_t cfgr = touch().cfgr();
  // These loops name the single bit that is wrong; the comparison of the whole register after them
  // covers the bits not listed. Group 0's byte goes from 0x0F while measuring to 0x06, so
  // collecting clears bits 0 and 3 but leaves bit 2. Group 1's byte is 0x0F for the running
  // channel, and group 2's still has its start-up 0x02.
  for (int bit : {1, 2, 8, 9, 10, 11, 17, 24})
    EXPECT_NE(cfgr & (1u << bit), 0u) << "bit " << bit << " of 0x" << std::hex << cfgr;
  for (int bit : {0, 3, 4, 12, 16, 18, 19, 20})
    EXPECT_EQ(cfgr & (1u << bit), 0u) << "bit " << bit << " of 0x" << std::hex << cfgr;
  EXPECT_EQ(cfgr, 0x01020F06u);
  // Group 1 and channel 8 alone: the selection bits of group 0 and channel 3 are gone, so two
  // channels are not selected at the same time.
  EXPECT_EQ(touch().cr(), 0x02000100u);
  EXPECT_EQ(electrodes().check_setup(), "");
}

// ================================================================ interrupt mask

class ChargeMaskTest : public JudgeGroupChargeTest, public ::testing::WithParamInterface<int> {};

TEST_P(ChargeMaskTest, MasksInterruptsExactlyAroundTheTwoTimerStarts) {
  const int g = GetParam();
  // The sixth channel of each group: 5, 13 and 21.
  const int channel = 8 * g + 5;
  const std::string routine = fmt::format("Touch{}_Charge", g + 1);
  Init();
  SetU8("ucFrequNum", 0);

  auto& delays = Watch("DelayuS");
  auto& tim1_on = Watch("TIM1_ON");
  auto& tim3_on = Watch("TIM3_ON");
  const size_t from = Mark();
  board().call("JudgeGroupCharge", {static_cast<uint32_t>(channel)});
  ASSERT_EQ(tim1_on.size(), 1u);
  ASSERT_EQ(tim3_on.size(), 1u);

  // The core's PRIMASK changes are marks in the trace: exactly one mask and one
  // unmask, both made by the charge routine itself.
  const auto& t = board().bus().trace();
  std::vector<size_t> marks;
  // Starts at the position taken before the call, so a mask change during the set-up would not be
  // counted.
  for (size_t i = from; i < t.size(); ++i) {
    if (t[i].kind == vb::Access::Kind::Primask) marks.push_back(i);
  }
  ASSERT_EQ(marks.size(), 2u) << board().trace_text(from);
  EXPECT_EQ(t[marks[0]].value, 1u) << "cpsid first";
  EXPECT_EQ(t[marks[1]].value, 0u) << "then cpsie";
  // The address of the instruction that changed the mask is looked up in the image's symbols. This
  // ties both changes to the charge routine and not to a function it calls.
  for (size_t m : marks) EXPECT_EQ(board().image().symbol_at(t[m].pc)->name, routine) << board().trace_text(m);

  // Nothing but the two timer starts happens while masked: between the marks the
  // trace holds exactly their five operations, all made inside them, TIM1 first.
  EXPECT_TRUE(tk_test::TraceIs(board(), marks[0], TimersOnOps()));
  ASSERT_LT(tim1_on[0].trace, tim3_on[0].trace);
  // A mark at index 30 makes the trace 31 long, so a function entered right after it records at
  // least 31. TIM3_ON's entry is the index of its own first access, which lies before the unmask.
  EXPECT_GT(tim1_on[0].trace, marks[0]);
  EXPECT_LT(tim3_on[0].trace, marks[1]);
  for (size_t i = marks[0] + 1; i < marks[1]; ++i) {
    const auto sym = board().image().symbol_at(t[i].pc);
    // An access from an address without a symbol has to stop the test here, because the next line
    // dereferences the result.
    ASSERT_TRUE(sym.has_value());
    EXPECT_TRUE(sym->name == "TIM1_ON" || sym->name == "TIM3_ON") << board().trace_text(i);
  }
  EXPECT_EQ(marks[1] + 1, t.size()) << "the unmask is the routine's last step:\n" << board().trace_text(marks[1]);
  // The TOUCH writes and every delay come before the mask.
  for (size_t i = from; i < marks[0]; ++i) {
    // rfind with position 0 tests whether the name begins with TIM3. TIM1 cannot be ruled out in
    // the same way, because the channel set-up writes its registers before the mask.
    EXPECT_EQ(board().bus().register_name(t[i].address).rfind("TIM3", 0), std::string::npos) << board().trace_text(i);
  }
  ASSERT_EQ(delays.size(), 10u);
  for (const auto& d : delays) {
    EXPECT_FALSE(d.primask);
    EXPECT_LT(d.trace, marks[0]);
  }
  EXPECT_FALSE(board().primask());
}

INSTANTIATE_TEST_SUITE_P(Groups, ChargeMaskTest, ::testing::Values(0, 1, 2),
                         [](const auto& info) { return "group" + std::to_string(info.param); });

// ================================================================ DelayuS

class DelayuSTest : public FrontEndTest {
 protected:
  // Counts the cycles of the whole call, its entry and return included. A caller who wants the
  // wait alone has to subtract Cycles(0).
  uint64_t Cycles(uint32_t t) {
    const uint64_t before = board().cycles();
    board().call("DelayuS", {t});
    return board().cycles() - before;
  }
};

TEST_F(DelayuSTest, OneUnitTouchesNoRegisterAndNoVariable) {
  const auto before = TakeSnapshot();
  board().call("DelayuS", {1});
  // Nothing has been initialised on this board, so the trace has no earlier accesses and can be
  // checked as a whole.
  EXPECT_TRUE(board().bus().trace().empty());
  ExpectSameState(before, TakeSnapshot());
}

TEST_F(DelayuSTest, EveryUnitAddsTheSameFixedWait) {
  const uint64_t none = Cycles(0);
  // Taking off the call with 0 units removes the fixed cost of the call, so unit is the cost of
  // one unit. The loop below then demands exact multiples, up to 255 units, with no allowance for
  // drift.
  const uint64_t unit = Cycles(1) - none;
  EXPECT_GT(unit, 0u);
  for (uint32_t t : {2u, 3u, 10u, 255u}) EXPECT_EQ(Cycles(t) - none, t * unit) << "t = " << t;
  // Two passes of a short loop of two no-operations, a decrement and a branch.
  EXPECT_EQ(unit % 2, 0u);
  EXPECT_LE(unit, 2u * 12u);
}

}  // namespace
}  // namespace tk
