// Shared set-up of the model tests: a clock, the models on a bus, and the
// firmware's register sequences (as the firmware writes them: each access at its
// register's width, a few core cycles apart), with no CPU.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "vboard/bus.h"
#include "vboard/clock.h"
#include "vboard/error.h"
#include "vboard/models.h"

namespace vbtest {

// Addresses written out as the firmware has them.
inline constexpr uint32_t RCC = 0x40021000, RCC_CR = RCC + 0x00, RCC_CFGR = RCC + 0x04, RCC_CIR = RCC + 0x08,
                          RCC_AHBENR = RCC + 0x14, RCC_APB2ENR = RCC + 0x18, RCC_APB1ENR = RCC + 0x1C, RCC_CFGR2 = RCC + 0x2C,
                          RCC_CFGR3 = RCC + 0x30, RCC_CR2 = RCC + 0x34;
inline constexpr uint32_t FLASH_ACR = 0x40022000;
inline constexpr uint32_t SYSCFG_CFGR1 = 0x40010000, COMP_CSR = 0x4001001C, DAC_CTRL = 0x40010020, DAC_DATA1 = 0x40010024;
inline constexpr uint32_t TOUCH_CR = 0x40024000, TOUCH_CFGR = 0x40024004;
inline constexpr uint32_t TIM1 = 0x40012C00, TIM3 = 0x40000400;
inline constexpr uint32_t CR1 = 0x00, CR2 = 0x04, SMCR = 0x08, SR = 0x10, EGR = 0x14, CCMR1 = 0x18, CCMR2 = 0x1C, CCER = 0x20,
                          CNT = 0x24, PSC = 0x28, ARR = 0x2C, CCR1 = 0x34, CCR2 = 0x38, CCR3 = 0x3C, BDTR = 0x44;
inline constexpr uint32_t MODER = 0x00, OTYPER = 0x04, OSPEEDR = 0x08, PUPDR = 0x0C, ODR = 0x14, BSRR = 0x18, BRR = 0x28;

inline uint32_t gpio_base(char port) {
  switch (port) {
    case 'A': return 0x48000000;
    case 'B': return 0x48000400;
    case 'C': return 0x48000800;
    case 'D': return 0x48000C00;
    case 'F': return 0x48001400;
  }
  throw vb::Error(std::string("no port ") + port);
}

struct Pin {
  char port;
  int pin;
};

// The channel pin map, as the board is wired.
inline Pin sense_pin(int channel) {
  static const Pin kSense[24] = {{'A', 0},  {'A', 1},  {'A', 2},  {'A', 3},  {'A', 5},  {'A', 6},  {'A', 7},  {'B', 1},
                                 {'B', 0},  {'B', 2},  {'B', 10}, {'B', 11}, {'B', 13}, {'B', 14}, {'B', 15}, {'A', 8},
                                 {'A', 9},  {'A', 10}, {'A', 11}, {'A', 12}, {'A', 14}, {'A', 15}, {'B', 3},  {'B', 4}};
  return kSense[channel];
}
inline Pin common_pin(int group) {
  static const Pin kCommon[3] = {{'A', 4}, {'B', 12}, {'A', 13}};
  return kCommon[group];
}

class Rig {
 public:
  explicit Rig(vb::ModelOptions options = {}) : models(clock, options), bus(clock) {
    models.attach(bus);
    bus.set_clock_enables(models.clock_enables());
  }

  // One bus access as the core makes it: it takes a couple of cycles.
  uint32_t rd(uint32_t address, unsigned width) {
    clock.advance(2);
    return bus.read(address, width, 0);
  }
  void wr(uint32_t address, unsigned width, uint32_t value) {
    clock.advance(2);
    bus.write(address, width, value, 0);
  }
  void set(uint32_t address, unsigned width, uint32_t mask) { wr(address, width, rd(address, width) | mask); }
  void clear(uint32_t address, unsigned width, uint32_t mask) { wr(address, width, rd(address, width) & ~mask); }

  // ---- the firmware's start-up of the front end
  void enable_clocks() {
    set(RCC_APB1ENR, 4, 0x10000000);
    set(RCC_APB2ENR, 4, 0x00000001);
    for (uint32_t m : {0x00020000u, 0x00040000u, 0x00080000u, 0x00100000u, 0x00400000u}) set(RCC_AHBENR, 4, m);
  }
  void touch_init() {
    set(RCC_AHBENR, 4, 0x01000000);
    wr(TOUCH_CR, 4, 0);
    for (uint32_t m : {0x01000000u, 0x00000002u, 0x00000200u, 0x00020000u}) set(TOUCH_CFGR, 4, m);
  }
  void tim1_init() {
    set(RCC_APB2ENR, 4, 0x00000800);
    wr(TIM1 + CNT, 4, 0);
    wr(TIM1 + PSC, 2, 0);
    wr(TIM1 + ARR, 4, 17);
    wr(TIM1 + CCR1, 4, 9);
    wr(TIM1 + CCR2, 4, 9);
    wr(TIM1 + BDTR, 2, 0x8001);
    set(TIM1 + EGR, 2, 0x0001);
  }
  void tim3_init() {
    set(RCC_APB1ENR, 4, 0x00000002);
    clear(TIM3 + CR1, 2, 0x0001);
    wr(TIM3 + ARR, 4, 36000);
    wr(TIM3 + PSC, 2, 0);
    wr(TIM3 + SMCR, 2, 0x0050);
    wr(TIM3 + CCMR1, 2, 0x0001);
    wr(TIM3 + CCER, 2, 0x0001);
  }
  void comp_init() {
    wr(DAC_DATA1, 4, 0x3F);
    wr(DAC_CTRL, 4, 0);
    set(DAC_CTRL, 4, 0x00000001);
    wr(COMP_CSR, 4, 0x00000604);
    set(COMP_CSR, 4, 0x00000001);
  }
  void init() {
    enable_clocks();
    touch_init();
    tim1_init();
    tim3_init();
    comp_init();
  }

  // ---- one measurement, split where tests break things
  void pins_analog(int channel) {
    for (Pin p : {common_pin(channel / 8), sense_pin(channel)}) set(gpio_base(p.port) + MODER, 4, 3u << (2 * p.pin));
  }
  void tim1_channel(int group, uint32_t period) {
    static const uint32_t kCr2[3] = {0x0040, 0x0050, 0x0060};
    static const uint32_t kCcer[3] = {0x0005, 0x0050, 0x0500};
    wr(TIM1 + CR2, 2, kCr2[group]);
    if (group == 2) {
      wr(TIM1 + CCMR2, 2, 0x0068);
    } else {
      wr(TIM1 + CCMR1, 2, group == 0 ? 0x0068 : 0x6800);
    }
    wr(TIM1 + CCER, 2, kCcer[group]);
    wr(TIM1 + CNT, 4, 0);
    wr(TIM1 + PSC, 2, 0);
    wr(TIM1 + ARR, 4, period - 1);
    wr(TIM1 + CCR1 + 4 * static_cast<uint32_t>(group), 4, period / 2);
    wr(TIM1 + BDTR, 2, 0x8001);
    set(TIM1 + EGR, 2, 0x0001);
  }
  void comp_group(int group) {
    static const uint32_t kCsr[3] = {0x605, 0x609, 0x607};
    wr(COMP_CSR, 4, kCsr[group]);
  }
  void charge_select(int channel) {
    const int g = channel / 8, s = 8 * g;
    set(TOUCH_CFGR, 4, 0x18u << s);
    set(TOUCH_CR, 4, 1u << (24 + g));
    clock.advance(40);  // settle wait
    set(TOUCH_CR, 4, 1u << channel);
    clear(TOUCH_CFGR, 4, 0x18u << s);
    set(TOUCH_CFGR, 4, 0x04u << s);
    set(TOUCH_CFGR, 4, 0x01u << s);
    set(TOUCH_CFGR, 4, 0x08u << s);
  }
  void tim1_on() {
    wr(TIM1 + CNT, 4, 0);
    set(TIM1 + CR1, 2, 0x0001);
  }
  // TIM3_ON; returns the cycle of its update event, from which TIM3 counts.
  uint64_t tim3_on() {
    wr(TIM3 + CNT, 4, 0);
    set(TIM3 + CR1, 2, 0x0001);
    const uint32_t egr = rd(TIM3 + EGR, 2);
    clock.advance(2);
    const uint64_t at = clock.now();
    bus.write(TIM3 + EGR, 2, egr | 0x0001, 0);
    return at;
  }
  // Everything up to (not including) TIM3_ON.
  void prepare(int channel, uint32_t period) {
    pins_analog(channel);
    tim1_channel(channel / 8, period);
    comp_group(channel / 8);
    charge_select(channel);
    tim1_on();
  }
  uint64_t start(int channel, uint32_t period) {
    prepare(channel, period);
    return tim3_on();
  }

  // Polls TIM3 SR every `step` cycles until bit 1 is set; the cycle it was first
  // seen at, or 0 when it was not within `limit` cycles.
  uint64_t wait_capture(uint64_t limit, uint64_t step = 16) {
    const uint64_t end = clock.now() + limit;
    while (clock.now() < end) {
      if (rd(TIM3 + SR, 2) & 0x2) return clock.now();
      clock.advance(step);
    }
    return 0;
  }
  bool comparator_high() { return (rd(COMP_CSR, 4) & (1u << 14)) != 0; }

  // The collection, as the scan step makes it: returns the captured ticks (0 for
  // an empty measurement) and tears the measurement down.
  uint32_t collect() {
    uint32_t ticks = 0;
    if ((rd(TIM3 + SR, 2) & 0x2) || comparator_high()) {
      if (rd(TIM3 + SR, 2) & 0x2) ticks = rd(TIM3 + CCR1, 4) & 0xFFFF;
      rd(TIM1 + ARR, 4);
    }
    clear(TIM1 + CR1, 2, 0x0001);
    clear(TIM3 + CR1, 2, 0x0001);
    clear(TOUCH_CFGR, 4, 0x00000018);
    clear(TOUCH_CFGR, 4, 0x00001800);
    clear(TOUCH_CFGR, 4, 0x00180000);
    wr(TOUCH_CR, 4, rd(TOUCH_CR, 4) & 0xF8000000);
    clear(TOUCH_CFGR, 4, 0x00000001);
    clear(TOUCH_CFGR, 4, 0x00000100);
    clear(TOUCH_CFGR, 4, 0x00010000);
    return ticks;
  }
  void release_pins(int channel) {
    for (Pin p : {common_pin(channel / 8), sense_pin(channel)}) {
      const uint32_t base = gpio_base(p.port);
      clear(base + MODER, 4, 3u << (2 * p.pin));
      set(base + MODER, 4, 1u << (2 * p.pin));
      clear(base + ODR, 2, 1u << p.pin);
    }
  }

  // A whole measurement: start, wait for the capture, collect.
  uint32_t measure(int channel, uint32_t period, uint64_t limit = 200'000) {
    start(channel, period);
    wait_capture(limit);
    const uint32_t ticks = collect();
    release_pins(channel);
    return ticks;
  }

  vb::Electrodes& electrodes() { return models.electrodes(); }

  vb::Clock clock;
  vb::Models models;
  vb::Bus bus;
};

inline vb::ModelOptions fixed_phase(uint32_t phase) {
  vb::ModelOptions o;
  o.electrodes.phase = phase;
  return o;
}

}  // namespace vbtest
