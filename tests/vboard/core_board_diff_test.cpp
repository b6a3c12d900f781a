// The whole demo image on both cores: from reset through start-up, the clock
// switch and full scan passes with a key touched, the board's own core and the
// Unicorn reference make the same bus accesses, in the same order, at the same
// cycles, from the same instructions, and leave the same RAM and registers.
// (Flash wait states off: the reference has none.)
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>

#include "vboard/board.h"

namespace {

vb::BoardOptions options(vb::CoreKind core) {
  vb::BoardOptions o = vb::powered_up(vb::traced());
  o.core = core;
  o.fast_forward = false;
  o.flash_timing = false;
  return o;
}

std::string entry(const vb::Board& b, const vb::Access& a) {
  return fmt::format("cycle {} pc 0x{:08X} ({}) {} width {}", a.cycle, a.pc, b.where(a.pc), b.bus().describe(a), a.width);
}

TEST(CoreDiff, TheDemoFromResetThroughScanPassesWithATouch) {
  vb::Board m0(TOUCHKEY_IMAGE, options(vb::CoreKind::M0));
  vb::Board uc(TOUCHKEY_IMAGE, options(vb::CoreKind::Unicorn));
  for (vb::Board* b : {&m0, &uc}) {
    b->models().electrodes().set_white_noise(0.7);
    b->models().electrodes().touch(11, 20);  // key 12
    b->reset();
    b->run_for_ms(45);  // start-up and three scan passes of keys 9 to 16
  }
  ASSERT_GT(uc.get<uint8_t>("TOUCH_READ_OK") + uc.get<uint16_t>("TK_DATA", 11), 0u);
  const auto& a = m0.bus().trace();
  const auto& b = uc.bus().trace();
  ASSERT_GT(b.size(), 10'000u);
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    ASSERT_EQ(entry(m0, a[i]), entry(uc, b[i])) << "bus access " << i;
  }
  EXPECT_EQ(a.size(), b.size());
  EXPECT_EQ(m0.cycles(), uc.cycles());
  EXPECT_EQ(m0.read_memory(vb::kRamBase, vb::kRamSize), uc.read_memory(vb::kRamBase, vb::kRamSize));
  for (vb::CoreReg r : {vb::CoreReg::R0, vb::CoreReg::R1, vb::CoreReg::R2, vb::CoreReg::R3, vb::CoreReg::R4, vb::CoreReg::R5,
                        vb::CoreReg::R6, vb::CoreReg::R7, vb::CoreReg::R12, vb::CoreReg::SP, vb::CoreReg::LR, vb::CoreReg::PC}) {
    EXPECT_EQ(m0.reg(r), uc.reg(r)) << vb::core_reg_name(r);
  }
  EXPECT_EQ(m0.reg(vb::CoreReg::XPSR) & 0xF0000000u, uc.reg(vb::CoreReg::XPSR) & 0xF0000000u) << "flags";
  EXPECT_EQ(m0.primask(), uc.primask());
  EXPECT_EQ(m0.get<uint16_t>("TK_DATA", 11), uc.get<uint16_t>("TK_DATA", 11));
}

}  // namespace
