// Virtual time of the board: a count of core cycles and the core clock in effect.
// The timers count at the core clock (prescalers 0, bus clocks undivided), so one
// core cycle is one timer tick.
//
// Time has one owner. On the board the clock follows the core's own cycle count
// (follow()): now() is that count less the cycle of the last reset, and nothing
// pushes time into the clock. A clock that follows nothing (the models' own
// tests) keeps a count of its own, moved by set_now() and advance().
#pragma once

#include <cstdint>

namespace vb {

class Clock {
 public:
  static constexpr uint64_t kResetHz = 8'000'000;  // HSI at reset

  uint64_t now() const { return source_ != nullptr ? *source_ - base_ : now_; }
  uint64_t hz() const { return hz_; }

  // Simulated time since reset, in picoseconds and in milliseconds.
  uint64_t ps() const { return ps_at(now()); }
  double ms() const { return static_cast<double>(ps()) / 1e9; }
  uint64_t ps_at(uint64_t cycle) const {
    return epoch_ps_ + static_cast<uint64_t>((static_cast<unsigned __int128>(cycle - epoch_cycle_) * 1'000'000'000'000u) / hz_);
  }
  // Cycles that pass in a span of simulated time at the present clock.
  uint64_t cycles_in_ps(uint64_t span_ps) const {
    return static_cast<uint64_t>((static_cast<unsigned __int128>(span_ps) * hz_) / 1'000'000'000'000u);
  }

  // From now on, time is *cycles - base (cycles: a count that only moves
  // forward and outlives the clock's use, such as the core's).
  void follow(const uint64_t* cycles, uint64_t base) {
    source_ = cycles;
    base_ = base;
  }
  bool following() const { return source_ != nullptr; }
  // A clock of its own: cycles only move forward.
  void set_now(uint64_t cycle) {
    if (cycle > now_) now_ = cycle;
  }
  void advance(uint64_t cycles) { now_ += cycles; }

  // Used by the RCC model when the system clock source changes.
  void set_hz(uint64_t hz) {
    const uint64_t now_cycle = now();
    epoch_ps_ = ps_at(now_cycle);
    epoch_cycle_ = now_cycle;
    hz_ = hz;
  }

  // Time 0 at the reset clock; a followed count is followed on from `base`.
  void reset(uint64_t base = 0) {
    const uint64_t* source = source_;
    *this = Clock{};
    source_ = source;
    base_ = base;
  }

 private:
  uint64_t now_ = 0;  // without a source
  const uint64_t* source_ = nullptr;
  uint64_t base_ = 0;
  uint64_t hz_ = kResetHz;
  uint64_t epoch_cycle_ = 0;
  uint64_t epoch_ps_ = 0;
};

}  // namespace vb
