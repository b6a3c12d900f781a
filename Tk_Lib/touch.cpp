// Measurement front end: set-up of the touch-control block, TIM1, TIM3, the
// comparator and its DAC; the per-group channel set-up and comparator setting; timer
// start and stop; and the charge sequence.
//
// Every step below is one access at the register's own width (see device/reg.h):
// write() is a plain store of the whole register, set_bits()/clear_bits() one
// read-modify-write. The order of the statements is the order on the bus.
//
// Functions that other functions here call are marked noipa: each call stays a real
// call of the named function (the settle wait really is ten calls of DelayuS(1)), and
// the compiler makes no copy of it tailored to one caller.
#include "touch.h"

#include "TK_LIB.h"
#include "frontend_inline.hpp"
#include "registers.h"

namespace {

constexpr unsigned kGroups = 3;
constexpr unsigned kChannelsPerGroup = 8;

// ---- start-up values
constexpr uint32_t kTim1StartArr = 0x00000011;  // period 18 until the first channel set-up
constexpr uint32_t kTim1StartCcr = 9;
constexpr uint16_t kTim1Bdtr = 0x8001;
constexpr uint32_t kTim3Arr = 0x00008CA0;  // 36000: the capture timer's range
constexpr uint16_t kTim3Smcr = 0x0050;
constexpr uint16_t kTim3Ccmr1 = 0x0001;  // channel 1 captures
constexpr uint16_t kTim3Ccer = 0x0001;
constexpr uint32_t kDacThreshold = 0x0000003F;
constexpr uint32_t kCompCsrStart = 0x00000604;

// ---- per-group settings of TIM1 and the comparator
struct GroupDef {
  uint16_t cr2;
  dev::Reg<uint16_t> TIM_TypeDef::*mode_register;  // CCMR1 or CCMR2
  uint16_t mode;
  uint16_t ccer;
  dev::Reg<uint32_t> TIM_TypeDef::*compare_register;  // CCR1, CCR2 or CCR3
  uint32_t comp_csr;
};

constexpr GroupDef kGroup[kGroups] = {
    {0x0040, &TIM_TypeDef::CCMR1, 0x0068, 0x0005, &TIM_TypeDef::CCR1, 0x00000605},
    {0x0050, &TIM_TypeDef::CCMR1, 0x6800, 0x0050, &TIM_TypeDef::CCR2, 0x00000609},
    {0x0060, &TIM_TypeDef::CCMR2, 0x0068, 0x0500, &TIM_TypeDef::CCR3, 0x00000607},
};
// The start-up set-up leaves group 0's setting; the three settings differ only in
// bits 1 to 3.
constexpr uint32_t kCompCsrGroupBits = 0x0000000E;
constexpr uint32_t kCompCsrAfterStart = kCompCsrStart | COMP_CSR_EN;
static_assert(kGroup[0].comp_csr == kCompCsrAfterStart);
static_assert((kGroup[1].comp_csr & ~kCompCsrGroupBits) == (kCompCsrAfterStart & ~kCompCsrGroupBits));
static_assert((kGroup[2].comp_csr & ~kCompCsrGroupBits) == (kCompCsrAfterStart & ~kCompCsrGroupBits));

// Loads TIM1 for a group at the period that ucFrequNum selects; nine accesses. The
// period is fetched twice, once for ARR and once for the compare register, by
// Get_Frequ's own lookup made inline. One body for the three groups: TIM1_CH1_Init
// to TIM1_CH3_Init pass their group's settings.
[[gnu::noinline]] void tim1_channel_setup(const GroupDef& g) {
  TIM_TypeDef* const tim = TIM1;
  tim->CR2.write(g.cr2);
  (tim->*g.mode_register).write(g.mode);
  tim->CCER.write(g.ccer);
  tim->CNT.write(0);
  tim->PSC.write(0);
  tim->ARR.write(static_cast<uint32_t>(tk::period_of(ucFrequNum)) - 1u);
  (tim->*g.compare_register).write(static_cast<uint32_t>(tk::period_of(ucFrequNum)) / 2u);
  tim->BDTR.write(kTim1Bdtr);
  tim->EGR.set_bits(TIM_EGR_UG);
}

// PRIMASK. GCC treats an asm statement without outputs as having side effects, so it
// is never deleted; its "memory" clobber keeps every register access on its own side.
inline void interrupts_masked() { asm("cpsid i" ::: "memory"); }
inline void interrupts_unmasked() { asm("cpsie i" ::: "memory"); }

// Steps 1 to 8 of the charge routine of group g, s = 8g: every TOUCH step is one
// read-modify-write. One body for the three groups; the routine of each group then
// starts the timers itself, so that the mask around the starts is its own.
[[gnu::noinline]] void charge_select(unsigned g, uint8_t key) {
  const unsigned s = TOUCH_CFGR_GROUP_STRIDE * g;
  const uint32_t charge_bits = (TOUCH_CFGR_GB3 | TOUCH_CFGR_GB4) << s;
  TOUCH_TypeDef* const touch = TOUCH;
  touch->CFGR.set_bits(charge_bits);
  touch->CR.set_bits(TOUCH_CR_GROUP0 << g);  // select the group
  for (uint32_t i = 0; i < 10u; ++i) {       // settle wait
    DelayuS(1);
  }
  touch->CR.set_bits(uint32_t{1} << key);  // select the channel
  touch->CFGR.clear_bits(charge_bits);
  touch->CFGR.set_bits(TOUCH_CFGR_GB2 << s);
  touch->CFGR.set_bits(TOUCH_CFGR_GB0 << s);
  touch->CFGR.set_bits(TOUCH_CFGR_GB3 << s);
}

// The charge routine of group G: the selection above, then both timers started back
// to back with nothing in between. PRIMASK is written 0 afterwards, not restored:
// nothing in the firmware runs with it set.
template <unsigned G>
inline void charge(uint8_t key) {
  static_assert(TOUCH_CFGR_GROUP(G, TOUCH_CFGR_GB3) == TOUCH_CFGR_GB3 << (TOUCH_CFGR_GROUP_STRIDE * G));
  charge_select(G, key);
  interrupts_masked();
  TIM1_ON();
  TIM3_ON();
  interrupts_unmasked();
}

}  // namespace

extern "C" {

// ---------------------------------------------------------------- start-up set-up

void Touch_Init(void) {
  RCC->AHBENR.set_bits(RCC_AHBENR_TOUCHEN);
  TOUCH->CR.write(0);
  // CFGR is not cleared first; nothing clears these bits again.
  TOUCH->CFGR.set_bits(TOUCH_CFGR_BIT24);
  TOUCH->CFGR.set_bits(TOUCH_CFGR_GROUP(0, TOUCH_CFGR_GB1));
  TOUCH->CFGR.set_bits(TOUCH_CFGR_GROUP(1, TOUCH_CFGR_GB1));
  TOUCH->CFGR.set_bits(TOUCH_CFGR_GROUP(2, TOUCH_CFGR_GB1));
}

// Leaves TIM1 stopped, with CR2, CCMR1, CCMR2 and CCER for the channel set-up. The
// period of 18 ticks matters only to a collection made before any measurement ran.
void TIM1_Init(void) {
  RCC->APB2ENR.set_bits(RCC_APB2ENR_TIM1EN);
  TIM1->CNT.write(0);
  TIM1->PSC.write(0);
  TIM1->ARR.write(kTim1StartArr);
  TIM1->CCR1.write(kTim1StartCcr);
  TIM1->CCR2.write(kTim1StartCcr);
  TIM1->BDTR.write(kTim1Bdtr);
  TIM1->EGR.set_bits(TIM_EGR_UG);
}

void TIM3_Init(void) {
  RCC->APB1ENR.set_bits(RCC_APB1ENR_TIM3EN);
  TIM3->CR1.clear_bits(TIM_CR1_CEN);
  TIM3->ARR.write(kTim3Arr);
  TIM3->PSC.write(0);
  TIM3->SMCR.write(kTim3Smcr);
  TIM3->CCMR1.write(kTim3Ccmr1);
  TIM3->CCER.write(kTim3Ccer);
}

// The block is clocked by RCC APB2ENR bit 0, which TSC_Init sets beforehand.
void COMP1_DAC1_Init(void) {
  DAC->DATA1.write(kDacThreshold);
  DAC->CTRL.write(0);
  DAC->CTRL.set_bits(DAC_CTRL_EN1);
  COMP->CSR.write(kCompCsrStart);
  COMP->CSR.set_bits(COMP_CSR_EN);  // now group 0's setting
}

// ---------------------------------------------------------------- per group

[[gnu::noipa]] void TIM1_CH1_Init(void) { tim1_channel_setup(kGroup[0]); }
[[gnu::noipa]] void TIM1_CH2_Init(void) { tim1_channel_setup(kGroup[1]); }
[[gnu::noipa]] void TIM1_CH3_Init(void) { tim1_channel_setup(kGroup[2]); }

[[gnu::noipa]] void COMP1_DAC1_Touch1(void) { COMP->CSR.write(kGroup[0].comp_csr); }
[[gnu::noipa]] void COMP1_DAC1_Touch2(void) { COMP->CSR.write(kGroup[1].comp_csr); }
[[gnu::noipa]] void COMP1_DAC1_Touch3(void) { COMP->CSR.write(kGroup[2].comp_csr); }

// ---------------------------------------------------------------- timers

[[gnu::noipa]] void TIM1_ON(void) {
  TIM1->CNT.write(0);
  TIM1->CR1.set_bits(TIM_CR1_CEN);
}

void TIM1_OFF(void) { tk::tim1_off(); }

[[gnu::noipa]] void TIM3_ON(void) {
  TIM3->CNT.write(0);
  TIM3->CR1.set_bits(TIM_CR1_CEN);
  TIM3->EGR.set_bits(TIM_EGR_UG);
}

void TIM3_OFF(void) { tk::tim3_off(); }

// ---------------------------------------------------------------- charge sequence

void JudgeGroupCharge(uint8_t keybit) {
  const unsigned group = keybit / kChannelsPerGroup;
  if (group >= kGroups) {
    return;  // no such channel: no pins, nothing to start
  }
  IO_Analog(keybit);  // common pin, then sense pin
  switch (group) {
    case 0:
      TIM1_CH1_Init();
      COMP1_DAC1_Touch1();
      Touch1_Charge(keybit);
      break;
    case 1:
      TIM1_CH2_Init();
      COMP1_DAC1_Touch2();
      Touch2_Charge(keybit);
      break;
    default:
      TIM1_CH3_Init();
      COMP1_DAC1_Touch3();
      Touch3_Charge(keybit);
      break;
  }
}

[[gnu::noipa]] void Touch1_Charge(uint8_t key) { charge<0>(key); }
[[gnu::noipa]] void Touch2_Charge(uint8_t key) { charge<1>(key); }
[[gnu::noipa]] void Touch3_Charge(uint8_t key) { charge<2>(key); }

// delay := 2 per unit of t; each pass executes exactly two nops. The nop asm has no
// outputs, so GCC treats it as having side effects and keeps every pass.
[[gnu::noipa]] void DelayuS(uint8_t t) {
  unsigned int delay = 2u * t;
  while (delay != 0u) {
    asm("nop\n\tnop");
    --delay;
  }
}

}  // extern "C"
