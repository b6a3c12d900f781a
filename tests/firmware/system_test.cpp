#include <gtest/gtest.h>
#include <chrono>
#include <fmt/format.h>
#include "vboard/board.h"

TEST(Experiment, Timing) {
  vb::BoardOptions o;
  o.prepare_ram = false;
  o.ram_fill = 0xA5;
  vb::Board b(TOUCHKEY_IMAGE, o);
  b.bus().set_recording(false);
  auto t0 = std::chrono::steady_clock::now();
  uint8_t last_timer = 0;
  for (int ms = 0; ms < 400; ++ms) {
    b.run_for_ms(1);
    uint8_t t = b.get<uint8_t>("TK_TIMER");
    if (t != last_timer) { fmt::print("ms {} TK_TIMER {}\n", b.ms(), t); last_timer = t; }
  }
  auto t1 = std::chrono::steady_clock::now();
  fmt::print("wall {} ms, sim {} ms, hz {}\n", std::chrono::duration<double, std::milli>(t1 - t0).count(), b.ms(), b.clock().hz());
  b.models().electrodes().touch(11, 10);
  uint64_t touch_cycle = b.cycles();
  for (int ms = 0; ms < 200 && !b.models().led_lit('C', 14); ++ms) b.run_for_ms(1);
  auto since = b.models().gpio('C').low_since(14);
  ASSERT_TRUE(since);
  fmt::print("touch->led {} ms\n", (b.clock().ps_at(*since) - b.clock().ps_at(touch_cycle)) / 1e9);
  fmt::print("strongest {} singles {:x}\n", b.get<uint8_t>("TK_OUT_strongest"), b.get<uint32_t>("TK_OUT_SINGLE"));
  b.models().electrodes().release(11);
  uint64_t rel = b.cycles();
  for (int ms = 0; ms < 200 && b.models().led_lit('C', 14); ++ms) b.run_for_ms(1);
  for (auto& e : b.models().gpio('C').history()) if (e.pin == 14) fmt::print("PC14 event at {} ms low {}\n", b.clock().ps_at(e.cycle)/1e9, e.drives_low());
  fmt::print("release at {} ms\n", b.clock().ps_at(rel)/1e9);
  auto t2 = std::chrono::steady_clock::now();
  fmt::print("wall total {} ms\n", std::chrono::duration<double, std::milli>(t2 - t0).count());
}
