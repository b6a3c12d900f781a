// Clock-enable driver for the peripherals on the AHB bus (GPIO ports). C and C++.
#pragma once

#include <stdint.h>

#include "byte_enum.h"

#ifdef __cplusplus
#include "registers.h"
#endif

// State argument of the clock-enable functions. One byte wide.
TK_BYTE_ENUM(FunctionalState) {
  DISABLE = 0,
  ENABLE = 1,
};

// AHBENR clock-enable masks of the GPIO ports, for RCC_AHBPeriphClockCmd.
#define RCC_AHBPeriph_GPIOA ((uint32_t)0x00020000)
#define RCC_AHBPeriph_GPIOB ((uint32_t)0x00040000)
#define RCC_AHBPeriph_GPIOC ((uint32_t)0x00080000)
#define RCC_AHBPeriph_GPIOD ((uint32_t)0x00100000)
#define RCC_AHBPeriph_GPIOF ((uint32_t)0x00400000)

#ifdef __cplusplus
extern "C" {
#endif

// Sets (NewState other than DISABLE) or clears (DISABLE) the bits of RCC_AHBPeriph
// in RCC AHBENR, in one read-modify-write; the other bits keep their values.
void RCC_AHBPeriphClockCmd(uint32_t RCC_AHBPeriph, FunctionalState NewState);

#ifdef __cplusplus
}  // extern "C"
#endif
