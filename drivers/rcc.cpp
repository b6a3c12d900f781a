// Clock-enable driver (see rcc.h).
#include "rcc.h"

static_assert(sizeof(FunctionalState) == 1);

extern "C" void RCC_AHBPeriphClockCmd(uint32_t RCC_AHBPeriph, FunctionalState NewState) {
  // Any value other than DISABLE sets the bits; bits outside the mask stay unchanged.
  if (NewState != DISABLE) {
    RCC->AHBENR.set_bits(RCC_AHBPeriph);
  } else {
    RCC->AHBENR.clear_bits(RCC_AHBPeriph);
  }
}
