// The memory paths of M0Core: the direct path for its regions and the host for
// the rest, inlined into the instruction handlers (m0_core.cpp) and used by
// exception entry and return (m0_exceptions.cpp).
#pragma once

#include <fmt/format.h>

#include <cstring>

#include "../m0_core.h"

namespace vb {

template <unsigned W>
inline bool M0Core::read(uint32_t address, uint32_t& value, uint32_t& cost) {
  // On false, value is left alone and the instruction must not complete.
  if (W > 1 && (address & (W - 1)) != 0) {
    unaligned(address, W, false, 0);
    return false;
  }
  Region* r = top_[address >> 24];
  // The subtraction wraps for an address below the base, so one comparison tests both ends:
  // 0x20000FFC against a base of 0x20001000 gives 0xFFFFFFFC, beyond the region's size.
  const uint32_t off = address - r->r.base;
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
  if (r == &sentinel_ && !wrapping_region_) return read_io<W>(address, value);  // no region there
  return read_slow<W>(address, value, cost);
}

template <unsigned W>
bool M0Core::read_slow(uint32_t address, uint32_t& value, uint32_t& cost) {
  Region* r = first_region(address);
  if (r != nullptr) {
    const uint8_t* p = r->r.host + (address - r->r.base);
    value = 0;
    // Fills the low W bytes of the zeroed value, which relies on a little-endian host.
    std::memcpy(&value, p, W);
    cost += r->wait;
    if (r->watch_reads) {
      for (const Watch& w : watches_) {
        // Two ranges overlap when each starts before the other ends: a word read at 0x100 hits a
        // one-byte watch at 0x102. The break keeps it to one call per access.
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

template <unsigned W>
bool M0Core::read_io(uint32_t address, uint32_t& value) {
  const BusAnswer a = host_.bus_read(address, W, here());
  if (!a.ok()) [[unlikely]] {
    bus_error(address, W, false, 0, *a.error);
    return false;
  }
  // The mask is for narrow reads only (0xFF for a byte), since a shift by 32 would be undefined.
  value = W == 4 ? a.value : (a.value & ((1u << (8 * W)) - 1));
  return true;
}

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
      // Storing the value already there skips both the copy and changed().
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
  // old holds only W bytes, so value is cut to match: a byte store of 0x1FF over 0xFF is then seen
  // as no change.
  if (W < 4) value &= (1u << (8 * W)) - 1;
  Region* r = first_region(address);
  if (r != nullptr) {
    if (!r->r.writable) {
      fault(FaultCause::BusError, address, W, true,
            fmt::format("write of 0x{:X} to read-only address 0x{:08X} (width {})", value, address, 8 * W));
      // fault() gets the stored value only inside its text, so the number is recorded here.
      pending_.value = value;
      return false;
    }
    uint8_t* p = r->r.host + (address - r->r.base);
    uint32_t old = 0;
    std::memcpy(&old, p, W);
    if (old != value) {
      std::memcpy(p, &value, W);
      changed(*r, address - r->r.base);
      // Instructions decoded from these bytes are now stale and have to be dropped, or the old
      // ones would still run.
      if (r->shared_code) drop_code_host(p, p + W);
    }
    // A watched write is reported even when the value did not change, and after memory holds it.
    if (r->watch_writes) {
      for (const Watch& w : watches_) {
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

template <unsigned W>
bool M0Core::write_io(uint32_t address, uint32_t value) {
  // The host is handed only the bits that the access width covers.
  if (W < 4) value &= (1u << (8 * W)) - 1;
  const BusAnswer a = host_.bus_write(address, W, value, here());
  if (!a.ok()) [[unlikely]] {
    bus_error(address, W, true, value, *a.error);
    return false;
  }
  return true;
}

}  // namespace vb
