/*
 * Measurement front end: the touch-control block, the charge timer TIM1, the
 * capture timer TIM3, the comparator and its threshold DAC, and the charge sequence
 * that starts the measurement of one channel.
 *
 * Numerals 1 to 3 in the names stand for groups 0 to 2 (group = channel / 8). The
 * group selects the TIM1 output channel (group + 1), the comparator setting, the
 * charge routine, the touch-control bits and the common pin.
 *
 * A measurement: JudgeGroupCharge switches the channel's pins to analog, sets up
 * TIM1 for the group at the PWM period that ucFrequNum selects, sets the comparator
 * for the group and runs the group's charge routine, which selects group and channel
 * in the touch-control block and starts TIM1 and then TIM3. TIM1 charges the channel
 * in pulses; when the comparator trips, TIM3 captures its count into CCR1. TSC_Start
 * collects the capture on a later call and stops both timers (TIM1_OFF, TIM3_OFF).
 *
 * Every function here is a real out-of-line function that writes its registers
 * unconditionally, in a fixed order, and reports nothing.
 */
#ifndef TOUCH_H
#define TOUCH_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Start-up set-up, called once each by TSC_Init in this order. */
void Touch_Init(void);      /* clock, CR := 0, CFGR bits 24, 1, 9, 17 */
void TIM1_Init(void);       /* clock; stopped, period 18 ticks, compare 9 */
void TIM3_Init(void);       /* clock; stopped, range 0..36000, channel 1 captures */
void COMP1_DAC1_Init(void); /* threshold 0x3F, then the comparator at group 0's setting */

/* TIM1 channel set-up for group 0, 1, 2 (output channel 1, 2, 3): loads the period
 * Get_Frequ(ucFrequNum) minus 1 into ARR and half the period into the channel's
 * compare register. The timer is not started. */
void TIM1_CH1_Init(void);
void TIM1_CH2_Init(void);
void TIM1_CH3_Init(void);

/* Comparator setting for group 0, 1, 2: one store of the whole COMP CSR. */
void COMP1_DAC1_Touch1(void);
void COMP1_DAC1_Touch2(void);
void COMP1_DAC1_Touch3(void);

/* Timer start (counter from 0) and stop (counter kept). */
void TIM1_ON(void);
void TIM1_OFF(void);
void TIM3_ON(void);
void TIM3_OFF(void);

/* Starts the measurement of channel keybit (0..23) and returns while it runs.
 * A keybit of 24 or more has no pins: nothing is written and nothing is called. */
void JudgeGroupCharge(uint8_t keybit);

/* Charge routines of group 0, 1, 2; key is the channel number itself (0..23), not
 * its position in the group. Selects the group, waits ten DelayuS(1), selects the
 * channel, sets the group's charge bits and starts TIM1 then TIM3 with interrupts
 * masked (PRIMASK 1 just around the two starts, then 0). */
void Touch1_Charge(uint8_t key);
void Touch2_Charge(uint8_t key);
void Touch3_Charge(uint8_t key);

/* Busy wait without a timer: t units of a fixed loop, delay := 2 * t, and while
 * delay is not 0: two nop instructions, delay := delay - 1. DelayuS(1) is therefore
 * exactly two passes with four nops in all; DelayuS(0) returns at once, and the wait
 * grows linearly with t (at most 510 passes).
 *
 * The unit is shorter than the name suggests: a pass costs about 10 core cycles on
 * the Cortex-M0, so one unit of t about 20 cycles, some 0.4 us at 48 MHz; a call of
 * DelayuS(1) with call and return about 30 cycles. The charge routines only ever
 * call DelayuS(1); their settle wait of ten calls lasts about 360 cycles, some
 * 7.5 us at 48 MHz. */
void DelayuS(uint8_t t);

#ifdef __cplusplus
}
#endif

#endif /* TOUCH_H */
