// Steps of the measurement front end that the scan sequencer makes inline, and the
// divisions the library makes by a divisor from a small known set. C++ only, private
// to the library: the named functions of touch.h and TK_LIB.h are built on these
// same steps, so a step has one definition. (.hpp: not one of the library's C
// headers.)
#pragma once

#include <stdint.h>

#include "TK_LIB.h"
#include "registers.h"

namespace tk {

// Get_Frequ: the PWM period in ticks of period index 0, 1, 2; 0 for any other.
[[gnu::always_inline]] inline uint8_t period_of(uint8_t index) {
  switch (index) {
    case 0:
      return ucFrequ1;
    case 1:
      return ucFrequ2;
    case 2:
      return ucFrequ3;
    default:
      return 0;
  }
}

// TIM1_OFF and TIM3_OFF: one read-modify-write of CR1 each, counter kept.
[[gnu::always_inline]] inline void tim1_off() { TIM1->CR1.clear_bits(TIM_CR1_CEN); }
[[gnu::always_inline]] inline void tim3_off() { TIM3->CR1.clear_bits(TIM_CR1_CEN); }

// capture / ticks for a 16-bit capture: the three PWM periods by shift and
// multiplication (the core has no divide instruction), any other divisor by the
// library routine. x / 18 = (x / 2) / 9 and x / 20 = (x / 4) / 5; for y below 2^15,
// y / 9 = y * 58255 >> 19 (58255 * 9 = 2^19 + 7), and for z below 2^14, z / 5 =
// z * 26215 >> 17 (26215 * 5 = 2^17 + 3). The firmware tests check every capture
// at each of the three periods.
[[gnu::always_inline]] inline uint32_t whole_periods(uint32_t capture, uint32_t ticks) {
  switch (ticks) {
    case 16:
      return capture >> 4;
    case 18:
      return ((capture >> 1) * 58255u) >> 19;
    case 20:
      return ((capture >> 2) * 26215u) >> 17;
    default:
      return capture / ticks;
  }
}

// x / 10 for x below 2^16: x * 52429 >> 19 (52429 * 10 = 2^19 + 2). Checked for
// every x by the firmware tests.
[[gnu::always_inline]] inline uint32_t tenth(uint32_t x) { return (x * 52429u) >> 19; }

}  // namespace tk
