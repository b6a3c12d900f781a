// Clock-enable driver for the peripherals on the AHB bus (GPIO ports).
#pragma once

#include <stdint.h>

#include "registers.h"

// State argument of the clock-enable functions. One byte wide.
enum FunctionalState : uint8_t {
  DISABLE = 0,
  ENABLE = 1,
};

// AHBENR clock-enable masks of the GPIO ports, for RCC_AHBPeriphClockCmd.
inline constexpr uint32_t RCC_AHBPeriph_GPIOA = RCC_AHBENR_GPIOAEN;  // 0x00020000
inline constexpr uint32_t RCC_AHBPeriph_GPIOB = RCC_AHBENR_GPIOBEN;  // 0x00040000
inline constexpr uint32_t RCC_AHBPeriph_GPIOC = RCC_AHBENR_GPIOCEN;  // 0x00080000
inline constexpr uint32_t RCC_AHBPeriph_GPIOD = RCC_AHBENR_GPIODEN;  // 0x00100000
inline constexpr uint32_t RCC_AHBPeriph_GPIOF = RCC_AHBENR_GPIOFEN;  // 0x00400000

extern "C" {

// Sets (NewState other than DISABLE) or clears (DISABLE) the bits of RCC_AHBPeriph
// in RCC AHBENR, in one read-modify-write; the other bits keep their values.
void RCC_AHBPeriphClockCmd(uint32_t RCC_AHBPeriph, FunctionalState NewState);

}  // extern "C"
