// M0Core's Core interface: mapping, reset, registers, state, breakpoints,
// hooks and watches.
#include <algorithm>
#include <cstring>

#include "m0_core.h"

namespace vb {

std::unique_ptr<Core> make_m0_core(CoreHost& host) { return std::make_unique<M0Core>(host); }

M0Core::M0Core(CoreHost& host) : host_(host) {
  // Slots without a region point at a region of size 0 instead of null, so a lookup can go
  // straight to the size check.
  top_.fill(&sentinel_);
  sentinel_.r.size = 0;
}

M0Core::~M0Core() = default;

// ---- The Core interface ----

std::span<const uint64_t> M0Core::ram_chunk_stamps(uint32_t base) const {
  // Only writable regions have stamps; for others, or an unknown base, the span is empty. The span
  // views the region's own vector and does not copy it.
  for (const auto& r : regions_) {
    if (r->r.base == base && !r->stamps.empty()) return r->stamps;
  }
  return {};
}

void M0Core::map(const MemoryRegion& region) {
  auto r = std::make_unique<Region>();
  r->r = region;
  if (region.executable) {
    // One entry per halfword, all starting out undecoded.
    Insn blank{};
    blank.fn = kUndecoded;
    blank.size = 2;
    blank.fresh_words = 1;
    r->code.assign(region.size / 2, blank);
  }
  // Rounded up, so a partial last chunk has its own stamp.
  if (region.writable) r->stamps.assign((region.size + kRamChunk - 1) / kRamChunk, 0);
  // The Region lives on the heap, so this pointer stays good when regions_ grows.
  Region* p = r.get();
  regions_.push_back(std::move(r));
  // The sum is made in 64 bits because it could wrap in 32: base 0xFFFFF000 with size 0x2000 ends
  // at 0x100001000.
  if (static_cast<uint64_t>(region.base) + region.size > 0x100000000u) wrapping_region_ = true;
  if (region.size != 0) {
    // A slot covers 16 MB, picked by the top address byte. The first region mapped into a slot
    // keeps it.
    for (uint32_t slot = region.base >> 24; slot <= (region.base + region.size - 1) >> 24; ++slot) {
      if (top_[slot] == &sentinel_) top_[slot] = p;
    }
  }
  // The new region's entries carry no flags yet, so marks set before it was mapped are applied
  // now. Each address is already in its set, so the loops add nothing to the sets they walk.
  for (uint32_t a : breakpoints_) add_breakpoint(a);
  for (uint32_t a : hooks_) set_hook(a, true);
  mark(return_address_, kReturn, true);
  update_region_flags();
  code_size_ = 0;
  code_changed();
}

void M0Core::set_flash_timing(unsigned wait_states, bool prefetch) {
  // With prefetch and 2 wait states this is 3; without prefetch it is kFar.
  const uint64_t ready_after = prefetch ? 1u + wait_states : kFar;
  // The runs' bounds, and the words they find ready (Insn::timed_word).
  if (wait_states != wait_states_ || ready_after != ready_after_) code_changed();
  events_ |= kEvSync;
  wait_states_ = wait_states;
  ready_after_ = ready_after;
  update_region_flags();
  code_timed_ = code_region_ != nullptr && code_region_->r.flash && wait_states_ > 0;
}

void M0Core::invalidate(uint32_t address, uint32_t size) {
  if (size == 0) return;
  for (auto& r : regions_) {
    const uint32_t lo = std::max(address, r->r.base);
    // The end is kept in 64 bits so that a range reaching the top of the address space does not
    // wrap to 0.
    const uint64_t hi = std::min<uint64_t>(static_cast<uint64_t>(address) + size, static_cast<uint64_t>(r->r.base) + r->r.size);
    if (lo >= hi) continue;
    const uint8_t* h = r->r.host + (lo - r->r.base);
    drop_code_host(h, h + (hi - lo));
  }
}

// Breakpoints, hooks, watches, mapped regions and the cycle count are left as they are.
void M0Core::reset() {
  std::fill(std::begin(r_), std::end(r_), 0u);
  set_nzcv(0);
  other_sp_ = 0;
  ipsr_ = 0;
  spsel_ = false;
  primask_ = false;
  uint32_t sp = 0, pc = 0;
  // The first word is the initial SP and the second the reset vector. With no region of at least 8
  // bytes there, both stay 0 and the Thumb bit ends up clear.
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
  // Assigned, not OR-ed, so events still pending from before the reset, a fault among them, are
  // dropped.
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
    case CoreReg::MSP: return psp_active() ? other_sp_ : r_[13];
    case CoreReg::PSP: return psp_active() ? r_[13] : other_sp_;
    case CoreReg::PRIMASK: return primask_ ? 1 : 0;
    case CoreReg::CONTROL: return spsel_ ? 2 : 0;
    default: return 0;
  }
}

void M0Core::set_reg(CoreReg r, uint32_t value) {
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
        // A new exception number can switch between handler and thread mode and so change the
        // stack in use. A caller restoring registers should note that SP writes go to whichever
        // stack is active at that moment.
        const bool before = psp_active();
        ipsr_ = value & 0x3F;
        if (psp_active() != before) std::swap(r_[13], other_sp_);
      }
      code_size_ = 0;
      break;
    case CoreReg::MSP: (psp_active() ? other_sp_ : r_[13]) = value & ~3u; break;
    case CoreReg::PSP: (psp_active() ? r_[13] : other_sp_) = value & ~3u; break;
    // Set directly, so the host is not called as it would be through set_primask().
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
  std::memcpy(s.regs.data(), r_, 15 * sizeof(uint32_t));  // r0-r12, SP, LR
  const bool psp = psp_active();
  s.regs[15] = pc_;
  s.regs[16] = xpsr();
  s.regs[17] = psp ? other_sp_ : r_[13];
  s.regs[18] = psp ? r_[13] : other_sp_;
  s.regs[19] = primask_ ? 1 : 0;
  s.regs[20] = spsel_ ? 2 : 0;
  // Fetch timing that the registers do not show. The stall is capped at 7 to fit the low three
  // bits, and bit 3 keeps the value nonzero while a word is held.
  if (wait_states_ != 0 && fetch_word_ != kNoWord) {
    const uint32_t next = next_stall(cycle_);
    s.internal = (fetch_word_ << 2) | 8u | std::min<uint32_t>(next, 7);
  }
  return s;
}

void M0Core::restart_gens() {
  // Entries go to 0 while the counter restarts at 1, so no old run_gen can match a generation that
  // is handed out again.
  for (auto& r : regions_) {
    for (Insn& e : r->code) e.run_gen = 0;
  }
  code_gen_ = 1;
}

void M0Core::mark(uint32_t address, uint8_t flag, bool on) {
  if (address & 1) return;  // no address
  for (auto& r : regions_) {
    // The unsigned difference also rules out addresses below the base. At base 0x08000000, address
    // 0x08000006 is entry 3. The loop does not stop at a match, so overlapping regions are all
    // marked.
    if (r->code.empty() || address - r->r.base >= r->r.size) continue;
    uint8_t& f = r->code[(address - r->r.base) / 2].flags;
    f = on ? (f | flag) : (f & ~flag);
  }
}

void M0Core::add_breakpoint(uint32_t address) {
  address &= ~1u;
  // Remembered even if no region holds the address yet; map() marks it later.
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
  watches_.push_back({address, size, reads, writes});
  update_region_flags();
}

void M0Core::unwatch(uint32_t address, uint32_t size) {
  // Removes each watch with exactly this address and size, duplicates included; a partial overlap
  // is not touched.
  std::erase_if(watches_, [&](const Watch& w) { return w.address == address && w.size == size; });
  update_region_flags();
}

void M0Core::set_return_address(std::optional<uint32_t> address) {
  // 1 stands for no return address: real ones have bit 0 cleared, and mark() ignores odd values.
  const uint32_t a = address ? (*address & ~1u) : 1u;
  if (a == return_address_) return;
  // The old mark has to go before return_address_ is overwritten, or its address would be lost and
  // the flag would stay set.
  mark(return_address_, kReturn, false);
  return_address_ = a;
  mark(a, kReturn, true);
  code_changed();
}

}  // namespace vb
