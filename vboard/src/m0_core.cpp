// The board's own ARMv6-M core: run loop, memory paths, exceptions, decoder and
// instruction handlers. The model (costs, flash interface, faults) is described
// in m0_core.h.
#include "m0_core.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace vb {

// ---- Memory ----

M0Core::Region* M0Core::region_slow(uint32_t address) const {
  // Regions are tried in the order they were mapped, so the first one mapped wins an overlap. One
  // unsigned comparison checks both bounds: for base 0x20000000, address 0x1FFFFFFF gives offset
  // 0xFFFFFFFF, which is beyond the size.
  for (const auto& r : regions_) {
    if (address - r->r.base < r->r.size) return r.get();
  }
  return nullptr;
}

void M0Core::unaligned(uint32_t address, unsigned width, bool write, uint32_t value) {
  fault(FaultCause::UnalignedAccess, address, width, write,
        fmt::format("unaligned {}-bit {} of 0x{:08X}", 8 * width, write ? "write" : "read", address));
  // fault() has just reset pending_, so the value must be stored after it. Width 4 is handled
  // apart because shifting a 32-bit value by 32 is undefined; width 2 keeps value & 0xFFFF.
  if (write) pending_.value = width == 4 ? value : value & ((1u << (8 * width)) - 1);
}

// Reads W bytes, zero-extended, and adds the region's wait states to cost. A false result means a
// fault is pending and neither value nor cost was changed, so a handler can return at once with
// its registers intact.
template <unsigned W>
inline bool M0Core::read(uint32_t address, uint32_t& value, uint32_t& cost) {
  if (W > 1 && (address & (W - 1)) != 0) {
    unaligned(address, W, false, 0);
    return false;
  }
  Region* r = top_[address >> 24];
  const uint32_t off = address - r->r.base;
  // An empty slot points at sentinel_, whose size is 0, so it fails this test without a null
  // check. An address in the slot but outside its region fails it too and goes to the slower
  // paths.
  if (off < r->r.size && !r->watch_reads) {
    const uint8_t* p = r->r.host + off;
    if constexpr (W == 4) {
      uint32_t v;
      std::memcpy(&v, p, 4);
      value = v;
    } else if constexpr (W == 2) {
      uint16_t v;
      std::memcpy(&v, p, 2);
      value = v;
    } else {
      value = *p;
    }
    cost += r->wait;
    return true;
  }
  // Normally an empty slot proves that no region is there and the bus can be asked directly. A
  // region that runs past the end of the address space may leave its slots empty, see map(), so
  // once one exists the regions must be searched first.
  if (r == &sentinel_ && !wrapping_region_) return read_io<W>(address, value);  // no region there
  return read_slow<W>(address, value, cost);
}

// Takes the reads that the fast path turned down: watched regions, and addresses whose slot points
// at another region.
template <unsigned W>
bool M0Core::read_slow(uint32_t address, uint32_t& value, uint32_t& cost) {
  Region* r = first_region(address);
  if (r != nullptr) {
    const uint8_t* p = r->r.host + (address - r->r.base);
    // Cleared first so that copying W bytes zero-extends the result. This relies on a
    // little-endian host, where the copied bytes are the low ones.
    value = 0;
    std::memcpy(&value, p, W);
    cost += r->wait;
    if (r->watch_reads) {
      for (const Watch& w : watches_) {
        // Two ranges overlap when each starts before the other ends. A word read at 0x20000000
        // hits a one-byte watch at 0x20000002, since 0x20000000 < 0x20000003 and 0x20000002 <
        // 0x20000004. The loop stops at the first match, so one access gives at most one callback
        // however many watches cover it.
        if (w.reads && address < w.address + w.size && w.address < address + W) {
          host_.on_watch(address, W, false, value, value, here());
          break;
        }
      }
    }
    return true;
  }
  return read_io<W>(address, value);
}

// Asks the host for an address outside the regions. The host reports failure through ok, and its
// last_error() becomes the detail of the bus fault.
template <unsigned W>
bool M0Core::read_io(uint32_t address, uint32_t& value) {
  bool ok = true;
  const uint32_t v = host_.bus_read(address, W, here(), ok);
  if (!ok) {
    fault(FaultCause::BusError, address, W, false, host_.last_error());
    return false;
  }
  value = W == 4 ? v : (v & ((1u << (8 * W)) - 1));
  return true;
}

// Stores the low W bytes of value. A false result means a fault is pending and the store did not
// happen. Unlike read() it has no cost argument: a store takes the cycles in its table entry and
// no wait states.
template <unsigned W>
inline bool M0Core::write(uint32_t address, uint32_t value) {
  if (W > 1 && (address & (W - 1)) != 0) {
    unaligned(address, W, true, value);
    return false;
  }
  Region* r = top_[address >> 24];
  const uint32_t off = address - r->r.base;
  if (off < r->r.size && r->plain_store(off, W)) {
    uint8_t* p = r->r.host + off;
    if constexpr (W == 4) {
      uint32_t old;
      std::memcpy(&old, p, 4);
      // changed() runs only when the bytes differ, so storing the same value again does not count
      // as a change of the RAM.
      if (old != value) {
        std::memcpy(p, &value, 4);
        changed(*r, off);
      }
    } else if constexpr (W == 2) {
      uint16_t old, v = static_cast<uint16_t>(value);
      std::memcpy(&old, p, 2);
      if (old != v) {
        std::memcpy(p, &v, 2);
        changed(*r, off);
      }
    } else {
      const uint8_t v = static_cast<uint8_t>(value);
      if (*p != v) {
        *p = v;
        changed(*r, off);
      }
    }
    return true;
  }
  if (r == &sentinel_ && !wrapping_region_) return write_io<W>(address, value);  // no region there
  return write_slow<W>(address, value);
}

template <unsigned W>
bool M0Core::write_slow(uint32_t address, uint32_t value) {
  // Cut to the width first, so that the comparison with old and the values reported to the host
  // hold only the bytes that are stored.
  if (W < 4) value &= (1u << (8 * W)) - 1;
  Region* r = first_region(address);
  if (r != nullptr) {
    if (!r->r.writable) {
      fault(FaultCause::BusError, address, W, true,
            fmt::format("write of 0x{:X} to read-only address 0x{:08X} (width {})", value, address, 8 * W));
      // Set after fault(), which starts pending_ afresh.
      pending_.value = value;
      return false;
    }
    uint8_t* p = r->r.host + (address - r->r.base);
    uint32_t old = 0;
    std::memcpy(&old, p, W);
    if (old != value) {
      std::memcpy(p, &value, W);
      changed(*r, address - r->r.base);
      // The program has overwritten bytes that some region has executed. Entries decoded from them
      // must go back to h_decode, or the old instructions would keep running. An unchanged store
      // needs none of this, because the decoded form still matches.
      if (r->shared_code) drop_code_host(p, p + W);
    }
    if (r->watch_writes) {
      for (const Watch& w : watches_) {
        // The callback comes after the store, so the host finds the new value in memory and gets
        // the previous one as an argument. A store that changes nothing is reported too.
        if (w.writes && address < w.address + w.size && w.address < address + W) {
          host_.on_watch(address, W, true, value, old, here());
          break;
        }
      }
    }
    return true;
  }
  return write_io<W>(address, value);
}

// The counterpart of read_io(): a refused store becomes a bus fault carrying the host's message
// and the value cut to its width.
template <unsigned W>
bool M0Core::write_io(uint32_t address, uint32_t value) {
  if (W < 4) value &= (1u << (8 * W)) - 1;
  bool ok = true;
  host_.bus_write(address, W, value, here(), ok);
  if (!ok) {
    fault(FaultCause::BusError, address, W, true, host_.last_error());
    pending_.value = value;
    return false;
  }
  return true;
}

namespace {

using Insn = M0Core::Insn;

// Exception numbers as kept in ipsr_. exception_entry() reads the vector at number * 4, so
// HardFault's is at 0x0C and SVCall's at 0x2C.
constexpr uint32_t kHardFault = 3;
constexpr uint32_t kSvCall = 11;

// Sign-extends the low bits of value, which must have nothing set above them. For 8 bits, 0x80
// becomes (0x80 ^ 0x80) - 0x80 = 0xFFFFFF80, and 0x7F becomes 0xFF - 0x80 = 0x7F.
inline uint32_t sext(uint32_t value, unsigned bits) {
  const uint32_t m = 1u << (bits - 1);
  return (value ^ m) - m;
}

// The flags are kept as 0 or 1, which lets h_bcond() compare n_ with v_ directly and xpsr() shift
// them into place.
inline void nz(M0Core& c, uint32_t r) {
  c.n_ = static_cast<uint8_t>(r >> 31);
  c.z_ = r == 0;
}

// AddWithCarry with the flags.
inline uint32_t awc(M0Core& c, uint32_t a, uint32_t b, uint32_t carry) {
  // Subtraction comes through here as a + ~b + 1, so a set carry means no borrow. 5 - 3 is 5 +
  // 0xFFFFFFFC + 1 = 0x100000002, giving 2 with C set; 3 - 5 gives 0xFFFFFFFE with C clear and N
  // set.
  const uint64_t u = static_cast<uint64_t>(a) + b + carry;
  const uint32_t r = static_cast<uint32_t>(u);
  c.c_ = static_cast<uint8_t>(u >> 32);
  // Signed overflow: a and b have the same sign and the result has the other. 0x7FFFFFFF + 1 gives
  // 0x80000000 and sets V.
  c.v_ = static_cast<uint8_t>((~(a ^ b) & (a ^ r)) >> 31);
  nz(c, r);
  return r;
}

// Ends a handler that completes without a branch. Until this point pc_ still addresses the
// instruction itself, which is what fault() records.
inline uint32_t next(M0Core& c, const Insn& i) {
  c.pc_ += i.size;
  return i.cycles;
}

// Short phrases for use inside the lockup messages of take_fault().
const char* cause_words(FaultCause c) {
  switch (c) {
    case FaultCause::None: return "no fault";
    case FaultCause::UndefinedInstruction: return "undefined instruction";
    case FaultCause::UnalignedAccess: return "unaligned access";
    case FaultCause::BusError: return "bus error";
    case FaultCause::FetchError: return "instruction fetch error";
    case FaultCause::BadExceptionReturn: return "bad exception return";
    case FaultCause::Lockup: return "lockup";
  }
  return "fault";
}

// ---- Instruction handlers. Each returns the cycles it took (0 after a fault
// or a BKPT, which do not complete). They are always inlined into their
// entries (chained() below), which GCC stops doing on its own in a unit this
// large. ----

// Shifts by immediate.
[[gnu::always_inline]] inline uint32_t h_movs(M0Core& c, const Insn& i) {
  // The decoder sends LSL by 0 here. It sets N and Z but must leave C alone, which h_lsl_imm()
  // could not do.
  const uint32_t r = c.r_[i.m];
  c.r_[i.d] = r;
  nz(c, r);
  return next(c, i);
}
[[gnu::always_inline]] inline uint32_t h_lsl_imm(M0Core& c, const Insn& i) {
  const uint32_t x = c.r_[i.m];
  // The carry is the last bit shifted out. imm is 1 to 31, because the decoder handles 0 apart, so
  // neither shift count reaches 32. For x = 0x80000001 and imm 1, C becomes 1 and the result is 2.
  c.c_ = (x >> (32 - i.imm)) & 1;
  const uint32_t r = x << i.imm;
  c.r_[i.d] = r;
  nz(c, r);
  return next(c, i);
}
[[gnu::always_inline]] inline uint32_t h_lsr_imm(M0Core& c, const Insn& i) {
  const uint32_t x = c.r_[i.m];
  // Shifting right by imm pushes bit imm - 1 out last. An encoded 0 goes to h_lsr32(), so this
  // count does not go below 0.
  c.c_ = (x >> (i.imm - 1)) & 1;
  const uint32_t r = x >> i.imm;
  c.r_[i.d] = r;
  nz(c, r);
  return next(c, i);
}
[[gnu::always_inline]] inline uint32_t h_lsr32(M0Core& c, const Insn& i) {
  // An encoded amount of 0 stands for a shift by 32: nothing remains, and bit 31 was the last one
  // out.
  c.c_ = static_cast<uint8_t>(c.r_[i.m] >> 31);
  c.r_[i.d] = 0;
  nz(c, 0);
  return next(c, i);
}
[[gnu::always_inline]] inline uint32_t h_asr_imm(M0Core& c, const Insn& i) {
  const uint32_t x = c.r_[i.m];
  c.c_ = (x >> (i.imm - 1)) & 1;
  const uint32_t r = static_cast<uint32_t>(static_cast<int32_t>(x) >> i.imm);
  c.r_[i.d] = r;
  nz(c, r);
  return next(c, i);
}
[[gnu::always_inline]] inline uint32_t h_asr32(M0Core& c, const Insn& i) {
  const uint32_t x = c.r_[i.m];
  c.c_ = static_cast<uint8_t>(x >> 31);
  // A shift by 32 is undefined in C++. Shifting by 31 already fills the word with the sign bit,
  // which is the same result.
  const uint32_t r = static_cast<uint32_t>(static_cast<int32_t>(x) >> 31);
  c.r_[i.d] = r;
  nz(c, r);
  return next(c, i);
}

// Add, subtract, move, compare.
[[gnu::always_inline]] inline uint32_t h_add_reg(M0Core& c, const Insn& i) {
  c.r_[i.d] = awc(c, c.r_[i.n], c.r_[i.m], 0);
  return next(c, i);
}
[[gnu::always_inline]] inline uint32_t h_sub_reg(M0Core& c, const Insn& i) {
  c.r_[i.d] = awc(c, c.r_[i.n], ~c.r_[i.m], 1);
  return next(c, i);
}
[[gnu::always_inline]] inline uint32_t h_add_imm(M0Core& c, const Insn& i) {
  c.r_[i.d] = awc(c, c.r_[i.n], i.imm, 0);
  return next(c, i);
}
[[gnu::always_inline]] inline uint32_t h_sub_imm(M0Core& c, const Insn& i) {
  c.r_[i.d] = awc(c, c.r_[i.n], ~i.imm, 1);
  return next(c, i);
}
[[gnu::always_inline]] inline uint32_t h_mov_imm(M0Core& c, const Insn& i) {
  c.r_[i.d] = i.imm;
  nz(c, i.imm);
  return next(c, i);
}
[[gnu::always_inline]] inline uint32_t h_cmp_imm(M0Core& c, const Insn& i) {
  awc(c, c.r_[i.n], ~i.imm, 1);
  return next(c, i);
}

// Data processing (register).
[[gnu::always_inline]] inline uint32_t h_and(M0Core& c, const Insn& i) {
  const uint32_t r = c.r_[i.d] & c.r_[i.m];
  c.r_[i.d] = r;
  nz(c, r);
  return next(c, i);
}
[[gnu::always_inline]] inline uint32_t h_eor(M0Core& c, const Insn& i) {
  const uint32_t r = c.r_[i.d] ^ c.r_[i.m];
  c.r_[i.d] = r;
  nz(c, r);
  return next(c, i);
}
[[gnu::always_inline]] inline uint32_t h_orr(M0Core& c, const Insn& i) {
  const uint32_t r = c.r_[i.d] | c.r_[i.m];
  c.r_[i.d] = r;
  nz(c, r);
  return next(c, i);
}
[[gnu::always_inline]] inline uint32_t h_bic(M0Core& c, const Insn& i) {
  const uint32_t r = c.r_[i.d] & ~c.r_[i.m];
  c.r_[i.d] = r;
  nz(c, r);
  return next(c, i);
}
[[gnu::always_inline]] inline uint32_t h_mvn(M0Core& c, const Insn& i) {
  const uint32_t r = ~c.r_[i.m];
  c.r_[i.d] = r;
  nz(c, r);
  return next(c, i);
}
[[gnu::always_inline]] inline uint32_t h_tst(M0Core& c, const Insn& i) {
  nz(c, c.r_[i.d] & c.r_[i.m]);
  return next(c, i);
}
// Shifts by register: the shift of x by s (1 to 255, the bottom byte of Rm)
// and its carry out; a shift by 0 leaves the value and the carry as they are.
enum class Shift { Lsl, Lsr, Asr, Ror };
template <Shift K>
uint32_t shifted(uint32_t x, uint32_t s, uint8_t& carry) {
  if constexpr (K == Shift::Lsl) {
    if (s < 32) {
      carry = (x >> (32 - s)) & 1;
      return x << s;
    }
    // At exactly 32 the last bit out is bit 0; beyond that only zeros leave the register.
    carry = s == 32 ? (x & 1) : 0;
    return 0;
  } else if constexpr (K == Shift::Lsr) {
    if (s < 32) {
      carry = (x >> (s - 1)) & 1;
      return x >> s;
    }
    carry = s == 32 ? static_cast<uint8_t>(x >> 31) : 0;
    return 0;
  } else if constexpr (K == Shift::Asr) {
    if (s < 32) {
      carry = (x >> (s - 1)) & 1;
      return static_cast<uint32_t>(static_cast<int32_t>(x) >> s);
    }
    carry = static_cast<uint8_t>(x >> 31);
    return static_cast<uint32_t>(static_cast<int32_t>(x) >> 31);
  } else {
    // A rotation depends on the amount modulo 32, but a non-zero multiple of 32 still sets the
    // carry from bit 31. k == 0 is taken apart to avoid a shift by 32. For x = 0xF and s = 4, r is
    // 0xF0000000 and C is 1.
    const uint32_t k = s & 31;
    const uint32_t r = k == 0 ? x : ((x >> k) | (x << (32 - k)));
    carry = static_cast<uint8_t>(r >> 31);
    return r;
  }
}
template <Shift K>
[[gnu::always_inline]] inline uint32_t h_shift_reg(M0Core& c, const Insn& i) {
  // Only the bottom byte counts: with Rm = 0x100 the shift is by 0, so the value and C stay, while
  // N and Z are still set from the value.
  const uint32_t s = c.r_[i.m] & 0xFF;
  uint32_t r = c.r_[i.d];
  if (s != 0) r = shifted<K>(r, s, c.c_);
  c.r_[i.d] = r;
  nz(c, r);
  return next(c, i);
}
[[gnu::always_inline]] inline uint32_t h_adc(M0Core& c, const Insn& i) {
  c.r_[i.d] = awc(c, c.r_[i.d], c.r_[i.m], c.c_);
  return next(c, i);
}
[[gnu::always_inline]] inline uint32_t h_sbc(M0Core& c, const Insn& i) {
  // A clear carry subtracts one more: 5 - 3 with C clear is 5 + 0xFFFFFFFC + 0, which gives 1 with
  // C set.
  c.r_[i.d] = awc(c, c.r_[i.d], ~c.r_[i.m], c.c_);
  return next(c, i);
}
[[gnu::always_inline]] inline uint32_t h_rsb(M0Core& c, const Insn& i) {
  // 0 - Rn written as ~Rn + 0 + 1. For Rn = 0 the sum is 2^32, so the result is 0 with Z and C
  // set; for Rn = 1 it is 0xFFFFFFFF with C clear.
  c.r_[i.d] = awc(c, ~c.r_[i.n], 0, 1);
  return next(c, i);
}
[[gnu::always_inline]] inline uint32_t h_cmp_reg(M0Core& c, const Insn& i) {
  awc(c, c.r_[i.d], ~c.r_[i.m], 1);
  return next(c, i);
}
[[gnu::always_inline]] inline uint32_t h_cmn(M0Core& c, const Insn& i) {
  awc(c, c.r_[i.d], c.r_[i.m], 0);
  return next(c, i);
}
[[gnu::always_inline]] inline uint32_t h_mul(M0Core& c, const Insn& i) {
  // The low 32 bits are the same for signed and unsigned operands. C and V are left as they were.
  const uint32_t r = c.r_[i.n] * c.r_[i.d];
  c.r_[i.d] = r;
  nz(c, r);
  return next(c, i);
}

// High registers and branches by register.
[[gnu::always_inline]] inline uint32_t h_add_hi(M0Core& c, const Insn& i) {
  // The high-register ADD and MOV do not touch the flags. The decoder gives destinations 13 and 15
  // handlers of their own, since SP must stay word-aligned and a write to the PC is a branch.
  c.r_[i.d] = c.hi(i.d) + c.hi(i.m);
  return next(c, i);
}
[[gnu::always_inline]] inline uint32_t h_add_sp(M0Core& c, const Insn& i) {
  c.r_[13] = (c.r_[13] + c.hi(i.m)) & ~3u;
  return next(c, i);
}
[[gnu::always_inline]] inline uint32_t h_add_pc(M0Core& c, const Insn& i) {
  // As an operand the PC reads as the instruction's address plus 4. Bit 0 of the sum is dropped
  // rather than taken as the Thumb state, unlike in h_bx().
  c.branch((c.pc_ + 4 + c.hi(i.m)) & ~1u);
  return i.cycles;
}
[[gnu::always_inline]] inline uint32_t h_mov_hi(M0Core& c, const Insn& i) {
  c.r_[i.d] = c.hi(i.m);
  return next(c, i);
}
[[gnu::always_inline]] inline uint32_t h_mov_sp(M0Core& c, const Insn& i) {
  c.r_[13] = c.hi(i.m) & ~3u;
  return next(c, i);
}
[[gnu::always_inline]] inline uint32_t h_mov_pc(M0Core& c, const Insn& i) {
  c.branch(c.hi(i.m) & ~1u);
  return i.cycles;
}
[[gnu::always_inline]] inline uint32_t h_cmp_hi(M0Core& c, const Insn& i) {
  awc(c, c.hi(i.n), ~c.hi(i.m), 1);
  return next(c, i);
}
[[gnu::always_inline]] inline uint32_t h_bx(M0Core& c, const Insn& i) {
  const uint32_t target = c.hi(i.m);
  // In handler mode a target with 0xF in its top four bits is an exception return, not an address.
  // bx_write_pc() then gives 16 cycles, or 0 after a fault. BX pops nothing, so the current SP is
  // passed on as it is.
  if (c.handler_mode() && (target >> 28) == 0xF) return c.bx_write_pc(target, i.cycles, c.r_[13]);
  c.interwork(target);
  return i.cycles;
}
[[gnu::always_inline]] inline uint32_t h_blx(M0Core& c, const Insn& i) {
  // The target is read before LR is written; otherwise BLX lr would jump to its own return
  // address.
  const uint32_t target = c.hi(i.m);
  // Bit 0 marks the return address as Thumb code, so that a later BX lr keeps the Thumb state.
  c.r_[14] = (c.pc_ + 2) | 1u;
  c.interwork(target);
  return i.cycles;
}

// Loads and stores.
template <unsigned W, bool kSigned>
[[gnu::always_inline]] inline uint32_t h_load_imm(M0Core& c, const Insn& i) {
  uint32_t cost = i.cycles, v;
  // After a fault neither Rd nor the PC has moved, so the fault is reported at this instruction.
  // The other loads and stores keep the same order.
  if (!c.read<W>(c.r_[i.n] + i.imm, v, cost)) return 0;
  if constexpr (kSigned) v = sext(v, 8 * W);
  c.r_[i.d] = v;
  c.pc_ += 2;
  return cost;
}
template <unsigned W, bool kSigned>
[[gnu::always_inline]] inline uint32_t h_load_reg(M0Core& c, const Insn& i) {
  uint32_t cost = i.cycles, v;
  if (!c.read<W>(c.r_[i.n] + c.r_[i.m], v, cost)) return 0;
  if constexpr (kSigned) v = sext(v, 8 * W);
  c.r_[i.d] = v;
  c.pc_ += 2;
  return cost;
}
[[gnu::always_inline]] inline uint32_t h_ldr_lit(M0Core& c, const Insn& i) {
  uint32_t cost = i.cycles, v;
  // imm is already the absolute address of the literal, worked out from the PC when the
  // instruction was decoded.
  if (!c.read<4>(i.imm, v, cost)) return 0;
  c.r_[i.d] = v;
  c.pc_ += 2;
  return cost;
}
template <unsigned W>
[[gnu::always_inline]] inline uint32_t h_store_imm(M0Core& c, const Insn& i) {
  if (!c.write<W>(c.r_[i.n] + i.imm, c.r_[i.d])) return 0;
  c.pc_ += 2;
  return i.cycles;
}
template <unsigned W>
[[gnu::always_inline]] inline uint32_t h_store_reg(M0Core& c, const Insn& i) {
  if (!c.write<W>(c.r_[i.n] + c.r_[i.m], c.r_[i.d])) return 0;
  c.pc_ += 2;
  return i.cycles;
}

// ADR and SP arithmetic.
[[gnu::always_inline]] inline uint32_t h_mov_const(M0Core& c, const Insn& i) {
  // ADR: the address was computed at decoding. h_mov_imm() cannot serve here because it sets the
  // flags.
  c.r_[i.d] = i.imm;
  return next(c, i);
}
[[gnu::always_inline]] inline uint32_t h_add_nf(M0Core& c, const Insn& i) {
  // Also does SUB sp, for which the decoder stores the negated offset: imm = 0xFFFFFFF8 subtracts
  // 8 by wrapping.
  c.r_[i.d] = c.r_[i.n] + i.imm;
  return next(c, i);
}

// Extend and reverse.
[[gnu::always_inline]] inline uint32_t h_sxth(M0Core& c, const Insn& i) {
  c.r_[i.d] = sext(c.r_[i.m] & 0xFFFF, 16);
  return next(c, i);
}
[[gnu::always_inline]] inline uint32_t h_sxtb(M0Core& c, const Insn& i) {
  c.r_[i.d] = sext(c.r_[i.m] & 0xFF, 8);
  return next(c, i);
}
[[gnu::always_inline]] inline uint32_t h_uxth(M0Core& c, const Insn& i) {
  c.r_[i.d] = c.r_[i.m] & 0xFFFF;
  return next(c, i);
}
[[gnu::always_inline]] inline uint32_t h_uxtb(M0Core& c, const Insn& i) {
  c.r_[i.d] = c.r_[i.m] & 0xFF;
  return next(c, i);
}
[[gnu::always_inline]] inline uint32_t h_rev(M0Core& c, const Insn& i) {
  c.r_[i.d] = __builtin_bswap32(c.r_[i.m]);
  return next(c, i);
}
[[gnu::always_inline]] inline uint32_t h_rev16(M0Core& c, const Insn& i) {
  const uint32_t x = c.r_[i.m];
  // Swaps the bytes within each halfword: 0x11223344 becomes 0x22114433.
  c.r_[i.d] = ((x & 0xFF00FF00u) >> 8) | ((x & 0x00FF00FFu) << 8);
  return next(c, i);
}
[[gnu::always_inline]] inline uint32_t h_revsh(M0Core& c, const Insn& i) {
  const uint32_t x = c.r_[i.m];
  // Swaps the bytes of the low halfword and extends its new sign: 0x00000080 becomes 0xFFFF8000.
  c.r_[i.d] = sext(((x & 0xFF) << 8) | ((x >> 8) & 0xFF), 16);
  return next(c, i);
}

// Multiple loads and stores. i.imm is the register list (bit 14: LR, bit 15: PC).
// PUSH other than the plain case h_push() takes itself: word by word, with
// watches, faults and stores over decoded code.
[[gnu::noinline]] uint32_t push_any(M0Core& c, const Insn& i) {
  const uint32_t list = i.imm;
  const uint32_t bytes = 4u * i.words;
  const uint32_t base = c.r_[13] - bytes;
  uint32_t a = base;
  // The lowest register goes to the lowest address. PUSH {r0, r4, lr} with SP at 0x20001000 has
  // base 0x20000FF4: r0 at 0x20000FF4, r4 at 0x20000FF8, LR at 0x20000FFC.
  for (unsigned r = 0; r < 15; ++r) {
    if ((list >> r) & 1) {
      if (!c.write<4>(a, c.r_[r])) return 0;
      a += 4;
    }
  }
  // SP moves only once all stores are done. After a fault part-way it still has its old value,
  // though words already stored remain in memory.
  c.r_[13] = base;
  c.pc_ += 2;
  return i.cycles;
}
// A PUSH all in RAM without watches (no fault, no host call): the stores with
// their change stamps, the count kept in a local.
[[gnu::always_inline]] inline uint32_t h_push(M0Core& c, const Insn& i) {
  const uint32_t bytes = 4u * i.words;
  const uint32_t base = c.r_[13] - bytes;
  uint8_t* p = c.direct(base, bytes, true);
  if (p == nullptr) return push_any(c, i);
  M0Core::Region& r = *c.top_[base >> 24];
  uint64_t* const stamps = r.stamps.data();  // a plain store is to a writable region: it has stamps
  uint64_t changes = c.ram_changes_;
  uint32_t off = base - r.r.base;
  // Each step takes the lowest set bit as the register number and then clears it. A list of 0x4011
  // stores r0, r4 and r14 at rising addresses.
  for (uint32_t l = i.imm; l != 0; l &= l - 1, p += 4, off += 4) {
    const uint32_t v = c.r_[__builtin_ctz(l)];
    uint32_t old;
    std::memcpy(&old, p, 4);
    if (old != v) {
      std::memcpy(p, &v, 4);
      stamps[off / M0Core::kRamChunk] = ++changes;
    }
  }
  c.ram_changes_ = changes;
  c.r_[13] = base;
  c.pc_ += 2;
  return i.cycles;
}
// r0-r7 as listed in bits 7..0 of `list`, from values[].
inline void set_listed(M0Core& c, uint32_t list, const uint32_t* values) {
  // values[] is indexed by register number, not by position in the list. The mask leaves out bit
  // 15, so a POP with the PC can pass its list unchanged.
  for (uint32_t l = list & 0xFF; l != 0; l &= l - 1) {
    const unsigned r = static_cast<unsigned>(__builtin_ctz(l));
    c.r_[r] = values[r];
  }
}
[[gnu::always_inline]] inline uint32_t h_stm(M0Core& c, const Insn& i) {
  const uint32_t base = c.r_[i.n];
  if (base & 3) {
    c.fault(FaultCause::UnalignedAccess, base, 4, true);
    return 0;
  }
  uint32_t a = base;
  for (unsigned r = 0; r < 8; ++r) {
    if ((i.imm >> r) & 1) {
      // The base register is updated after the loop, so when it is in the list itself, its
      // original value is what gets stored.
      if (!c.write<4>(a, c.r_[r])) return 0;
      a += 4;
    }
  }
  c.r_[i.n] = a;
  c.pc_ += 2;
  return i.cycles;
}
[[gnu::always_inline]] inline uint32_t h_ldm(M0Core& c, const Insn& i) {
  const uint32_t base = c.r_[i.n];
  if (base & 3) {
    c.fault(FaultCause::UnalignedAccess, base, 4, false);
    return 0;
  }
  // Loaded words wait here until all reads have succeeded, so a fault part-way leaves the
  // registers as they were.
  uint32_t values[8];
  uint32_t cost = i.cycles, a = base;
  for (unsigned r = 0; r < 8; ++r) {
    if ((i.imm >> r) & 1) {
      if (!c.read<4>(a, values[r], cost)) return 0;
      a += 4;
    }
  }
  set_listed(c, i.imm, values);
  // When the base is in the list, the loaded word wins over the write-back. LDM r0!, {r1, r2} adds
  // 8 to r0, while LDM r0, {r0, r1} leaves the loaded value in r0.
  if (((i.imm >> i.n) & 1) == 0) c.r_[i.n] = a;
  c.pc_ += 2;
  return cost;
}
// Every case of POP; h_pop() takes the plain ones first.
[[gnu::noinline]] uint32_t pop_any(M0Core& c, const Insn& i) {
  uint32_t values[16];
  uint32_t cost = i.cycles, a = c.r_[13];
  const uint32_t bytes = 4u * i.words;
  // Memory that can be read directly is copied in one go, with the wait states charged per word.
  // Otherwise each word goes through read(), which may fault or report a watch.
  if (const uint8_t* p = c.direct(a, bytes, false)) {
    for (uint32_t l = i.imm; l != 0; l &= l - 1, p += 4) std::memcpy(&values[__builtin_ctz(l)], p, 4);
    cost += c.top_[a >> 24]->wait * (bytes / 4);
    a += bytes;
  } else {
    for (unsigned r = 0; r < 16; ++r) {
      if ((i.imm >> r) & 1) {
        if (!c.read<4>(a, values[r], cost)) return 0;
        a += 4;
      }
    }
  }
  if ((i.imm & 0x8000) == 0) {
    set_listed(c, i.imm, values);
    c.r_[13] = a;
    c.pc_ += 2;
    return cost;
  }
  // With PC: the registers are written, then the PC. Only an exception return
  // can fail, and then nothing has changed: the registers are kept for it.
  if (!(c.handler_mode() && (values[15] >> 28) == 0xF)) {
    set_listed(c, i.imm, values);
    c.r_[13] = a;
    return c.bx_write_pc(values[15], cost, a);
  }
  uint32_t saved[8];
  std::memcpy(saved, c.r_, sizeof saved);
  const uint32_t saved_sp = c.r_[13];
  // The popped values must be in place before the return, because the frame it unstacks then
  // overwrites r0 to r3, r12 and LR. Written afterwards, they would destroy the restored r0 to r3.
  set_listed(c, i.imm, values);
  c.r_[13] = a;
  const uint32_t result = c.bx_write_pc(values[15], cost, a);
  // 0 means that exception_return() faulted. Restoring r0 to r7 and SP makes the POP look as if it
  // had not started, which is the state a fault should report.
  if (result == 0) {
    std::memcpy(c.r_, saved, sizeof saved);
    c.r_[13] = saved_sp;
  }
  return result;
}

// A POP from RAM or flash without watches (no fault, no host call), the PC
// not an exception return: the registers straight from memory.
[[gnu::always_inline]] inline uint32_t h_pop(M0Core& c, const Insn& i) {
  const uint32_t a = c.r_[13];
  const uint32_t bytes = 4u * i.words;
  const uint8_t* p = c.direct(a, bytes, false);
  if (p == nullptr) return pop_any(c, i);
  const uint32_t cost = i.cycles + c.top_[a >> 24]->wait * i.words;
  if ((i.imm & 0x8000) == 0) {
    for (uint32_t l = i.imm; l != 0; l &= l - 1, p += 4) std::memcpy(&c.r_[__builtin_ctz(l)], p, 4);
    c.r_[13] = a + bytes;
    c.pc_ += 2;
    return cost;
  }
  uint32_t pc;
  // The PC is the highest register and so the last word. It is looked at before anything is
  // written, so that an exception return can still be handed to pop_any() whole.
  std::memcpy(&pc, p + bytes - 4, 4);
  if (c.handler_mode() && (pc >> 28) == 0xF) return pop_any(c, i);
  for (uint32_t l = i.imm & 0xFF; l != 0; l &= l - 1, p += 4) std::memcpy(&c.r_[__builtin_ctz(l)], p, 4);
  c.r_[13] = a + bytes;
  c.interwork(pc);
  return cost;
}
// Branches.
template <unsigned kCond>
[[gnu::always_inline]] inline uint32_t h_bcond(M0Core& c, const Insn& i) {
  bool pass;
  // kCond runs from 0 to 13 in the order of the encoding; the decoder gives 14 and 15 to other
  // handlers. The signed tests compare N with V: after comparing 3 with 5, N is 1 and V is 0, so
  // 11 (less than) passes and 10 does not.
  switch (kCond) {
    case 0: pass = c.z_; break;
    case 1: pass = !c.z_; break;
    case 2: pass = c.c_; break;
    case 3: pass = !c.c_; break;
    case 4: pass = c.n_; break;
    case 5: pass = !c.n_; break;
    case 6: pass = c.v_; break;
    case 7: pass = !c.v_; break;
    case 8: pass = c.c_ && !c.z_; break;
    case 9: pass = !c.c_ || c.z_; break;
    case 10: pass = c.n_ == c.v_; break;
    case 11: pass = c.n_ != c.v_; break;
    case 12: pass = !c.z_ && c.n_ == c.v_; break;
    default: pass = c.z_ || c.n_ != c.v_; break;
  }
  if (pass) {
    c.branch(i.imm);
    // A taken branch costs two cycles more, 3 instead of 1. cond_entry() relies on this difference
    // to tell the two outcomes apart.
    return i.cycles + 2;
  }
  c.pc_ += 2;
  return i.cycles;
}
[[gnu::always_inline]] inline uint32_t h_b(M0Core& c, const Insn& i) {
  c.branch(i.imm);
  return i.cycles;
}
[[gnu::always_inline]] inline uint32_t h_bl(M0Core& c, const Insn& i) {
  // BL is four bytes long, so the return address is pc + 4, with bit 0 set for the Thumb state.
  c.r_[14] = (c.pc_ + 4) | 1u;
  c.branch(i.imm);
  return i.cycles;
}

// Exceptions, system, hints.
[[gnu::always_inline]] inline uint32_t h_svc(M0Core& c, const Insn&) {
  // An SVCall cannot interrupt itself or HardFault, so in either handler the SVC becomes a fault,
  // which take_fault() then deals with.
  if (c.ipsr_ == kSvCall || c.ipsr_ == kHardFault) {
    c.fault(FaultCause::UndefinedInstruction, 0, 0, false,
            c.ipsr_ == kSvCall ? "SVC in the SVC handler: escalated to HardFault" : "SVC in the HardFault handler");
    return 0;
  }
  // The stacked address is that of the next instruction, so the handler returns past the SVC. If
  // stacking or the vector read fails, a fault is already pending.
  if (!c.exception_entry(kSvCall, c.pc_ + 2)) return 0;
  return 16;
}
[[gnu::always_inline]] inline uint32_t h_undef(M0Core& c, const Insn&) {
  c.fault(FaultCause::UndefinedInstruction);
  return 0;
}
[[gnu::always_inline]] inline uint32_t h_fetch2(M0Core& c, const Insn&) {
  // The first halfword is the last of its region and the second lies outside. The address given is
  // that of the second, so fault() still records the first one as the encoding.
  c.fault(FaultCause::FetchError, c.pc_ + 2, 0, false,
          fmt::format("instruction fetch from unmapped address 0x{:08X}", c.pc_ + 2));
  return 0;
}
[[gnu::always_inline]] inline uint32_t h_bkpt(M0Core& c, const Insn& i) {
  // The PC stays on the BKPT. handle_events() takes the instruction off the count and stops the
  // run.
  c.bkpt_imm_ = static_cast<uint8_t>(i.imm);
  c.events_ |= M0Core::kEvBkpt;
  return 0;
}
[[gnu::always_inline]] inline uint32_t h_cps(M0Core& c, const Insn& i) {
  // imm is 1 for disabling interrupts and 0 for enabling them. The change may call the host, so
  // this handler is not listed as pure.
  c.set_primask(i.imm != 0);
  return next(c, i);
}
[[gnu::always_inline]] inline uint32_t h_nop(M0Core& c, const Insn& i) { return next(c, i); }
[[gnu::always_inline]] inline uint32_t h_msr(M0Core& c, const Insn& i) {
  c.write_special(i.imm, c.hi(i.n));
  return next(c, i);
}
[[gnu::always_inline]] inline uint32_t h_mrs(M0Core& c, const Insn& i) {
  c.r_[i.d] = c.read_special(i.imm);
  return next(c, i);
}

// Indexed by the condition field, 0 to 13.
constexpr M0Core::Handler kBcond[14] = {h_bcond<0>, h_bcond<1>, h_bcond<2>,  h_bcond<3>,  h_bcond<4>,
                                        h_bcond<5>, h_bcond<6>, h_bcond<7>,  h_bcond<8>,  h_bcond<9>,
                                        h_bcond<10>, h_bcond<11>, h_bcond<12>, h_bcond<13>};

// The entries: the instruction, then, within a straight-line run (left > 0)
// and without an event, the next one, after its fetch. The cycles go straight
// to the count. A pure handler (no memory access, no callback, no PC write)
// cannot raise an event: the test after it is left out.
[[gnu::always_inline]] inline uint32_t next_entry(M0Core& c, const Insn& i, uint32_t left) {
  // The entry size / 2 entries on (one per halfword), as size * 16 bytes.
  const Insn& nx = *reinterpret_cast<const Insn*>(reinterpret_cast<const char*>(&i) + i.size * (sizeof(Insn) / 2));
  // build_run() sets timed_word only in flash with wait states, and only where an instruction
  // needs a new word, so other code pays for one test here.
  if (nx.timed_word) c.fetch_next_word();
  // Keep this call last: in tail position it can become a jump. next_run() may link runs with no
  // fixed limit on their number, so nested calls could use up the stack.
  return nx.fn(c, nx, left - 1);
}
template <M0Core::Handler H, bool kPure>
uint32_t chained(M0Core& c, const Insn& i, uint32_t left) {
  c.cycle_ += H(c, i);
  // left is the number of instructions still to come in the run. Returning it tells loop() how
  // many did not execute, so that the count comes out right.
  if (left == 0 || (!kPure && c.events_ != 0)) return left;
  return next_entry(c, i, left);
}
// B and BL go on at their target, which build_run() made the next instruction
// of the run when it lies in the same code region (a backward one raises an
// event when the calls are on and no pause passes over it, which ends the
// run). The target's first words are fetched afresh, as after every taken
// branch.
template <M0Core::Handler H>
uint32_t linked_entry(M0Core& c, const Insn& i, uint32_t left) {
  c.cycle_ += H(c, i);
  if (left == 0 || c.events_ != 0) return left;
  // imm is the absolute target. The index is valid because build_run() only continued past this
  // branch, giving left > 0, when the target lay in the code region. The test of left must
  // therefore come first.
  const Insn& nx = c.code_[(i.imm - c.code_base_) >> 1];
  if (c.code_timed_) c.fetch_fresh(i.imm, nx.fresh_words);
  return nx.fn(c, nx, left - 1);
}
// After an instruction that set the PC to a target known only as it ran (the
// run ends there; `left` of its instructions did not run), the run at the
// target follows when the loop would take it now: in the code region, built
// (so without flags), and short of the deadline (never in step(), whose
// deadline is 0). Its instructions count in place of those that did not run.
[[gnu::always_inline]] inline uint32_t next_run(M0Core& c, uint32_t left) {
  const uint32_t pc = c.pc_;
  const uint32_t off = pc - c.code_base_;
  if (c.events_ != 0 || off >= c.code_size_) return left;
  const Insn& nx = c.code_[off >> 1];
  if (nx.run_gen != c.code_gen_ || c.cycle_ + nx.run_bound >= c.deadline_) return left;
  if (c.code_timed_) c.fetch_start(pc, nx);
  // loop() will add the full length of the run it started. If a run of 10 ends at its fourth
  // instruction, left is 6; with a next run of 5 that completes, the count gets 5 - 6 here and 10
  // in loop(), which makes the 9 that ran.
  c.instructions_ += nx.run_len;
  c.instructions_ -= left;
  return nx.fn(c, nx, nx.run_len - 1u);
}
// BX, BLX, MOV pc and ADD pc.
template <M0Core::Handler H>
uint32_t jump_entry(M0Core& c, const Insn& i, uint32_t left) {
  c.cycle_ += H(c, i);
  return next_run(c, left);
}
// POP: with the PC in its list, it ends the run.
uint32_t pop_entry(M0Core& c, const Insn& i, uint32_t left) {
  c.cycle_ += h_pop(c, i);
  // With the PC loaded the next instruction is no longer the neighbouring entry. A fault also
  // comes this way, and next_run() sees its event and returns.
  if (i.imm & 0x8000) return next_run(c, left);
  if (left == 0 || c.events_ != 0) return left;
  return next_entry(c, i, left);
}
// A conditional branch may sit inside a run: taken, it ends the run there.
// (Not taken, it raises no event.)
template <unsigned kCond>
uint32_t cond_entry(M0Core& c, const Insn& i, uint32_t left) {
  const uint32_t cost = h_bcond<kCond>(c, i);
  c.cycle_ += cost;
  // Only a taken branch costs something other than the table value.
  if (cost != i.cycles) return next_run(c, left);
  if (left == 0) return left;
  return next_entry(c, i, left);
}

// Pairs a bare handler with the entry that runs it and carries on with the run. decode_into()
// picks handlers, and entry_of() turns them into entries through the table below.
struct Chained {
  M0Core::Handler plain;
  M0Core::Entry entry;
};
template <M0Core::Handler H>
constexpr Chained pure() {
  return {H, &chained<H, true>};
}
template <M0Core::Handler H>
constexpr Chained impure() {
  return {H, &chained<H, false>};
}
template <M0Core::Handler H>
constexpr Chained linked() {
  return {H, &linked_entry<H>};
}
template <M0Core::Handler H>
constexpr Chained jump() {
  return {H, &jump_entry<H>};
}
template <unsigned kCond>
constexpr Chained cond() {
  return {h_bcond<kCond>, &cond_entry<kCond>};
}
// A new handler must be added here, or entry_of() makes it an undefined instruction. One that may
// fault, call the host or write the PC must not be listed as pure, since chained() would carry on
// past its event.
constexpr Chained kChained[] = {
    // Pure.
    pure<h_movs>(), pure<h_lsl_imm>(), pure<h_lsr_imm>(), pure<h_lsr32>(), pure<h_asr_imm>(), pure<h_asr32>(),
    pure<h_add_reg>(), pure<h_sub_reg>(), pure<h_add_imm>(), pure<h_sub_imm>(), pure<h_mov_imm>(),
    pure<h_cmp_imm>(), pure<h_and>(), pure<h_eor>(), pure<h_orr>(), pure<h_bic>(), pure<h_mvn>(), pure<h_tst>(),
    pure<h_shift_reg<Shift::Lsl>>(), pure<h_shift_reg<Shift::Lsr>>(), pure<h_shift_reg<Shift::Asr>>(),
    pure<h_shift_reg<Shift::Ror>>(), pure<h_adc>(), pure<h_sbc>(), pure<h_rsb>(), pure<h_cmp_reg>(), pure<h_cmn>(),
    pure<h_mul>(), pure<h_add_hi>(), pure<h_add_sp>(), pure<h_mov_hi>(), pure<h_mov_sp>(), pure<h_cmp_hi>(),
    pure<h_mov_const>(), pure<h_add_nf>(), pure<h_sxth>(), pure<h_sxtb>(), pure<h_uxth>(), pure<h_uxtb>(),
    pure<h_rev>(), pure<h_rev16>(), pure<h_revsh>(), pure<h_nop>(), pure<h_mrs>(),
    // Memory accesses, callbacks (PRIMASK), exceptions.
    impure<h_load_imm<1, false>>(), impure<h_load_imm<2, false>>(), impure<h_load_imm<4, false>>(),
    impure<h_load_reg<1, false>>(), impure<h_load_reg<1, true>>(), impure<h_load_reg<2, false>>(),
    impure<h_load_reg<2, true>>(), impure<h_load_reg<4, false>>(), impure<h_ldr_lit>(), impure<h_store_imm<1>>(),
    impure<h_store_imm<2>>(), impure<h_store_imm<4>>(), impure<h_store_reg<1>>(), impure<h_store_reg<2>>(),
    impure<h_store_reg<4>>(), impure<h_push>(), impure<h_stm>(), impure<h_ldm>(), impure<h_cps>(), impure<h_msr>(),
    impure<h_svc>(), impure<h_undef>(), impure<h_fetch2>(), impure<h_bkpt>(),
    // Those that may write the PC end a run (B<cond> only when taken).
    {h_pop, &pop_entry}, jump<h_add_pc>(), jump<h_mov_pc>(), jump<h_bx>(), jump<h_blx>(), linked<h_b>(),
    linked<h_bl>(), cond<0>(), cond<1>(), cond<2>(), cond<3>(), cond<4>(), cond<5>(), cond<6>(), cond<7>(),
    cond<8>(), cond<9>(), cond<10>(), cond<11>(), cond<12>(), cond<13>(),
};

// The entry of a handler (every handler the decoder uses has one).
constexpr M0Core::Entry entry_of(M0Core::Handler h) {
  // A linear search is enough: it runs once per decoding, and the result is kept in the Insn.
  for (const Chained& k : kChained) {
    if (k.plain == h) return k.entry;
  }
  return &chained<h_undef, false>;  // not reached: the decoder uses only handlers listed above
}
}  // namespace

std::unique_ptr<Core> make_m0_core(CoreHost& host) { return std::make_unique<M0Core>(host); }

M0Core::M0Core(CoreHost& host) : host_(host) {
  // With a sentinel in each slot, top_ can be followed without a null test.
  top_.fill(&sentinel_);
  sentinel_.r.size = 0;
}

M0Core::~M0Core() = default;

// ---- Decoder ----

void M0Core::decode_into(Insn& e, uint32_t pc, const Region& rg) {
  const uint32_t off = pc - rg.r.base;
  const uint8_t* p = rg.r.host + off;
  // Put together from bytes, so the result does not depend on the host's byte order.
  const uint32_t h = static_cast<uint32_t>(p[0] | (p[1] << 8));
  Insn x{};
  // Breakpoint, hook and return marks belong to the address, not to the bytes, and must outlive a
  // new decoding. The other fields start from zero, run_gen included, so a run from here is built
  // anew.
  x.flags = e.flags;
  x.size = 2;
  x.cycles = 1;
  // Encodings that no case below claims keep this handler and so fault when they execute.
  Handler work = h_undef;
  const uint8_t lo3 = h & 7, mid3 = (h >> 3) & 7, hi3 = (h >> 6) & 7, r8 = (h >> 8) & 7;
  const uint32_t imm5 = (h >> 6) & 31, imm8 = h & 0xFF;
  auto op = [&x, &work](Handler fn, uint8_t d, uint8_t n, uint8_t m, uint32_t imm, unsigned cycles) {
    work = fn;
    x.d = d;
    x.n = n;
    x.m = m;
    x.imm = imm;
    x.cycles = static_cast<uint8_t>(cycles);
  };
  // PC-relative loads and ADR count from pc + 4 rounded down to a word: at pc 0x102 the base is
  // 0x104.
  const uint32_t lit_base = (pc + 4) & ~3u;
  switch (h >> 11) {
    // In the three shifts an encoded amount of 0 is special: a plain move for LSL, a shift by 32
    // for LSR and ASR.
    case 0x00: op(imm5 == 0 ? h_movs : h_lsl_imm, lo3, 0, mid3, imm5, 1); break;
    case 0x01: op(imm5 == 0 ? h_lsr32 : h_lsr_imm, lo3, 0, mid3, imm5, 1); break;
    case 0x02: op(imm5 == 0 ? h_asr32 : h_asr_imm, lo3, 0, mid3, imm5, 1); break;
    case 0x03:
      switch ((h >> 9) & 3) {
        case 0: op(h_add_reg, lo3, mid3, hi3, 0, 1); break;
        case 1: op(h_sub_reg, lo3, mid3, hi3, 0, 1); break;
        case 2: op(h_add_imm, lo3, mid3, 0, hi3, 1); break;
        default: op(h_sub_imm, lo3, mid3, 0, hi3, 1); break;
      }
      break;
    case 0x04: op(h_mov_imm, r8, 0, 0, imm8, 1); break;
    case 0x05: op(h_cmp_imm, 0, r8, 0, imm8, 1); break;
    case 0x06: op(h_add_imm, r8, r8, 0, imm8, 1); break;
    case 0x07: op(h_sub_imm, r8, r8, 0, imm8, 1); break;
    case 0x08:
      if ((h & 0xFC00) == 0x4000) {
        static constexpr Handler kDp[16] = {
            h_and, h_eor, h_shift_reg<Shift::Lsl>, h_shift_reg<Shift::Lsr>, h_shift_reg<Shift::Asr>, h_adc, h_sbc,
            h_shift_reg<Shift::Ror>, h_tst, h_rsb, h_cmp_reg, h_cmn, h_orr, h_mul, h_bic, h_mvn};
        // Rdn (or Rd) in bits 2..0, Rm (or Rn) in bits 5..3.
        op(kDp[(h >> 6) & 15], lo3, mid3, mid3, 0, 1);
      } else {
        // Bit 7 is the top bit of the four-bit register number. For BX and BLX it picks between
        // the two instead: 0x4770 has bit 7 clear and m = 14, which is BX lr.
        const uint8_t d = static_cast<uint8_t>(((h >> 4) & 8) | lo3);
        const uint8_t m = (h >> 3) & 15;
        switch ((h >> 8) & 3) {
          case 0:
            if (d == 15) op(h_add_pc, d, d, m, 0, 3);
            else if (d == 13) op(h_add_sp, d, d, m, 0, 1);
            else op(h_add_hi, d, d, m, 0, 1);
            break;
          case 1: op(h_cmp_hi, 0, d, m, 0, 1); break;
          case 2:
            if (d == 15) op(h_mov_pc, d, 0, m, 0, 3);
            else if (d == 13) op(h_mov_sp, d, 0, m, 0, 1);
            else op(h_mov_hi, d, 0, m, 0, 1);
            break;
          default: op((h & 0x80) ? h_blx : h_bx, 0, 0, m, 0, 3); break;
        }
      }
      break;
    case 0x09: op(h_ldr_lit, r8, 0, 0, lit_base + imm8 * 4, 2); break;
    case 0x0A:
    case 0x0B: {
      static constexpr Handler kRegOff[8] = {h_store_reg<4>,       h_store_reg<2>,        h_store_reg<1>,
                                             h_load_reg<1, true>,  h_load_reg<4, false>,  h_load_reg<2, false>,
                                             h_load_reg<1, false>, h_load_reg<2, true>};
      op(kRegOff[(h >> 9) & 7], lo3, mid3, hi3, 0, 2);
      break;
    }
    case 0x0C: op(h_store_imm<4>, lo3, mid3, 0, imm5 * 4, 2); break;
    case 0x0D: op(h_load_imm<4, false>, lo3, mid3, 0, imm5 * 4, 2); break;
    case 0x0E: op(h_store_imm<1>, lo3, mid3, 0, imm5, 2); break;
    case 0x0F: op(h_load_imm<1, false>, lo3, mid3, 0, imm5, 2); break;
    case 0x10: op(h_store_imm<2>, lo3, mid3, 0, imm5 * 2, 2); break;
    case 0x11: op(h_load_imm<2, false>, lo3, mid3, 0, imm5 * 2, 2); break;
    case 0x12: op(h_store_imm<4>, r8, 13, 0, imm8 * 4, 2); break;
    case 0x13: op(h_load_imm<4, false>, r8, 13, 0, imm8 * 4, 2); break;
    case 0x14: op(h_mov_const, r8, 0, 0, lit_base + imm8 * 4, 1); break;
    case 0x15: op(h_add_nf, r8, 13, 0, imm8 * 4, 1); break;
    case 0x16:
    case 0x17:
      if ((h & 0xFF00) == 0xB000) {
        const uint32_t imm7 = (h & 0x7F) * 4;
        // A subtraction is stored as the wrapped negative: 0xB082 gives imm7 = 8 and imm =
        // 0xFFFFFFF8.
        op(h_add_nf, 13, 13, 0, (h & 0x80) ? 0u - imm7 : imm7, 1);
      } else if ((h & 0xFF00) == 0xB200) {
        static constexpr Handler kExt[4] = {h_sxth, h_sxtb, h_uxth, h_uxtb};
        op(kExt[(h >> 6) & 3], lo3, 0, mid3, 0, 1);
      } else if ((h & 0xFE00) == 0xB400) {
        // Bit 8 asks for LR and is moved to bit 14, so that a bit's position is its register
        // number. 0xB510 becomes the list 0x4010, r4 and LR, at 1 + 2 = 3 cycles.
        const uint32_t list = (h & 0xFF) | ((h & 0x100) << 6);
        op(h_push, 0, 13, 0, list, 1 + __builtin_popcount(list));
        x.words = static_cast<uint8_t>(__builtin_popcount(list));
      } else if ((h & 0xFFE0) == 0xB660) {
        op(h_cps, 0, 0, 0, (h >> 4) & 1, 1);
      } else if ((h & 0xFF00) == 0xBA00) {
        static constexpr Handler kRev[4] = {h_rev, h_rev16, h_undef, h_revsh};
        op(kRev[(h >> 6) & 3], lo3, 0, mid3, 0, 1);
      } else if ((h & 0xFE00) == 0xBC00) {
        // Here bit 8 asks for the PC and moves to bit 15.
        const uint32_t list = (h & 0xFF) | ((h & 0x100) << 7);
        // With the PC the cost is 4 plus the low registers: 0xBD10, POP {r4, pc}, takes 5 cycles.
        // Without it the cost is 1 plus the registers.
        op(h_pop, 0, 13, 0, list, ((h & 0x100) ? 4 : 1) + __builtin_popcount(h & 0xFF));
        x.words = static_cast<uint8_t>(__builtin_popcount(list));
      } else if ((h & 0xFF00) == 0xBE00) {
        op(h_bkpt, 0, 0, 0, imm8, 1);
      } else if ((h & 0xFF00) == 0xBF00 && (h & 0xF) == 0) {
        op(h_nop, 0, 0, 0, 0, 1);  // NOP, YIELD, WFE, WFI, SEV and the reserved hints
      }
      break;
    case 0x18: op(h_stm, 0, r8, 0, imm8, 1 + __builtin_popcount(imm8)); break;
    case 0x19: op(h_ldm, 0, r8, 0, imm8, 1 + __builtin_popcount(imm8)); break;
    case 0x1A:
    case 0x1B: {
      const unsigned cond = (h >> 8) & 15;
      if (cond == 15) op(h_svc, 0, 0, 0, imm8, 1);
      else if (cond < 14) op(kBcond[cond], 0, 0, 0, pc + 4 + sext(imm8, 8) * 2, 1);
      break;  // cond 14: UDF
    }
    case 0x1C: op(h_b, 0, 0, 0, pc + 4 + sext(h & 0x7FF, 11) * 2, 3); break;
    default: {  // 32-bit encodings
      x.size = 4;
      // The second halfword would lie past the region. It must not be read, and the fault is left
      // until the instruction really executes.
      if (off + 2 >= rg.r.size) {
        work = h_fetch2;
        break;
      }
      const uint32_t h2 = static_cast<uint32_t>(p[2] | (p[3] << 8));
      if ((h & 0xF800) != 0xF000 || (h2 & 0x8000) == 0) break;  // UNDEFINED
      if ((h2 & 0x5000) == 0x5000) {                           // BL
        const uint32_t s = (h >> 10) & 1;
        // The two upper offset bits are stored combined with the sign. For 0xF7FF 0xFFFE, s, i1
        // and i2 are all 1 and imm is 0x1FFFFFC, which sign-extends from 25 bits to -4: a BL to
        // itself.
        const uint32_t i1 = 1 ^ (((h2 >> 13) & 1) ^ s);
        const uint32_t i2 = 1 ^ (((h2 >> 11) & 1) ^ s);
        const uint32_t imm = (s << 24) | (i1 << 23) | (i2 << 22) | ((h & 0x3FF) << 12) | ((h2 & 0x7FF) << 1);
        op(h_bl, 0, 0, 0, pc + 4 + sext(imm, 25), 4);
      } else if ((h2 & 0x5000) == 0) {
        const uint32_t op1 = (h >> 4) & 0x7F;
        if ((op1 & 0x7E) == 0x38) {
          op(h_msr, 0, h & 15, 0, h2 & 0xFF, 4);
        } else if (op1 == 0x3B) {
          const uint32_t opt = (h2 >> 4) & 15;
          // Barriers have no effect in this model beyond their four cycles.
          if (opt >= 4 && opt <= 6) op(h_nop, 0, 0, 0, 0, 4);  // DSB, DMB, ISB
        } else if ((op1 & 0x7E) == 0x3E) {
          const uint8_t d = (h2 >> 8) & 15;
          // MRS into SP or PC stays undefined.
          if (d != 13 && d != 15) op(h_mrs, d, 0, 0, h2 & 0xFF, 4);
        }
      }
      break;
    }
  }
  // Says whether an instruction reached in sequence needs a word not fetched yet. A 16-bit one
  // does at the start of a word. A 32-bit one always does: at 0x102 its first half is in the word
  // at 0x100, already there, and its second in the word at 0x104.
  x.new_word = (pc & 3) == 0 || x.size == 4;
  // After a branch nothing is there yet, so the same instruction at 0x102 needs two words.
  x.fresh_words = x.size == 4 && (pc & 2) ? 2 : 1;
  x.fn = entry_of(work);
  e = x;
}

// An entry not decoded yet has size 2: the run loop has taken the fetch stall of
// its first halfword. A 32-bit instruction at an address that is 2 mod 4 needs
// the next word too, fetched before it starts (as fetch() would have).
uint32_t M0Core::h_decode(M0Core& c, const Insn& i, uint32_t left) {
  // The entry lives in the region's own code table and is rewritten in place, so the next pass
  // goes straight to the decoded handler.
  Insn& e = const_cast<Insn&>(i);
  const uint32_t pc = c.pc_;
  c.decode_into(e, pc, *c.code_region_);
  if (c.code_timed_ && e.size == 4 && (pc & 2) != 0) c.cycle_ += c.fetch_word((pc & ~3u) + 4, c.cycle_);
  // Runs the instruction just decoded, so that the first execution also counts as one instruction.
  return e.fn(c, e, left);
}

namespace {
// The entries of the instructions after which a run cannot go on: those that
// write the PC with a target known only when they execute (POP only with the
// PC in its list; B<cond> ends a run only when taken, cond_entry()) and those
// that raise an exception. B and BL go on at their target (linked_entry()).
constexpr M0Core::Entry kRunEnds[] = {
    entry_of(h_add_pc), entry_of(h_mov_pc), entry_of(h_bx),    entry_of(h_blx), entry_of(h_svc),
    entry_of(h_undef),  entry_of(h_fetch2), entry_of(h_bkpt), &M0Core::h_decode,
};
constexpr M0Core::Entry kPop = entry_of(h_pop);
constexpr M0Core::Entry kB = entry_of(h_b), kBl = entry_of(h_bl);
bool links(const Insn& i) { return i.fn == kB || i.fn == kBl; }
bool keeps_sequence(const Insn& i) {
  const M0Core::Entry f = i.fn;
  // The same entry serves both forms of POP, so the list decides.
  if (f == kPop) return (i.imm & 0x8000) == 0;
  for (M0Core::Entry end : kRunEnds) {
    if (f == end) return false;
  }
  return true;
}
}  // namespace

void M0Core::build_run(Insn& e, uint32_t pc) {
  // Finds how many instructions from e can run without going back to loop(), and the most cycles
  // that can pass before the last of them starts. loop() compares that bound with the deadline
  // once instead of testing before each instruction.
  e.run_len = 1;
  e.run_bound = 0;
  // run_gen is left alone, so the run still counts as not built.
  if (e.fn == &h_decode) return;  // built again once decoded
  unsigned len = 1, cycles = 0, waits = 0;
  Insn* x = &e;
  uint32_t a = pc;
  bool fresh = true;  // x is entered from elsewhere: the run's first, or a B or BL target
  while (len < kRunMax) {
    const bool link = links(*x);
    if (!link && !keeps_sequence(*x)) break;
    // The worst case of x (not the last): its fetches (two for a 32-bit
    // instruction at 2 mod 4 entered from elsewhere), table cost, and a data
    // read for every cycle past the first (loads read at most that many words).
    const unsigned fetches = fresh ? 1u + ((x->size == 4 && (a & 2)) ? 1u : 0u) : x->new_word;
    const unsigned w = waits + fetches + x->cycles - 1u;
    const uint32_t na = link ? x->imm : a + x->size;
    // A branch out of the region, or code that reaches its end, must go through loop() and
    // fetch_slow(), which pick the new region or raise the fault.
    if (na - code_base_ >= code_size_) break;
    Insn* nx = link ? code_ + ((na - code_base_) >> 1) : x + x->size / 2;
    // What follows is decoded ahead (a cache: it reads the bytes as they are),
    // so that a run first built before all of it ran is not cut short.
    if (nx->fn == &h_decode) decode_into(*nx, na, *code_region_);
    // A marked address must be the first of its own run, because only loop() tests for
    // breakpoints, hooks and the return address.
    if (nx->flags != 0) break;
    nx->timed_word = code_timed_ && nx->new_word;
    cycles += x->cycles;
    waits = w;
    a = na;
    x = nx;
    fresh = link;
    ++len;
  }
  // The length is kept in a byte, so kRunMax must not exceed 255.
  e.run_len = static_cast<uint8_t>(len);
  // The last instruction's cost is left out. For ADDS, LDR, ADDS from the start of a word, cycles
  // is 1 + 2 = 3 and waits is 2, one fetch and one data read, so with one wait state the bound is
  // 5.
  e.run_bound = cycles + wait_states_ * waits;
  // The extra bit keeps a marked entry from matching code_gen_, so loop() takes the longer path
  // and sees the mark, yet still knows that the run is built.
  e.run_gen = e.flags == 0 ? code_gen_ : code_gen_ | kFlaggedRun;
}

// ---- Run loop ----

template <bool kStep>
RunResult M0Core::loop(uint64_t deadline) {
  RunResult result;
  events_ = 0;
  deadline_ = kStep ? 0 : deadline;
  // When the last run was stopped by a hook, resuming at the same PC must not call that hook
  // again. This holds for the first instruction only; coming back to the address later calls it as
  // usual.
  const std::optional<uint32_t> skip_hook = hook_done_;
  hook_done_.reset();
  bool first = true;
  for (;;) {
    const uint32_t pc = pc_;
    Insn* e;
    unsigned n;
    // Whoever sets code_size_ to 0 makes this offset fail, which forces fetch_slow() to look up
    // the region and check the Thumb bit again.
    const uint32_t off = pc - code_base_;
    // The common case: in the code region, no breakpoint, hook or return
    // address, a run built and no deadline within it (so none now either).
    // (Flags set or cleared rebuild every run, so a current run_gen means none.)
    if (!kStep && off < code_size_ && (e = &code_[off >> 1])->run_gen == code_gen_ &&
        cycle_ + e->run_bound < deadline) {
      n = e->run_len;
    } else {
      // The deadline is tested before the return address, breakpoints and hooks, so it is the
      // reported reason when several apply.
      if (!kStep && cycle_ >= deadline) {
        result.stop = CoreStop::Deadline;
        return result;
      }
      if (pc == return_address_) {
        result.stop = CoreStop::Returned;
        return result;
      }
      if (off < code_size_) {
        e = &code_[off >> 1];
      } else {
        e = fetch_slow(pc);
        if (e == nullptr) {
          // No instruction was counted yet, so the fault goes directly to take_fault() and not
          // through handle_events(), which would take one off.
          if (take_fault(result)) return result;
          first = false;
          // Entering HardFault counts as the whole step.
          if (kStep) {
            result.stop = CoreStop::Step;
            return result;
          }
          continue;
        }
      }
      if (e->flags & (kBreak | kHook)) {
        // A breakpoint at the first instruction is passed over, so that a run resumed from a
        // breakpoint can leave it.
        if ((e->flags & kBreak) && !first && !kStep) {
          result.stop = CoreStop::Breakpoint;
          return result;
        }
        if ((e->flags & kHook) && !(first && skip_hook == pc)) {
          host_.on_hook(pc);
          if (events_ & kEvStop) {
            events_ &= ~kEvStop;
            // The instruction has not executed and the PC has not moved. Remembering the address
            // lets the next run go on from here without a second call.
            hook_done_ = pc;
            result.stop = CoreStop::Requested;
            return result;
          }
        }
      }
      n = 1;
      if (!kStep) {
        // The flag bit is masked out, so the run of a marked entry is not built again on each
        // visit.
        if ((e->run_gen & ~kFlaggedRun) != code_gen_) build_run(*e, pc);
        // If the whole run might pass the deadline, instructions go one at a time from here, and
        // the loop can stop at the first one not allowed to start.
        if (cycle_ + e->run_bound < deadline) n = e->run_len;
      }
    }
    if (code_timed_) fetch_start(pc, *e);
    // (A run that went on into others counted theirs: what did not run may
    // be more than n.)
    const uint32_t not_run = e->fn(*this, *e, n - 1);
    instructions_ += n;
    instructions_ -= not_run;
    first = false;
    if (events_ != 0) {
      // The common event alone (a taken backward branch): handle_events() would
      // make the same call; a stop the host requests in it is handled there.
      if (events_ == kEvBackward) {
        events_ = 0;
        host_.on_backward_branch(pc_);
      }
      if (events_ != 0 && handle_events(result)) return result;
    }
    if (kStep) {
      result.stop = CoreStop::Step;
      return result;
    }
  }
}

RunResult M0Core::run(uint64_t deadline) { return loop<false>(deadline); }
RunResult M0Core::step() { return loop<true>(0); }

// Handles the events in order of weight and returns true when the run has to end. A fault or BKPT
// did not complete, so its instruction is taken off the count. After a HardFault entry the
// remaining events are still looked at.
bool M0Core::handle_events(RunResult& result) {
  if (events_ & kEvFault) {
    --instructions_;
    // A faulting instruction took no branch that the host should hear of.
    events_ &= ~(kEvFault | kEvBackward);
    if (take_fault(result)) return true;
  }
  if (events_ & kEvBkpt) {
    --instructions_;
    events_ &= ~kEvBkpt;
    result.stop = CoreStop::Bkpt;
    result.bkpt_imm = bkpt_imm_;
    return true;
  }
  // The callback may itself request a stop, so kEvStop is tested after it.
  if (events_ & kEvBackward) {
    events_ &= ~kEvBackward;
    host_.on_backward_branch(pc_);
  }
  if (events_ & kEvStop) {
    events_ &= ~kEvStop;
    result.stop = CoreStop::Requested;
    return true;
  }
  // This event needs no action: its purpose was to end the run, so that loop() starts over with
  // the changed state.
  events_ &= ~kEvSync;
  return false;
}

// The fault recorded in pending_: a stop, a lockup, or HardFault entry.
bool M0Core::take_fault(RunResult& result) {
  events_ &= ~kEvFault;
  // A fault in the HardFault handler has no handler above it. It is reported as a lockup, with the
  // real cause in the detail text.
  if (ipsr_ == kHardFault) {
    result.stop = CoreStop::Fault;
    result.fault = pending_;
    result.fault.cause = FaultCause::Lockup;
    result.fault.detail = fmt::format("{} in the HardFault handler{}{}", cause_words(pending_.cause),
                                      pending_.detail.empty() ? "" : ": ", pending_.detail);
    return true;
  }
  if (!fault_to_handler_) {
    result.stop = CoreStop::Fault;
    result.fault = pending_;
    return true;
  }
  // Copied because stacking the frame may fault in turn, and fault() then overwrites pending_.
  // Both causes appear in the message below.
  const FaultInfo original = pending_;
  // The stacked return address is the faulting instruction itself, so the handler can find it.
  if (!exception_entry(kHardFault, original.pc)) {
    events_ &= ~kEvFault;
    result.stop = CoreStop::Fault;
    result.fault = pending_;
    result.fault.cause = FaultCause::Lockup;
    result.fault.detail = fmt::format("{} while entering HardFault for a {}{}{}", cause_words(pending_.cause),
                                      cause_words(original.cause), pending_.detail.empty() ? "" : ": ", pending_.detail);
    return true;
  }
  // Entry has the same flat cost as an SVC.
  cycle_ += 16;
  return false;
}

// Records the fault and raises its event; the caller must then return without moving the PC, since
// pc_ is taken as the address of the culprit. A second call replaces the first record.
void M0Core::fault(FaultCause cause, uint32_t address, unsigned width, bool write, std::string detail) {
  events_ |= kEvFault;
  pending_ = FaultInfo{};
  pending_.cause = cause;
  pending_.pc = pc_;
  pending_.address = address;
  pending_.width = static_cast<uint8_t>(width);
  pending_.write = write;
  pending_.detail = std::move(detail);
  // When the fetch at the PC itself failed there is no encoding to read.
  if (cause == FaultCause::FetchError && address == pc_) return;
  // The encoding at the PC.
  Region* r = region_of(pc_);
  if (r != nullptr && pc_ - r->r.base + 2 <= r->r.size) {
    const uint8_t* p = r->r.host + (pc_ - r->r.base);
    uint32_t h = static_cast<uint32_t>(p[0] | (p[1] << 8));
    // Top five bits of 0x1D or more start a 32-bit instruction, recorded with its first halfword
    // on top: 0xF7FF 0xFFFE becomes 0xF7FFFFFE. If the second half lies outside the region, the
    // first is kept alone.
    if ((h >> 11) >= 0x1D && pc_ - r->r.base + 4 <= r->r.size) h = (h << 16) | static_cast<uint32_t>(p[2] | (p[3] << 8));
    pending_.instruction = h;
  }
}

// Finds the code region for pc and makes it the current one, so that further instructions there
// skip this lookup. Null means that a fault is pending.
M0Core::Insn* M0Core::fetch_slow(uint32_t pc) {
  if (!t_) {
    fault(FaultCause::UndefinedInstruction, 0, 0, false, "execution with the Thumb bit clear (a branch to an even address)");
    return nullptr;
  }
  Region* r = region_of(pc);
  if (r == nullptr || !r->r.executable) {
    fault(FaultCause::FetchError, pc, 0, false,
          fmt::format("instruction fetch from {} address 0x{:08X}", r == nullptr ? "unmapped" : "non-executable", pc));
    return nullptr;
  }
  // The first execution in a region makes stores to its bytes take the slow path, where decoded
  // code is dropped. RAM that has not been executed keeps its fast stores.
  if (!r->code_used) {
    r->code_used = true;
    update_region_flags();
  }
  code_base_ = r->r.base;
  code_size_ = r->r.size;
  code_ = r->code.data();
  code_region_ = r;
  code_timed_ = r->r.flash && wait_states_ > 0;
  return &code_[(pc - code_base_) >> 1];
}

// Drops decoded instructions over host bytes [from, to) in every region that
// shows them (a halfword before too: a 32-bit instruction may start there).
void M0Core::drop_code_host(const uint8_t* from, const uint8_t* to) {
  bool dropped = false;
  for (auto& r : regions_) {
    if (!r->code_used) continue;
    const uint8_t* h0 = r->r.host;
    const uint8_t* h1 = h0 + r->r.size;
    if (to <= h0 || from >= h1) continue;
    // For a halfword stored at offset 4, first is 2, then 1 for the instruction that may begin
    // before it, and last is 3, so entries 1 and 2 are dropped.
    size_t first = from > h0 ? static_cast<size_t>(from - h0) / 2 : 0;
    if (first > 0) --first;
    // Rounded up, so that a store of a single byte still covers the halfword it lies in.
    const size_t last = (static_cast<size_t>(std::min(to, h1) - h0) + 1) / 2;
    for (size_t k = first; k < last && k < r->code.size(); ++k) {
      if (r->code[k].fn == &h_decode) continue;
      r->code[k].fn = &h_decode;
      // An entry not decoded must have size 2 and one fresh word, since the loop charges its fetch
      // before the real size is known. The flags are left in place.
      r->code[k].size = 2;
      r->code[k].fresh_words = 1;
      dropped = true;
    }
  }
  // Runs hold decoded entries only: with none dropped, every run still stands.
  if (dropped) code_changed();
}

void M0Core::update_region_flags() {
  // Rebuilds what the fast paths test from the watches, the executed regions and the wait states.
  // It must run after a change to any of these, or read() and write() would go by old answers.
  for (auto& r : regions_) {
    r->watch_reads = r->watch_writes = false;
    const uint64_t base = r->r.base, end = base + r->r.size;
    // Starts as an empty range, the end below the start, which each write watch then widens.
    uint64_t lo = end, hi = base;
    for (const Watch& w : watches_) {
      if (w.address < r->r.base + r->r.size && r->r.base < w.address + w.size) {
        r->watch_reads |= w.reads;
        r->watch_writes |= w.writes;
      }
      if (!w.writes) continue;
      if (static_cast<uint64_t>(w.address) + w.size > 0x100000000u || end > 0x100000000u) {
        lo = base;  // a range past the end of the address space: all of the region
        hi = end;
      } else if (w.address < end && base < w.address + w.size) {
        // Several watches merge into one span. In a region at 0x20000000, watches of 4 bytes at
        // offsets 0x10 and 0x100 give 0x10 to 0x104; the gap between them is included.
        lo = std::min<uint64_t>(lo, std::max<uint64_t>(w.address, base));
        hi = std::max<uint64_t>(hi, std::min<uint64_t>(w.address + w.size, end));
      }
    }
    r->watched_lo = r->watched_hi = 0;
    if (r->watch_writes) {
      r->watched_lo = static_cast<uint32_t>(lo - base);
      r->watched_hi = static_cast<uint32_t>(hi - base);
    }
    // Code shown by any region on this region's bytes makes its stores slow.
    r->shared_code = false;
    for (auto& s : regions_) {
      // The comparison is on host addresses, so code executed through one mapping also slows
      // stores made through another mapping of the same bytes. A region is compared with itself as
      // well.
      if (s->code_used && s->r.host < r->r.host + r->r.size && r->r.host < s->r.host + s->r.size) r->shared_code = true;
    }
    r->store_slow = !r->r.writable || r->shared_code;
    r->wait = r->r.flash ? wait_states_ : 0;
  }
}

// ---- Exceptions ----

uint32_t M0Core::bx_write_pc(uint32_t value, uint32_t cost, uint32_t msp_after) {
  if (handler_mode() && (value >> 28) == 0xF) {
    if (!exception_return(value, msp_after)) return 0;
    return 16;
  }
  interwork(value);
  return cost;
}

// Stacks eight words, reads the vector and switches to the handler. A false result means a fault
// is pending, and the registers are unchanged because they are written only after the last access
// that can fail.
bool M0Core::exception_entry(uint32_t number, uint32_t return_address) {
  const bool psp = psp_active();
  const uint32_t sp = r_[13];
  const uint32_t realign = (sp >> 2) & 1;
  // The frame starts at a multiple of 8, and bit 9 of the stacked xPSR tells whether SP had to be
  // moved for it. With SP at 0x20001004, realign is 1 and the frame is at 0x20000FE0.
  const uint32_t frame = (sp - 0x20) & ~4u;
  const uint32_t words[8] = {r_[0], r_[1], r_[2], r_[3], r_[12], r_[14], return_address, xpsr() | (realign << 9)};
  for (unsigned k = 0; k < 8; ++k) {
    if (!write<4>(frame + 4 * k, words[k])) return false;
  }
  uint32_t vector = 0, ignored = 0;
  if (!read<4>(number * 4, vector, ignored)) return false;
  // LR records the mode and stack being left, so it is set before ipsr_ and spsel_ change.
  // exception_return() reads it back: 0x1 for a handler, 0x9 for a thread on MSP, 0xD for a thread
  // on PSP.
  r_[14] = handler_mode() ? 0xFFFFFFF1u : (psp ? 0xFFFFFFFDu : 0xFFFFFFF9u);
  if (psp) {
    // r_[13] holds the stack pointer in use and other_sp_ the idle one, so leaving PSP means
    // exchanging them, with the frame as the new PSP.
    r_[13] = other_sp_;  // the handler runs on MSP
    other_sp_ = frame;
  } else {
    r_[13] = frame;
  }
  ipsr_ = number;
  spsel_ = false;
  t_ = (vector & 1) != 0;
  pc_ = vector & ~1u;
  // The handler starts with nothing fetched, and code_size_ = 0 sends its first instruction
  // through fetch_slow().
  fetch_word_ = kNoWord;
  code_size_ = 0;
  return true;
}

// Undoes exception_entry(). Everything that may fail comes first, so on false only a fault is
// pending and pop_any() can put its registers back.
bool M0Core::exception_return(uint32_t exc_return, uint32_t msp_after) {
  const uint32_t kind = exc_return & 0xF;
  if ((exc_return & 0x0FFFFFF0u) != 0x0FFFFFF0u || (kind != 0x1 && kind != 0x9 && kind != 0xD)) {
    fault(FaultCause::BadExceptionReturn, exc_return, 0, false,
          fmt::format("exception return with EXC_RETURN 0x{:08X}", exc_return));
    return false;
  }
  const bool to_psp = kind == 0xD;
  const bool to_thread = kind != 0x1;
  // The handler was running on MSP, so PSP is the idle pointer.
  const uint32_t frame = to_psp ? other_sp_ : msp_after;
  uint32_t w[8];
  uint32_t ignored = 0;
  for (unsigned k = 0; k < 8; ++k) {
    if (!read<4>(frame + 4 * k, w[k], ignored)) return false;
  }
  const uint32_t psr = w[7];
  const uint32_t number = psr & 0x3F;
  // The stacked exception number must agree with the mode asked for: 0 for a thread, anything else
  // for a handler.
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
  // Bit 9 restores the word that alignment took: for the frame at 0x20000FE0, 0x20001000 | 4 gives
  // back 0x20001004.
  const uint32_t sp = (frame + 0x20) | (((psr >> 9) & 1) << 2);
  if (to_psp) {
    r_[13] = sp;
    // MSP becomes the idle pointer, at the place the handler left it. In the other branch the idle
    // pointer is PSP and is not touched.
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
  // The host hears only of real changes, and after the flag has its new value. reset() and
  // set_reg() write primask_ directly and make no callback.
  if (primask_ == on) return;
  primask_ = on;
  host_.on_primask(on, here());
}

void M0Core::set_spsel(bool on) {
  const bool before = psp_active();
  spsel_ = on;
  // Swapping keeps the pointer in use in r_[13]. It happens only when the active stack really
  // changes; a second swap would exchange the two stacks.
  if (psp_active() != before) std::swap(r_[13], other_sp_);
}

uint32_t M0Core::xpsr() const {
  return (static_cast<uint32_t>(n_) << 31) | (static_cast<uint32_t>(z_) << 30) | (static_cast<uint32_t>(c_) << 29) |
         (static_cast<uint32_t>(v_) << 28) | (t_ ? 1u << 24 : 0u) | ipsr_;
}

uint32_t M0Core::read_special(unsigned sysm) const {
  // The upper bits pick the group: status, stack pointers, or PRIMASK and CONTROL. Numbers with no
  // register here read as 0.
  switch (sysm >> 3) {
    case 0: {
      uint32_t v = 0;
      // Bit 0 asks for the exception number, and a clear bit 2 for the flags: 3 returns both and 5
      // the exception number alone. The Thumb bit is not shown.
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
      // Only the flags can be written in this group; the exception number is left alone.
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
      // A write to CONTROL in handler mode is ignored, since it would change the stack under a
      // running handler.
      if ((sysm & 7) == 4 && !handler_mode()) set_spsel(((value >> 1) & 1) != 0);
      break;
    default: break;
  }
}

// ---- The Core interface ----

std::span<const uint64_t> M0Core::ram_chunk_stamps(uint32_t base) const {
  // base must be the exact start of a writable region; otherwise the result is empty. The span
  // refers to the region's own storage, which does not move when regions_ grows.
  for (const auto& r : regions_) {
    if (r->r.base == base && !r->stamps.empty()) return r->stamps;
  }
  return {};
}

void M0Core::map(const MemoryRegion& region) {
  auto r = std::make_unique<Region>();
  r->r = region;
  if (region.executable) {
    Insn blank{};
    blank.fn = &h_decode;
    blank.size = 2;
    blank.fresh_words = 1;
    // One entry per halfword, because an instruction may start at any even address.
    r->code.assign(region.size / 2, blank);
  }
  // Rounded up, so that a partial last chunk has a stamp too.
  if (region.writable) r->stamps.assign((region.size + kRamChunk - 1) / kRamChunk, 0);
  Region* p = r.get();
  regions_.push_back(std::move(r));
  if (static_cast<uint64_t>(region.base) + region.size > 0x100000000u) wrapping_region_ = true;
  if (region.size != 0) {
    // For a region past the end of the address space the last slot wraps: base 0xFFFFFF00 with
    // size 0x200 gives slots 0xFF to 0, and the loop sets none. wrapping_region_ makes read() and
    // write() search for such a region.
    for (uint32_t slot = region.base >> 24; slot <= (region.base + region.size - 1) >> 24; ++slot) {
      // A slot keeps the first region mapped into it; others sharing the same 16 MB are reached
      // through the slow paths.
      if (top_[slot] == &sentinel_) top_[slot] = p;
    }
  }
  // Marks are stored in the regions' code tables, so those set before this region was mapped must
  // be applied to it now.
  for (uint32_t a : breakpoints_) add_breakpoint(a);
  for (uint32_t a : hooks_) set_hook(a, true);
  mark(return_address_, kReturn, true);
  update_region_flags();
  code_size_ = 0;
  code_changed();
}

void M0Core::set_flash_timing(unsigned wait_states, bool prefetch) {
  if (wait_states != wait_states_) code_changed();  // the runs' bounds
  // The host may call this from a callback in the middle of a run, which then has to end because
  // its bound no longer holds.
  events_ |= kEvSync;
  // The start of the current word is kept and only the delay after it changes. A word from cycle
  // 100 with prefetch and one wait state was ready at 102; with two wait states it is ready at
  // 103.
  const uint64_t start = ready_ - ready_after_;  // the cycle the fetch word became it
  wait_states_ = wait_states;
  ready_after_ = prefetch ? 1u + wait_states : kFar;
  ready_ = start + ready_after_;
  update_region_flags();
  code_timed_ = code_region_ != nullptr && code_region_->r.flash && wait_states_ > 0;
}

void M0Core::invalidate(uint32_t address, uint32_t size) {
  if (size == 0) return;
  for (auto& r : regions_) {
    const uint32_t lo = std::max(address, r->r.base);
    // Computed in 64 bits, since a range may end at 2^32.
    const uint64_t hi = std::min<uint64_t>(static_cast<uint64_t>(address) + size, static_cast<uint64_t>(r->r.base) + r->r.size);
    if (lo >= hi) continue;
    const uint8_t* h = r->r.host + (lo - r->r.base);
    // Dropping by host bytes also reaches other regions that show the same memory.
    drop_code_host(h, h + (hi - lo));
  }
}

// Puts the registers in their reset state, while the cycle and instruction counts, breakpoints and
// watches stay.
void M0Core::reset() {
  std::fill(std::begin(r_), std::end(r_), 0u);
  n_ = z_ = c_ = v_ = 0;
  other_sp_ = 0;
  ipsr_ = 0;
  spsel_ = false;
  primask_ = false;
  uint32_t sp = 0, pc = 0;
  // SP and PC come from the first two words of memory, read without watches or cycles. With no
  // region there both stay 0, which leaves the Thumb bit clear, and the first fetch faults.
  if (Region* r = region_of(0); r != nullptr && r->r.size >= 8) {
    std::memcpy(&sp, r->r.host + (0 - r->r.base), 4);
    std::memcpy(&pc, r->r.host + (4 - r->r.base), 4);
  }
  r_[13] = sp & ~3u;
  r_[14] = 0xFFFFFFFFu;
  pc_ = pc & ~1u;
  t_ = (pc & 1) != 0;
  fetch_word_ = kNoWord;
  code_size_ = 0;
  events_ = kEvSync;
  hook_done_.reset();
}

uint32_t M0Core::reg(CoreReg r) const {
  const auto i = static_cast<unsigned>(r);
  if (i <= 12) return r_[i];
  switch (r) {
    case CoreReg::SP: return r_[13];
    case CoreReg::LR: return r_[14];
    case CoreReg::PC: return pc_;
    case CoreReg::XPSR: return xpsr();
    // MSP and PSP are found by asking which one r_[13] holds at the moment.
    case CoreReg::MSP: return psp_active() ? other_sp_ : r_[13];
    case CoreReg::PSP: return psp_active() ? r_[13] : other_sp_;
    case CoreReg::PRIMASK: return primask_ ? 1 : 0;
    case CoreReg::CONTROL: return spsel_ ? 2 : 0;
    default: return 0;
  }
}

void M0Core::set_reg(CoreReg r, uint32_t value) {
  // Ends a run in progress if the host writes a register from a callback.
  events_ |= kEvSync;
  const auto i = static_cast<unsigned>(r);
  if (i <= 12) {
    r_[i] = value;
    return;
  }
  switch (r) {
    case CoreReg::SP: r_[13] = value & ~3u; break;
    case CoreReg::LR: r_[14] = value; break;
    case CoreReg::PC:
      pc_ = value & ~1u;
      fetch_word_ = kNoWord;
      code_size_ = 0;
      break;
    case CoreReg::XPSR:
      set_nzcv(value);
      t_ = ((value >> 24) & 1) != 0;
      {
        // The exception number helps decide which stack is in use, so changing it may call for the
        // same swap as in set_spsel().
        const bool before = psp_active();
        ipsr_ = value & 0x3F;
        if (psp_active() != before) std::swap(r_[13], other_sp_);
      }
      // Makes the next fetch check the Thumb bit just written.
      code_size_ = 0;
      break;
    case CoreReg::MSP: (psp_active() ? other_sp_ : r_[13]) = value & ~3u; break;
    case CoreReg::PSP: (psp_active() ? r_[13] : other_sp_) = value & ~3u; break;
    case CoreReg::PRIMASK: primask_ = (value & 1) != 0; break;
    case CoreReg::CONTROL: set_spsel(((value >> 1) & 1) != 0); break;
    default: break;
  }
}

CoreState M0Core::state() const {
  // The same values as reg() for each register, without a switch per register
  // (the fast-forward detector takes this at every backward branch).
  static_assert(kCoreRegCount == 21 && static_cast<size_t>(CoreReg::CONTROL) == 20);
  CoreState s;
  // r_ keeps these fifteen in the same order as the CoreReg values, which is what makes a single
  // copy possible.
  std::memcpy(s.regs.data(), r_, 15 * sizeof(uint32_t));  // r0-r12, SP, LR
  const bool psp = psp_active();
  s.regs[15] = pc_;
  s.regs[16] = xpsr();
  s.regs[17] = psp ? other_sp_ : r_[13];
  s.regs[18] = psp ? r_[13] : other_sp_;
  s.regs[19] = primask_ ? 1 : 0;
  s.regs[20] = spsel_ ? 2 : 0;
  // What the flash has fetched affects the cost of the next instructions, so it is part of the
  // state. Without wait states it has no effect and is left out.
  if (wait_states_ != 0 && fetch_word_ != kNoWord) {
    const uint32_t next = next_stall(cycle_);
    s.internal = (fetch_word_ << 2) | 8u | std::min<uint32_t>(next, 7);
  }
  return s;
}

void M0Core::restart_gens() {
  for (auto& r : regions_) {
    // No entry may keep an old number when the count starts again at 1, or a stale run could match
    // it by chance. 0 does not match, so each run is built again before use.
    for (Insn& e : r->code) e.run_gen = 0;
  }
  code_gen_ = 1;
}

void M0Core::mark(uint32_t address, uint8_t flag, bool on) {
  // Code addresses are even here, so an odd value serves as "none"; return_address_ is 1 when
  // unset.
  if (address & 1) return;  // no address
  // The mark goes into each region that shows the address, so it holds whichever of them the code
  // is run from.
  for (auto& r : regions_) {
    if (r->code.empty() || address - r->r.base >= r->r.size) continue;
    uint8_t& f = r->code[(address - r->r.base) / 2].flags;
    f = on ? (f | flag) : (f & ~flag);
  }
}

void M0Core::add_breakpoint(uint32_t address) {
  // Bit 0 is dropped, so the address of a Thumb function can be passed as it stands in a symbol
  // table.
  address &= ~1u;
  breakpoints_.insert(address);
  code_changed();
  mark(address, kBreak, true);
}

void M0Core::remove_breakpoint(uint32_t address) {
  address &= ~1u;
  breakpoints_.erase(address);
  code_changed();
  mark(address, kBreak, false);
}

void M0Core::set_hook(uint32_t address, bool on) {
  address &= ~1u;
  if (on) hooks_.insert(address);
  else hooks_.erase(address);
  code_changed();
  mark(address, kHook, on);
}

void M0Core::watch(uint32_t address, uint32_t size, bool reads, bool writes) {
  if (size == 0 || (!reads && !writes)) return;
  // Watches are not merged: setting the same range twice stores two, though an access still
  // reports only one.
  watches_.push_back({address, size, reads, writes});
  update_region_flags();
}

void M0Core::unwatch(uint32_t address, uint32_t size) {
  // Removes every watch with exactly this address and size, whichever accesses it was set for.
  std::erase_if(watches_, [&](const Watch& w) { return w.address == address && w.size == size; });
  update_region_flags();
}

void M0Core::set_return_address(std::optional<uint32_t> address) {
  // An odd value cannot equal the PC, which is kept even, so 1 switches the test off.
  const uint32_t a = address ? (*address & ~1u) : 1u;
  // Setting the same address again returns early, which spares all the runs from being rebuilt.
  if (a == return_address_) return;
  mark(return_address_, kReturn, false);
  return_address_ = a;
  mark(a, kReturn, true);
  code_changed();
}

}  // namespace vb
