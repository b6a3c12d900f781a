// Demonstration application (see main.h).
#include "main.h"

#include "TK_LIB.h"
#include "gpio.h"
#include "rcc.h"

extern "C" {
uint8_t g_cKeyData;
}

namespace {

// Library configuration.
constexpr uint8_t MEANTIME_MAX_KEY_NUM = 8;
constexpr uint8_t MULTIPLE = 80;
constexpr uint8_t SINGLE_FILTER = 4;
constexpr uint8_t STRONG_FILTER = 4;
constexpr uint8_t BASELINE_UP_SPEED = 50;
constexpr uint8_t BASELINE_DOWN_SPEED = 50;
constexpr uint8_t BASELINE_EQUAL_SPEED = 50;
constexpr uint8_t SIGNAL_NOISE_RATIO = 30;  // tenths: 3.0
constexpr uint8_t KEY_SENSITIVITY = 40;

// LED pins, by key.
constexpr uint16_t LED_KEY9_PC15 = GPIO_Pin_15;
constexpr uint16_t LED_KEY10_PF1 = GPIO_Pin_1;
constexpr uint16_t LED_KEY11_PC13 = GPIO_Pin_13;
constexpr uint16_t LED_KEY12_PC14 = GPIO_Pin_14;
constexpr uint16_t LED_KEY13_PB9 = GPIO_Pin_9;
constexpr uint16_t LED_KEY14_PB8 = GPIO_Pin_8;
constexpr uint16_t LED_KEY15_PB7 = GPIO_Pin_7;
constexpr uint16_t LED_KEY16_PB6 = GPIO_Pin_6;

// Output pins of each port: the LEDs plus PB5 and PC12.
constexpr uint32_t PORTB_OUTPUTS = 0x000003E0;  // PB5..PB9
constexpr uint32_t PORTC_OUTPUTS = 0x0000F000;  // PC12..PC15
constexpr uint32_t PORTF_OUTPUTS = 0x00000002;  // PF1

// The ports with LED outputs, in the order they are set up.
enum class LedPort : uint8_t { B, C, F };
struct LedPortDef {
  uint32_t clock;  // RCC_AHBPeriph_GPIOx
  LedPort port;
  uint16_t outputs;
};
constexpr LedPortDef kLedPorts[] = {
    {RCC_AHBPeriph_GPIOB, LedPort::B, PORTB_OUTPUTS},
    {RCC_AHBPeriph_GPIOC, LedPort::C, PORTC_OUTPUTS},
    {RCC_AHBPeriph_GPIOF, LedPort::F, PORTF_OUTPUTS},
};

GPIO_TypeDef* led_port(LedPort p) {
  switch (p) {
    case LedPort::B:
      return GPIOB;
    case LedPort::C:
      return GPIOC;
    default:
      return GPIOF;
  }
}

void LED_Config(GPIO_InitTypeDef& init, uint32_t pins) {
  init.GPIO_Pin = pins;
  init.GPIO_Mode = GPIO_Mode_OUT;
  init.GPIO_Speed = GPIO_Speed_Level_3;
  init.GPIO_OType = GPIO_OType_PP;
  init.GPIO_PuPd = GPIO_PuPd_NOPULL;
}

// One LED pin: low (lit) for the key shown, high (dark) otherwise.
void LED_Drive(GPIO_TypeDef* port, uint16_t pin, bool lit) {
  if (lit) {
    GPIO_ResetBits(port, pin);
  } else {
    GPIO_SetBits(port, pin);
  }
}

}  // namespace

// LED_Init and KEY_Scan are private to this module (internal linkage). C linkage
// keeps their plain names, and noinline and noclone keep each one function of its
// own under that name, so the image's local symbols name them (for a debugger and
// the virtual board).
extern "C" {

// Clocks ports B, C and F, makes the ten pins outputs and drives them high (dark):
// the three clocks first, then port by port the pins' set-up and each pin driven
// high, in ascending pin order.
[[gnu::noinline, gnu::noclone]] static void LED_Init(void) {
  GPIO_InitTypeDef GPIO_InitStruct;

  for (const LedPortDef& p : kLedPorts) {
    RCC_AHBPeriphClockCmd(p.clock, ENABLE);
  }
  for (const LedPortDef& p : kLedPorts) {
    GPIO_TypeDef* const port = led_port(p.port);
    LED_Config(GPIO_InitStruct, p.outputs);
    GPIO_Init(port, &GPIO_InitStruct);
    for (uint16_t pin = 1; pin != 0; pin = static_cast<uint16_t>(pin << 1)) {
      if ((p.outputs & pin) != 0) {
        GPIO_SetBits(port, pin);
      }
    }
  }
}

// Lights the LED of key iKeyData (9 to 16) and darkens the other seven, writing
// all eight LED pins in the order of keys 9 to 16; any other value darkens all.
[[gnu::noinline, gnu::noclone]] static void KEY_Scan(uint8_t iKeyData) {
  LED_Drive(GPIOC, LED_KEY9_PC15, iKeyData == 9);
  LED_Drive(GPIOF, LED_KEY10_PF1, iKeyData == 10);
  LED_Drive(GPIOC, LED_KEY11_PC13, iKeyData == 11);
  LED_Drive(GPIOC, LED_KEY12_PC14, iKeyData == 12);
  LED_Drive(GPIOB, LED_KEY13_PB9, iKeyData == 13);
  LED_Drive(GPIOB, LED_KEY14_PB8, iKeyData == 14);
  LED_Drive(GPIOB, LED_KEY15_PB7, iKeyData == 15);
  LED_Drive(GPIOB, LED_KEY16_PB6, iKeyData == 16);
}

}  // extern "C"

int main(void) {
  TSC_ParaDef tTSC_ParaStruct;
  tTSC_ParaStruct.MeantimeMaxKeyNum = MEANTIME_MAX_KEY_NUM;
  tTSC_ParaStruct.Multiple = MULTIPLE;
  tTSC_ParaStruct.SingleFilter = SINGLE_FILTER;
  tTSC_ParaStruct.StrongFilter = STRONG_FILTER;
  tTSC_ParaStruct.BaselineUpSpeed = BASELINE_UP_SPEED;
  tTSC_ParaStruct.BaselineDownSpeed = BASELINE_DOWN_SPEED;
  tTSC_ParaStruct.BaselineEqualSpeed = BASELINE_EQUAL_SPEED;
  tTSC_ParaStruct.SignalNoiseRatio = SIGNAL_NOISE_RATIO;
  TSC_Init(&tTSC_ParaStruct);

  TSC_EnableKey9(KEY_SENSITIVITY);
  TSC_EnableKey10(KEY_SENSITIVITY);
  TSC_EnableKey11(KEY_SENSITIVITY);
  TSC_EnableKey12(KEY_SENSITIVITY);
  TSC_EnableKey13(KEY_SENSITIVITY);
  TSC_EnableKey14(KEY_SENSITIVITY);
  TSC_EnableKey15(KEY_SENSITIVITY);
  TSC_EnableKey16(KEY_SENSITIVITY);

  LED_Init();

  for (;;) {
    TSC_Start();
    TSC_DataProcessing();
    g_cKeyData = TSC_GetStrongest();
    KEY_Scan(g_cKeyData);
  }
}
