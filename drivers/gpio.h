// GPIO driver: pin configuration and output drive of a port.
//
// A port is passed as a pointer to its register block (GPIOB, GPIOC, ... convert to
// GPIO_TypeDef*). Its clock must be enabled (RCC_AHBPeriphClockCmd) before
// GPIO_Init, and a pin configured before it is driven. No function checks its
// arguments.
//
// The header is C and C++. C++ code gets the ports from the register map
// (registers.h); C code gets each port as a pointer to an opaque block, which only
// the driver functions access.
#pragma once

#include <stdint.h>

#include "byte_enum.h"

#ifdef __cplusplus
#include "registers.h"
#else
typedef struct GPIO_TypeDef GPIO_TypeDef;
#define GPIOA ((GPIO_TypeDef*)0x48000000u)
#define GPIOB ((GPIO_TypeDef*)0x48000400u)
#define GPIOC ((GPIO_TypeDef*)0x48000800u)
#define GPIOD ((GPIO_TypeDef*)0x48000C00u)
#define GPIOF ((GPIO_TypeDef*)0x48001400u)
#endif

// The enumerations are one byte wide; their values are the register field values.
TK_BYTE_ENUM(GPIOMode_TypeDef) {
  GPIO_Mode_IN = 0x00,   // input
  GPIO_Mode_OUT = 0x01,  // general-purpose output
  GPIO_Mode_AF = 0x02,   // alternate function
  GPIO_Mode_AN = 0x03,   // analog
};

TK_BYTE_ENUM(GPIOSpeed_TypeDef) {
  GPIO_Speed_Level_1 = 0x00,
  GPIO_Speed_Level_2 = 0x01,
  GPIO_Speed_Level_3 = 0x03,  // field value 3, not 2
};

TK_BYTE_ENUM(GPIOOType_TypeDef) {
  GPIO_OType_PP = 0x00,  // push-pull
  GPIO_OType_OD = 0x01,  // open drain
};

TK_BYTE_ENUM(GPIOPuPd_TypeDef) {
  GPIO_PuPd_NOPULL = 0x00,
  GPIO_PuPd_UP = 0x01,
  GPIO_PuPd_DOWN = 0x02,
};

// Pin configuration, filled by the caller and only read by GPIO_Init.
typedef struct GPIO_InitTypeDef {
  uint32_t GPIO_Pin;             // bit n selects pin n (0..15); bits 16..31 are ignored
  GPIOMode_TypeDef GPIO_Mode;    // mode of the selected pins
  GPIOSpeed_TypeDef GPIO_Speed;  // written for output and alternate-function modes only
  GPIOOType_TypeDef GPIO_OType;  // written for output and alternate-function modes only
  GPIOPuPd_TypeDef GPIO_PuPd;    // pull-up or pull-down
} GPIO_InitTypeDef;
#ifndef __cplusplus
_Static_assert(sizeof(GPIO_InitTypeDef) == 8, "GPIO_InitTypeDef is the driver's eight-byte record");
#endif

// Pin masks for GPIO_Pin.
#define GPIO_Pin_0 ((uint16_t)0x0001)
#define GPIO_Pin_1 ((uint16_t)0x0002)
#define GPIO_Pin_2 ((uint16_t)0x0004)
#define GPIO_Pin_3 ((uint16_t)0x0008)
#define GPIO_Pin_4 ((uint16_t)0x0010)
#define GPIO_Pin_5 ((uint16_t)0x0020)
#define GPIO_Pin_6 ((uint16_t)0x0040)
#define GPIO_Pin_7 ((uint16_t)0x0080)
#define GPIO_Pin_8 ((uint16_t)0x0100)
#define GPIO_Pin_9 ((uint16_t)0x0200)
#define GPIO_Pin_10 ((uint16_t)0x0400)
#define GPIO_Pin_11 ((uint16_t)0x0800)
#define GPIO_Pin_12 ((uint16_t)0x1000)
#define GPIO_Pin_13 ((uint16_t)0x2000)
#define GPIO_Pin_14 ((uint16_t)0x4000)
#define GPIO_Pin_15 ((uint16_t)0x8000)

#ifdef __cplusplus
extern "C" {
#endif

// Configures every pin of GPIOx that GPIO_InitStruct->GPIO_Pin selects, pin 0 to 15
// in ascending order. Per pin, each field is cleared in one read-modify-write and
// set in the next: for output and alternate-function modes OSPEEDR then OTYPER
// (16-bit); then, for every mode, MODER then PUPDR. The member values are shifted
// into place unmasked.
void GPIO_Init(GPIO_TypeDef* GPIOx, GPIO_InitTypeDef* GPIO_InitStruct);

// Drives the pins of GPIO_Pin high: one 32-bit store to BSRR, upper half 0.
void GPIO_SetBits(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin);

// Drives the pins of GPIO_Pin low: one 16-bit store to BRR.
void GPIO_ResetBits(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin);

#ifdef __cplusplus
}  // extern "C"
#endif
