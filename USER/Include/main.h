// Demonstration application: enables keys 9 to 16 of the touch-key library and
// lights the LED of the strongest touched key.
//
// LEDs are active low (a pin driven low lights its LED):
//   key  9 PC15   key 10 PF1    key 11 PC13   key 12 PC14
//   key 13 PB9    key 14 PB8    key 15 PB7    key 16 PB6
// PB5 and PC12 are set up like the LED pins and held high for the whole run.
// LED_Init and KEY_Scan, which set up and drive the LEDs, are private to main.cpp.
#pragma once

#include <stdint.h>

extern "C" {

// Key number that TSC_GetStrongest returned in the current loop iteration
// (0 for none, else 1 to 24).
extern uint8_t g_cKeyData;

}  // extern "C"
