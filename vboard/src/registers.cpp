/*
 * Keeps a peripheral's registers: their declaration with bit kinds, reset, and access from outside
 * by offset. add() creates a register with plain stored bits, and the Declaration it returns
 * narrows them through bits_(), which recomputes the derived masks after each call. Lookups go
 * through by_offset_, while reset and hashing walk regs_ in order of declaration.
 */
#include "vboard/registers.h"

#include <fmt/format.h>

#include "vboard/error.h"

namespace vb {

RegisterBlock::Declaration RegisterBlock::add(std::string name, uint32_t offset, unsigned width, uint32_t reset_value) {
  if (width != 1 && width != 2 && width != 4) {
    throw Error(fmt::format("{}: register {} has width {} (1, 2 or 4 bytes)", this->name(), name, width));
  }
  if (find(offset) != nullptr) {
    throw Error(fmt::format("{}: two registers at offset 0x{:02X}", this->name(), offset));
  }
  Register& r = regs_.emplace_back();
  r.name = std::move(name);
  r.offset = offset;
  // The width was checked above, so it fits the narrow field.
  r.width = static_cast<uint8_t>(width);
  r.reset_value = reset_value & width_mask(width);
  r.value = r.reset_value;
  r.stores = width_mask(width);
  r.mask = width_mask(width);
  // Indexed by byte offset, with null where no register starts. It keeps &r, as does the
  // Declaration, so regs_ must not move its elements as it grows.
  if (by_offset_.size() <= r.offset) by_offset_.resize(r.offset + 1, nullptr);
  by_offset_[r.offset] = &r;
  return Declaration(*this, r);
}

RegisterBlock::Declaration& RegisterBlock::Declaration::bits_(uint32_t& field, uint32_t bits) {
  const uint32_t mask = RegisterBlock::width_mask(r_.width);
  bits &= mask;
  const uint32_t declared = r_.read_only | r_.reserved | r_.clear_on_0 | r_.clear_on_1 | r_.write_only;
  // Bits already in this same field are left out of the test, so naming them again is harmless;
  // bits of another kind are refused.
  if ((declared & ~field & bits) != 0) {
    throw Error(fmt::format("{}: register {} declares bits 0x{:08X} twice", block_.name(), r_.name, declared & ~field & bits));
  }
  field |= bits;
  r_.stores = mask & ~(r_.read_only | r_.reserved | r_.clear_on_0 | r_.clear_on_1 | r_.write_only);
  r_.keeps = mask & (r_.read_only | r_.reserved | r_.clear_on_0 | r_.clear_on_1);  // write-only bits are not kept
  r_.clears = (r_.clear_on_0 | r_.clear_on_1) != 0;
  return *this;
}

void RegisterBlock::no_register(uint32_t offset) const {
  throw Error(fmt::format("{}: no register at offset 0x{:02X}", name(), offset));
}

void RegisterBlock::reset() {
  for (auto& r : regs_) r.value = r.reset_value;
  // Values are in place before changed() and on_reset() run, so both see the reset state.
  changed();
  on_reset();
}

std::string RegisterBlock::register_name(uint32_t offset) const {
  const Register* r = find(offset);
  return r != nullptr ? r->name : std::string();
}

bool RegisterBlock::peek(uint32_t offset, unsigned width, uint32_t& value) const {
  const Register* r = find(offset);
  // The width must match exactly: a byte peek of a 4-byte register fails and leaves value alone.
  if (r == nullptr || r->width != width) return false;
  value = shown(*r);
  return true;
}

uint32_t RegisterBlock::peek(uint32_t offset) const { return shown(reg(offset)); }

void RegisterBlock::hash_state(StateHash& h) const {
  // The offset in the upper half ties the value to its register.
  for (const Register& r : regs_) h.add((static_cast<uint64_t>(r.offset) << 32) | r.value);
}

void RegisterBlock::poke(uint32_t offset, uint32_t value) {
  Register& r = reg(offset);
  // Sets the value directly, past the read-only and clearing rules.
  r.value = value & width_mask(r.width);
  changed();
}

}  // namespace vb
