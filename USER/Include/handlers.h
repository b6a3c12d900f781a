// Core exception handlers.
//
// The firmware enables no interrupt and raises no exception of its own. NMI,
// SVCall, PendSV and SysTick return at once without effect; a hard fault stops the
// program in an endless loop that only a reset leaves. The default handlers of the
// 32 device interrupts live with the vector table in startup/.
#pragma once

extern "C" {
void NMI_Handler(void);
[[noreturn]] void HardFault_Handler(void);
void SVC_Handler(void);
void PendSV_Handler(void);
void SysTick_Handler(void);
}
