// M0Core's memory map: region lookup, the fault of an unaligned access, and the
// bookkeeping that keeps the direct paths sound (decoded code dropped under a
// store, watched ranges, per-region flags).
#include <fmt/format.h>

#include <algorithm>

#include "m0_core.h"

namespace vb {

M0Core::Region* M0Core::region_slow(uint32_t address) const {
  for (const auto& r : regions_) {
    if (address - r->r.base < r->r.size) return r.get();
  }
  return nullptr;
}

void M0Core::unaligned(uint32_t address, unsigned width, bool write, uint32_t value) {
  fault(FaultCause::UnalignedAccess, address, width, write,
        fmt::format("unaligned {}-bit {} of 0x{:08X}", 8 * width, write ? "write" : "read", address));
  if (write) pending_.value = width == 4 ? value : value & ((1u << (8 * width)) - 1);
}

void M0Core::bus_error(uint32_t address, unsigned width, bool write, uint32_t value, const std::string& detail) {
  fault(FaultCause::BusError, address, width, write, detail);
  if (write) pending_.value = value;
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
    size_t first = from > h0 ? static_cast<size_t>(from - h0) / 2 : 0;
    // The entries before it whose decoding looked at these bytes: a 32-bit
    // instruction's, and those whose dead flags it found (M0Core::kFlagReach).
    first -= std::min<size_t>(first, kFlagReach);
    const size_t last = (static_cast<size_t>(std::min(to, h1) - h0) + 1) / 2;
    for (size_t k = first; k < last && k < r->code.size(); ++k) {
      if (r->code[k].fn == kUndecoded) continue;
      r->code[k].fn = kUndecoded;
      r->code[k].size = 2;
      r->code[k].fresh_words = 1;
      dropped = true;
    }
  }
  // Runs hold decoded entries only: with none dropped, every run still stands.
  if (dropped) code_changed();
}

void M0Core::update_region_flags() {
  for (auto& r : regions_) {
    r->watch_reads = r->watch_writes = false;
    const uint64_t base = r->r.base, end = base + r->r.size;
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
      if (s->code_used && s->r.host < r->r.host + r->r.size && r->r.host < s->r.host + s->r.size) r->shared_code = true;
    }
    r->store_slow = !r->r.writable || r->shared_code;
    r->wait = r->r.flash ? wait_states_ : 0;
  }
}

}  // namespace vb
