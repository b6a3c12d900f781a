/*
 * Touch-key library: state, scan sequencer, sample reduction, key evaluation and
 * initialisation.
 *
 * Channels are 0 to 23 inside the library; key numbers are channel + 1 at the
 * interface, and key number 0 means no key. All state lives in the globals below,
 * with C linkage and these names, so a C application can link the library and a
 * debugger or the virtual board finds every variable by name.
 *
 * Calling order: TSC_Init, the enable function of every key wanted, then for ever
 * TSC_Start, TSC_DataProcessing and TSC_GetStrongest.
 */
#ifndef TK_LIB_H
#define TK_LIB_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Configuration record handed to TSC_Init; copied, never retained. */
typedef struct {
  uint8_t MeantimeMaxKeyNum;  /* -> TK_MAX_NUM: most keys a pass accepts at once */
  uint8_t Multiple;           /* -> TK_AP: working value = TK_AP * 4096 / reading */
  uint8_t SingleFilter;       /* -> TK_OK_single: single-touch debounce limit */
  uint8_t StrongFilter;       /* -> TK_OK_strongest: strongest-key debounce limit */
  uint8_t BaselineUpSpeed;    /* -> Upcount */
  uint8_t BaselineDownSpeed;  /* -> Downcount */
  uint8_t BaselineEqualSpeed; /* -> Equalcount */
  uint8_t SignalNoiseRatio;   /* -> SignalNoiseRatio: dominance ratio in tenths */
} TSC_ParaDef;

/* Field view of one key's record. */
typedef struct {
  uint16_t TK_BASE_L;          /* baseline of the working value */
  uint16_t TK_DATA_TMP1;       /* working value of the previous evaluated pass */
  uint8_t TK_BIAN;             /* working value - baseline, 0..255 */
  uint8_t TK_SINGLE_COUNT;     /* single-touch debounce counter */
  uint8_t TK_BASE_OK_COUNT;    /* consecutive stable passes */
  uint8_t TK_BASE_UP_COUNT;    /* passes at or above the baseline */
  uint8_t TK_BASE_DOWN_COUNT;  /* passes below the baseline */
  uint8_t TK_strongest_COUNT;  /* strongest-key debounce counter */
  uint8_t TK_SINGLE_strongest; /* bit 0 single flag, bit 1 strongest flag */
  uint8_t LINMIDU;             /* touch threshold; 0 disables the channel */
} TK_KeyFieldsDef;

/* Per-key record: twelve bytes, seen as fields or as six words. */
typedef union {
  TK_KeyFieldsDef UN;
  uint16_t URAM[6];
} TK_KeyDef;

/* Field view of the evaluation's working copy: the working value, then a record. */
typedef struct {
  uint16_t TK_DATA;
  uint16_t TK_BASE_L;
  uint16_t TK_DATA_TMP1;
  uint8_t TK_BIAN;
  uint8_t TK_SINGLE_COUNT;
  uint8_t TK_BASE_OK_COUNT;
  uint8_t TK_BASE_UP_COUNT;
  uint8_t TK_BASE_DOWN_COUNT;
  uint8_t TK_strongest_COUNT;
  uint8_t TK_SINGLE_strongest;
  uint8_t LINMIDU;
} TK_WorkFieldsDef;

/* Working copy of one key during an evaluation pass: fourteen bytes, seven words. */
typedef union {
  TK_WorkFieldsDef UN;
  uint16_t URAM[7];
} TK_WorkDef;

#define TK_CHANNELS 24u

/* Key records and filtered readings, indexed by channel. */
extern TK_KeyDef TK_STRUCT[TK_CHANNELS];
extern uint16_t TK_DATA[TK_CHANNELS];

/* Latched parameters (TSC_Init). */
extern uint8_t TK_MAX_NUM;
extern uint8_t TK_AP;
extern uint8_t TK_OK_single;
extern uint8_t TK_OK_strongest;
extern uint8_t Upcount;
extern uint8_t Downcount;
extern uint8_t Equalcount;
extern uint8_t SignalNoiseRatio; /* 30 from reset until TSC_Init */

/* Evaluation state and results. */
extern uint8_t TOUCH_READ_OK;
extern uint8_t TK_TIMER;
extern uint32_t TK_OUT_SINGLE;
extern uint8_t TK_OUT_strongest;
extern uint8_t MAX_TMP;
extern uint8_t MAX1_TMP;
extern uint8_t MIN1;

/* Scan state. */
extern uint8_t INT_COUNT;
extern uint8_t capturecount;
extern uint16_t iData;
extern uint8_t ucFrequ1;
extern uint8_t ucFrequ2;
extern uint8_t ucFrequ3;
extern uint8_t ucFrequNum;
/* 1 while a measurement that TSC_Start started waits to be collected: set by
 * TSC_Start when it starts one, cleared when it finds no enabled channel to start,
 * and cleared by TSC_Init, whose peripheral set-up ends any measurement; 0 from
 * reset. While it is 0, TSC_Start waits for nothing: it consumes a capture still
 * pending in TIM3 (reads SR and, when bit 1 is set, CCR1), treats the call as an
 * empty collection (iData = 0) and starts the measurement of the current channel
 * (the first enabled one after reset). */
extern uint8_t TK_MEASURING;

/* Sample reduction. */
extern uint16_t ChargeDataBuff[9];
extern uint16_t xx3Freq[3];
extern uint16_t yy3Freq[3];
extern uint16_t BASE_YS;

/* Brings up the clocks and the front end and latches the record's parameters; the
 * record is only read. Call once, before enabling keys and before TSC_Start. */
void TSC_Init(TSC_ParaDef* TSC_ParaStruct);

/* One scan step; never waits. Returns at once while the running measurement has not
 * finished; otherwise collects it, stores the sample, reduces a channel's ninth
 * sample into TK_DATA, raises TOUCH_READ_OK when the scan wraps past channel 23, and
 * starts the measurement of the next enabled channel. With no channel enabled it
 * starts nothing and keeps INT_COUNT and TOUCH_READ_OK. */
void TSC_Start(void);

/* Key enabling: key N stores KeySensitivity into LINMIDU of record N - 1. */
void TSC_EnableKey1(uint8_t KeySensitivity);
void TSC_EnableKey2(uint8_t KeySensitivity);
void TSC_EnableKey3(uint8_t KeySensitivity);
void TSC_EnableKey4(uint8_t KeySensitivity);
void TSC_EnableKey5(uint8_t KeySensitivity);
void TSC_EnableKey6(uint8_t KeySensitivity);
void TSC_EnableKey7(uint8_t KeySensitivity);
void TSC_EnableKey8(uint8_t KeySensitivity);
void TSC_EnableKey9(uint8_t KeySensitivity);
void TSC_EnableKey10(uint8_t KeySensitivity);
void TSC_EnableKey11(uint8_t KeySensitivity);
void TSC_EnableKey12(uint8_t KeySensitivity);
void TSC_EnableKey13(uint8_t KeySensitivity);
void TSC_EnableKey14(uint8_t KeySensitivity);
void TSC_EnableKey15(uint8_t KeySensitivity);
void TSC_EnableKey16(uint8_t KeySensitivity);
void TSC_EnableKey17(uint8_t KeySensitivity);
void TSC_EnableKey18(uint8_t KeySensitivity);
void TSC_EnableKey19(uint8_t KeySensitivity);
void TSC_EnableKey20(uint8_t KeySensitivity);
void TSC_EnableKey21(uint8_t KeySensitivity);
void TSC_EnableKey22(uint8_t KeySensitivity);
void TSC_EnableKey23(uint8_t KeySensitivity);
void TSC_EnableKey24(uint8_t KeySensitivity);

/* Key number (1..24) of the strongest key of the last pass, 0 for none. */
uint8_t TSC_GetStrongest(void);

/* One evaluation pass over all 24 channels, once per completed scan. */
void TSC_DataProcessing(void);

/* Sample reduction, called by the scan sequencer. */
uint16_t Sub2data(uint16_t a, uint16_t b);
uint16_t findZJ2base(void);
void median(void);

/* Channel pins. Channel c has its own sense pin and its group's common pin (group =
 * c / 8) on GPIOA or GPIOB, given by a fixed table. Both operations act on the pair,
 * common pin first; a channel of 24 or more has no pins and nothing is written.
 *   IO_Analog:  per pin n, MODER OR 3 << 2n (analog).
 *   IO_Release: per pin n, MODER AND NOT 3 << 2n, MODER OR 1 << 2n (output),
 *               ODR AND NOT 1 << n (driven low). */
void IO_Analog(uint8_t channel);
void IO_Release(uint8_t channel);

/* Clocks GPIOA, B, C, D and F and sets their output speed. Called by TSC_Init. */
void IO_Init(void);

/* PWM period in timer ticks of period index 0, 1, 2 (ucFrequ1..3); 0 for any other. */
uint8_t Get_Frequ(uint8_t FrequNum);

#ifdef __cplusplus
}
#endif

#endif /* TK_LIB_H */
