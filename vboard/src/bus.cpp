/*
 * Routes reads and writes at a 32-bit address to the peripheral block mapped there, which sees
 * only an offset from its base. Attaching a block sorts the map and rebuilds a page and slot
 * index, then a table of register blocks whose clock state is a single bit in memory. An access
 * finds its mapping, tests the clock and then asks the block. Failures come back as text in a
 * Result, which read() and write() pass to fault(). The tables hold pointers and positions into
 * map_, so they must be rebuilt whenever map_ changes.
 */
#include "vboard/bus.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "vboard/error.h"

namespace vb {

namespace {
// The width is in bytes and gives two digits each: value 5 with width 2 becomes 0x0005.
std::string hex(uint32_t value, unsigned width) { return fmt::format("0x{:0{}X}", value, 2 * width); }
}  // namespace

void Bus::attach(Peripheral& block, uint32_t base, uint32_t size, std::optional<ClockGate> gate) {
  if (size == 0) throw Error(fmt::format("bus: block {} has no size", block.name()));
  for (const auto& m : map_) {
    // Both ranges are half-open, so neighbours may touch: after a block at 0x1000 of size 0x400,
    // one at 0x1400 passes, since 0x1400 < 0x1400 is false.
    if (base < m.base + m.size && m.base < base + size) {
      throw Error(fmt::format("bus: block {} at 0x{:08X} overlaps {} at 0x{:08X}", block.name(), base, m.block->name(), m.base));
    }
  }
  // The cast gives null for a block that is no RegisterBlock; index_direct() then leaves it out of
  // the direct table.
  map_.push_back({&block, base, size, gate, dynamic_cast<RegisterBlock*>(&block)});
  if (map_.back().registers != nullptr) map_.back().registers->cover(size);
  // index_pages() takes the lowest address from map_.front(), so the sort comes first. Growing and
  // sorting also move the mappings, which makes every pointer kept in the index stale.
  std::sort(map_.begin(), map_.end(), [](const Mapping& a, const Mapping& b) { return a.base < b.base; });
  index_pages();
}

void Bus::index_pages() {
  slot_.clear();
  slot_count_ = 0;
  shared_.clear();
  page_served_.clear();
  if (map_.empty()) return;
  // A slot stores the block's position plus one, with 0 for no block and kShared for several, so
  // the highest position plus one must stay below kShared.
  if (map_.size() >= kShared) throw Error(fmt::format("bus: {} blocks attached, at most {}", map_.size(), kShared - 1));
  page_base_ = map_.front().base & ~(kPage - 1);
  uint32_t last = page_base_;
  // The last byte, not the end, decides the last page: a block that ends exactly on a page
  // boundary does not claim the page after it.
  for (const auto& m : map_) last = std::max(last, (m.base + m.size - 1) & ~(kPage - 1));
  page_served_.assign((last - page_base_) / kPage + 1, 0);
  slot_.assign(page_served_.size() * (kPage / kSlot), 0);
  for (size_t k = 0; k < map_.size(); ++k) {
    Mapping& m = map_[k];
    for (uint32_t s = m.base & ~(kSlot - 1); s < m.base + m.size; s += kSlot) {
      const uint32_t i = (s - page_base_) / kSlot;
      page_served_[(s - page_base_) / kPage] = 1;
      if (slot_[i] == 0) {
        slot_[i] = static_cast<uint16_t>(k + 1);
        continue;
      }
      auto it = std::find_if(shared_.begin(), shared_.end(), [i](const SharedSlot& x) { return x.slot == i; });
      if (it == shared_.end()) {
        // The slot still holds the first block's position plus one here. That block must be put in
        // the list before kShared overwrites the number.
        shared_.push_back({i, {&map_[slot_[i] - 1u]}});
        it = shared_.end() - 1;
        slot_[i] = kShared;
      }
      it->mappings.push_back(&m);
    }
  }
  slot_count_ = static_cast<uint32_t>(slot_.size());
  index_direct();
}

// Builds the table of slots, or of single words in shared slots, that lead straight to a register
// block with a known enable word. It needs slot_ and shared_ complete, so index_pages() calls it
// last.
void Bus::index_direct() {
  direct_.assign(slot_.size(), {});
  direct_words_.clear();
  std::vector<bool> direct(map_.size());
  for (size_t k = 0; k < map_.size(); ++k) {
    Mapping& m = map_[k];
    if (m.registers == nullptr) continue;
    // Called for its side effect of filling in enable_word; the answer about the clock at this
    // moment is not used.
    clocked_first(m);  // the enable word, if there is one
    direct[k] = m.enable_word != nullptr;
  }
  for (size_t k = 0; k < map_.size(); ++k) {
    Mapping& m = map_[k];
    for (uint32_t start = m.base & ~(kSlot - 1); start < m.base + m.size; start += kSlot) {
      const size_t i = (start - page_base_) / kSlot;
      if (slot_[i] != kShared) {
        if (direct[k]) direct_[i].only = &m;
        continue;
      }
      if (direct_[i].words != nullptr) continue;  // done from another block in the slot
      const auto shared = std::find_if(shared_.begin(), shared_.end(), [i](const SharedSlot& x) { return x.slot == i; });
      std::vector<Mapping*>& words = direct_words_.emplace_back(kSlot / 4, nullptr);
      for (uint32_t w = 0; w < kSlot / 4; ++w) {
        const uint32_t a = start + 4 * w;
        Mapping* only = nullptr;
        int in_word = 0;
        for (Mapping* other : shared->mappings) {
          // Counts the blocks that touch any byte of the word. If one block ends at offset 6 of
          // the slot and the next starts there, both touch the word at 4, and it stays null. A
          // block alone in a word is entered even if it covers only part of it.
          if (other->base < a + 4 && a < other->base + other->size) {
            only = other;
            ++in_word;
          }
        }
        if (in_word == 1 && direct[static_cast<size_t>(only - map_.data())]) words[w] = only;
      }
      direct_[i].words = words.data();
    }
  }
}

Bus::Mapping* Bus::find_shared(uint32_t address, uint32_t slot) {
  for (const SharedSlot& x : shared_) {
    if (x.slot != slot) continue;
    for (Mapping* m : x.mappings) {
      // The unsigned subtraction checks both ends at once: for base 0x1400, address 0x13FC gives
      // 0xFFFFFFFC, which is not below the size.
      if (address - m->base < m->size) return m;
    }
  }
  return nullptr;
}

std::vector<uint32_t> Bus::pages() const {
  // The set drops pages that several blocks share and leaves the result in ascending order.
  std::set<uint32_t> pages;
  for (const auto& m : map_) {
    for (uint32_t p = m.base & ~(kPage - 1); p < m.base + m.size; p += kPage) pages.insert(p);
  }
  return {pages.begin(), pages.end()};
}

bool Bus::serves(uint32_t address) const { return find(address) != nullptr; }

const Peripheral* Bus::block_at(uint32_t address) const {
  const Mapping* m = find(address);
  return m != nullptr ? m->block : nullptr;
}

Peripheral* Bus::block_at(uint32_t address) {
  Mapping* m = find(address);
  return m != nullptr ? m->block : nullptr;
}

std::optional<uint32_t> Bus::base_of(const Peripheral& block) const {
  for (const auto& m : map_) {
    // Compares identity, not name. A block attached at several bases gives the lowest, as map_ is
    // sorted.
    if (m.block == &block) return m.base;
  }
  return std::nullopt;
}

// The pointer is kept, not owned, so the object must outlive its use here. Every cached enable
// word is dropped first, because index_direct() refreshes only those of register blocks.
void Bus::set_clock_enables(const ClockEnables* enables) {
  enables_ = enables;
  for (auto& m : map_) m.enable_word = nullptr;
  index_direct();
}

namespace {
constexpr uint32_t kAlwaysOn = 1;
}  // namespace

bool Bus::clocked_first(const Mapping& m) const {
  // An ungated block gets a constant word with bit 0 set, so the same shift and mask serve gated
  // and ungated blocks alike.
  if (!m.gate || enables_ == nullptr) {
    m.enable_word = &kAlwaysOn;
    m.enable_bit = 0;
    return true;
  }
  m.enable_word = enables_->enable_word(*m.gate);
  if (m.enable_word == nullptr) return enables_->enabled(*m.gate);  // asked at every access
  m.enable_bit = m.gate->bit;
  return ((*m.enable_word >> m.enable_bit) & 1u) != 0;
}

// A handler may return, and then the access goes on: read() gives the 0 that came with the error.
// Without a handler the error is thrown.
void Bus::fault(const std::string& message) {
  if (fault_) {
    fault_(message);
  } else {
    throw Error(message);
  }
}

Bus::Result Bus::read_result(uint32_t address, unsigned width, uint32_t pc) {
  Mapping* m = find(address);
  if (m == nullptr) {
    return {0, fmt::format("read of unserved address 0x{:08X} (width {}) at PC 0x{:08X}", address, 8 * width, pc)};
  }
  uint32_t value = 0;
  if (!clocked(*m)) {
    // An access with the clock off is counted and traced even when strict mode goes on to report
    // it as an error; the block itself is not asked.
    ++unclocked_;
    record({clock_.now(), pc, address, static_cast<uint8_t>(width), false, 0, m->block});
    if (strict_) {
      return {0, fmt::format("read of {} (width {}) at PC 0x{:08X} while the clock of {} is off", register_name(address),
                             8 * width, pc, m->block->name())};
    }
    return {};
  }
  if (!m->block->read(address - m->base, width, value)) {
    return {0, fmt::format("read of 0x{:08X} ({} offset 0x{:02X}) with width {}: no such register at PC 0x{:08X}", address,
                           m->block->name(), address - m->base, 8 * width, pc)};
  }
  // Recorded after the block has answered, since the entry needs the value; a read the block
  // refuses leaves no entry.
  record({clock_.now(), pc, address, static_cast<uint8_t>(width), false, value, m->block});
  last_read_varies_ = m->block->may_vary_with_time() && m->block->varies_with_time(address - m->base);
  return {value, {}};
}

Bus::Result Bus::write_result(uint32_t address, unsigned width, uint32_t value, uint32_t pc) {
  Mapping* m = find(address);
  if (m == nullptr) {
    return {0, fmt::format("write of {} to unserved address 0x{:08X} (width {}) at PC 0x{:08X}", hex(value, width), address,
                           8 * width, pc)};
  }
  if (!clocked(*m)) {
    ++unclocked_;
    record({clock_.now(), pc, address, static_cast<uint8_t>(width), true, value, m->block});
    if (strict_) {
      return {0, fmt::format("write of {} to {} (width {}) at PC 0x{:08X} while the clock of {} is off", hex(value, width),
                             register_name(address), 8 * width, pc, m->block->name())};
    }
    return {};
  }
  // Unlike a read, a write is recorded before the block sees it, so one that the block refuses is
  // in the trace too.
  record({clock_.now(), pc, address, static_cast<uint8_t>(width), true, value, m->block});
  if (!m->block->write(address - m->base, width, value)) {
    return {0, fmt::format("write of {} to 0x{:08X} ({} offset 0x{:02X}) with width {}: no such register at PC 0x{:08X}",
                           hex(value, width), address, m->block->name(), address - m->base, 8 * width, pc)};
  }
  return {};
}

uint32_t Bus::read(uint32_t address, unsigned width, uint32_t pc) {
  Result r = read_result(address, width, pc);
  if (!r.ok()) fault(r.error);
  return r.value;
}

void Bus::write(uint32_t address, unsigned width, uint32_t value, uint32_t pc) {
  const Result r = write_result(address, width, value, pc);
  if (!r.ok()) fault(r.error);
}

std::string Bus::register_name(uint32_t address) const {
  const Mapping* m = find(address);
  if (m == nullptr) return fmt::format("0x{:08X}", address);
  const std::string reg = m->block->register_name(address - m->base);
  if (reg.empty()) return fmt::format("{}+0x{:02X}", m->block->name(), address - m->base);
  return m->block->name() + "." + reg;
}

std::string Bus::describe(const Access& a) const {
  if (a.kind == Access::Kind::Primask) return fmt::format("PRIMASK <- {}", a.value);
  if (a.kind == Access::Kind::Repeat) {
    return fmt::format("repeated {} times: the {} entries before, every {} cycles", a.repeat, a.span, a.period);
  }
  return fmt::format("{} {} {}", register_name(a.address), a.write ? "<-" : "->", hex(a.value, a.width));
}

// Attached blocks, the index and the clock enables stay as they are; only block state, the trace
// and the unclocked count start anew.
void Bus::reset() {
  for (auto& m : map_) m.block->reset();
  trace_.clear();
  unclocked_ = 0;
}

}  // namespace vb
