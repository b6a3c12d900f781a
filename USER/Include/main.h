// Demonstration application: enables keys 9 to 16 of the touch-key library and
// lights the LED of the strongest touched key.
//
// LEDs are active low (a pin driven low lights its LED):
//   key  9 PC15   key 10 PF1    key 11 PC13   key 12 PC14
//   key 13 PB9    key 14 PB8    key 15 PB7    key 16 PB6
// PB5 and PC12 are set up like the LED pins and held high for the whole run.
#pragma once

#include <stdint.h>

extern "C" {

// Key number that TSC_GetStrongest returned in the current loop iteration
// (0 for none, else 1 to 24).
extern uint8_t g_cKeyData;

// LED_Init and KEY_Scan belong to this module alone; main is their only caller.
// They still have external C linkage, and are kept in the image, so that the
// virtual board and the tests can call each of them by name.

// Clocks ports B, C and F, makes the ten pins outputs and drives them high (dark).
void LED_Init(void);

// Lights the LED of key iKeyData (9 to 16) and darkens the other seven, writing
// all eight LED pins in the order of keys 9 to 16; any other value darkens all.
void KEY_Scan(uint8_t iKeyData);

}  // extern "C"
