/*
 * Keeps a peripheral's registers and serves bus accesses to them by offset. An access must use the
 * exact offset and the register's full width, or it returns false and touches nothing. Reads can
 * be computed by on_read and followed by after_read; writes pass through the writable mask before
 * on_write runs. Peeks skip after_read, and pokes skip both the mask and on_write.
 */
#include "vboard/peripheral.h"

#include "vboard/error.h"

#include <fmt/format.h>

namespace vb {

namespace {
// Width 2 gives 0xFFFF; width 4 is handled apart because shifting a 32-bit value by 32 is
// undefined.
uint32_t width_mask(unsigned width) { return width >= 4 ? 0xFFFFFFFFu : ((1u << (8 * width)) - 1u); }
}  // namespace

RegisterBlock::Register& RegisterBlock::add(std::string name, uint32_t offset, unsigned width, uint32_t reset_value) {
  if (width != 1 && width != 2 && width != 4) {
    throw Error(fmt::format("{}: register {} has width {} (1, 2 or 4 bytes)", this->name(), name, width));
  }
  if (find(offset) != nullptr) {
    throw Error(fmt::format("{}: two registers at offset 0x{:02X}", this->name(), offset));
  }
  Register& r = regs_.emplace_back();
  r.name = std::move(name);
  r.offset = offset;
  r.width = width;
  r.reset_value = reset_value & width_mask(width);
  r.value = r.reset_value;
  r.writable = width_mask(width);
  if (by_offset_.size() <= r.offset) by_offset_.resize(r.offset + 1, nullptr);
  // The table holds the element's address, so regs_ must not relocate its elements when it grows.
  by_offset_[r.offset] = &r;
  return r;
}

void RegisterBlock::no_register(uint32_t offset) const {
  throw Error(fmt::format("{}: no register at offset 0x{:02X}", name(), offset));
}

bool RegisterBlock::read(uint32_t offset, unsigned width, uint32_t& value) {
  Register* r = find(offset);
  if (r == nullptr || r->width != width) return false;
  value = (r->on_read ? r->on_read(*r) : r->value) & width_mask(width);
  if (r->after_read) r->after_read(*r);
  return true;
}

bool RegisterBlock::write(uint32_t offset, unsigned width, uint32_t value) {
  Register* r = find(offset);
  if (r == nullptr || r->width != width) return false;
  const uint32_t old = r->value;
  // Read-only bits keep their old value: old 0xAB, writable 0x0F and value 0xCD store 0xAD.
  r->value = (old & ~r->writable) | (value & r->writable & width_mask(width));
  changed();
  if (r->on_write) r->on_write(*r, old);
  return true;
}

void RegisterBlock::reset() {
  for (auto& r : regs_) r.value = r.reset_value;
  changed();
  on_reset();
}

std::string RegisterBlock::register_name(uint32_t offset) const {
  const Register* r = find(offset);
  return r != nullptr ? r->name : std::string();
}

bool RegisterBlock::peek(uint32_t offset, unsigned width, uint32_t& value) const {
  const Register* r = find(offset);
  if (r == nullptr || r->width != width) return false;
  // on_read runs here too, so a side effect in it would also happen on a peek; those belong in
  // after_read.
  value = (r->on_read ? r->on_read(const_cast<Register&>(*r)) : r->value) & width_mask(width);
  return true;
}

uint32_t RegisterBlock::peek(uint32_t offset) const {
  const Register& r = reg(offset);
  return (r.on_read ? r.on_read(const_cast<Register&>(r)) : r.value) & width_mask(r.width);
}

void RegisterBlock::hash_state(StateHash& h) const {
  // Hashes the stored value, not what on_read would compute.
  for (const Register& r : regs_) h.add((static_cast<uint64_t>(r.offset) << 32) | r.value);
}

void RegisterBlock::poke(uint32_t offset, uint32_t value) {
  Register& r = reg(offset);
  r.value = value & width_mask(r.width);
  changed();
}

}  // namespace vb
