// A small accumulator of state for comparing two moments of a run: the models
// feed it everything that decides what they do next, and two equal values mean
// (with overwhelming likelihood) equal state. FNV-1a over 64 bits, one byte at a
// time, so the value depends on the order and the bytes fed, not on the host's
// alignment or padding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace vb {

class StateHash {
 public:
  static constexpr uint64_t kOffsetBasis = 0xCBF29CE484222325ull;
  static constexpr uint64_t kPrime = 0x00000100000001B3ull;

  // An integer (any width, bool included), as the eight bytes of its 64-bit
  // value from the lowest.
  StateHash& add(uint64_t v) {
    for (int i = 0; i < 8; ++i) byte(static_cast<uint8_t>(v >> (8 * i)));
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
    const auto* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < size; ++i) byte(p[i]);
    return *this;
  }
  // A string with its length first, so "ab" + "c" and "a" + "bc" differ.
  StateHash& add_string(std::string_view s) {
    add(static_cast<uint64_t>(s.size()));
    return add_bytes(s.data(), s.size());
  }

  uint64_t value() const { return h_; }

 private:
  void byte(uint8_t b) {
    h_ ^= b;
    h_ *= kPrime;
  }

  uint64_t h_ = kOffsetBasis;
};

}  // namespace vb
