// RegisterBlock: a peripheral block made of declared registers. Each register
// says what the hardware does with its bits, and a model adds only what the
// bits cannot say, in hooks named for when they run:
//
//   add("SR", kSR, 2).write_0_to_clear(0xFFFF).live<&Timer::sr_shown>().after_read<&Timer::sr_read>();
//   add("EGR", kEGR, 2).write_only(0xFFFF).after_write<&Timer::egr_written>();
//   add("CSR", kCSR, 4).read_only(kOutput).only(kSetup | kOutput).live<&Comp::csr_shown>();
//
// Bits (within the register's width) are plain (a write stores them) unless
// declared:
// - read_only: a write leaves them as they are;
// - reserved: read as stored (0 but for a poke), a write leaves them;
// - write_0_to_clear / write_1_to_clear: a written 0 (or 1) clears the bit, the
//   other value leaves it (a write never sets it);
// - write_only: a write's bits go to the hooks and are not kept (they read 0
//   after a write: a strobe such as a timer's UG or a port's set/reset word).
//
// A read returns the stored value, or what the register's live() hook computes
// now; then its after_read() hook runs. live() changes nothing: it includes
// what is due by now but not landed yet (after_read, or the next write, lands
// it), so that peek() returns exactly what a read would and changes nothing.
//
// A write runs, in this order:
//   1. the block's listener sync (BlockListener::block_sync), for a register
//      declared follow(Follow::Changes);
//   2. the block's own before_each_write() hook, if it has one (a timer lands
//      what is due by now);
//   3. the register's before_write(): false drops the write (a register read-only
//      in some mode); steps 4 and 5 are then left out;
//   4. the store, by the declared bits, into the value as steps 1 to 3 left it;
//   5. the register's after_write(), with the value before the store and the
//      value written;
//   6. the block's listener: block_changed (Follow::Changes, Follow::After) or
//      block_levels_changed (Follow::Levels: a register of output levels). An
//      after_write hook of a Follow::Levels register may return a bool, whether
//      the levels changed: the listener hears of the write only when they did
//      (a port's set/reset word that drives pins to the levels they have).
// Each register's write is one entry with its after_write hook and its Follow
// compiled in, so a write costs one call through the register's entry.
// A write is one change of the block (Peripheral::changed()), counted after
// the store; a register declared counts_only_changes() counts a write only
// when its stored value changed (its hooks count whatever else they change).
//
// poke() sets a stored value with no hook run (a test's shortcut); a poke and a
// reset count as a change. Hooks that change state outside a write (an
// after_read with an effect, an event landing, a host call) call changed().
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <type_traits>
#include <vector>

#include "vboard/models/hooks.h"
#include "vboard/peripheral.h"

namespace vb {

class RegisterBlock : public Peripheral {
 public:
  struct Register;
  // A write as its hooks see it: the register, its stored value before the
  // store, and the value written (masked to the register's width).
  struct Write {
    Register& reg;
    uint32_t old;
    uint32_t value;
  };
  // What the listener hears of a write to the register.
  enum class Follow : uint8_t {
    None,     // nothing
    Changes,  // block_sync before, block_changed after
    After,    // block_changed after only
    Levels,   // block_levels_changed after only (output levels)
  };
  using LiveFn = uint32_t (*)(const RegisterBlock&, const Register&);
  using ReadFn = void (*)(RegisterBlock&, Register&);
  using BeforeWriteFn = bool (*)(RegisterBlock&, const Write&);
  using AfterWriteFn = void (*)(RegisterBlock&, const Write&);

  using WriteFn = void (*)(RegisterBlock&, Register&, uint32_t value);
  // The write entries of one after_write hook, one for each Follow.
  using WriteEntries = std::array<WriteFn, 4>;

  struct Register {
    uint32_t value = 0;  // stored
    // Bits a write stores as written (the width's bits but the declared ones),
    // and the bits it keeps (read-only, reserved, clearing ones).
    uint32_t stores = 0xFFFFFFFFu;
    uint32_t keeps = 0;
    uint32_t mask = 0xFFFFFFFFu;  // the width's bits
    bool clears = false;          // has clearing bits
    // The declared bits, each within the width.
    uint32_t write_only = 0;
    uint32_t clear_on_0 = 0;
    uint32_t clear_on_1 = 0;
    uint32_t read_only = 0;
    uint32_t reserved = 0;
    uint8_t width = 4;
    Follow follow = Follow::None;
    bool counts_only_changes = false;
    uint32_t offset = 0;
    uint32_t reset_value = 0;
    // The write, with the register's after_write hook and its Follow compiled
    // in (one entry per register: the dispatch of a write is a call through it).
    const WriteEntries* entries = &kWriteEntries<nullptr>;
    WriteFn write = kWriteEntries<nullptr>[0];
    LiveFn live = nullptr;
    ReadFn after_read = nullptr;
    BeforeWriteFn before_write = nullptr;
    std::string name;
  };

  // The declaration of one register, built up by its calls (each returns the
  // declaration again). Hooks are member functions of the block's own class:
  //   live:         uint32_t (B::*)(const Register&) const
  //   after_read:   void (B::*)(Register&)
  //   before_write: bool (B::*)(const Write&)
  //   after_write:  void (B::*)(const Write&), or bool (B::*)(const Write&)
  //                 for a Follow::Levels register (whether the levels changed)
  class Declaration {
   public:
    explicit Declaration(const RegisterBlock& block, Register& r) : block_(block), r_(r) {}
    Declaration& read_only(uint32_t bits) { return bits_(r_.read_only, bits); }
    Declaration& reserved(uint32_t bits) { return bits_(r_.reserved, bits); }
    Declaration& write_0_to_clear(uint32_t bits) { return bits_(r_.clear_on_0, bits); }
    Declaration& write_1_to_clear(uint32_t bits) { return bits_(r_.clear_on_1, bits); }
    Declaration& write_only(uint32_t bits) { return bits_(r_.write_only, bits); }
    // Every bit but `bits` reserved.
    Declaration& only(uint32_t bits) { return reserved(~bits); }
    Declaration& follow(Follow f) {
      r_.follow = f;
      r_.write = (*r_.entries)[static_cast<size_t>(f)];
      return *this;
    }
    Declaration& counts_only_changes() {
      r_.counts_only_changes = true;
      return *this;
    }
    template <auto F>
    Declaration& live() {
      using B = typename Member<decltype(F)>::Block;
      r_.live = [](const RegisterBlock& b, const Register& r) { return (static_cast<const B&>(b).*F)(r); };
      return *this;
    }
    template <auto F>
    Declaration& after_read() {
      using B = typename Member<decltype(F)>::Block;
      r_.after_read = [](RegisterBlock& b, Register& r) { (static_cast<B&>(b).*F)(r); };
      return *this;
    }
    template <auto F>
    Declaration& before_write() {
      using B = typename Member<decltype(F)>::Block;
      r_.before_write = [](RegisterBlock& b, const Write& w) -> bool { return (static_cast<B&>(b).*F)(w); };
      return *this;
    }
    template <auto F>
    Declaration& after_write() {
      r_.entries = &kWriteEntries<F>;
      r_.write = (*r_.entries)[static_cast<size_t>(r_.follow)];
      return *this;
    }
    // A declaration stands for its register: `Register* sr_ = add("SR", ...)...;`.
    operator Register&() const { return r_; }  // NOLINT(google-explicit-constructor)
    operator Register*() const { return &r_; }  // NOLINT(google-explicit-constructor)

    template <class T>
    struct Member;  // the block class of a member function
    template <class B, class R, class... A>
    struct Member<R (B::*)(A...)> {
      using Block = B;
    };
    template <class B, class R, class... A>
    struct Member<R (B::*)(A...) const> {
      using Block = B;
    };
    Declaration& bits_(uint32_t& field, uint32_t bits);
    const RegisterBlock& block_;  // for the words of an error
    Register& r_;
  };

  using Peripheral::Peripheral;

  bool read(uint32_t offset, unsigned width, uint32_t& value) final {
    Register* r = at(offset, width);
    if (r == nullptr) return false;
    value = read(*r);
    return true;
  }
  bool write(uint32_t offset, unsigned width, uint32_t value) final {
    Register* r = at(offset, width);
    if (r == nullptr) return false;
    write(*r, value);
    return true;
  }
  // The same, on the register an access reaches: the register at `offset`
  // if it has that width, else null (no such register).
  Register* at(uint32_t offset, unsigned width) {
    Register* r = find(offset);
    return r != nullptr && r->width == width ? r : nullptr;
  }
  // at() for an offset below a size the table was made to cover (cover()): no
  // bound to check. The bus covers each block's range when it attaches it.
  void cover(uint32_t size) {
    if (by_offset_.size() < size) by_offset_.resize(size, nullptr);
  }
  Register* at_covered(uint32_t offset, unsigned width) {
    Register* r = by_offset_[offset];
    return r != nullptr && r->width == width ? r : nullptr;
  }
  uint32_t read(Register& r) {
    const uint32_t value = shown(r);
    if (r.after_read != nullptr) r.after_read(*this, r);
    return value;
  }
  void write(Register& r, uint32_t value) { r.write(*this, r, value & r.mask); }
  bool peek(uint32_t offset, unsigned width, uint32_t& value) const final;
  void reset() final;
  std::string register_name(uint32_t offset) const final;

  // Host-side access without side effects: what a read of the register (at its
  // own width) would return now. vb::Error when there is no register there.
  uint32_t peek(uint32_t offset) const;
  void poke(uint32_t offset, uint32_t value);

  // The declared registers, in the order of their declaration (a table of
  // names, offsets and widths for traces and tools).
  const std::deque<Register>& registers() const { return regs_; }

  // The block's listener: hears of writes to its followed registers, and of
  // resets where the block's on_reset() calls hooks().after().
  void set_hooks(BlockHooks hooks) { hooks_ = hooks; }

 protected:
  Declaration add(std::string name, uint32_t offset, unsigned width, uint32_t reset_value = 0);
  Register& reg(uint32_t offset) {
    Register* r = find(offset);
    if (r == nullptr) no_register(offset);
    return *r;
  }
  const Register& reg(uint32_t offset) const {
    const Register* r = find(offset);
    if (r == nullptr) no_register(offset);
    return *r;
  }
  const BlockHooks& hooks() const { return hooks_; }
  // Step 2 of every write of the block: what must land before the block
  // shows or changes its state (a member function void (B::*)()).
  template <auto F>
  void before_each_write() {
    using B = typename Declaration::Member<decltype(F)>::Block;
    before_each_write_ = [](RegisterBlock& b) { (static_cast<B&>(b).*F)(); };
  }
  // Called at the end of reset(), after every register holds its reset value.
  virtual void on_reset() {}
  // Every register's stored value, by offset. Blocks with inner state add it.
  void hash_state(StateHash& h) const override;

 private:
  Register* find(uint32_t offset) { return offset < by_offset_.size() ? by_offset_[offset] : nullptr; }
  const Register* find(uint32_t offset) const { return offset < by_offset_.size() ? by_offset_[offset] : nullptr; }
  [[noreturn]] void no_register(uint32_t offset) const;  // vb::Error
  uint32_t shown(const Register& r) const {              // what a read returns now
    return r.live != nullptr ? r.live(*this, r) & width_mask(r.width) : r.value;
  }
  static constexpr uint32_t width_mask(unsigned width) { return width >= 4 ? 0xFFFFFFFFu : ((1u << (8 * width)) - 1u); }
  // Steps 1 to 6 of a write (the value masked to the width), with After, the
  // register's after_write hook, called directly. Without a hook before the
  // store (steps 2 and 3), the write makes no call before its store.
  template <auto After, Follow F>
  static void write_steps(RegisterBlock& b, Register& r, uint32_t value) {
    if constexpr (F == Follow::Changes) b.hooks_.before();
    if (b.before_each_write_ != nullptr || r.before_write != nullptr) [[unlikely]] {
      write_steps_hooked<After, F>(b, r, value);
      return;
    }
    store_steps<After, F>(b, r, r.value, value);
  }
  // Steps 2 to 6, with a hook before the store.
  template <auto After, Follow F>
  [[gnu::noinline]] static void write_steps_hooked(RegisterBlock& b, Register& r, uint32_t value) {
    if (b.before_each_write_ != nullptr) b.before_each_write_(b);
    const uint32_t old = r.value;
    if (r.before_write != nullptr && !r.before_write(b, Write{r, old, value})) [[unlikely]] {
      b.changed();  // the write was made, though it left the register alone
      listener_after<F>(b);
      return;
    }
    store_steps<After, F>(b, r, old, value);
  }
  // Steps 4 to 6, from the stored value `old`.
  template <auto After, Follow F>
  static void store_steps(RegisterBlock& b, Register& r, uint32_t old, uint32_t value) {
    // The bits written as they are, the others kept; then the clearing bits.
    uint32_t v = (old & r.keeps) | (value & r.stores);
    if (r.clears) v &= ~((r.clear_on_0 & ~value) | (r.clear_on_1 & value));
    r.value = v;
    if (!r.counts_only_changes || v != old) b.changed();
    if constexpr (!std::is_same_v<decltype(After), std::nullptr_t>) {
      using B = typename Declaration::Member<decltype(After)>::Block;
      if constexpr (F == Follow::Levels && std::is_same_v<decltype((static_cast<B&>(b).*After)(Write{r, old, value})), bool>) {
        // The hook says whether the levels changed: when they did not, there
        // is nothing for the listener to hear.
        if (!(static_cast<B&>(b).*After)(Write{r, old, value})) return;
      } else {
        (static_cast<B&>(b).*After)(Write{r, old, value});
      }
    }
    listener_after<F>(b);
  }
  template <Follow F>
  static void listener_after(RegisterBlock& b) {
    if constexpr (F == Follow::Changes || F == Follow::After) b.hooks_.after();
    if constexpr (F == Follow::Levels) b.hooks_.after_levels();
  }
  template <auto After>
  static constexpr WriteEntries kWriteEntries{&write_steps<After, Follow::None>, &write_steps<After, Follow::Changes>,
                                              &write_steps<After, Follow::After>, &write_steps<After, Follow::Levels>};
  std::deque<Register> regs_;         // stable references for the hooks
  std::vector<Register*> by_offset_;  // offset table: the register at each offset, or null
  BlockHooks hooks_;
  void (*before_each_write_)(RegisterBlock&) = nullptr;
};

}  // namespace vb
