// Vector table, default handlers of the device interrupts, and the system-memory
// check of the reset routine. The reset routine itself is in reset.S.
#include "startup.h"

#include <stddef.h>

#include "handlers.h"
#include "registers.h"

// ------------------------------------------------------------------------------
// Default handlers of device interrupts 0 to 31. The firmware enables none of
// them; one that fires anyway stops in its own endless loop, so the stopped PC
// names the interrupt. no_icf keeps the compiler from folding the 32 identical
// bodies into one (the linker has no identical-code folding).

#define TK_DEFAULT_HANDLER(n)                                                       \
  extern "C" [[noreturn]] __attribute__((no_icf, noinline)) void IRQ##n##_Handler(void) { \
    for (;;) {                                                                      \
    }                                                                               \
  }

TK_DEFAULT_HANDLER(0)
TK_DEFAULT_HANDLER(1)
TK_DEFAULT_HANDLER(2)
TK_DEFAULT_HANDLER(3)
TK_DEFAULT_HANDLER(4)
TK_DEFAULT_HANDLER(5)
TK_DEFAULT_HANDLER(6)
TK_DEFAULT_HANDLER(7)
TK_DEFAULT_HANDLER(8)
TK_DEFAULT_HANDLER(9)
TK_DEFAULT_HANDLER(10)
TK_DEFAULT_HANDLER(11)
TK_DEFAULT_HANDLER(12)
TK_DEFAULT_HANDLER(13)
TK_DEFAULT_HANDLER(14)
TK_DEFAULT_HANDLER(15)
TK_DEFAULT_HANDLER(16)
TK_DEFAULT_HANDLER(17)
TK_DEFAULT_HANDLER(18)
TK_DEFAULT_HANDLER(19)
TK_DEFAULT_HANDLER(20)
TK_DEFAULT_HANDLER(21)
TK_DEFAULT_HANDLER(22)
TK_DEFAULT_HANDLER(23)
TK_DEFAULT_HANDLER(24)
TK_DEFAULT_HANDLER(25)
TK_DEFAULT_HANDLER(26)
TK_DEFAULT_HANDLER(27)
TK_DEFAULT_HANDLER(28)
TK_DEFAULT_HANDLER(29)
TK_DEFAULT_HANDLER(30)
TK_DEFAULT_HANDLER(31)

#undef TK_DEFAULT_HANDLER

// ------------------------------------------------------------------------------
// The vector table. Handler entries are Thumb addresses (bit 0 set by the
// linker); reserved words are 0.

using Handler = void (*)(void);

struct VectorTable {
  const uint32_t* initial_sp;  // word 0
  Handler reset;               // word 1
  Handler nmi;                 // word 2
  Handler hard_fault;          // word 3
  uint32_t reserved_4_10[7];   // words 4..10
  Handler svcall;              // word 11
  uint32_t reserved_12_13[2];  // words 12, 13
  Handler pendsv;              // word 14
  Handler systick;             // word 15
  Handler irq[32];             // words 16..47: device interrupts 0..31
};
static_assert(sizeof(VectorTable) == 48 * 4);
static_assert(offsetof(VectorTable, reset) == 1 * 4);
static_assert(offsetof(VectorTable, hard_fault) == 3 * 4);
static_assert(offsetof(VectorTable, svcall) == 11 * 4);
static_assert(offsetof(VectorTable, pendsv) == 14 * 4);
static_assert(offsetof(VectorTable, systick) == 15 * 4);
static_assert(offsetof(VectorTable, irq) == 16 * 4);

// clang-format off
extern "C" __attribute__((section(".isr_vector"), used))
const VectorTable __vector_table = {
  .initial_sp     = __initial_sp,        //  0  initial main stack pointer: top of CSTACK
  .reset          = Reset_Handler,       //  1  reset
  .nmi            = NMI_Handler,         //  2  NMI
  .hard_fault     = HardFault_Handler,   //  3  hard fault
  .reserved_4_10  = {0, 0, 0, 0, 0, 0, 0},  //  4..10  reserved
  .svcall         = SVC_Handler,         // 11  SVCall
  .reserved_12_13 = {0, 0},              // 12, 13  reserved
  .pendsv         = PendSV_Handler,      // 14  PendSV
  .systick        = SysTick_Handler,     // 15  SysTick
  .irq = {
    IRQ0_Handler,                        // 16  device interrupt 0
    IRQ1_Handler,                        // 17  device interrupt 1
    IRQ2_Handler,                        // 18  device interrupt 2
    IRQ3_Handler,                        // 19  device interrupt 3
    IRQ4_Handler,                        // 20  device interrupt 4
    IRQ5_Handler,                        // 21  device interrupt 5
    IRQ6_Handler,                        // 22  device interrupt 6
    IRQ7_Handler,                        // 23  device interrupt 7
    IRQ8_Handler,                        // 24  device interrupt 8
    IRQ9_Handler,                        // 25  device interrupt 9
    IRQ10_Handler,                       // 26  device interrupt 10
    IRQ11_Handler,                       // 27  device interrupt 11
    IRQ12_Handler,                       // 28  device interrupt 12
    IRQ13_Handler,                       // 29  device interrupt 13
    IRQ14_Handler,                       // 30  device interrupt 14
    IRQ15_Handler,                       // 31  device interrupt 15
    IRQ16_Handler,                       // 32  device interrupt 16
    IRQ17_Handler,                       // 33  device interrupt 17
    IRQ18_Handler,                       // 34  device interrupt 18
    IRQ19_Handler,                       // 35  device interrupt 19
    IRQ20_Handler,                       // 36  device interrupt 20
    IRQ21_Handler,                       // 37  device interrupt 21
    IRQ22_Handler,                       // 38  device interrupt 22
    IRQ23_Handler,                       // 39  device interrupt 23
    IRQ24_Handler,                       // 40  device interrupt 24
    IRQ25_Handler,                       // 41  device interrupt 25
    IRQ26_Handler,                       // 42  device interrupt 26
    IRQ27_Handler,                       // 43  device interrupt 27
    IRQ28_Handler,                       // 44  device interrupt 28
    IRQ29_Handler,                       // 45  device interrupt 29
    IRQ30_Handler,                       // 46  device interrupt 30
    IRQ31_Handler,                       // 47  device interrupt 31
  },
};
// clang-format on

// ------------------------------------------------------------------------------
// System-memory check, called by Reset_Handler after the stack pointer is loaded
// and before SystemInit. Touches registers only.

extern "C" void Startup_SystemMemoryCheck(void) {
  const uint32_t reset_entry = dev::read_word<MAPPED_RESET_ENTRY_ADDR>();
  if ((reset_entry >> 24) == SYSTEM_MEMORY_TOP_BYTE) {
    RCC->APB2ENR.write(RCC_APB2ENR_SYSCFGEN);  // whole register: every other enable off
    SYSCFG->CFGR1.write(0x00000000);
  }
}
