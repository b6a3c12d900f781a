// RCC and FLASH: reset state, the oscillators, the PLL and the 48 MHz switch,
// the never-ready options and the clock enables.
#include <gtest/gtest.h>

#include "models_fixture.h"

namespace vbtest {
namespace {

constexpr uint32_t kHsiRdy = 1u << 1, kPllRdy = 1u << 25;

// The clock-control reset of the start-up code, then the switch to the PLL, up
// to (not including) the wait for the PLL.
void system_init(Rig& r) {
  r.set(RCC_CR, 4, 0x00000001);
  // Clears the clock selection in bits 1..0 among others. Bits 3..2 stay in the mask, but they
  // report the selection in effect and ignore writes.
  r.wr(RCC_CFGR, 4, r.rd(RCC_CFGR, 4) & 0xF8FFB80C);
  // Bit 24, the PLL enable, is among those cleared, so the PLL is off before its multiplier and
  // source are changed.
  r.wr(RCC_CR, 4, r.rd(RCC_CR, 4) & 0xFEF6FFFF);
  r.wr(RCC_CR, 4, r.rd(RCC_CR, 4) & 0xFFFBFFFF);
  r.wr(RCC_CFGR, 4, r.rd(RCC_CFGR, 4) & 0xFFC0FFFF);
  r.wr(RCC_CFGR2, 4, r.rd(RCC_CFGR2, 4) & 0xFFFFFFF0);
  r.wr(RCC_CFGR3, 4, r.rd(RCC_CFGR3, 4) & 0xFFFFFEAC);
  r.wr(RCC_CR2, 4, r.rd(RCC_CR2, 4) & 0xFFFFFFFE);
  r.wr(RCC_CIR, 4, 0);
  r.set(RCC_CR, 4, 0x00000001);
}

// The bounded wait for the HSI: number of polls made.
int wait_hsi(Rig& r) {
  int polls = 0;
  uint32_t status = 0;
  // The status is read before it is tested, so an HSI that is ready at once gives 1. The result
  // 0x5000 means the limit was reached.
  do {
    status = r.rd(RCC_CR, 4) & kHsiRdy;
    ++polls;
  } while (status == 0 && polls != 0x5000);
  return polls;
}

void configure_pll(Rig& r) {
  // Clears bits 21..15, the multiplier and the source, so that the OR below starts from zeros.
  r.wr(RCC_CFGR, 4, r.rd(RCC_CFGR, 4) & 0xFFC07FFF);
  // Source 01 in bits 16..15 is HSI / 1, and 0100 in bits 21..18 is times 6: 8 MHz * 6 = 48 MHz.
  r.wr(RCC_CFGR, 4, r.rd(RCC_CFGR, 4) | 0x00108000);
  // The PLL is started last, once its input and multiplier are in place; the lock time counts from
  // this write.
  r.set(RCC_CR, 4, 0x01000000);
}

void select_pll(Rig& r) {
  // Bits 1..0 pass through 00, the HSI, before becoming 10, the PLL. ORing alone could mix an old
  // value with the new one.
  r.wr(RCC_CFGR, 4, r.rd(RCC_CFGR, 4) & ~3u);
  r.wr(RCC_CFGR, 4, r.rd(RCC_CFGR, 4) | 2u);
}

// The firmware's whole clock set-up on a model that starts its oscillators.
void run_clock_set_up(Rig& r) {
  system_init(r);
  wait_hsi(r);
  // The flash wait state must be in place before select_pll raises the core clock, or the models
  // record the flash as too slow.
  r.wr(FLASH_ACR, 4, 0x00000011);
  configure_pll(r);
  // Each poll advances the rig's clock, which is what brings the lock closer. The loop has no
  // limit, so it must not be used with pll_never_locks.
  while ((r.rd(RCC_CR, 4) & kPllRdy) == 0) {
  }
  select_pll(r);
}

TEST(ModelsRcc, ResetStateRunsOnTheHsi) {
  Rig r;
  const uint32_t cr = r.rd(RCC_CR, 4);
  EXPECT_EQ(cr & 0x3u, 0x3u);       // HSI on and ready
  EXPECT_EQ(cr & 0x03000000u, 0u);  // PLL off, not ready
  EXPECT_EQ(r.rd(RCC_CFGR, 4) & 0xFu, 0u);
  // The mask covers the port enables in bits 22..17 and TOUCH in bit 24.
  EXPECT_EQ(r.rd(RCC_AHBENR, 4) & 0x017E0000u, 0u);  // no port, no TOUCH
  EXPECT_EQ(r.rd(RCC_APB2ENR, 4), 0u);
  EXPECT_EQ(r.rd(RCC_APB1ENR, 4), 0u);
  EXPECT_EQ(r.clock.hz(), 8'000'000u);
  EXPECT_EQ(r.models.rcc().in_effect(), vb::ClockSource::Hsi);
}

TEST(ModelsRcc, SystemClockSwitchesTo48MHzOnThePll) {
  vb::ModelOptions o;
  o.rcc.pll_lock_cycles = 300;
  Rig r(o);
  system_init(r);
  EXPECT_EQ(wait_hsi(r), 1);
  r.wr(FLASH_ACR, 4, 0x00000011);
  configure_pll(r);
  // The write that enables the PLL was the last access, so this is the cycle the lock time starts
  // from.
  const uint64_t pll_on = r.clock.now();
  EXPECT_EQ(r.models.next_event(), pll_on + 300);
  r.clock.set_now(pll_on + 299);
  // Read through the bus because r.rd first advances the clock by 2 cycles: from 299 it would read
  // at 301, already past the lock.
  EXPECT_EQ(r.bus.read(RCC_CR, 4, 0) & kPllRdy, 0u);
  r.clock.set_now(pll_on + 300);
  EXPECT_EQ(r.bus.read(RCC_CR, 4, 0) & kPllRdy, kPllRdy);
  EXPECT_EQ(r.clock.hz(), 8'000'000u);  // locked, not selected yet
  select_pll(r);
  // Bits 3..2 reading 10 (0x8) say the PLL is in effect, not merely selected.
  EXPECT_EQ(r.rd(RCC_CFGR, 4) & 0xCu, 0x8u);
  EXPECT_EQ(r.clock.hz(), 48'000'000u);
  EXPECT_FALSE(r.models.flash_too_slow_at().has_value());
  const uint32_t cfgr = r.rd(RCC_CFGR, 4);
  EXPECT_EQ(cfgr & 0x003F8000u, 0x00108000u);
  EXPECT_EQ(r.rd(FLASH_ACR, 4), 0x00000011u);
  // Writing 00 first in select_pll counts as no switch, since the HSI was already in use.
  ASSERT_EQ(r.models.rcc().switches().size(), 1u);
  EXPECT_EQ(r.models.rcc().switches()[0].core_hz, 48'000'000u);
}

TEST(ModelsRcc, SimulatedTimeFollowsTheCoreClock) {
  Rig r;
  run_clock_set_up(r);
  const uint64_t ps0 = r.clock.ps();
  r.clock.advance(48'000);
  // One cycle is 20833.33 ps. Rounding it down per cycle would lose 16000 ps over this stretch, so
  // the exact result shows that the fraction is kept.
  EXPECT_EQ(r.clock.ps() - ps0, 1'000'000'000u);  // 48000 cycles at 48 MHz: 1 ms
}

TEST(ModelsRcc, SwitchWithoutFlashWaitStateIsRecorded) {
  Rig r;
  system_init(r);
  wait_hsi(r);
  configure_pll(r);
  while ((r.rd(RCC_CR, 4) & kPllRdy) == 0) {
  }
  select_pll(r);
  ASSERT_TRUE(r.models.flash_too_slow_at().has_value());
  // The record carries the cycle of the switch itself, here the last write of select_pll.
  EXPECT_EQ(*r.models.flash_too_slow_at(), r.clock.now());
}

TEST(ModelsRcc, SelectingThePllBeforeItLocksTakesEffectOnceLocked) {
  vb::ModelOptions o;
  o.rcc.pll_lock_cycles = 1000;
  Rig r(o);
  configure_pll(r);
  const uint64_t on = r.clock.now();
  select_pll(r);
  // The request is held in bits 1..0 while bits 3..2 and the core clock stay on the HSI until the
  // PLL locks.
  EXPECT_EQ(r.rd(RCC_CFGR, 4) & 0xCu, 0u);
  EXPECT_EQ(r.clock.hz(), 8'000'000u);
  r.clock.set_now(on + 1000);
  EXPECT_EQ(r.bus.read(RCC_CFGR, 4, 0) & 0xCu, 0x8u);
  EXPECT_EQ(r.clock.hz(), 48'000'000u);
}

TEST(ModelsRcc, HsiNeverReadyReadsZeroForEveryPoll) {
  vb::ModelOptions o;
  o.rcc.hsi_never_ready = true;
  Rig r(o);
  system_init(r);
  // system_init has read RCC_CR already, so only the difference belongs to the wait.
  const uint64_t reads_before = r.models.rcc().cr_reads();
  EXPECT_EQ(wait_hsi(r), 0x5000);
  EXPECT_EQ(r.models.rcc().cr_reads() - reads_before, 0x5000u);
  // 12.5 seconds at 8 MHz, long enough to tell never ready from merely late.
  r.clock.advance(100'000'000);
  EXPECT_EQ(r.rd(RCC_CR, 4) & kHsiRdy, 0u);
  EXPECT_EQ(r.rd(RCC_CR, 4) & 1u, 1u);  // on, never ready
  EXPECT_EQ(r.clock.hz(), 8'000'000u);
}

TEST(ModelsRcc, HsiReadyLateAfterReset) {
  vb::ModelOptions o;
  // Counted from reset. system_init is left out because its accesses would use up part of the 5000
  // cycles and change the poll count.
  o.rcc.hsi_ready_after_reset = 5000;
  Rig r(o);
  // Each poll costs the rig 2 cycles: ready at the poll that reads at cycle 5000.
  EXPECT_EQ(wait_hsi(r), 2500);
  EXPECT_GE(r.clock.now(), 5000u);
}

TEST(ModelsRcc, PllNeverLocks) {
  vb::ModelOptions o;
  o.rcc.pll_never_locks = true;
  Rig r(o);
  system_init(r);
  wait_hsi(r);
  r.wr(FLASH_ACR, 4, 0x00000011);
  configure_pll(r);
  // A PLL that will not lock leaves nothing scheduled, although it is switched on.
  EXPECT_FALSE(r.models.next_event().has_value());
  r.clock.advance(100'000'000);
  EXPECT_EQ(r.rd(RCC_CR, 4) & kPllRdy, 0u);
  EXPECT_EQ(r.rd(RCC_CR, 4) & (1u << 24), 1u << 24);
  select_pll(r);
  EXPECT_EQ(r.rd(RCC_CFGR, 4) & 0xCu, 0u);
  EXPECT_EQ(r.clock.hz(), 8'000'000u);
}

TEST(ModelsRcc, PllOutputFollowsItsMultiplier) {
  Rig r;
  // HSI / 1 (source bits 16..15 = 01) times 4 (bits 21..18 = 0010): 32 MHz.
  r.wr(RCC_CFGR, 4, 0x00088000);
  r.set(RCC_CR, 4, 1u << 24);
  while ((r.rd(RCC_CR, 4) & kPllRdy) == 0) {
  }
  select_pll(r);
  EXPECT_EQ(r.clock.hz(), 32'000'000u);
}

TEST(ModelsRcc, ReadyFlagsAndSelectionIgnoreWrites) {
  Rig r;
  // Bit 25 is written as 1 with the enable bit 24 left 0, so a ready flag could only come from the
  // write itself.
  r.wr(RCC_CR, 4, 0x02000003);  // tries to set PLL ready
  EXPECT_EQ(r.rd(RCC_CR, 4) & kPllRdy, 0u);
  r.wr(RCC_CFGR, 4, 0x0000000C);  // tries to write the selection in effect
  EXPECT_EQ(r.rd(RCC_CFGR, 4) & 0xCu, 0u);
}

TEST(ModelsRcc, ResetReturnsTo8MHz) {
  Rig r;
  run_clock_set_up(r);
  ASSERT_EQ(r.clock.hz(), 48'000'000u);
  // The clock object is not reset here, so the return to 8 MHz comes from the models.
  r.models.reset();
  EXPECT_EQ(r.clock.hz(), 8'000'000u);
  EXPECT_EQ(r.rd(RCC_CFGR, 4) & 0xFu, 0u);
  EXPECT_EQ(r.rd(RCC_CR, 4) & 0x03000003u, 0x3u);
  EXPECT_EQ(r.rd(FLASH_ACR, 4) & 7u, 0u);
}

struct Gate {
  const char* block;
  // A bus address, while ClockGate takes the offset from RCC; the test subtracts the base.
  uint32_t enable_register;
  uint32_t bit;
};

class ModelsRccGates : public ::testing::TestWithParam<Gate> {};

TEST_P(ModelsRccGates, EnabledFollowsItsBitOnly) {
  const Gate& g = GetParam();
  Rig r;
  const vb::ClockEnables& enables = *r.models.clock_enables();
  const vb::ClockGate gate{g.enable_register - RCC, g.bit};
  EXPECT_FALSE(enables.enabled(gate));
  // Sets all the other bits of the register and leaves this one clear, so a model that looked at
  // the wrong bit or at the whole register would fail.
  r.wr(g.enable_register, 4, ~(1u << g.bit));
  EXPECT_FALSE(enables.enabled(gate));
  r.wr(g.enable_register, 4, 1u << g.bit);
  EXPECT_TRUE(enables.enabled(gate));
}

INSTANTIATE_TEST_SUITE_P(Models, ModelsRccGates,
                         ::testing::Values(Gate{"GPIOA", RCC_AHBENR, 17}, Gate{"GPIOB", RCC_AHBENR, 18}, Gate{"GPIOF", RCC_AHBENR, 22},
                                           Gate{"TOUCH", RCC_AHBENR, 24}, Gate{"SYSCFG", RCC_APB2ENR, 0},
                                           Gate{"TIM1", RCC_APB2ENR, 11}, Gate{"TIM3", RCC_APB1ENR, 1}),
                         [](const auto& info) { return std::string(info.param.block); });

TEST(ModelsRcc, ClockGateOutsideTheEnableRegistersIsAnError) {
  Rig r;
  // The first gate names an offset that is no enable register; the second names a bit beyond 31.
  EXPECT_THROW(r.models.rcc().enabled(vb::ClockGate{0x00, 1}), vb::Error);
  EXPECT_THROW(r.models.rcc().enabled(vb::ClockGate{0x14, 32}), vb::Error);
}

// The switch to the PLL taking effect late, or never: CFGR bits 3..2 and the core
// clock follow the selection only once it is in effect.
struct SwitchCase {
  const char* name;
  uint64_t lag;  // cycles
  bool never;
};

class ModelsRccSwitch : public ::testing::TestWithParam<SwitchCase> {};

// The PLL is locked before it is selected, so the lag of the switch is the only delay left to
// measure.
TEST_P(ModelsRccSwitch, SelectionTakesEffectAfterItsLagOrNever) {
  const SwitchCase& c = GetParam();
  vb::ModelOptions o;
  o.rcc.pll_lock_cycles = 300;
  o.rcc.switch_lag_cycles = c.lag;
  o.rcc.pll_switch_never_takes_effect = c.never;
  Rig r(o);
  configure_pll(r);
  while ((r.rd(RCC_CR, 4) & kPllRdy) == 0) {
  }
  select_pll(r);
  const uint64_t selected = r.clock.now();
  if (c.never) {
    // With the PLL locked and the switch never due, no event is pending.
    EXPECT_FALSE(r.models.next_event().has_value());
    r.clock.advance(100'000'000);
    EXPECT_EQ(r.rd(RCC_CFGR, 4) & 0xFu, 0x2u) << "selected, not in effect";
    EXPECT_EQ(r.clock.hz(), 8'000'000u);
    EXPECT_EQ(r.models.rcc().in_effect(), vb::ClockSource::Hsi);
    EXPECT_TRUE(r.models.rcc().switches().empty());
    return;
  }
  // The write of the selection is the last access; the lag counts from it.
  const uint64_t due = selected + c.lag;
  // With no lag the switch happens in the write itself, so there is no pending event and no cycle
  // before it to look at.
  if (c.lag > 0) {
    ASSERT_TRUE(r.models.next_event().has_value());
    EXPECT_EQ(*r.models.next_event(), due);
    r.clock.set_now(due - 1);
    EXPECT_EQ(r.bus.read(RCC_CFGR, 4, 0) & 0xCu, 0u) << "still on the HSI just before the lag is over";
    EXPECT_EQ(r.clock.hz(), 8'000'000u);
    r.clock.set_now(due);
  }
  EXPECT_EQ(r.bus.read(RCC_CFGR, 4, 0) & 0xCu, 0x8u);
  EXPECT_EQ(r.clock.hz(), 48'000'000u);
  ASSERT_EQ(r.models.rcc().switches().size(), 1u);
  // The switch is stamped with the cycle it fell due, which for a lag of 0 is the cycle of the
  // write.
  EXPECT_EQ(r.models.rcc().switches()[0].cycle, due);
}

INSTANTIATE_TEST_SUITE_P(Models, ModelsRccSwitch,
                         ::testing::Values(SwitchCase{"at_once", 0, false}, SwitchCase{"lag_5000", 5000, false},
                                           SwitchCase{"never", 0, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vbtest
