// System clock set-up.
//
// SystemInit puts the clock-control registers into a known state and moves the
// core clock to the PLL fed by the HSI oscillator. The reset routine calls it once,
// before RAM is initialised: it uses registers and the stack only, never a global
// variable. When the HSI does not start, it returns on the clock selection left by
// the reset of the registers, silently.
#pragma once

extern "C" void SystemInit(void);
