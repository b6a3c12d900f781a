// The peripheral bus: every access of the core to a peripheral address goes
// through here. It is recorded and handed to the block that serves the address.
// An address no block serves, a width the register does not have, or (in strict
// mode) an access to a block whose clock is off stops the run with an error.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vboard/clock.h"
#include "vboard/peripheral.h"
#include "vboard/registers.h"

namespace vb {

// One entry of the bus trace: a peripheral access, or one of two marks.
struct Access {
  enum class Kind : uint8_t {
    Bus,      // a read or write of a peripheral register
    Primask,  // the core's interrupt mask changed (value: PRIMASK bit 0)
    Repeat,   // fast-forward: the `span` entries before this one happened
              // `repeat` more times, one iteration every `period` cycles
  };
  uint64_t cycle = 0;
  uint32_t pc = 0;
  uint32_t address = 0;
  uint8_t width = 4;  // bytes
  bool write = false;
  uint32_t value = 0;  // value read or written
  const Peripheral* block = nullptr;
  Kind kind = Kind::Bus;
  uint64_t repeat = 0;
  uint32_t span = 0;
  uint64_t period = 0;
};

// Which clock-enable bit of RCC clocks a block: register offset in RCC and bit.
struct ClockGate {
  uint32_t rcc_offset = 0;
  uint32_t bit = 0;
};

// What the bus asks about clock enables (the RCC model answers).
class ClockEnables {
 public:
  virtual ~ClockEnables() = default;
  virtual bool enabled(ClockGate gate) const = 0;
  // The word whose bit gate.bit is what enabled(gate) returns, for as long as
  // the object lives, so the bus can look at it directly; nullptr when there is
  // no such word (then the bus asks enabled() at every access).
  virtual const uint32_t* enable_word(ClockGate gate) const {
    (void)gate;
    return nullptr;
  }
};

class Bus {
 public:
  using FaultHandler = std::function<void(const std::string& message)>;

  explicit Bus(const Clock& clock) : clock_(clock) {}

  // Serves [base, base + size) with the block. A gated block ignores writes and
  // reads 0 while its clock is off.
  void attach(Peripheral& block, uint32_t base, uint32_t size, std::optional<ClockGate> gate = std::nullopt);
  void set_clock_enables(const ClockEnables* enables);

  // The 4 KiB pages that attached blocks cover (the core maps these).
  std::vector<uint32_t> pages() const;
  bool serves_page(uint32_t address) const {  // in a page some block covers
    const uint32_t i = (address - page_base_) / kPage;  // below the base: wraps past the end
    return address >= page_base_ && i < page_served_.size() && page_served_[i] != 0;
  }
  bool serves(uint32_t address) const;
  Peripheral* block_at(uint32_t address);
  const Peripheral* block_at(uint32_t address) const;
  std::optional<uint32_t> base_of(const Peripheral& block) const;

  // An access with its errors as its result: the value read and an empty
  // error, or the error (an unserved address, no such register, a block whose
  // clock is off in strict mode) and nothing done. The core's accesses go
  // this way.
  struct Result {
    uint32_t value = 0;
    std::string error;
    bool ok() const { return error.empty(); }
  };
  Result read_result(uint32_t address, unsigned width, uint32_t pc);
  Result write_result(uint32_t address, unsigned width, uint32_t value, uint32_t pc);
  // The same, for host code: an error goes to the fault handler (on_fault()),
  // or is thrown as vb::Error without one.
  uint32_t read(uint32_t address, unsigned width, uint32_t pc);
  // The common case of the core's accesses: a register declared by its block
  // (vboard/registers.h), at its own width, in a clocked block, with no trace
  // kept. The block and the register, for the access to be made on them with
  // RegisterBlock::read() and write(); both null when the access is not that
  // case (then read_result() or write_result() makes it, with its errors and
  // trace).
  struct Direct {
    RegisterBlock* block = nullptr;
    RegisterBlock::Register* reg = nullptr;
  };
  Direct direct(uint32_t address, unsigned width) {
    const uint32_t i = (address - page_base_) / kSlot;  // below the base: wraps past the end
    if (i >= slot_count_ || tracing_) return {};
    const DirectSlot& slot = direct_[i];
    Mapping* m = slot.only;
    if (m == nullptr) {  // no such block in the slot, or several: then by the word
      if (slot.words == nullptr) return {};
      m = slot.words[(address % kSlot) / 4];
      if (m == nullptr) return {};
    }
    const uint32_t offset = address - m->base;
    if (offset >= m->size || ((*m->enable_word >> m->enable_bit) & 1u) == 0) return {};
    return {m->registers, m->registers->at_covered(offset, width)};  // offset < size: covered
  }
  // Whether the value of the last read (read() or read_result()) can change
  // with time alone (a running counter), so that a loop reading it is never
  // fast-forwarded.
  bool last_read_varies() const { return last_read_varies_; }
  void write(uint32_t address, unsigned width, uint32_t value, uint32_t pc);

  // Strict mode (the default): an access to an unclocked block is an error.
  // Otherwise it is only counted in unclocked_accesses().
  void set_strict(bool strict) { strict_ = strict; }
  bool strict() const { return strict_; }
  void on_fault(FaultHandler handler) { fault_ = std::move(handler); }

  // The access trace, oldest first, kept while recording is on. A sink gets
  // every entry as it happens (a file for a long trace); with a sink and no
  // recording, nothing is kept in memory.
  const std::vector<Access>& trace() const { return trace_; }
  void clear_trace() { trace_.clear(); }
  void set_recording(bool on) {
    recording_ = on;
    tracing_ = recording_ || sink_ != nullptr;
  }
  bool recording() const { return recording_; }
  void set_sink(std::function<void(const Access&)> sink) {
    sink_ = std::move(sink);
    tracing_ = recording_ || sink_ != nullptr;
  }
  bool tracing() const { return tracing_; }
  // Entries traced since the bus was made (kept or sunk).
  uint64_t traced() const { return traced_; }
  // Marks in the trace: a PRIMASK change, a fast-forwarded stretch.
  void mark(const Access& a) { record(a); }
  uint64_t unclocked_accesses() const { return unclocked_; }

  // "GPIOB.MODER <- 0x01000000" (write) or "TIM3.SR -> 0x0002" (read).
  std::string describe(const Access& access) const;
  std::string register_name(uint32_t address) const;  // "GPIOB.MODER", or the address

  void reset();  // resets every block and clears the trace

 private:
  struct Mapping {
    Peripheral* block;
    uint32_t base;
    uint32_t size;
    std::optional<ClockGate> gate;
    RegisterBlock* registers = nullptr;  // the block, when it is made of declared registers
    // The clock-enable word of the gate and its bit, looked up at the first
    // access (an always-set word for a block without a gate).
    mutable const uint32_t* enable_word = nullptr;
    mutable uint32_t enable_bit = 0;
  };
  static constexpr uint32_t kPage = 0x1000;
  static constexpr uint32_t kSlot = 0x400;  // granularity of the lookup table
  Mapping* find(uint32_t address) {
    const uint32_t i = (address - page_base_) / kSlot;  // below the base: wraps past the end
    if (address < page_base_ || i >= slot_count_) return nullptr;
    const uint16_t k = slot_[i];
    if (k == 0) return nullptr;
    if (k == kShared) return find_shared(address, i);
    Mapping* m = &map_[k - 1u];
    return address - m->base < m->size ? m : nullptr;
  }
  Mapping* find_shared(uint32_t address, uint32_t slot);
  const Mapping* find(uint32_t address) const { return const_cast<Bus*>(this)->find(address); }
  void index_pages();
  bool clocked(const Mapping& m) const {
    if (m.enable_word == nullptr) return clocked_first(m);
    return ((*m.enable_word >> m.enable_bit) & 1u) != 0;
  }
  bool clocked_first(const Mapping& m) const;  // looks the enable word up
  void fault(const std::string& message);
  void record(const Access& a) {
    if (!tracing()) return;
    ++traced_;
    if (recording_) trace_.push_back(a);
    if (sink_) sink_(a);
  }

  const Clock& clock_;
  const ClockEnables* enables_ = nullptr;
  std::vector<Mapping> map_;
  // Lookup table: for each 1 KiB slot from page_base_ (4 KiB aligned), 0 when
  // no block is in it, 1 + the index in map_ of the only one, or kShared
  // when there are several (then shared_ lists them); and whether each 4 KiB
  // page has any. Small entries: the table spans the whole peripheral space.
  static constexpr uint16_t kShared = 0xFFFF;
  uint32_t page_base_ = 0;
  std::vector<uint16_t> slot_;
  uint32_t slot_count_ = 0;  // slot_.size()
  // For direct(): for each slot, the mapping of the only block in it when that
  // block is made of declared registers and its clock enable is a word to look
  // at; in a slot several blocks share, such a block's mapping for each word of
  // the slot that is its alone.
  struct DirectSlot {
    Mapping* only = nullptr;
    Mapping* const* words = nullptr;  // kSlot / 4 of them
  };
  std::vector<DirectSlot> direct_;
  std::vector<std::vector<Mapping*>> direct_words_;
  void index_direct();
  struct SharedSlot {
    uint32_t slot;
    std::vector<Mapping*> mappings;
  };
  std::vector<SharedSlot> shared_;
  std::vector<uint8_t> page_served_;
  std::vector<Access> trace_;
  std::function<void(const Access&)> sink_;
  uint64_t traced_ = 0;
  bool last_read_varies_ = false;
  bool recording_ = true;
  bool tracing_ = true;  // recording_ or a sink
  bool strict_ = true;
  uint64_t unclocked_ = 0;
  FaultHandler fault_;
};

}  // namespace vb
