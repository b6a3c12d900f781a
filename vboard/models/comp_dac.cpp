#include "vboard/models/comp_dac.h"

namespace vb {

Comp::Comp() : RegisterBlock("COMP") {
  csr_ = add("CSR", kCSR, 4);
  csr_->writable = kSetup;
  csr_->on_read = [this](Register& r) { return (r.value & kSetup) | (output() ? kOutput : 0u); };
  csr_->on_write = [this](Register&, uint32_t) {
    hooks().before();
    hooks().after();
  };
}

bool Comp::output() const { return enabled() && output_ && output_(); }

Dac::Dac() : RegisterBlock("DAC") {
  ctrl_ = add("CTRL", kCTRL, 4);
  data1_ = add("DATA1", kDATA1, 4);
  data1_->writable = 0x00000FFF;
  for (Register* r : {ctrl_, data1_}) {
    r->on_write = [this](Register&, uint32_t) {
      hooks().before();
      hooks().after();
    };
  }
}

}  // namespace vb
