// GPIO driver (see gpio.h).
#include "gpio.h"

#include <stddef.h>

// These asserts fix a layout of a four-byte pin mask followed by four one-byte settings, so a
// reordered member or widened enum stops the build.
static_assert(sizeof(GPIOMode_TypeDef) == 1);
static_assert(sizeof(GPIOSpeed_TypeDef) == 1);
static_assert(sizeof(GPIOOType_TypeDef) == 1);
static_assert(sizeof(GPIOPuPd_TypeDef) == 1);
static_assert(offsetof(GPIO_InitTypeDef, GPIO_Mode) == 4);
static_assert(offsetof(GPIO_InitTypeDef, GPIO_Speed) == 5);
static_assert(offsetof(GPIO_InitTypeDef, GPIO_OType) == 6);
static_assert(offsetof(GPIO_InitTypeDef, GPIO_PuPd) == 7);
static_assert(sizeof(GPIO_InitTypeDef) == 8);

namespace {
constexpr uint32_t GPIO_PIN_COUNT = 16;
constexpr uint32_t GPIO_FIELD2_Msk = 0x3;  // a two-bit field of MODER, OSPEEDR, PUPDR
}  // namespace

extern "C" void GPIO_Init(GPIO_TypeDef* GPIOx, GPIO_InitTypeDef* GPIO_InitStruct) {
  for (uint32_t pinpos = 0; pinpos < GPIO_PIN_COUNT; ++pinpos) {
    const uint32_t pos = 1u << pinpos;
    const uint32_t currentpin = GPIO_InitStruct->GPIO_Pin & pos;
    if (currentpin == 0) {
      continue;
    }
    // Pin 9, for example, has its field at bit 18, so the mask below becomes 0x000C0000.
    const uint32_t field = pinpos * 2;

    // Speed and output type are in place before MODER turns the pin into an output.
    if (GPIO_InitStruct->GPIO_Mode == GPIO_Mode_OUT || GPIO_InitStruct->GPIO_Mode == GPIO_Mode_AF) {
      GPIOx->OSPEEDR.clear_bits(GPIO_FIELD2_Msk << field);
      GPIOx->OSPEEDR.set_bits(static_cast<uint32_t>(GPIO_InitStruct->GPIO_Speed) << field);
      GPIOx->OTYPER.clear_bits(static_cast<uint16_t>(pos));
      GPIOx->OTYPER.set_bits(static_cast<uint16_t>(static_cast<uint32_t>(GPIO_InitStruct->GPIO_OType) << pinpos));
    }

    // set_bits only ORs, so the old field must be cleared first; between the two writes the field
    // is 0, input mode, even for a pin already driving.
    GPIOx->MODER.clear_bits(GPIO_FIELD2_Msk << field);
    GPIOx->MODER.set_bits(static_cast<uint32_t>(GPIO_InitStruct->GPIO_Mode) << field);
    GPIOx->PUPDR.clear_bits(GPIO_FIELD2_Msk << field);
    GPIOx->PUPDR.set_bits(static_cast<uint32_t>(GPIO_InitStruct->GPIO_PuPd) << field);
  }
}

extern "C" void GPIO_SetBits(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin) {
  // Zero bits in BSRR leave their pins alone, so no read of the port is needed.
  GPIOx->BSRR.write(GPIO_Pin);  // zero-extended: the upper (reset) half stays 0
}

extern "C" void GPIO_ResetBits(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin) {
  GPIOx->BRR.write(GPIO_Pin);
}
