/*
 * Declares the registers of the comparator and the DAC, whose writes their listener follows; a
 * read of CSR joins the stored set-up bits with an output level computed at that moment.
 */
#include "vboard/models/comp_dac.h"

namespace vb {

Comp::Comp() : RegisterBlock("COMP") {
  // Bit 14 shows the output; bits 31..15 are reserved.
  csr_ = add("CSR", kCSR, 4).read_only(kOutput).only(kSetup | kOutput).follow(Follow::Changes).live<&Comp::csr_shown>();
}

uint32_t Comp::csr_shown(const Register& r) const { return (r.value & kSetup) | (output() ? kOutput : 0u); }

bool Comp::output() const { return enabled() && output_ && output_(); }

Dac::Dac() : RegisterBlock("DAC") {
  ctrl_ = add("CTRL", kCTRL, 4).follow(Follow::Changes);
  data1_ = add("DATA1", kDATA1, 4).only(0x00000FFF).follow(Follow::Changes);
}

}  // namespace vb
