// Register map of the microcontroller's peripherals that the firmware uses.
//
// Each block is a struct of Reg<T> members at their offsets (checked below), and a
// Block constant that stands for the block at its base address. Only the bits and
// values the firmware writes or tests have names here.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "reg.h"

// ---------------------------------------------------------------- RCC
struct RCC_TypeDef {
  dev::Reg<uint32_t> CR;       // 0x00
  dev::Reg<uint32_t> CFGR;     // 0x04
  dev::Reg<uint32_t> CIR;      // 0x08
  dev::Gap<8> reserved0;       // 0x0C APB2RSTR, APB1RSTR
  dev::Reg<uint32_t> AHBENR;   // 0x14
  dev::Reg<uint32_t> APB2ENR;  // 0x18
  dev::Reg<uint32_t> APB1ENR;  // 0x1C
  dev::Gap<12> reserved1;      // 0x20 BDCR, CSR, AHBRSTR
  dev::Reg<uint32_t> CFGR2;    // 0x2C
  dev::Reg<uint32_t> CFGR3;    // 0x30
  dev::Reg<uint32_t> CR2;      // 0x34
};
static_assert(offsetof(RCC_TypeDef, CR) == 0x00);
static_assert(offsetof(RCC_TypeDef, CFGR) == 0x04);
static_assert(offsetof(RCC_TypeDef, CIR) == 0x08);
static_assert(offsetof(RCC_TypeDef, AHBENR) == 0x14);
static_assert(offsetof(RCC_TypeDef, APB2ENR) == 0x18);
static_assert(offsetof(RCC_TypeDef, APB1ENR) == 0x1C);
static_assert(offsetof(RCC_TypeDef, CFGR2) == 0x2C);
static_assert(offsetof(RCC_TypeDef, CFGR3) == 0x30);
static_assert(offsetof(RCC_TypeDef, CR2) == 0x34);

inline constexpr uint32_t RCC_CR_HSION = 0x00000001;
inline constexpr uint32_t RCC_CR_HSIRDY = 0x00000002;
inline constexpr uint32_t RCC_CR_PLLON = 0x01000000;
inline constexpr uint32_t RCC_CR_PLLRDY = 0x02000000;
inline constexpr uint32_t RCC_CFGR_SW_Msk = 0x00000003;
inline constexpr uint32_t RCC_CFGR_SW_PLL = 0x00000002;
inline constexpr uint32_t RCC_CFGR_SWS_Msk = 0x0000000C;
inline constexpr uint32_t RCC_CFGR_SWS_PLL = 0x00000008;
inline constexpr uint32_t RCC_CFGR_PLLCFG_Msk = 0x003F8000;  // bits 21..15: PLL configuration
inline constexpr uint32_t RCC_CFGR_PLLCFG_SET = 0x00108000;  // 0b0100001 in bits 21..15 (bits 15, 20)

inline constexpr uint32_t RCC_AHBENR_GPIOAEN = 0x00020000;  // bit 17
inline constexpr uint32_t RCC_AHBENR_GPIOBEN = 0x00040000;  // bit 18
inline constexpr uint32_t RCC_AHBENR_GPIOCEN = 0x00080000;  // bit 19
inline constexpr uint32_t RCC_AHBENR_GPIODEN = 0x00100000;  // bit 20
inline constexpr uint32_t RCC_AHBENR_GPIOFEN = 0x00400000;  // bit 22
inline constexpr uint32_t RCC_AHBENR_TOUCHEN = 0x01000000;  // bit 24
inline constexpr uint32_t RCC_APB2ENR_SYSCFGEN = 0x00000001;  // bit 0: SYSCFG, COMP, DAC
inline constexpr uint32_t RCC_APB2ENR_TIM1EN = 0x00000800;    // bit 11
inline constexpr uint32_t RCC_APB1ENR_TIM3EN = 0x00000002;    // bit 1
inline constexpr uint32_t RCC_APB1ENR_BIT28 = 0x10000000;     // bit 28

// ---------------------------------------------------------------- FLASH
struct FLASH_TypeDef {
  dev::Reg<uint32_t> ACR;  // 0x00
};
static_assert(offsetof(FLASH_TypeDef, ACR) == 0x00);

inline constexpr uint32_t FLASH_ACR_SETTING = 0x00000011;  // written whole before the PLL switch

// ---------------------------------------------------------------- SYSCFG, COMP, DAC
// Three blocks in one 1 KiB range from 0x40010000.
struct SYSCFG_TypeDef {
  dev::Reg<uint32_t> CFGR1;  // 0x00
};
static_assert(offsetof(SYSCFG_TypeDef, CFGR1) == 0x00);

struct COMP_TypeDef {
  dev::Reg<uint32_t> CSR;  // 0x1C from the shared base
};

struct DAC_TypeDef {
  dev::Reg<uint32_t> CTRL;   // 0x20 from the shared base
  dev::Reg<uint32_t> DATA1;  // 0x24 from the shared base
};
static_assert(offsetof(DAC_TypeDef, DATA1) == 0x04);

inline constexpr uint32_t COMP_CSR_OUT = 0x00004000;  // bit 14: comparator output
inline constexpr uint32_t COMP_CSR_EN = 0x00000001;   // bit 0: set last, after the whole setting
inline constexpr uint32_t DAC_CTRL_EN1 = 0x00000001;  // bit 0: output 1 (the comparator threshold) on

// ---------------------------------------------------------------- TOUCH
struct TOUCH_TypeDef {
  dev::Reg<uint32_t> CR;    // 0x00: bits 0..23 channel select, 24..26 group select
  dev::Reg<uint32_t> CFGR;  // 0x04: one group byte per group at bits 8g..8g+4
};
static_assert(offsetof(TOUCH_TypeDef, CR) == 0x00);
static_assert(offsetof(TOUCH_TypeDef, CFGR) == 0x04);

// CR: bit c selects channel c (0..23), bit 24 + g selects group g (0..2); bits 27..31
// are never set.
inline constexpr uint32_t TOUCH_CR_GROUP0 = 0x01000000;      // bit 24; group g is this << g
inline constexpr uint32_t TOUCH_CR_SELECT_Msk = 0x07FFFFFF;  // every channel and group select

// CFGR: one group byte per group, bits 8g..8g+4 for group g. The TOUCH_CFGR_GBk names
// are bit k of a group byte; TOUCH_CFGR_GROUP(g, bits) moves them into group g's byte.
inline constexpr unsigned TOUCH_CFGR_GROUP_STRIDE = 8;
inline constexpr uint32_t TOUCH_CFGR_GB0 = 0x01;  // set last by a charge sequence, cleared by the collection
inline constexpr uint32_t TOUCH_CFGR_GB1 = 0x02;  // set once at start
inline constexpr uint32_t TOUCH_CFGR_GB2 = 0x04;  // set by a charge sequence, never cleared
inline constexpr uint32_t TOUCH_CFGR_GB3 = 0x08;  // charge sequence; cleared by the collection
inline constexpr uint32_t TOUCH_CFGR_GB4 = 0x10;  // charge sequence; cleared by the collection
inline constexpr uint32_t TOUCH_CFGR_BIT24 = 0x01000000;  // set once at start
constexpr uint32_t TOUCH_CFGR_GROUP(unsigned group, uint32_t bits) {
  return bits << (TOUCH_CFGR_GROUP_STRIDE * group);
}
static_assert(TOUCH_CFGR_GROUP(1, TOUCH_CFGR_GB3 | TOUCH_CFGR_GB4) == 0x00001800);
static_assert(TOUCH_CFGR_GROUP(2, TOUCH_CFGR_GB2) == 0x00040000);

// ---------------------------------------------------------------- GPIO
struct GPIO_TypeDef {
  dev::Reg<uint32_t> MODER;    // 0x00
  dev::Reg<uint16_t> OTYPER;   // 0x04
  dev::Gap<2> reserved0;       // 0x06
  dev::Reg<uint32_t> OSPEEDR;  // 0x08
  dev::Reg<uint32_t> PUPDR;    // 0x0C
  dev::Gap<4> reserved1;       // 0x10 IDR
  dev::Reg<uint16_t> ODR;      // 0x14
  dev::Gap<2> reserved2;       // 0x16
  dev::Reg<uint32_t> BSRR;     // 0x18
  dev::Gap<12> reserved3;      // 0x1C LCKR, AFR
  dev::Reg<uint16_t> BRR;      // 0x28
};
static_assert(offsetof(GPIO_TypeDef, MODER) == 0x00);
static_assert(offsetof(GPIO_TypeDef, OTYPER) == 0x04);
static_assert(offsetof(GPIO_TypeDef, OSPEEDR) == 0x08);
static_assert(offsetof(GPIO_TypeDef, PUPDR) == 0x0C);
static_assert(offsetof(GPIO_TypeDef, ODR) == 0x14);
static_assert(offsetof(GPIO_TypeDef, BSRR) == 0x18);
static_assert(offsetof(GPIO_TypeDef, BRR) == 0x28);

// MODER and OSPEEDR: a two-bit field per pin, pin n at bits 2n+1..2n.
inline constexpr uint32_t GPIO_MODER_Msk = 0x3;     // the field of one pin
inline constexpr uint32_t GPIO_MODER_OUTPUT = 0x1;  // general-purpose output
inline constexpr uint32_t GPIO_MODER_ANALOG = 0x3;  // analog

// ---------------------------------------------------------------- TIM1, TIM3
struct TIM_TypeDef {
  dev::Reg<uint16_t> CR1;    // 0x00
  dev::Gap<2> reserved0;
  dev::Reg<uint16_t> CR2;    // 0x04
  dev::Gap<2> reserved1;
  dev::Reg<uint16_t> SMCR;   // 0x08
  dev::Gap<6> reserved2;     // 0x0A, DIER 0x0C
  dev::Reg<uint16_t> SR;     // 0x10
  dev::Gap<2> reserved3;
  dev::Reg<uint16_t> EGR;    // 0x14
  dev::Gap<2> reserved4;
  dev::Reg<uint16_t> CCMR1;  // 0x18
  dev::Gap<2> reserved5;
  dev::Reg<uint16_t> CCMR2;  // 0x1C
  dev::Gap<2> reserved6;
  dev::Reg<uint16_t> CCER;   // 0x20
  dev::Gap<2> reserved7;
  dev::Reg<uint32_t> CNT;    // 0x24
  dev::Reg<uint16_t> PSC;    // 0x28
  dev::Gap<2> reserved8;
  dev::Reg<uint32_t> ARR;    // 0x2C
  dev::Gap<4> reserved9;     // 0x30 RCR
  dev::Reg<uint32_t> CCR1;   // 0x34
  dev::Reg<uint32_t> CCR2;   // 0x38
  dev::Reg<uint32_t> CCR3;   // 0x3C
  dev::Gap<4> reserved10;    // 0x40 CCR4
  dev::Reg<uint16_t> BDTR;   // 0x44
};
static_assert(offsetof(TIM_TypeDef, CR1) == 0x00);
static_assert(offsetof(TIM_TypeDef, CR2) == 0x04);
static_assert(offsetof(TIM_TypeDef, SMCR) == 0x08);
static_assert(offsetof(TIM_TypeDef, SR) == 0x10);
static_assert(offsetof(TIM_TypeDef, EGR) == 0x14);
static_assert(offsetof(TIM_TypeDef, CCMR1) == 0x18);
static_assert(offsetof(TIM_TypeDef, CCMR2) == 0x1C);
static_assert(offsetof(TIM_TypeDef, CCER) == 0x20);
static_assert(offsetof(TIM_TypeDef, CNT) == 0x24);
static_assert(offsetof(TIM_TypeDef, PSC) == 0x28);
static_assert(offsetof(TIM_TypeDef, ARR) == 0x2C);
static_assert(offsetof(TIM_TypeDef, CCR1) == 0x34);
static_assert(offsetof(TIM_TypeDef, CCR2) == 0x38);
static_assert(offsetof(TIM_TypeDef, CCR3) == 0x3C);
static_assert(offsetof(TIM_TypeDef, BDTR) == 0x44);

inline constexpr uint16_t TIM_CR1_CEN = 0x0001;
inline constexpr uint16_t TIM_SR_CC1IF = 0x0002;
inline constexpr uint16_t TIM_EGR_UG = 0x0001;

// ---------------------------------------------------------------- the blocks
inline constexpr uintptr_t RCC_BASE = 0x40021000;
inline constexpr uintptr_t FLASH_R_BASE = 0x40022000;
inline constexpr uintptr_t SYSCFG_BASE = 0x40010000;
inline constexpr uintptr_t COMP_BASE = SYSCFG_BASE + 0x1C;
inline constexpr uintptr_t DAC_BASE = SYSCFG_BASE + 0x20;
inline constexpr uintptr_t TOUCH_BASE = 0x40024000;
inline constexpr uintptr_t GPIOA_BASE = 0x48000000;
inline constexpr uintptr_t GPIOB_BASE = 0x48000400;
inline constexpr uintptr_t GPIOC_BASE = 0x48000800;
inline constexpr uintptr_t GPIOD_BASE = 0x48000C00;
inline constexpr uintptr_t GPIOF_BASE = 0x48001400;
inline constexpr uintptr_t TIM1_BASE = 0x40012C00;
inline constexpr uintptr_t TIM3_BASE = 0x40000400;

inline constexpr dev::Block<RCC_TypeDef, RCC_BASE> RCC{};
inline constexpr dev::Block<FLASH_TypeDef, FLASH_R_BASE> FLASH{};
inline constexpr dev::Block<SYSCFG_TypeDef, SYSCFG_BASE> SYSCFG{};
inline constexpr dev::Block<COMP_TypeDef, COMP_BASE> COMP{};
inline constexpr dev::Block<DAC_TypeDef, DAC_BASE> DAC{};
inline constexpr dev::Block<TOUCH_TypeDef, TOUCH_BASE> TOUCH{};
inline constexpr dev::Block<GPIO_TypeDef, GPIOA_BASE> GPIOA{};
inline constexpr dev::Block<GPIO_TypeDef, GPIOB_BASE> GPIOB{};
inline constexpr dev::Block<GPIO_TypeDef, GPIOC_BASE> GPIOC{};
inline constexpr dev::Block<GPIO_TypeDef, GPIOD_BASE> GPIOD{};
inline constexpr dev::Block<GPIO_TypeDef, GPIOF_BASE> GPIOF{};
inline constexpr dev::Block<TIM_TypeDef, TIM1_BASE> TIM1{};
inline constexpr dev::Block<TIM_TypeDef, TIM3_BASE> TIM3{};

// ---------------------------------------------------------------- memory map
// Address 0 aliases the vector table that the boot configuration selects; word 1
// of it is the reset entry. A reset entry in 0x1F000000..0x1FFFFFFF means the
// device's system memory is mapped there instead of this firmware's flash.
inline constexpr uintptr_t MAPPED_RESET_ENTRY_ADDR = 0x00000004;
inline constexpr uint32_t SYSTEM_MEMORY_TOP_BYTE = 0x1F;  // bits 31..24 of an address in it
