// The models on the bus: every register at its address and width, clock gates
// through the RCC model, and blocks whose clock is off.
#include <gtest/gtest.h>

#include "models_fixture.h"

namespace vbtest {
namespace {

// One row of the register table: the address, the one access width in bytes that the register
// takes, and the name the bus gives it, as block.register.
struct Reg {
  uint32_t address;
  unsigned width;
  const char* name;
};

class ModelsRegisterMap : public ::testing::TestWithParam<Reg> {};

// All three enable registers are filled with ones first, so that a refusal below can only come
// from the width and not from a gated clock. For GPIOB.OTYPER, whose width is 2, the read of 2
// bytes must pass, while reads and writes of 1 and 4 bytes must throw.
TEST_P(ModelsRegisterMap, ServedAtItsAddressAndWidthOnly) {
  const Reg& r = GetParam();
  Rig rig;
  rig.wr(RCC_AHBENR, 4, 0xFFFFFFFF);
  rig.wr(RCC_APB2ENR, 4, 0xFFFFFFFF);
  rig.wr(RCC_APB1ENR, 4, 0xFFFFFFFF);
  EXPECT_EQ(rig.bus.register_name(r.address), r.name);
  EXPECT_NO_THROW(rig.bus.read(r.address, r.width, 0));
  for (unsigned w : {1u, 2u, 4u}) {
    if (w == r.width) continue;
    EXPECT_THROW(rig.bus.read(r.address, w, 0), vb::Error) << "width " << w;
    EXPECT_THROW(rig.bus.write(r.address, w, 0, 0), vb::Error) << "width " << w;
  }
}

// GPIO ports lie 0x400 apart, so GPIOC.OSPEEDR is 0x48000000 + 2 * 0x400 + 0x08 = 0x48000808.
// GPIOF sits at index 5, which leaves index 4 out of the table.
INSTANTIATE_TEST_SUITE_P(
    Models, ModelsRegisterMap,
    ::testing::Values(Reg{0x40021000, 4, "RCC.CR"}, Reg{0x40021004, 4, "RCC.CFGR"}, Reg{0x40021008, 4, "RCC.CIR"},
                      Reg{0x40021014, 4, "RCC.AHBENR"}, Reg{0x40021018, 4, "RCC.APB2ENR"}, Reg{0x4002101C, 4, "RCC.APB1ENR"},
                      Reg{0x4002102C, 4, "RCC.CFGR2"}, Reg{0x40021030, 4, "RCC.CFGR3"}, Reg{0x40021034, 4, "RCC.CR2"},
                      Reg{0x40022000, 4, "FLASH.ACR"}, Reg{0x40010000, 4, "SYSCFG.CFGR1"}, Reg{0x4001001C, 4, "COMP.CSR"},
                      Reg{0x40010020, 4, "DAC.CTRL"}, Reg{0x40010024, 4, "DAC.DATA1"}, Reg{0x40024000, 4, "TOUCH.CR"},
                      Reg{0x40024004, 4, "TOUCH.CFGR"}, Reg{0x48000000, 4, "GPIOA.MODER"}, Reg{0x48000404, 2, "GPIOB.OTYPER"},
                      Reg{0x48000808, 4, "GPIOC.OSPEEDR"}, Reg{0x48000C0C, 4, "GPIOD.PUPDR"}, Reg{0x48001414, 2, "GPIOF.ODR"},
                      Reg{0x48000418, 4, "GPIOB.BSRR"}, Reg{0x48000828, 2, "GPIOC.BRR"}, Reg{0x40012C00, 2, "TIM1.CR1"},
                      Reg{0x40012C04, 2, "TIM1.CR2"}, Reg{0x40012C14, 2, "TIM1.EGR"}, Reg{0x40012C18, 2, "TIM1.CCMR1"},
                      Reg{0x40012C1C, 2, "TIM1.CCMR2"}, Reg{0x40012C20, 2, "TIM1.CCER"}, Reg{0x40012C24, 4, "TIM1.CNT"},
                      Reg{0x40012C28, 2, "TIM1.PSC"}, Reg{0x40012C2C, 4, "TIM1.ARR"}, Reg{0x40012C38, 4, "TIM1.CCR2"},
                      Reg{0x40012C3C, 4, "TIM1.CCR3"}, Reg{0x40012C44, 2, "TIM1.BDTR"}, Reg{0x40000408, 2, "TIM3.SMCR"},
                      Reg{0x40000410, 2, "TIM3.SR"}, Reg{0x40000434, 4, "TIM3.CCR1"}),
    [](const auto& info) {
      // GoogleTest takes only letters, digits and underscores in a parameter's name, so RCC.CR
      // becomes RCC_CR. The names must also stay unique, so a register can be listed only once.
      std::string n = info.param.name;
      for (char& c : n) {
        if (c == '.') c = '_';
      }
      return n;
    });

// A plain TEST can share this name with the fixture, because the parameterized suite is registered
// as Models/ModelsRegisterMap.
TEST(ModelsRegisterMap, NeighboursOfTheSharedSlotAreUnserved) {
  Rig rig;
  // Bit 0 clocks SYSCFG, COMP and DAC together, so the refusals in their slot come from the
  // missing registers and not from the gate.
  rig.wr(RCC_APB2ENR, 4, 1);
  EXPECT_THROW(rig.bus.read(0x40010004, 4, 0), vb::Error);  // SYSCFG has word 0 only
  EXPECT_THROW(rig.bus.read(0x40010028, 4, 0), vb::Error);  // past DATA1
  EXPECT_FALSE(rig.bus.serves(0x40010028));
  EXPECT_THROW(rig.bus.read(0x40021038, 4, 0), vb::Error);  // RCC past CR2
}

// Every gated block, its clock bit, and one register to try.
struct Gated {
  // Text that the strict bus must include in its fault message; it also names the test case.
  const char* block;
  uint32_t enable_register;
  uint32_t bit;
  uint32_t address;
  unsigned width;
  // Must differ from what the register holds at the start, or an ignored write would look the same
  // as one that landed. It must also read back whole, so it sets only bits the register keeps.
  uint32_t value;
};

class ModelsClockGate : public ::testing::TestWithParam<Gated> {};

// Reads the register with its clock on, tries a write and a read with the clock off, then turns
// the clock on again to show that the old content survived.
TEST_P(ModelsClockGate, UnclockedBlockReadsZeroIgnoresWritesAndIsReported) {
  const Gated& g = GetParam();
  Rig rig;
  rig.bus.set_strict(false);
  // The starting content can only be read with the clock on, so the gate is opened for this one
  // read and closed again.
  const uint32_t before = [&] {
    rig.wr(g.enable_register, 4, 1u << g.bit);
    const uint32_t v = rig.rd(g.address, g.width);
    rig.wr(g.enable_register, 4, 0);
    return v;
  }();
  // The count is taken as a baseline, so the checks below rest on the difference alone.
  const uint64_t unclocked = rig.bus.unclocked_accesses();
  // Every other enable bit on: still unclocked.
  rig.wr(g.enable_register, 4, ~(1u << g.bit));
  // For GPIOA, bit 17, the enable register has just been written with 0xFFFDFFFF, so a model that
  // tested the wrong bit would let this write through.
  rig.wr(g.address, g.width, g.value);
  EXPECT_EQ(rig.rd(g.address, g.width), 0u);
  // One for the dropped write and one for the read that gave 0. The same total at the end shows
  // that clocked accesses add nothing.
  EXPECT_EQ(rig.bus.unclocked_accesses(), unclocked + 2);
  // Clocked: the write was ignored, a new one lands.
  rig.wr(g.enable_register, 4, 1u << g.bit);
  EXPECT_EQ(rig.rd(g.address, g.width), before);
  rig.wr(g.address, g.width, g.value);
  EXPECT_EQ(rig.rd(g.address, g.width), g.value);
  EXPECT_EQ(rig.bus.unclocked_accesses(), unclocked + 2);
}

// Relies on a new Rig starting with these clocks off and its bus strict: neither is set here. With
// a handler installed the access is reported and execution goes on, so the read still returns 0
// and both accesses leave a message.
TEST_P(ModelsClockGate, StrictBusReportsTheAccess) {
  const Gated& g = GetParam();
  Rig rig;
  std::vector<std::string> faults;
  rig.bus.on_fault([&](const std::string& m) { faults.push_back(m); });
  rig.wr(g.address, g.width, g.value);
  EXPECT_EQ(rig.rd(g.address, g.width), 0u);
  ASSERT_EQ(faults.size(), 2u);
  for (const auto& f : faults) {
    EXPECT_NE(f.find(g.block), std::string::npos) << f;
    EXPECT_NE(f.find("clock"), std::string::npos) << f;
  }
}

// The block name is used as the test name without changes, so each block can have only one row.
INSTANTIATE_TEST_SUITE_P(Models, ModelsClockGate,
                         ::testing::Values(Gated{"GPIOA", RCC_AHBENR, 17, 0x48000014, 2, 0x1234},
                                           Gated{"GPIOB", RCC_AHBENR, 18, 0x48000400, 4, 0x00055400},
                                           Gated{"GPIOC", RCC_AHBENR, 19, 0x48000808, 4, 0xFFFFFFFF},
                                           Gated{"GPIOD", RCC_AHBENR, 20, 0x48000C08, 4, 0x00000030},
                                           Gated{"GPIOF", RCC_AHBENR, 22, 0x48001408, 4, 0x0000FF0F},
                                           Gated{"TOUCH", RCC_AHBENR, 24, 0x40024004, 4, 0x01020202},
                                           Gated{"SYSCFG", RCC_APB2ENR, 0, 0x40010000, 4, 0x00000001},
                                           Gated{"COMP", RCC_APB2ENR, 0, 0x4001001C, 4, 0x00000605},
                                           Gated{"DAC", RCC_APB2ENR, 0, 0x40010024, 4, 0x0000003F},
                                           Gated{"TIM1", RCC_APB2ENR, 11, 0x40012C2C, 4, 17},
                                           Gated{"TIM3", RCC_APB1ENR, 1, 0x4000042C, 4, 36000}),
                         [](const auto& info) { return std::string(info.param.block); });

// With every enable register at zero, a FLASH.ACR write must still land and RCC.CR must still show
// its two low bits set. The count of 0 covers the enable writes as well.
TEST(ModelsClockGate, RccAndFlashAreAlwaysClocked) {
  Rig rig;
  rig.wr(RCC_AHBENR, 4, 0);
  rig.wr(RCC_APB2ENR, 4, 0);
  rig.wr(RCC_APB1ENR, 4, 0);
  rig.wr(FLASH_ACR, 4, 0x11);
  EXPECT_EQ(rig.rd(FLASH_ACR, 4), 0x11u);
  EXPECT_EQ(rig.rd(RCC_CR, 4) & 3u, 3u);
  EXPECT_EQ(rig.bus.unclocked_accesses(), 0u);
}

// Nonzero values also prove that init left the clocks on, since an unclocked block reads 0.
// TOUCH_CR is expected to be 0, so only TOUCH_CFGR shows that for the touch block. Bit 0 of CR1 is
// the counter enable: both timers have their periods loaded but stand still.
TEST(ModelsFrontEnd, InitLeavesTheDocumentedState) {
  Rig rig;
  rig.init();
  EXPECT_EQ(rig.rd(TOUCH_CR, 4), 0u);
  EXPECT_EQ(rig.rd(TOUCH_CFGR, 4), 0x01020202u);
  EXPECT_EQ(rig.rd(COMP_CSR, 4), 0x00000605u);
  EXPECT_EQ(rig.rd(DAC_DATA1, 4), 0x3Fu);
  EXPECT_EQ(rig.rd(DAC_CTRL, 4), 1u);
  EXPECT_EQ(rig.rd(TIM1 + ARR, 4), 17u);
  EXPECT_EQ(rig.rd(TIM3 + ARR, 4), 36000u);
  EXPECT_EQ(rig.rd(TIM1 + CR1, 2) & 1u, 0u);
  EXPECT_EQ(rig.rd(TIM3 + CR1, 2) & 1u, 0u);
}

// Needs init first, because without a clock the writes would be ignored. Bits 27 to 31 of TOUCH_CR
// must read 0.
TEST(ModelsFrontEnd, ReservedTouchBitsReadZero) {
  Rig rig;
  rig.init();
  rig.wr(TOUCH_CR, 4, 0xFFFFFFFF);
  EXPECT_EQ(rig.rd(TOUCH_CR, 4), 0x07FFFFFFu);
  rig.wr(COMP_CSR, 4, 0xFFFFFFFF);
  // Bit 14 is masked out, so its level is not checked. Bits 0 to 13 must keep the ones written,
  // and bits 15 and up must read 0.
  EXPECT_EQ(rig.rd(COMP_CSR, 4) & ~(1u << 14), 0x00003FFFu);
}

}  // namespace
}  // namespace vbtest
