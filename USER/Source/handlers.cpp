// Core exception handlers (see handlers.h).
//
// The four handlers that return are identical in code; no_icf keeps the compiler
// from folding them into one, so each has an address of its own in the vector
// table and in the symbol table.
#include "handlers.h"

extern "C" {

__attribute__((no_icf)) void NMI_Handler(void) {}

__attribute__((no_icf)) void HardFault_Handler(void) {
  for (;;) {
  }
}

__attribute__((no_icf)) void SVC_Handler(void) {}

__attribute__((no_icf)) void PendSV_Handler(void) {}

__attribute__((no_icf)) void SysTick_Handler(void) {}

}  // extern "C"
