// Test image: an application on the touch-key library whose main loop counts its
// turns in RAM and toggles PB5 every 1000 turns, so that every turn changes
// something the board must not skip. Keys 9 to 16, LEDs as in the demonstration.
#include "TK_LIB.h"
#include "gpio.h"
#include "rcc.h"

extern "C" {
volatile uint32_t g_turns;
volatile uint32_t g_toggles;
}

namespace {

void outputs(GPIO_TypeDef* port, uint32_t pins) {
  GPIO_InitTypeDef init;
  init.GPIO_Pin = pins;
  init.GPIO_Mode = GPIO_Mode_OUT;
  init.GPIO_Speed = GPIO_Speed_Level_3;
  init.GPIO_OType = GPIO_OType_PP;
  init.GPIO_PuPd = GPIO_PuPd_NOPULL;
  GPIO_Init(port, &init);
  GPIO_SetBits(port, static_cast<uint16_t>(pins));
}

GPIO_TypeDef* port_of(char port) {
  switch (port) {
    case 'B':
      return GPIOB;
    case 'C':
      return GPIOC;
    default:
      return GPIOF;
  }
}

void show(uint8_t key) {
  // Ports as letters: a table of port pointers would be built on the stack at run
  // time (the register layer's bases are not constants to the compiler).
  struct Led {
    char port;
    uint16_t pin;
  };
  static constexpr Led leds[8] = {{'C', GPIO_Pin_15}, {'F', GPIO_Pin_1}, {'C', GPIO_Pin_13}, {'C', GPIO_Pin_14},
                                  {'B', GPIO_Pin_9},  {'B', GPIO_Pin_8}, {'B', GPIO_Pin_7},  {'B', GPIO_Pin_6}};
  for (int i = 0; i < 8; ++i) {
    if (key == 9 + i) {
      GPIO_ResetBits(port_of(leds[i].port), leds[i].pin);
    } else {
      GPIO_SetBits(port_of(leds[i].port), leds[i].pin);
    }
  }
}

}  // namespace

int main(void) {
  TSC_ParaDef p;
  p.MeantimeMaxKeyNum = 8;
  p.Multiple = 80;
  p.SingleFilter = 4;
  p.StrongFilter = 4;
  p.BaselineUpSpeed = 50;
  p.BaselineDownSpeed = 50;
  p.BaselineEqualSpeed = 50;
  p.SignalNoiseRatio = 30;
  TSC_Init(&p);
  TSC_EnableKey9(40);
  TSC_EnableKey10(40);
  TSC_EnableKey11(40);
  TSC_EnableKey12(40);
  TSC_EnableKey13(40);
  TSC_EnableKey14(40);
  TSC_EnableKey15(40);
  TSC_EnableKey16(40);
  RCC_AHBPeriphClockCmd(RCC_AHBPeriph_GPIOB, ENABLE);
  RCC_AHBPeriphClockCmd(RCC_AHBPeriph_GPIOC, ENABLE);
  RCC_AHBPeriphClockCmd(RCC_AHBPeriph_GPIOF, ENABLE);
  outputs(GPIOB, 0x3E0);
  outputs(GPIOC, 0xE000);
  outputs(GPIOF, 0x2);

  for (;;) {
    TSC_Start();
    TSC_DataProcessing();
    show(TSC_GetStrongest());
    const uint32_t turns = g_turns + 1;
    g_turns = turns;
    if (turns % 1000 == 0) {
      g_toggles = g_toggles + 1;
      if (g_toggles & 1) {
        GPIO_ResetBits(GPIOB, GPIO_Pin_5);
      } else {
        GPIO_SetBits(GPIOB, GPIO_Pin_5);
      }
    }
  }
}
