// The comparator (COMP, one register CSR) and the DAC that gives it its
// threshold (CTRL, DATA1). Two blocks, because they sit at separate addresses of
// one bus slot; both are clocked by RCC APB2ENR bit 0.
//
// CSR bits 13..0 are the comparator's set-up (bit 0 enables it, bits 3..1 select
// its input); bit 14 reads its output and is not written. The output comes from
// the measurement model and is low while the comparator is disabled.
#pragma once

#include <cstdint>
#include <functional>

#include "vboard/models/hooks.h"
#include "vboard/registers.h"

namespace vb {

class Comp : public RegisterBlock {
 public:
  static constexpr uint32_t kCSR = 0x00;  // at 0x4001001C
  static constexpr uint32_t kOutput = 1u << 14;
  static constexpr uint32_t kSetup = 0x00003FFF;

  Comp();

  uint32_t setup() const { return csr_->value & kSetup; }
  bool enabled() const { return (csr_->value & 1u) != 0; }
  // The output as CSR bit 14 shows it now.
  bool output() const;

  void set_output_source(std::function<bool()> source) { output_ = std::move(source); }
  // Writes of CSR are followed by the listener (set_hooks()).

 protected:
  void on_reset() override { hooks().after(); }

 private:
  uint32_t csr_shown(const Register& r) const;
  Register* csr_;
  std::function<bool()> output_;
};

class Dac : public RegisterBlock {
 public:
  static constexpr uint32_t kCTRL = 0x00;   // at 0x40010020
  static constexpr uint32_t kDATA1 = 0x04;  // at 0x40010024, 12 bits

  Dac();

  uint32_t ctrl() const { return ctrl_->value; }
  uint32_t data1() const { return data1_->value; }
  // Writes of CTRL and DATA1 are followed by the listener (set_hooks()).

 protected:
  void on_reset() override { hooks().after(); }

 private:
  Register* ctrl_;
  Register* data1_;
};

}  // namespace vb
