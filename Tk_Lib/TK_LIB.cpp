// Touch-key library: state, key enabling, sample reduction and key evaluation.
#include "TK_LIB.h"

#include <stddef.h>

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

  uint8_t tk_i = 0;
  TOUCH_READ_OK = 0;
  uint8_t h = 0;
  uint32_t q = 1;
  uint32_t f = 0;
  uint8_t MAX = 0;
  uint8_t MAX1 = 0;
  MIN1 = 255;

  for (uint8_t c = 0; c < TK_CHANNELS; ++c, q <<= 1) {
    TK_WorkDef UA;
    const uint16_t reading = TK_DATA[c];
    UA.UN.TK_DATA = (reading == 0) ? 0 : static_cast<uint16_t>(scale() / reading);
    for (uint8_t w = 0; w < 6; ++w) {
      UA.URAM[w + 1] = TK_STRUCT[c].URAM[w];
    }
    TK_WorkFieldsDef& k = UA.UN;
    if (k.LINMIDU == 0) {
      continue;
    }
    const uint16_t value = k.TK_DATA;

    if (TK_TIMER < kWarmUpPasses) {
      if (k.TK_BASE_L < value) {
        k.TK_BASE_L = value;
      }
      k.TK_SINGLE_COUNT = 0;
      k.TK_strongest_COUNT = 0;
    } else {
      TK_TIMER = kRunningTimer;

      // Decisions act on the differences the previous pass stored.
      const bool touched = k.LINMIDU < k.TK_BIAN;
      const bool is_max = MAX_TMP == k.TK_BIAN;
      const bool dominant = static_cast<uint32_t>(SignalNoiseRatio) * MAX1_TMP / 10u < MAX_TMP;

      if (touched) {
        k.TK_BASE_OK_COUNT = 0;
        k.TK_BASE_DOWN_COUNT = 0;
        k.TK_BASE_UP_COUNT = 0;
        if (count_past(k.TK_SINGLE_COUNT, TK_OK_single)) {
          k.TK_SINGLE_COUNT = TK_OK_single;
          k.TK_SINGLE_strongest |= kSingleFlag;
        }
        if ((k.TK_SINGLE_strongest & kStrongestFlag) && is_max) {
          if (count_past(k.TK_strongest_COUNT, TK_OK_strongest)) {
            k.TK_strongest_COUNT = TK_OK_strongest;
          }
        }
        if (is_max && dominant) {
          if (count_past(k.TK_strongest_COUNT, TK_OK_strongest)) {
            k.TK_SINGLE_strongest |= kStrongestFlag;
            k.TK_strongest_COUNT = TK_OK_strongest;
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
        if (k.TK_BIAN < MIN1) {
          MIN1 = k.TK_BIAN;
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

      if (k.TK_BASE_DOWN_COUNT > Downcount) {
        k.TK_BASE_L = static_cast<uint16_t>(k.TK_BASE_L - 1u);
        k.TK_BASE_DOWN_COUNT = 0;
      }
      if (k.TK_BASE_UP_COUNT > Upcount) {
        k.TK_BASE_L = static_cast<uint16_t>(k.TK_BASE_L + 1u);
        k.TK_BASE_UP_COUNT = 0;
      }
      if (k.TK_BASE_OK_COUNT > Equalcount) {
        k.TK_BASE_L = value;
        k.TK_BASE_OK_COUNT = 0;
      }

      if (k.TK_SINGLE_strongest & kSingleFlag) {
        f += q;
      }
      if (k.TK_SINGLE_strongest & kStrongestFlag) {
        h = static_cast<uint8_t>(c + 1u);
      }
    }

    k.TK_DATA_TMP1 = value;
    for (uint8_t w = 0; w < 6; ++w) {
      TK_STRUCT[c].URAM[w] = UA.URAM[w + 1];
    }
  }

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
