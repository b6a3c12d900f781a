// Virtual time of the board: a count of core cycles and the core clock in effect.
// The timers count at the core clock (prescalers 0, bus clocks undivided), so one
// core cycle is one timer tick.
#pragma once

#include <cstdint>

namespace vb {

class Clock {
 public:
  static constexpr uint64_t kResetHz = 8'000'000;  // HSI at reset

  uint64_t now() const { return now_; }
  uint64_t hz() const { return hz_; }

  // Simulated time since reset, in picoseconds and in milliseconds.
  uint64_t ps() const { return ps_at(now_); }
  double ms() const { return static_cast<double>(ps()) / 1e9; }
  uint64_t ps_at(uint64_t cycle) const {
    return epoch_ps_ + static_cast<uint64_t>((static_cast<unsigned __int128>(cycle - epoch_cycle_) * 1'000'000'000'000u) / hz_);
  }
  // Cycles that pass in a span of simulated time at the present clock.
  uint64_t cycles_in_ps(uint64_t span_ps) const {
    return static_cast<uint64_t>((static_cast<unsigned __int128>(span_ps) * hz_) / 1'000'000'000'000u);
  }

  // Used by the core: cycles only move forward.
  void set_now(uint64_t cycle) {
    if (cycle > now_) now_ = cycle;
  }
  void advance(uint64_t cycles) { now_ += cycles; }

  // Used by the RCC model when the system clock source changes.
  void set_hz(uint64_t hz) {
    epoch_ps_ = ps_at(now_);
    epoch_cycle_ = now_;
    hz_ = hz;
  }

  void reset() { *this = Clock{}; }

 private:
  uint64_t now_ = 0;
  uint64_t hz_ = kResetHz;
  uint64_t epoch_cycle_ = 0;
  uint64_t epoch_ps_ = 0;
};

}  // namespace vb
