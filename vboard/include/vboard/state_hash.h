// A small accumulator of state for comparing two moments of a run: the models
// feed it everything that decides what they do next, and two equal values mean
// (with overwhelming likelihood) equal state. Each 64-bit word is combined by
// xor and a multiply by an odd constant, and value() mixes the result (the
// splitmix64 finaliser): every step is a bijection of the running value, so two
// feeds that differ in a single word always give different values, and the
// value depends on the order of the words. Bytes are fed in words of eight (little-endian) after their count, so
// the value does not depend on the host's alignment or padding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace vb {

class StateHash {
 public:
  static constexpr uint64_t kSeed = 0xCBF29CE484222325ull;
  static constexpr uint64_t kMultiplier = 0x9E3779B97F4A7C15ull;  // odd

  // An integer (any width, bool included), as its 64-bit value.
  StateHash& add(uint64_t v) {
    h_ = (h_ ^ v) * kMultiplier;
    return *this;
  }
  // A double by its bit pattern (0.0 and -0.0 differ; that is fine for state).
  StateHash& add_double(double v) {
    uint64_t bits = 0;
    static_assert(sizeof bits == sizeof v);
    std::memcpy(&bits, &v, sizeof bits);
    return add(bits);
  }
  StateHash& add_bytes(const void* data, size_t size) {
    add(static_cast<uint64_t>(size));
    const auto* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < size; i += 8) {
      uint64_t w = 0;
      for (size_t k = 0; k < 8 && i + k < size; ++k) w |= static_cast<uint64_t>(p[i + k]) << (8 * k);
      add(w);
    }
    return *this;
  }
  // A string with its length first, so "ab" + "c" and "a" + "bc" differ.
  StateHash& add_string(std::string_view s) { return add_bytes(s.data(), s.size()); }

  // The running value through a final mix (also a bijection).
  uint64_t value() const {
    uint64_t x = h_;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
  }

 private:
  uint64_t h_ = kSeed;
};

}  // namespace vb
