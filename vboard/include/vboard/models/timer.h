// A general-purpose timer as TIM1 and TIM3 use it: an up-counter with prescaler
// and auto-reload, compare registers for PWM (whose output the measurement model
// checks), and input capture on channel 1.
//
// Counting: while CR1 bit 0 is set, CNT counts up one per PSC + 1 core cycles
// from the value it was last set to, and after ARR it goes on from 0 (a counter
// above ARR first counts up to 0xFFFF). CNT is computed from the clock when read,
// so a running timer costs nothing. Writing CNT, or EGR bit 0 (update event:
// counter to 0), sets the counter; ARR and PSC take effect at once (their preload
// is not modelled: the firmware writes them while the timer is stopped). Only up
// counting is modelled (CR1 bits 4..6 clear), no one-pulse mode.
//
// Capture on channel 1 (CCMR1 bits 1..0 not 0): capture() stores the count at the
// capture into CCR1 and sets SR bit 1 (CC1IF); a second capture before CCR1 was
// read sets SR bit 9 (overcapture). Reading CCR1 clears SR bit 1; SR bits are
// also cleared by writing 0 to them. In capture mode CCR1 is read-only. SR has no
// other flags (no update flag). EGR reads 0.
#pragma once

#include <cstdint>
#include <string>

#include "vboard/clock.h"
#include "vboard/models/hooks.h"
#include "vboard/peripheral.h"

namespace vb {

class Timer : public RegisterBlock {
 public:
  static constexpr uint32_t kCR1 = 0x00, kCR2 = 0x04, kSMCR = 0x08, kSR = 0x10, kEGR = 0x14, kCCMR1 = 0x18, kCCMR2 = 0x1C,
                            kCCER = 0x20, kCNT = 0x24, kPSC = 0x28, kARR = 0x2C, kCCR1 = 0x34, kCCR2 = 0x38, kCCR3 = 0x3C,
                            kBDTR = 0x44;
  static constexpr uint32_t kCC1IF = 1u << 1;
  static constexpr uint32_t kCC1OF = 1u << 9;

  Timer(std::string name, const Clock& clock);

  bool running() const { return running_; }
  // CNT now, and what it will be (or was) at a cycle while the timer keeps its
  // present state; a stopped timer holds its count.
  uint32_t count() const { return count_at(clock_.now()); }
  uint32_t count_at(uint64_t cycle) const;
  // The cycle the counter was last set at while running (start, CNT write, update
  // event), and how many times the counter has been started (CR1 bit 0 from 0 to
  // 1) since construction.
  uint64_t counter_set_cycle() const { return set_cycle_; }
  uint64_t starts() const { return starts_; }
  uint32_t prescaler() const { return psc_; }
  uint32_t auto_reload() const { return arr_; }

  // Input capture on channel 1 at `cycle` (not after now).
  void capture(uint64_t cycle);
  bool capture_mode() const { return (ccmr1_->value & 3u) != 0; }
  uint32_t status() const;  // SR, after any capture due by now
  uint32_t ccr1() const;    // CCR1, without clearing SR bit 1
  // What a register holds, with no hook run (CNT: the count when last set or stopped).
  uint32_t stored(uint32_t offset) const { return reg(offset).value; }

  void set_hooks(BlockHooks hooks) { hooks_ = std::move(hooks); }

 protected:
  void on_reset() override;

 private:
  void anchor(uint32_t value);  // the counter is `value` now
  uint32_t& cnt_value() { return cnt_->value; }

  const Clock& clock_;
  BlockHooks hooks_;
  Register* cr1_;
  Register* sr_;
  Register* ccmr1_;
  Register* cnt_;
  Register* ccr1_;

  bool running_ = false;
  uint64_t anchor_cycle_ = 0;
  uint32_t anchor_value_ = 0;
  uint64_t set_cycle_ = 0;
  uint64_t starts_ = 0;
  uint32_t psc_ = 0;
  uint32_t arr_ = 0xFFFF;
};

}  // namespace vb
