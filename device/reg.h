// The register primitive: the one place in the firmware that uses `volatile` or
// turns an address into a pointer.
//
// A register is a member of a block struct of type Reg<T>; T is its width, so every
// access to it is one load or store of exactly that width:
//   read()            one read
//   write(v)          one plain store that replaces the whole register
//   set_bits(m)       one read and one write: reg := reg OR m
//   clear_bits(m)     one read and one write: reg := reg AND NOT m
//   and_mask(m)       one read and one write: reg := reg AND m
// Register blocks are reached through Block<Type, Base>, a constant object that
// converts to a pointer to the block only where it is used.
#pragma once

#include <stdint.h>

namespace dev {

template <typename T>
class Reg {
  static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4, "registers are 8, 16 or 32 bits");

 public:
  using value_type = T;

  Reg() = delete;
  Reg(const Reg&) = delete;
  Reg& operator=(const Reg&) = delete;

  T read() const { return value_; }
  void write(T v) { value_ = v; }
  void set_bits(T mask) { value_ = static_cast<T>(value_ | mask); }
  void clear_bits(T mask) { value_ = static_cast<T>(value_ & static_cast<T>(~mask)); }
  void and_mask(T mask) { value_ = static_cast<T>(value_ & mask); }

 private:
  volatile T value_;
};

// Reserved space inside a register block: never accessed.
template <unsigned Bytes>
struct Gap {
  uint8_t unused[Bytes];
};

// The base address is handed to the code as an opaque register value: the compiler
// then reaches the block's registers as base + offset from one register, instead of
// loading every register's own address from a literal (on the Cortex-M0 each of
// those is a word of flash and a flash read). The asm has no side effects, so calls
// of get() for the same block share one base.
template <typename Type, uintptr_t Base>
struct Block {
  static constexpr uintptr_t base = Base;
  Type* get() const {
    uintptr_t address = Base;
    asm("" : "+r"(address));
    return reinterpret_cast<Type*>(address);
  }
  Type* operator->() const { return get(); }
  operator Type*() const { return get(); }
};

// A single word of the address space that is not part of a register block,
// such as an entry of the vector table mapped at address 0.
template <uintptr_t Address>
inline uint32_t read_word() {
  uintptr_t address = Address;
  asm("" : "+r"(address));  // a fixed low address, not a null-pointer access
  return *reinterpret_cast<const volatile uint32_t*>(address);
}

}  // namespace dev
