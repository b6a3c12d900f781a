// Peripheral block models: the interface the bus dispatches to, and RegisterBlock,
// a base that declares a block's registers one by one.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <deque>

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
  virtual void reset() = 0;
  // What a read would return now, for a debugger; false where a read would be refused.
  virtual bool peek(uint32_t offset, unsigned width, uint32_t& value) const = 0;

  // The cycle of the next change the block makes on its own (a capture, an
  // oscillator becoming ready), so a run can stop or skip to it.
  virtual std::optional<uint64_t> next_event() const { return std::nullopt; }

  // Name of the register at an offset, for traces ("" when there is none).
  virtual std::string register_name(uint32_t offset) const = 0;

 private:
  std::string name_;
};

// A block made of declared registers. A read returns the stored value, or what
// the register's on_read hook computes, then runs after_read; a write stores the
// value (masked to the register's width and its writable bits) and then calls
// on_write. peek() and poke() are the host's side-effect-free access.
class RegisterBlock : public Peripheral {
 public:
  struct Register {
    std::string name;
    uint32_t offset = 0;
    unsigned width = 4;
    uint32_t reset_value = 0;
    uint32_t writable = 0xFFFFFFFFu;  // bits a write changes
    uint32_t value = 0;
    // Live value of the register, computed when it is read (or peeked): no side
    // effects here, they belong in after_read.
    std::function<uint32_t(Register&)> on_read;
    std::function<void(Register&)> after_read;              // effect of a bus read
    std::function<void(Register&, uint32_t old)> on_write;  // after the store
  };

  using Peripheral::Peripheral;

  bool read(uint32_t offset, unsigned width, uint32_t& value) override;
  bool write(uint32_t offset, unsigned width, uint32_t value) override;
  void reset() override;
  std::string register_name(uint32_t offset) const override;
  bool peek(uint32_t offset, unsigned width, uint32_t& value) const override;

  // Host-side access without side effects: what the register holds now.
  uint32_t peek(uint32_t offset) const;
  void poke(uint32_t offset, uint32_t value);

 protected:
  Register& add(std::string name, uint32_t offset, unsigned width, uint32_t reset_value = 0);
  Register& reg(uint32_t offset);
  const Register& reg(uint32_t offset) const;
  // Called at the end of reset(), after every register holds its reset value.
  virtual void on_reset() {}

 private:
  Register* find(uint32_t offset);
  const Register* find(uint32_t offset) const;
  std::deque<Register> regs_;  // stable references for the hooks
};

}  // namespace vb
