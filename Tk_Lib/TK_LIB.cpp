// Touch-key library: state, key enabling, sample reduction, key evaluation, the
// channel pin map and IO set-up, the scan sequencer and initialisation.
#include "TK_LIB.h"

#include <stddef.h>

#include "registers.h"
#include "frontend_inline.hpp"
#include "touch.h"

static_assert(sizeof(TSC_ParaDef) == 8);
static_assert(sizeof(TK_KeyDef) == 12);
static_assert(sizeof(TK_WorkDef) == 14);
static_assert(offsetof(TK_KeyFieldsDef, TK_BIAN) == 4);
static_assert(offsetof(TK_KeyFieldsDef, LINMIDU) == 11);
static_assert(offsetof(TK_WorkFieldsDef, TK_BASE_L) == 2);
static_assert(offsetof(TK_WorkFieldsDef, LINMIDU) == 13);

extern "C" {

TK_KeyDef TK_STRUCT[TK_CHANNELS];
uint16_t TK_DATA[TK_CHANNELS];

uint8_t TK_MAX_NUM;
uint8_t TK_AP;
uint8_t TK_OK_single;
uint8_t TK_OK_strongest;
uint8_t Upcount;
uint8_t Downcount;
uint8_t Equalcount;
uint8_t SignalNoiseRatio = 30;

uint8_t TOUCH_READ_OK;
uint8_t TK_TIMER;
uint32_t TK_OUT_SINGLE;
uint8_t TK_OUT_strongest;
uint8_t MAX_TMP;
uint8_t MAX1_TMP;
uint8_t MIN1;

uint8_t INT_COUNT;
uint8_t capturecount;
uint16_t iData;
uint8_t ucFrequ1;
uint8_t ucFrequ2;
uint8_t ucFrequ3;
uint8_t ucFrequNum;
uint8_t TK_MEASURING;

uint16_t ChargeDataBuff[9];
uint16_t xx3Freq[3];
uint16_t yy3Freq[3];
uint16_t BASE_YS;

}  // extern "C"

namespace {

constexpr uint8_t kSingleFlag = 0x01;
constexpr uint8_t kStrongestFlag = 0x02;
constexpr uint8_t kWarmUpPasses = 20;     // passes with TK_TIMER below this value are warm-up
constexpr uint8_t kRunningTimer = 110;    // TK_TIMER in normal operation
constexpr uint8_t kRejectedTimer = 18;    // TK_TIMER after a multi-key rejection
constexpr uint8_t kDifferenceLimit = 255;

// TK_AP * 4096: the numerator of the working value and of the raw baseline.
inline uint32_t scale() { return static_cast<uint32_t>(TK_AP) * 4096u; }

inline void enable_key(unsigned channel, uint8_t sensitivity) {
  TK_STRUCT[channel].UN.LINMIDU = sensitivity;
}

// Adds 1 to an 8-bit debounce counter; true when it then exceeds its limit.
// The counter wraps at 255, so a limit of 255 is never exceeded.
inline bool count_past(uint8_t& counter, uint8_t limit) {
  counter = static_cast<uint8_t>(counter + 1u);
  return counter > limit;
}

}  // namespace

extern "C" {

void TSC_EnableKey1(uint8_t s) { enable_key(0, s); }
void TSC_EnableKey2(uint8_t s) { enable_key(1, s); }
void TSC_EnableKey3(uint8_t s) { enable_key(2, s); }
void TSC_EnableKey4(uint8_t s) { enable_key(3, s); }
void TSC_EnableKey5(uint8_t s) { enable_key(4, s); }
void TSC_EnableKey6(uint8_t s) { enable_key(5, s); }
void TSC_EnableKey7(uint8_t s) { enable_key(6, s); }
void TSC_EnableKey8(uint8_t s) { enable_key(7, s); }
void TSC_EnableKey9(uint8_t s) { enable_key(8, s); }
void TSC_EnableKey10(uint8_t s) { enable_key(9, s); }
void TSC_EnableKey11(uint8_t s) { enable_key(10, s); }
void TSC_EnableKey12(uint8_t s) { enable_key(11, s); }
void TSC_EnableKey13(uint8_t s) { enable_key(12, s); }
void TSC_EnableKey14(uint8_t s) { enable_key(13, s); }
void TSC_EnableKey15(uint8_t s) { enable_key(14, s); }
void TSC_EnableKey16(uint8_t s) { enable_key(15, s); }
void TSC_EnableKey17(uint8_t s) { enable_key(16, s); }
void TSC_EnableKey18(uint8_t s) { enable_key(17, s); }
void TSC_EnableKey19(uint8_t s) { enable_key(18, s); }
void TSC_EnableKey20(uint8_t s) { enable_key(19, s); }
void TSC_EnableKey21(uint8_t s) { enable_key(20, s); }
void TSC_EnableKey22(uint8_t s) { enable_key(21, s); }
void TSC_EnableKey23(uint8_t s) { enable_key(22, s); }
void TSC_EnableKey24(uint8_t s) { enable_key(23, s); }

uint8_t TSC_GetStrongest(void) { return TK_OUT_strongest; }

uint16_t Sub2data(uint16_t a, uint16_t b) {
  return (b >= a) ? static_cast<uint16_t>(b - a) : static_cast<uint16_t>(a - b);
}

uint16_t findZJ2base(void) {
  const uint16_t base = TK_STRUCT[INT_COUNT].UN.TK_BASE_L;
  // A channel without a baseline yet divides by nothing: the quotient is the dividend.
  const uint32_t quotient = (base != 0) ? scale() / base : scale();
  BASE_YS = static_cast<uint16_t>(quotient);

  uint16_t submin = Sub2data(xx3Freq[0], BASE_YS);
  uint8_t y = 0;
  for (uint8_t x = 0; x < 3; ++x) {
    const uint16_t d = Sub2data(xx3Freq[x], BASE_YS);
    if (d < submin) {
      submin = d;
      y = x;
    }
  }
  return xx3Freq[y];
}

void median(void) {
  static constexpr uint8_t pairs[3][2] = {{0, 1}, {0, 2}, {1, 2}};
  for (const auto& p : pairs) {
    const uint16_t a = yy3Freq[p[0]];
    const uint16_t b = yy3Freq[p[1]];
    if (b < a) {
      yy3Freq[p[0]] = b;
      yy3Freq[p[1]] = a;
    }
  }
}

void TSC_DataProcessing(void) {
  if (TOUCH_READ_OK == 0) {
    return;
  }
  TK_TIMER = static_cast<uint8_t>(TK_TIMER + 1u);
  const uint8_t timer = TK_TIMER;

  uint8_t tk_i = 0;
  TOUCH_READ_OK = 0;
  uint8_t h = 0;
  uint32_t f = 0;
  uint8_t MAX = 0;
  uint8_t MAX1 = 0;
  uint8_t min1 = 255;

  // The pass reads the parameters and the previous pass's maxima once: the working
  // copy of a key lives in registers, and a byte stored into a record could
  // otherwise be any of these bytes to the compiler.
  const bool warm_up = timer < kWarmUpPasses;
  const uint32_t numerator = scale();
  const uint8_t ok_single = TK_OK_single;
  const uint8_t ok_strongest = TK_OK_strongest;
  const uint8_t max_tmp = MAX_TMP;
  const uint8_t up_speed = Upcount;
  const uint8_t down_speed = Downcount;
  const uint8_t equal_speed = Equalcount;
  // Decisions act on the differences the previous pass stored.
  const bool dominant = tk::tenth(static_cast<uint32_t>(SignalNoiseRatio) * MAX1_TMP) < max_tmp;

  TK_KeyDef* record = TK_STRUCT;
  // Channel c owns bit c of the single mask (q of the pass), enabled or not.
  for (unsigned c = 0; c < TK_CHANNELS; ++c, ++record) {
    // The working copy UA is the record itself: a pass reads and writes only the
    // record of the channel it evaluates, so working on it in place leaves every
    // record as copying it out and back would, with one load and one store fewer
    // for each field. The working value (UA's word 0) is `value`.
    TK_KeyFieldsDef& k = record->UN;
    if (k.LINMIDU == 0) {
      continue;
    }
    const uint16_t reading = TK_DATA[c];
    const uint16_t value = (reading == 0) ? 0 : static_cast<uint16_t>(numerator / reading);

    if (warm_up) {
      if (k.TK_BASE_L < value) {
        k.TK_BASE_L = value;
      }
      k.TK_SINGLE_COUNT = 0;
      k.TK_strongest_COUNT = 0;
    } else {
      TK_TIMER = kRunningTimer;

      const bool touched = k.LINMIDU < k.TK_BIAN;
      const bool is_max = max_tmp == k.TK_BIAN;

      if (touched) {
        k.TK_BASE_OK_COUNT = 0;
        k.TK_BASE_DOWN_COUNT = 0;
        k.TK_BASE_UP_COUNT = 0;
        if (count_past(k.TK_SINGLE_COUNT, ok_single)) {
          k.TK_SINGLE_COUNT = ok_single;
          k.TK_SINGLE_strongest |= kSingleFlag;
        }
        if ((k.TK_SINGLE_strongest & kStrongestFlag) && is_max) {
          if (count_past(k.TK_strongest_COUNT, ok_strongest)) {
            k.TK_strongest_COUNT = ok_strongest;
          }
        }
        if (is_max && dominant) {
          if (count_past(k.TK_strongest_COUNT, ok_strongest)) {
            k.TK_SINGLE_strongest |= kStrongestFlag;
            k.TK_strongest_COUNT = ok_strongest;
          }
        } else if (k.TK_strongest_COUNT != 0) {
          if (!is_max) {
            --k.TK_strongest_COUNT;
          }
        } else {
          k.TK_SINGLE_strongest &= static_cast<uint8_t>(~kStrongestFlag);
        }
      } else if (k.TK_SINGLE_COUNT != 0) {
        --k.TK_SINGLE_COUNT;
      } else {
        k.TK_SINGLE_strongest = 0;
        k.TK_strongest_COUNT = 0;
      }

      // Multi-key count: compares the working value itself with half the threshold.
      if (k.LINMIDU / 2u < value) {
        ++tk_i;
      }

      k.TK_BIAN = 0;
      if (value >= k.TK_BASE_L) {
        const uint16_t tk_z = static_cast<uint16_t>(value - k.TK_BASE_L);
        k.TK_BIAN = (tk_z > kDifferenceLimit) ? kDifferenceLimit : static_cast<uint8_t>(tk_z);
        if (MAX < k.TK_BIAN) {
          MAX1 = MAX;
          MAX = k.TK_BIAN;
        } else if (MAX1 < k.TK_BIAN) {
          MAX1 = k.TK_BIAN;
        }
        if (k.TK_BIAN < min1) {
          min1 = k.TK_BIAN;
        }
        ++k.TK_BASE_UP_COUNT;
      } else {
        ++k.TK_BASE_DOWN_COUNT;
      }

      const uint16_t previous = k.TK_DATA_TMP1;
      const uint32_t j = (value >= previous) ? value - previous : previous - value;
      if (j <= previous / 256u || j < 2u) {
        ++k.TK_BASE_OK_COUNT;
      } else {
        k.TK_BASE_OK_COUNT = 0;
      }

      if (k.TK_BASE_DOWN_COUNT > down_speed) {
        k.TK_BASE_L = static_cast<uint16_t>(k.TK_BASE_L - 1u);
        k.TK_BASE_DOWN_COUNT = 0;
      }
      if (k.TK_BASE_UP_COUNT > up_speed) {
        k.TK_BASE_L = static_cast<uint16_t>(k.TK_BASE_L + 1u);
        k.TK_BASE_UP_COUNT = 0;
      }
      if (k.TK_BASE_OK_COUNT > equal_speed) {
        k.TK_BASE_L = value;
        k.TK_BASE_OK_COUNT = 0;
      }

      if (k.TK_SINGLE_strongest & kSingleFlag) {
        f |= uint32_t{1} << c;
      }
      if (k.TK_SINGLE_strongest & kStrongestFlag) {
        h = static_cast<uint8_t>(c + 1u);
      }
    }

    k.TK_DATA_TMP1 = value;
  }

  MIN1 = min1;
  MAX_TMP = MAX;
  MAX1_TMP = MAX1;
  TK_OUT_strongest = h;
  TK_OUT_SINGLE = f;

  if (tk_i > TK_MAX_NUM) {
    TK_OUT_strongest = 0;
    TK_OUT_SINGLE = 0;
    MAX_TMP = 0;
    TK_TIMER = kRejectedTimer;
  }
}

}  // extern "C"

// ---------------------------------------------------------------- channel pins

namespace {

constexpr unsigned kGroups = 3;
constexpr unsigned kChannelsPerGroup = 8;

enum class Port : uint8_t { A, B };  // only GPIOA and GPIOB carry channels

struct PinDef {
  Port port;
  uint8_t pin;  // 0..15
};

// Sense pin of every channel. The map follows no rule: channel 4 is PA5 and channel
// 20 is PA14, skipping the common pins, and the groups mix both ports.
constexpr PinDef kSensePin[TK_CHANNELS] = {
    {Port::A, 0},  {Port::A, 1},  {Port::A, 2},  {Port::A, 3},   // channels 0..3
    {Port::A, 5},  {Port::A, 6},  {Port::A, 7},  {Port::B, 1},   // 4..7
    {Port::B, 0},  {Port::B, 2},  {Port::B, 10}, {Port::B, 11},  // 8..11
    {Port::B, 13}, {Port::B, 14}, {Port::B, 15}, {Port::A, 8},   // 12..15
    {Port::A, 9},  {Port::A, 10}, {Port::A, 11}, {Port::A, 12},  // 16..19
    {Port::A, 14}, {Port::A, 15}, {Port::B, 3},  {Port::B, 4},   // 20..23
};

// Common pin of every group.
constexpr PinDef kCommonPin[kGroups] = {{Port::A, 4}, {Port::B, 12}, {Port::A, 13}};

constexpr bool same_pin(PinDef a, PinDef b) { return a.port == b.port && a.pin == b.pin; }

// Every pin of the map exists and serves exactly one purpose.
consteval bool pin_map_is_consistent() {
  for (unsigned c = 0; c < TK_CHANNELS; ++c) {
    if (kSensePin[c].pin > 15) return false;
    for (unsigned d = c + 1; d < TK_CHANNELS; ++d) {
      if (same_pin(kSensePin[c], kSensePin[d])) return false;
    }
    for (const PinDef& common : kCommonPin) {
      if (same_pin(kSensePin[c], common)) return false;
    }
  }
  return true;
}
static_assert(pin_map_is_consistent());

GPIO_TypeDef* gpio(Port port) { return (port == Port::A) ? GPIOA.get() : GPIOB.get(); }

// One 32-bit read-modify-write: mode field := analog (only sets bits).
void pin_analog(PinDef p) { gpio(p.port)->MODER.set_bits(GPIO_MODER_ANALOG << (2u * p.pin)); }

// Three read-modify-writes: mode field cleared, set to output, output bit cleared.
void pin_release(PinDef p) {
  GPIO_TypeDef* const port = gpio(p.port);
  const unsigned shift = 2u * p.pin;
  port->MODER.clear_bits(GPIO_MODER_Msk << shift);
  port->MODER.set_bits(GPIO_MODER_OUTPUT << shift);
  port->ODR.clear_bits(static_cast<uint16_t>(1u << p.pin));
}

// Output speed of each port: all pins of A, B and C at level 3; PD2 only; and PF0,
// PF1, PF4 to PF7. Every other pin of D and F at level 1.
constexpr uint32_t kSpeedAllPins = 0xFFFFFFFF;
constexpr uint32_t kSpeedPortD = 0x00000030;
constexpr uint32_t kSpeedPortF = 0x0000FF0F;

// The three PWM periods in timer ticks.
constexpr uint8_t kPeriod1 = 16;
constexpr uint8_t kPeriod2 = 18;
constexpr uint8_t kPeriod3 = 20;
constexpr uint8_t kPeriods = 3;

constexpr uint8_t kSamplesPerChannel = 9;

}  // namespace

extern "C" {

void IO_Analog(uint8_t channel) {
  if (channel >= TK_CHANNELS) {
    return;
  }
  pin_analog(kCommonPin[channel / kChannelsPerGroup]);
  pin_analog(kSensePin[channel]);
}

void IO_Release(uint8_t channel) {
  if (channel >= TK_CHANNELS) {
    return;
  }
  pin_release(kCommonPin[channel / kChannelsPerGroup]);
  pin_release(kSensePin[channel]);
}

// Writes no MODER, OTYPER, PUPDR or ODR: every pin keeps its reset mode until its
// channel is first measured.
void IO_Init(void) {
  RCC->AHBENR.set_bits(RCC_AHBENR_GPIOAEN);
  RCC->AHBENR.set_bits(RCC_AHBENR_GPIOBEN);
  RCC->AHBENR.set_bits(RCC_AHBENR_GPIOCEN);
  RCC->AHBENR.set_bits(RCC_AHBENR_GPIODEN);
  RCC->AHBENR.set_bits(RCC_AHBENR_GPIOFEN);
  GPIOA->OSPEEDR.write(kSpeedAllPins);
  GPIOB->OSPEEDR.write(kSpeedAllPins);
  GPIOC->OSPEEDR.write(kSpeedAllPins);
  GPIOD->OSPEEDR.write(kSpeedPortD);
  GPIOF->OSPEEDR.write(kSpeedPortF);
}

uint8_t Get_Frequ(uint8_t FrequNum) { return tk::period_of(FrequNum); }

// ---------------------------------------------------------------- scan sequencer

}  // extern "C"

namespace {

// The rest of TSC_Start once the measurement is collected and both timers are
// stopped: clear the selections, store, reduce, search and start. Out of line, so
// that TSC_Start itself keeps few registers and the call that finds the measurement
// still running (nearly every call) costs little more than its three reads. C
// linkage, so that a debugger and a backtrace name it plainly as part of TSC_Start.
extern "C" [[gnu::noinline]] void TSC_Start_Collected(void) {
  // Clear the selections of all three groups, whichever was measured. Group bit 2,
  // which the charge sequence also sets, stays set.
  TOUCH_TypeDef* const touch = TOUCH;
  touch->CFGR.clear_bits(TOUCH_CFGR_GROUP(0, TOUCH_CFGR_GB3 | TOUCH_CFGR_GB4));
  touch->CFGR.clear_bits(TOUCH_CFGR_GROUP(1, TOUCH_CFGR_GB3 | TOUCH_CFGR_GB4));
  touch->CFGR.clear_bits(TOUCH_CFGR_GROUP(2, TOUCH_CFGR_GB3 | TOUCH_CFGR_GB4));
  touch->CR.clear_bits(TOUCH_CR_SELECT_Msk);
  touch->CFGR.clear_bits(TOUCH_CFGR_GROUP(0, TOUCH_CFGR_GB0));
  touch->CFGR.clear_bits(TOUCH_CFGR_GROUP(1, TOUCH_CFGR_GB0));
  touch->CFGR.clear_bits(TOUCH_CFGR_GROUP(2, TOUCH_CFGR_GB0));

  // Store the sample of an enabled channel; an empty one is dropped and the channel
  // measured again (its pins stay analog).
  unsigned channel = INT_COUNT;
  if (TK_STRUCT[channel].UN.LINMIDU != 0 && iData != 0) {
    IO_Release(static_cast<uint8_t>(channel));
    unsigned stored = capturecount;
    ChargeDataBuff[stored] = iData;
    ++stored;
    if (stored >= kSamplesPerChannel) {
      stored = 0;
      // Samples k, k + 3 and k + 6 were taken at the same PWM period.
      for (uint8_t k = 0; k < 3; ++k) {
        xx3Freq[0] = ChargeDataBuff[k];
        xx3Freq[1] = ChargeDataBuff[k + 3];
        xx3Freq[2] = ChargeDataBuff[k + 6];
        yy3Freq[k] = findZJ2base();
      }
      median();
      TK_DATA[channel] = yy3Freq[1];
      ++channel;
      INT_COUNT = static_cast<uint8_t>(channel);
    }
    capturecount = static_cast<uint8_t>(stored);
  }

  // Next enabled channel at or after INT_COUNT, in ascending order with wrap-around;
  // every wrap past channel 23 completes a scan pass. The bound is tested before an
  // enable byte is read. The search probes each of the 24 channels at most once and
  // works on a copy, so with no channel enabled it changes neither INT_COUNT nor
  // TOUCH_READ_OK; no measurement is started then, and the next call is again an
  // empty collection, so the scan resumes by itself once a key is enabled.
  if (channel >= TK_CHANNELS) {
    channel = 0;
    INT_COUNT = 0;
    TOUCH_READ_OK = 1;
  }
  bool wrapped = false;
  for (unsigned probes = 1; TK_STRUCT[channel].UN.LINMIDU == 0; ++probes) {
    if (probes >= TK_CHANNELS) {
      TK_MEASURING = 0;
      return;
    }
    ++channel;
    if (channel >= TK_CHANNELS) {
      channel = 0;
      wrapped = true;
    }
  }
  INT_COUNT = static_cast<uint8_t>(channel);
  if (wrapped) {
    TOUCH_READ_OK = 1;
  }

  TK_MEASURING = 1;
  JudgeGroupCharge(static_cast<uint8_t>(channel));
}

}  // namespace

extern "C" {

void TSC_Start(void) {
  if (TK_MEASURING != 0) {
    // A measurement is running. It has finished once its capture is in TIM3 CCR1
    // (SR bit 1), or when the comparator output is high without a capture, which
    // gives an empty measurement. Otherwise return: nothing is written.
    if ((TIM3->SR.read() & TIM_SR_CC1IF) == 0 && (COMP->CSR.read() & COMP_CSR_OUT) == 0) {
      return;
    }
    uint32_t capture = 0;
    if ((TIM3->SR.read() & TIM_SR_CC1IF) != 0) {
      capture = TIM3->CCR1.read() & 0xFFFFu;
    }
    // In whole PWM periods: TIM1 ARR still holds the period - 1 of this measurement.
    iData = static_cast<uint16_t>(tk::whole_periods(capture, TIM1->ARR.read() + 1u));
  } else {
    // No measurement has been started since reset (or since the last call found no
    // enabled channel, or since TSC_Init ended the one that ran), so there is nothing
    // to wait for: the call is an empty collection. This is what starts the first
    // measurement. TIM3 may still hold a capture of a measurement from before (no
    // peripheral reset since it last ran, as after a debugger restart or a second
    // TSC_Init): reading CCR1 consumes it, so that it is not taken for the result of
    // the measurement started below. It is not a sample.
    if ((TIM3->SR.read() & TIM_SR_CC1IF) != 0) {
      (void)TIM3->CCR1.read();
    }
    iData = 0;
  }

  // The next measurement runs at the next PWM period, whatever becomes of this one.
  ucFrequNum = static_cast<uint8_t>(ucFrequNum + 1u);
  if (ucFrequNum >= kPeriods) {
    ucFrequNum = 0;
  }

  TIM1_OFF();
  TIM3_OFF();
  TSC_Start_Collected();
}

// The divisions above as functions of their own, so that the firmware tests can
// check them for every input on the image.
uint16_t TK_WholePeriods(uint16_t capture, uint32_t ticks) {
  return static_cast<uint16_t>(tk::whole_periods(capture, ticks));
}
uint16_t TK_Tenth(uint16_t x) { return static_cast<uint16_t>(tk::tenth(x)); }

// ---------------------------------------------------------------- initialisation

void TSC_Init(TSC_ParaDef* TSC_ParaStruct) {
  RCC->APB1ENR.set_bits(RCC_APB1ENR_BIT28);
  RCC->APB2ENR.set_bits(RCC_APB2ENR_SYSCFGEN);  // also clocks COMP and DAC
  IO_Init();
  Touch_Init();
  TIM1_Init();
  TIM3_Init();
  COMP1_DAC1_Init();

  TK_MAX_NUM = TSC_ParaStruct->MeantimeMaxKeyNum;
  TK_AP = TSC_ParaStruct->Multiple;
  TK_OK_single = TSC_ParaStruct->SingleFilter;
  TK_OK_strongest = TSC_ParaStruct->StrongFilter;
  Upcount = TSC_ParaStruct->BaselineUpSpeed;
  Downcount = TSC_ParaStruct->BaselineDownSpeed;
  Equalcount = TSC_ParaStruct->BaselineEqualSpeed;
  SignalNoiseRatio = TSC_ParaStruct->SignalNoiseRatio;

  ucFrequ1 = kPeriod1;
  ucFrequ2 = kPeriod2;
  ucFrequ3 = kPeriod3;
  // The set-up above stops TIM3 and TIM1 and clears the touch-control block's
  // selections, so whatever measurement ran has ended: nothing is running. The next
  // TSC_Start is then a first call again (a capture still pending is consumed, not
  // stored, and the current channel measured afresh) instead of waiting for good
  // for a measurement that was stopped, or dividing an old capture by the period
  // just reloaded. The scan position (INT_COUNT, capturecount, ucFrequNum) stays.
  TK_MEASURING = 0;
}

}  // extern "C"
