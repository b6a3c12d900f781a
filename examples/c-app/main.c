/*
 * Four touch keys, four outputs: a C application on the touch-key library.
 *
 * Keys 1 to 4 (channels 0 to 3: sense pins PA0 to PA3, common pin PA4) each drive
 * an output of their own, PC0 to PC3, active high: high while the library's
 * debounced single flag of the key (bit c of TK_OUT_SINGLE) is set, so several
 * keys can be on at once. PC4 is high while key 1 is the strongest key of the last
 * evaluation pass (TSC_GetStrongest).
 */
#include <stdint.h>

#include "TK_LIB.h"
#include "gpio.h"
#include "rcc.h"

#define KEY_COUNT 4u
#define KEY_SENSITIVITY 40u /* a difference above this is a touch */

/* The output of key 1 + i. */
static const uint16_t key_output[KEY_COUNT] = {GPIO_Pin_0, GPIO_Pin_1, GPIO_Pin_2, GPIO_Pin_3};
#define STRONGEST_KEY1_OUTPUT GPIO_Pin_4
#define ALL_OUTPUTS (GPIO_Pin_0 | GPIO_Pin_1 | GPIO_Pin_2 | GPIO_Pin_3 | GPIO_Pin_4)

/* Clocks port C and makes the five output pins push-pull outputs, driven low. */
static void outputs_init(void) {
  GPIO_InitTypeDef init = {
      .GPIO_Pin = ALL_OUTPUTS,
      .GPIO_Mode = GPIO_Mode_OUT,
      .GPIO_Speed = GPIO_Speed_Level_1,
      .GPIO_OType = GPIO_OType_PP,
      .GPIO_PuPd = GPIO_PuPd_NOPULL,
  };
  RCC_AHBPeriphClockCmd(RCC_AHBPeriph_GPIOC, ENABLE);
  GPIO_Init(GPIOC, &init);
  GPIO_ResetBits(GPIOC, ALL_OUTPUTS);
}

/* Drives the pins of mask high when on, low otherwise. */
static void drive(uint16_t mask, int on) {
  if (on) {
    GPIO_SetBits(GPIOC, mask);
  } else {
    GPIO_ResetBits(GPIOC, mask);
  }
}

int main(void) {
  TSC_ParaDef para = {
      .MeantimeMaxKeyNum = KEY_COUNT, /* all four may be touched at once */
      .Multiple = 80,
      .SingleFilter = 3,
      .StrongFilter = 3,
      .BaselineUpSpeed = 50,
      .BaselineDownSpeed = 50,
      .BaselineEqualSpeed = 50,
      .SignalNoiseRatio = 30, /* tenths: the strongest key has 3 times the next one's difference */
  };
  TSC_Init(&para);
  TSC_EnableKey1(KEY_SENSITIVITY);
  TSC_EnableKey2(KEY_SENSITIVITY);
  TSC_EnableKey3(KEY_SENSITIVITY);
  TSC_EnableKey4(KEY_SENSITIVITY);
  outputs_init();

  /* The outputs change only when the library's results do. */
  uint32_t shown_keys = 0;
  int shown_strongest = 0;
  for (;;) {
    TSC_Start();
    TSC_DataProcessing();
    const uint32_t keys = TK_OUT_SINGLE & ((1u << KEY_COUNT) - 1u);
    if (keys != shown_keys) {
      for (uint32_t i = 0; i < KEY_COUNT; ++i) {
        if (((keys ^ shown_keys) >> i) & 1u) drive(key_output[i], (int)((keys >> i) & 1u));
      }
      shown_keys = keys;
    }
    const int strongest = TSC_GetStrongest() == 1;
    if (strongest != shown_strongest) {
      drive(STRONGEST_KEY1_OUTPUT, strongest);
      shown_strongest = strongest;
    }
  }
}
