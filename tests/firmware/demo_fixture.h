// The shipped image booted from reset on the board, as the demonstration runs:
// helpers to run it for a stretch of simulated time, touch and release keys, and
// look at the LEDs, their pin history and the measurements.
#pragma once

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "boot_fixture.h"

namespace tk_boot {

inline constexpr double kWarmUpOverMs = 400;  // the library's first 20 passes are behind it by then
inline constexpr double kReactionMs = 100;    // from a touch or release to the LED
inline constexpr int kFirstDecisionPasses = 6, kLastDecisionPasses = 7;

inline int ChannelOf(int key) { return key - 1; }

class DemoTest : public ::testing::Test {
 protected:
  explicit DemoTest(const vb::ModelOptions& models = {}) : board_(TOUCHKEY_IMAGE, ColdBoot(0xA5, models)) {
    board_.bus().set_recording(false);  // long runs: the pin history and the measurements tell what happened
  }

  // From reset to the first TSC_Start: start-up, the library's set-up and the LEDs
  // are done. From here on the pin history is kept.
  void BootIntoTheLoop() {
    ASSERT_TRUE(RunToEntry(board_, "TSC_Start"));
    for (const LedPin& l : Leds()) {
      ASSERT_EQ(board_.models().gpio(l.port).level(l.pin), std::optional<bool>(true)) << "LED of key " << l.key;
    }
    for (char p : {'A', 'B', 'C', 'D', 'F'}) board_.models().gpio(p).clear_history();
  }

  // Runs until the simulated time reaches `ms`, a millisecond at most at a time.
  void RunUntilMs(double ms) {
    while (board_.ms() < ms) {
      const auto left = board_.clock().cycles_in_ps(static_cast<uint64_t>((ms - board_.ms()) * 1e9));
      board_.run_for_cycles(std::clamp<uint64_t>(left, 1, board_.clock().hz() / 1000));
    }
  }
  // Runs in quarter milliseconds until the condition holds or `max_ms` have passed.
  bool RunUntil(const std::function<bool()>& condition, double max_ms) {
    const double end = board_.ms() + max_ms;
    while (!condition()) {
      if (board_.ms() >= end) return false;
      board_.run_for_ms(0.25);
    }
    return true;
  }

  // Boots and runs past the warm-up with nothing touched.
  void Settle() {
    BootIntoTheLoop();
    RunUntilMs(kWarmUpOverMs);
    ASSERT_GE(board_.get<uint8_t>("TK_TIMER"), 20) << "the warm-up should be over";
  }

  bool Lit(int key) const {
    const LedPin l = LedOf(key);
    return board_.models().led_lit(l.port, l.pin);
  }
  std::vector<int> LitKeys() const {
    std::vector<int> lit;
    for (const auto& l : Leds()) {
      if (board_.models().led_lit(l.port, l.pin)) lit.push_back(l.key);
    }
    return lit;
  }
  // Keys whose LED was lit at any moment since the history was cleared.
  std::set<int> KeysEverLit() const {
    std::set<int> keys;
    for (const auto& l : Leds()) {
      for (const vb::PinEvent& e : board_.models().gpio(l.port).history()) {
        if (e.pin == l.pin && e.drives_low()) keys.insert(l.key);
      }
    }
    return keys;
  }
  // The cycle of the pin's latest change.
  std::optional<uint64_t> LastChange(const LedPin& l) const {
    const auto& h = board_.models().gpio(l.port).history();
    for (auto it = h.rbegin(); it != h.rend(); ++it) {
      if (it->pin == l.pin) return it->cycle;
    }
    return std::nullopt;
  }
  double MsBetween(uint64_t from, uint64_t to) const {
    return static_cast<double>(board_.clock().ps_at(to) - board_.clock().ps_at(from)) / 1e9;
  }
  // Scan passes completed in (from, to]: the call that completes a pass starts the
  // measurement of a lower channel than the one before it.
  int PassesCompleted(uint64_t from, uint64_t to) {
    int passes = 0;
    int previous = -1;
    for (const vb::MeasurementRecord& m : board_.models().electrodes().history()) {
      if (previous >= 0 && m.channel < previous && m.start_cycle > from && m.start_cycle <= to) ++passes;
      previous = m.channel;
    }
    return passes;
  }

  void Touch(int key, double percent) { board_.models().electrodes().touch(ChannelOf(key), percent); }
  void Release(int key) { board_.models().electrodes().release(ChannelOf(key)); }

  static void Report(const std::string& what, double ms, int passes) {
    std::cout << fmt::format("[ measured ] {}: {:.2f} ms ({} scan passes)\n", what, ms, passes);
    ::testing::Test::RecordProperty(what, fmt::format("{:.3f} ms", ms));
  }

  vb::Board board_;
};

}  // namespace tk_boot
