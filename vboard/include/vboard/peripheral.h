// Peripheral block models: the interface the bus dispatches to (a block made of
// declared registers is a RegisterBlock, vboard/registers.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "vboard/state_hash.h"

namespace vb {

class Peripheral {
 public:
  explicit Peripheral(std::string name) : name_(std::move(name)) {}
  virtual ~Peripheral() = default;
  Peripheral(const Peripheral&) = delete;
  Peripheral& operator=(const Peripheral&) = delete;

  const std::string& name() const { return name_; }

  // Access at an offset from the block's base with a width of 1, 2 or 4 bytes.
  // False when the block has no register there at that width; the bus then stops
  // the run with an error.
  virtual bool read(uint32_t offset, unsigned width, uint32_t& value) = 0;
  virtual bool write(uint32_t offset, unsigned width, uint32_t value) = 0;
  // What a read at that offset and width would return now, without any of a
  // read's effects and without changing anything (a debugger's look). False
  // where read() would be false.
  virtual bool peek(uint32_t offset, unsigned width, uint32_t& value) const = 0;
  virtual void reset() = 0;

  // The cycle of the next change the block makes on its own (a capture, an
  // oscillator becoming ready, a timer overflow that sets a flag), so a run can
  // stop or skip to it. It may be at or before now when the change is due but
  // has not been looked at yet (it shows at the next access): then there is no
  // time to skip.
  virtual std::optional<uint64_t> next_event() const { return std::nullopt; }

  // Feeds everything the block holds that decides what it does and shows next:
  // register values and inner state (a counter's anchor, preload shadows,
  // pending captures), but not pure logs (histories, records) and not the
  // current time. Two moments with equal fingerprints and no next_event()
  // between them behave alike, except for registers that varies_with_time().
  // It feeds one word, state_value(), which is kept from one call to the next
  // until the block's state changes.
  void fingerprint(StateHash& h) const { h.add(state_value()); }
  // The hash of hash_state(): kept while the change count stays, computed
  // again after a change.
  uint64_t state_value() const {
    if (hashed_at_ != changes_) {
      hashed_ = state_value_afresh();
      hashed_at_ = changes_;
    }
    return hashed_;
  }
  // The same, computed from the state now, with nothing kept.
  uint64_t state_value_afresh() const {
    StateHash s;
    hash_state(s);
    return s.value();
  }
  // Bumped by every change of what hash_state() feeds (a write, a read with an
  // effect, an event landing, a host call that changes state, a reset). Each
  // bump also counts in a shared counter, if one is set (the models' own).
  uint64_t changes() const { return changes_; }
  void count_changes_in(uint64_t* shared) { shared_changes_ = shared; }
  // Whether the value a read of the register at `offset` returns can change
  // with the passing of time alone before next_event() (a running counter).
  // Everything else that changes on its own at a known cycle is covered by
  // next_event() instead.
  virtual bool varies_with_time(uint32_t offset) const {
    (void)offset;
    return false;
  }
  // False when varies_with_time() is false for every register at all times
  // (the bus then does not ask).
  bool may_vary_with_time() const { return may_vary_; }

  // Name of the register at an offset, for traces ("" when there is none).
  virtual std::string register_name(uint32_t offset) const = 0;

 protected:
  // For a block whose varies_with_time() can be true.
  void set_may_vary_with_time() { may_vary_ = true; }
  // What fingerprint() covers, fed afresh.
  virtual void hash_state(StateHash& h) const = 0;
  // Every change of what hash_state() feeds must call it.
  void changed() {
    ++changes_;
    if (shared_changes_ != nullptr) ++*shared_changes_;
  }

 private:
  std::string name_;
  bool may_vary_ = false;
  uint64_t changes_ = 1;
  uint64_t* shared_changes_ = nullptr;
  mutable uint64_t hashed_at_ = 0;
  mutable uint64_t hashed_ = 0;
};

}  // namespace vb
