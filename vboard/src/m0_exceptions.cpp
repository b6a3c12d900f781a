// M0Core's exceptions: faults and how they are taken (a stop, HardFault entry,
// a lockup), exception entry and return, and the special registers.
#include <fmt/format.h>

#include <algorithm>

#include "m0_core.h"
#include "m0/memory.h"

namespace vb {

// The fault recorded in pending_: a stop, a lockup, or HardFault entry.
bool M0Core::take_fault(RunResult& result) {
  // Returns true when the run has to stop with result filled in, and false when the HardFault
  // handler was entered and execution can go on.
  events_ &= ~kEvFault;
  // A fault inside the HardFault handler has no further handler to go to. This is tested before
  // fault_to_handler_, so it is reported as a lockup whichever way that option is set.
  if (ipsr_ == kHardFault) {
    result.stop = CoreStop::Fault;
    result.fault = pending_;
    result.fault.cause = FaultCause::Lockup;
    result.fault.detail = fmt::format("{} in the HardFault handler{}{}", fault_cause_text(pending_.cause),
                                      pending_.detail.empty() ? "" : ": ", pending_.detail);
    return true;
  }
  if (!fault_to_handler_) {
    result.stop = CoreStop::Fault;
    result.fault = pending_;
    return true;
  }
  // Copied because a stacking write or the vector read inside exception_entry can record a fault
  // of its own over pending_; the lockup text below names both.
  const FaultInfo original = pending_;
  if (!exception_entry(kHardFault, original.pc)) {
    events_ &= ~kEvFault;
    result.stop = CoreStop::Fault;
    result.fault = pending_;
    result.fault.cause = FaultCause::Lockup;
    result.fault.detail = fmt::format("{} while entering HardFault for a {}{}{}", fault_cause_text(pending_.cause),
                                      fault_cause_text(original.cause), pending_.detail.empty() ? "" : ": ", pending_.detail);
    return true;
  }
  // The cost of entry is charged only once the entry has succeeded.
  cycle_ += 16;
  return false;
}

// Only records the fault and raises kEvFault; take_fault decides later what becomes of it. pc_
// must still be that of the faulting instruction, since it is stored and used to look up the
// encoding.
void M0Core::fault(FaultCause cause, uint32_t address, unsigned width, bool write, std::string detail) {
  events_ |= kEvFault;
  pending_ = FaultInfo{};
  pending_.cause = cause;
  pending_.pc = pc_;
  pending_.address = address;
  pending_.width = static_cast<uint8_t>(width);
  pending_.write = write;
  pending_.detail = std::move(detail);
  if (cause == FaultCause::FetchError && address == pc_) return;
  // The encoding at the PC.
  Region* r = region_of(pc_);
  // Each halfword is checked against the region's end separately, so a 32-bit encoding cut off
  // there is recorded as its first halfword alone.
  if (r != nullptr && pc_ - r->r.base + 2 <= r->r.size) {
    const uint8_t* p = r->r.host + (pc_ - r->r.base);
    uint32_t h = static_cast<uint32_t>(p[0] | (p[1] << 8));
    // Top five bits of 0x1D or more mark a 32-bit Thumb encoding: 0xF000 gives 0x1E and takes the
    // next halfword in below it, while 0xE7FE gives 0x1C and stays 16 bits.
    if ((h >> 11) >= 0x1D && pc_ - r->r.base + 4 <= r->r.size) h = (h << 16) | static_cast<uint32_t>(p[2] | (p[3] << 8));
    pending_.instruction = h;
  }
}

// ---- Exceptions ----

uint32_t M0Core::bx_write_pc(uint32_t value, uint32_t cost, uint32_t msp_after) {
  // In handler mode a target with top nibble 0xF is an exception return, not an address. The
  // result is the cycle cost: 16 for a return, 0 if the return faulted, otherwise the caller's
  // cost.
  if (handler_mode() && (value >> 28) == 0xF) {
    if (!exception_return(value, msp_after)) return 0;
    return 16;
  }
  interwork(value);
  return cost;
}

// All eight stack writes and the vector read come before any register changes, so a false return
// leaves the registers as they were, though part of the frame may already be in memory.
bool M0Core::exception_entry(uint32_t number, uint32_t return_address) {
  const bool psp = psp_active();
  const uint32_t sp = r_[13];
  // The frame is aligned to 8 bytes, and bit 9 of the stacked xPSR remembers whether 4 bytes were
  // skipped. With SP 0x20000FFC, realign is 1 and the frame starts at 0x20000FD8.
  const uint32_t realign = (sp >> 2) & 1;
  const uint32_t frame = (sp - 0x20) & ~4u;
  const uint32_t words[8] = {r_[0], r_[1], r_[2], r_[3], r_[12], r_[14], return_address, xpsr() | (realign << 9)};
  for (unsigned k = 0; k < 8; ++k) {
    if (!write<4>(frame + 4 * k, words[k])) return false;
  }
  uint32_t vector = 0, ignored = 0;
  if (!read<4>(number * 4, vector, ignored)) return false;
  // Must be worked out before ipsr_ changes below, as it describes the interrupted context: 1 for
  // handler mode, 9 for thread mode on MSP, D for thread mode on PSP.
  r_[14] = handler_mode() ? 0xFFFFFFF1u : (psp ? 0xFFFFFFFDu : 0xFFFFFFF9u);
  if (psp) {
    r_[13] = other_sp_;  // the handler runs on MSP
    other_sp_ = frame;
  } else {
    r_[13] = frame;
  }
  ipsr_ = number;
  spsel_ = false;
  // Bit 0 of the vector sets the Thumb state and is not part of the address.
  t_ = (vector & 1) != 0;
  pc_ = vector & ~1u;
  fetch_word_ = kNoWord;
  code_size_ = 0;
  return true;
}

bool M0Core::exception_return(uint32_t exc_return, uint32_t msp_after) {
  const uint32_t kind = exc_return & 0xF;
  // Bits 27 to 4 must all be ones, and the low nibble must be one of the three values
  // exception_entry produces.
  if ((exc_return & 0x0FFFFFF0u) != 0x0FFFFFF0u || (kind != 0x1 && kind != 0x9 && kind != 0xD)) {
    fault(FaultCause::BadExceptionReturn, exc_return, 0, false,
          fmt::format("exception return with EXC_RETURN 0x{:08X}", exc_return));
    return false;
  }
  const bool to_psp = kind == 0xD;
  const bool to_thread = kind != 0x1;
  // A handler runs on MSP, so PSP is the inactive pointer in other_sp_. msp_after is the caller's
  // value for MSP once its own instruction is done.
  const uint32_t frame = to_psp ? other_sp_ : msp_after;
  uint32_t w[8];
  uint32_t ignored = 0;
  for (unsigned k = 0; k < 8; ++k) {
    if (!read<4>(frame + 4 * k, w[k], ignored)) return false;
  }
  const uint32_t psr = w[7];
  const uint32_t number = psr & 0x3F;
  // Exception number 0 means thread mode, so the mode asked for and the stacked number must agree.
  // The registers are still untouched if they do not.
  if (to_thread != (number == 0)) {
    fault(FaultCause::BadExceptionReturn, exc_return, 0, false,
          fmt::format("exception return to {} mode with a frame of exception {}", to_thread ? "thread" : "handler",
                      number));
    return false;
  }
  r_[0] = w[0];
  r_[1] = w[1];
  r_[2] = w[2];
  r_[3] = w[3];
  r_[12] = w[4];
  r_[14] = w[5];
  pc_ = w[6] & ~1u;
  set_nzcv(psr);
  t_ = ((psr >> 24) & 1) != 0;
  ipsr_ = number;
  // Undoes the alignment of exception_entry: frame 0x20000FD8 plus 0x20 is 0x20000FF8, and a set
  // bit 9 puts back bit 2, giving 0x20000FFC.
  const uint32_t sp = (frame + 0x20) | (((psr >> 9) & 1) << 2);
  if (to_psp) {
    r_[13] = sp;
    other_sp_ = msp_after;
    spsel_ = true;
  } else {
    r_[13] = sp;
    spsel_ = false;
  }
  fetch_word_ = kNoWord;
  code_size_ = 0;
  return true;
}

void M0Core::set_primask(bool on) {
  if (primask_ == on) return;
  primask_ = on;
  host_.on_primask(on, here());
}

void M0Core::set_spsel(bool on) {
  const bool before = psp_active();
  spsel_ = on;
  // r_[13] holds the stack pointer in use and other_sp_ the inactive one, so they trade places
  // only when the choice really changes.
  if (psp_active() != before) std::swap(r_[13], other_sp_);
}

uint32_t M0Core::xpsr() const {
  return (flag_n() ? 1u << 31 : 0u) | (flag_z() ? 1u << 30 : 0u) | (flag_c() << 29) |
         (flag_v() ? 1u << 28 : 0u) | (t_ ? 1u << 24 : 0u) | ipsr_;
}

uint32_t M0Core::read_special(unsigned sysm) const {
  switch (sysm >> 3) {
    case 0: {
      // Bit 0 of sysm adds the exception number and bit 2 leaves out the flags: 3 reads both, 5
      // the number alone. The mask keeps the T bit out, so it reads as zero.
      uint32_t v = 0;
      if (sysm & 1) v |= ipsr_;
      if ((sysm & 4) == 0) v |= xpsr() & 0xF0000000u;
      return v;
    }
    case 1:
      if ((sysm & 7) == 0) return psp_active() ? other_sp_ : r_[13];
      if ((sysm & 7) == 1) return psp_active() ? r_[13] : other_sp_;
      return 0;
    case 2:
      if ((sysm & 7) == 0) return primask_ ? 1 : 0;
      if ((sysm & 7) == 4) return spsel_ ? 2 : 0;
      return 0;
    default: return 0;
  }
}

void M0Core::write_special(unsigned sysm, uint32_t value) {
  switch (sysm >> 3) {
    case 0:
      // Only the flags can be written here; the exception number in value is ignored.
      if ((sysm & 4) == 0) {
        set_nzcv(value);
      }
      break;
    case 1:
      if ((sysm & 7) == 0) (psp_active() ? other_sp_ : r_[13]) = value & ~3u;
      if ((sysm & 7) == 1) (psp_active() ? r_[13] : other_sp_) = value & ~3u;
      break;
    case 2:
      if ((sysm & 7) == 0) set_primask((value & 1) != 0);
      // Ignored in handler mode, where the handler has to stay on MSP.
      if ((sysm & 7) == 4 && !handler_mode()) set_spsel(((value >> 1) & 1) != 0);
      break;
    default: break;
  }
}

}  // namespace vb
