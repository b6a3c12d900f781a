// Clock-enable driver (see rcc.h).
#include "rcc.h"

static_assert(sizeof(FunctionalState) == 1);
// The header writes the masks as plain numbers because C code includes it without registers.h.
// These checks stop the build when a number differs from the register map's bit.
static_assert(RCC_AHBPeriph_GPIOA == RCC_AHBENR_GPIOAEN);
static_assert(RCC_AHBPeriph_GPIOB == RCC_AHBENR_GPIOBEN);
static_assert(RCC_AHBPeriph_GPIOC == RCC_AHBENR_GPIOCEN);
static_assert(RCC_AHBPeriph_GPIOD == RCC_AHBENR_GPIODEN);
static_assert(RCC_AHBPeriph_GPIOF == RCC_AHBENR_GPIOFEN);

extern "C" void RCC_AHBPeriphClockCmd(uint32_t RCC_AHBPeriph, FunctionalState NewState) {
  if (NewState != DISABLE) {
    RCC->AHBENR.set_bits(RCC_AHBPeriph);
  } else {
    RCC->AHBENR.clear_bits(RCC_AHBPeriph);
  }
}
