// Vector table and reset routine (provisional: stack, RAM initialisation, main).
#include <stdint.h>

extern "C" {
extern uint32_t __data_start__[], __data_end__[], __data_load__[];
extern uint32_t __bss_start__[], __bss_end__[];
extern uint32_t __initial_sp[];
int main(void);
[[noreturn]] void Reset_Handler(void);
}

namespace {
using Handler = void (*)();
[[noreturn]] void Default_Handler() {
  for (;;) {
  }
}
}  // namespace

extern "C" __attribute__((section(".isr_vector"), used)) const Handler __vector_table[48] = {
    reinterpret_cast<Handler>(__initial_sp),
    Reset_Handler,
    Default_Handler,
    Default_Handler,
};

extern "C" [[noreturn]] void Reset_Handler(void) {
  for (uint32_t *src = __data_load__, *dst = __data_start__; dst < __data_end__;) {
    *dst++ = *src++;
  }
  for (uint32_t* dst = __bss_start__; dst < __bss_end__;) {
    *dst++ = 0;
  }
  main();
  for (;;) {
  }
}
