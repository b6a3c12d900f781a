// TOUCH, the touch-control block: CR selects the group (bits 24..26) and the
// channel (bits 0..23) that are connected to the charge path and the comparator;
// CFGR holds one byte of switches per group (bits 8g..8g+4) and the block enable
// (bit 24). What the switches must be for a measurement to run is the
// measurement model's business (electrodes.h). Reserved bits read 0.
#pragma once

#include <cstdint>

#include "vboard/models/hooks.h"
#include "vboard/registers.h"

namespace vb {

class TouchControl : public RegisterBlock {
 public:
  static constexpr uint32_t kCR = 0x00;
  static constexpr uint32_t kCFGR = 0x04;
  static constexpr uint32_t kCrWritable = 0x07FFFFFF;
  static constexpr uint32_t kCfgrWritable = 0x011F1F1F;

  // Writes of CR and CFGR are followed by the listener (set_hooks()).
  TouchControl();

  uint32_t cr() const { return cr_->value; }
  uint32_t cfgr() const { return cfgr_->value; }

 protected:
  void on_reset() override;

 private:
  Register* cr_;
  Register* cfgr_;
};

}  // namespace vb
