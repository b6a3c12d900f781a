// GPIO driver: pin configuration and output drive of a port.
//
// A port is passed as a pointer to its register block (GPIOB, GPIOC, ... convert to
// GPIO_TypeDef*). Its clock must be enabled (RCC_AHBPeriphClockCmd) before
// GPIO_Init, and a pin configured before it is driven. No function checks its
// arguments.
#pragma once

#include <stdint.h>

#include "registers.h"

// The enumerations are one byte wide; their values are the register field values.
enum GPIOMode_TypeDef : uint8_t {
  GPIO_Mode_IN = 0x00,   // input
  GPIO_Mode_OUT = 0x01,  // general-purpose output
  GPIO_Mode_AF = 0x02,   // alternate function
  GPIO_Mode_AN = 0x03,   // analog
};

enum GPIOSpeed_TypeDef : uint8_t {
  GPIO_Speed_Level_1 = 0x00,
  GPIO_Speed_Level_2 = 0x01,
  GPIO_Speed_Level_3 = 0x03,  // field value 3, not 2
};

enum GPIOOType_TypeDef : uint8_t {
  GPIO_OType_PP = 0x00,  // push-pull
  GPIO_OType_OD = 0x01,  // open drain
};

enum GPIOPuPd_TypeDef : uint8_t {
  GPIO_PuPd_NOPULL = 0x00,
  GPIO_PuPd_UP = 0x01,
  GPIO_PuPd_DOWN = 0x02,
};

// Pin configuration, filled by the caller and only read by GPIO_Init.
struct GPIO_InitTypeDef {
  uint32_t GPIO_Pin;             // bit n selects pin n (0..15); bits 16..31 are ignored
  GPIOMode_TypeDef GPIO_Mode;    // mode of the selected pins
  GPIOSpeed_TypeDef GPIO_Speed;  // written for output and alternate-function modes only
  GPIOOType_TypeDef GPIO_OType;  // written for output and alternate-function modes only
  GPIOPuPd_TypeDef GPIO_PuPd;    // pull-up or pull-down
};

// Pin masks for GPIO_Pin.
inline constexpr uint16_t GPIO_Pin_0 = 0x0001;
inline constexpr uint16_t GPIO_Pin_1 = 0x0002;
inline constexpr uint16_t GPIO_Pin_2 = 0x0004;
inline constexpr uint16_t GPIO_Pin_3 = 0x0008;
inline constexpr uint16_t GPIO_Pin_4 = 0x0010;
inline constexpr uint16_t GPIO_Pin_5 = 0x0020;
inline constexpr uint16_t GPIO_Pin_6 = 0x0040;
inline constexpr uint16_t GPIO_Pin_7 = 0x0080;
inline constexpr uint16_t GPIO_Pin_8 = 0x0100;
inline constexpr uint16_t GPIO_Pin_9 = 0x0200;
inline constexpr uint16_t GPIO_Pin_10 = 0x0400;
inline constexpr uint16_t GPIO_Pin_11 = 0x0800;
inline constexpr uint16_t GPIO_Pin_12 = 0x1000;
inline constexpr uint16_t GPIO_Pin_13 = 0x2000;
inline constexpr uint16_t GPIO_Pin_14 = 0x4000;
inline constexpr uint16_t GPIO_Pin_15 = 0x8000;

extern "C" {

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

}  // extern "C"
