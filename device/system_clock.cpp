// System clock set-up (see system_clock.h).
//
// Every step is one register access in the order below: a read-modify-write at the
// register's width, or a plain store where the step replaces the whole register.
#include "system_clock.h"

#include <stdint.h>

#include "registers.h"

namespace {

// Masks of the register reset in SystemInit, each ANDed into its register.
constexpr uint32_t CFGR_RESET_KEEP_1 = 0xF8FFB80C;  // clears bits 0, 1, 4..10, 14, 24..26
constexpr uint32_t CR_RESET_KEEP_1 = 0xFEF6FFFF;    // clears bits 16, 19, 24
constexpr uint32_t CR_RESET_KEEP_2 = 0xFFFBFFFF;    // clears bit 18
constexpr uint32_t CFGR_RESET_KEEP_2 = 0xFFC0FFFF;  // clears bits 16..21
constexpr uint32_t CFGR2_RESET_KEEP = 0xFFFFFFF0;   // clears bits 0..3
constexpr uint32_t CFGR3_RESET_KEEP = 0xFFFFFEAC;   // clears bits 0, 1, 4, 6, 8
constexpr uint32_t CR2_RESET_KEEP = 0xFFFFFFFE;     // clears bit 0

// Polls of HSI ready before giving up on the oscillator.
constexpr uint32_t HSI_STARTUP_TIMEOUT = 0x5000;

}  // namespace

// Starts the HSI, sets the flash access register, starts the PLL and selects it
// as the system clock. Returns at once, touching nothing more, when the HSI is not
// ready after HSI_STARTUP_TIMEOUT polls and one further look.
//
// StartUpCounter and HSIStatus are volatile stack variables on purpose: each poll
// stores the masked CR value and the incremented count to the stack, so the wait is
// exactly one CR read per poll, at most HSI_STARTUP_TIMEOUT of them, with the poll
// state visible in the stack frame to a debugger. They are the only volatile
// objects outside the register layer.
//
// Private to this file; C linkage and noinline keep it a (local) symbol of its own,
// SetSysClock, in the image.
extern "C" {
[[gnu::noinline]] static void SetSysClock(void) {
  volatile uint32_t StartUpCounter = 0;
  volatile uint32_t HSIStatus = 0;

  RCC->CR.set_bits(RCC_CR_HSION);

  do {
    HSIStatus = RCC->CR.read() & RCC_CR_HSIRDY;
    StartUpCounter = StartUpCounter + 1;
  } while (HSIStatus == 0 && StartUpCounter != HSI_STARTUP_TIMEOUT);

  if ((RCC->CR.read() & RCC_CR_HSIRDY) != 0) {
    HSIStatus = 1;
  } else {
    HSIStatus = 0;
  }

  if (HSIStatus != 1) {
    return;  // HSI did not start: stay on the current clock selection
  }

  FLASH->ACR.write(FLASH_ACR_SETTING);

  RCC->CFGR.clear_bits(RCC_CFGR_PLLCFG_Msk);
  RCC->CFGR.set_bits(RCC_CFGR_PLLCFG_SET);
  RCC->CR.set_bits(RCC_CR_PLLON);
  while ((RCC->CR.read() & RCC_CR_PLLRDY) == 0) {
  }

  RCC->CFGR.clear_bits(RCC_CFGR_SW_Msk);
  RCC->CFGR.set_bits(RCC_CFGR_SW_PLL);
  while ((RCC->CFGR.read() & RCC_CFGR_SWS_Msk) != RCC_CFGR_SWS_PLL) {
  }
}
}  // extern "C"

extern "C" void SystemInit(void) {
  RCC->CR.set_bits(RCC_CR_HSION);
  RCC->CFGR.and_mask(CFGR_RESET_KEEP_1);
  RCC->CR.and_mask(CR_RESET_KEEP_1);
  RCC->CR.and_mask(CR_RESET_KEEP_2);
  RCC->CFGR.and_mask(CFGR_RESET_KEEP_2);
  RCC->CFGR2.and_mask(CFGR2_RESET_KEEP);
  RCC->CFGR3.and_mask(CFGR3_RESET_KEEP);
  RCC->CR2.and_mask(CR2_RESET_KEEP);
  RCC->CIR.write(0x00000000);

  SetSysClock();
}
