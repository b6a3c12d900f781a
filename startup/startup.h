// Start-up: the vector table at the start of flash, the reset routine and the
// default handlers of the device interrupts.
//
// Reset order: main stack pointer, system-memory check, SystemInit (clock),
// RAM initialisation (.bss zeroed, .data copied), main. Nothing before the RAM
// initialisation reads or writes a global variable.
#pragma once

#include <stdint.h>

extern "C" {

// Reset entry (reset.S). Never returns; should main return, it makes the
// semihosting exit request over and over.
[[noreturn]] void Reset_Handler(void);

// ApplicationStart (reset.S) is the code label inside Reset_Handler where the
// common path resumes after the system-memory check. It is a global label, not a
// function: its symbol value is the instruction address, without the Thumb bit.

// Step 2 of the reset routine: when the reset entry of the vector table mapped at
// address 0 points into system memory, clock SYSCFG (a plain store of the whole
// APB2ENR) and clear SYSCFG's first register. Registers and stack only.
void Startup_SystemMemoryCheck(void);

// The vector table, 48 words at 0x08000000.
struct VectorTable;
extern const VectorTable __vector_table;

// Symbols of the memory layout (touchkey.ld).
extern uint32_t __initial_sp[];
extern uint32_t __data_start__[], __data_end__[], __data_load__[];
extern uint32_t __bss_start__[], __bss_end__[];

}  // extern "C"
