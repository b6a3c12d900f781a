// The board's own ARMv6-M core on a small test machine: instruction semantics
// and flags, cycle costs with the flash interface, faults and exceptions, and
// the debugging and observation hooks.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <ostream>
#include <string>
#include <vector>

#include "m0_fixture.h"

namespace {

using namespace m0test;
using vb::CoreReg;
using vb::CoreStop;
using vb::FaultCause;

constexpr uint32_t kN = 8, kZ = 4, kC = 2, kV = 1;

// ---- One instruction: result register r0 and the flags ----

struct OneCase {
  const char* what;
  uint32_t insn;  // 16-bit, or 32-bit with the first halfword in bits 31..16
  uint32_t r0, r1, r2;
  uint32_t flags_in;
  uint32_t r0_out;
  uint32_t flags_out;
};

const OneCase kOne[] = {
    // Shifts by immediate; LSL #0 is MOVS (C kept); LSR/ASR #0 mean 32.
    {"lsls #0 keeps C", t::lsls(0, 1, 0), 0, 0x80000000, 0, kC, 0x80000000, kN | kC},
    {"lsls #1 carries bit 31", t::lsls(0, 1, 1), 0, 0x80000001, 0, 0, 2, kC},
    {"lsls #31", t::lsls(0, 1, 31), 0, 3, 0, 0, 0x80000000, kN | kC},
    {"lsls keeps V", t::lsls(0, 1, 4), 0, 1, 0, kV, 16, kV},
    {"lsrs #1", t::lsrs(0, 1, 1), 0, 1, 0, 0, 0, kZ | kC},
    {"lsrs #32 carries bit 31", t::lsrs(0, 1, 32), 0, 0x80000000, 0, 0, 0, kZ | kC},
    {"lsrs #32 clears C", t::lsrs(0, 1, 32), 0, 0x7FFFFFFF, 0, kC, 0, kZ},
    {"asrs #32 of a negative", t::asrs(0, 1, 32), 0, 0x80000000, 0, 0, 0xFFFFFFFF, kN | kC},
    {"asrs #32 of a positive", t::asrs(0, 1, 32), 0, 0x40000000, 0, kC, 0, kZ},
    {"asrs #4", t::asrs(0, 1, 4), 0, 0x80000018, 0, 0, 0xF8000001, kN | kC},
    // Shifts by register: the bottom byte counts.
    {"lsl by 0 keeps C and V", t::dp(t::LSL, 0, 1), 0x80000000, 0, 0, kC | kV, 0x80000000, kN | kC | kV},
    {"lsl by 0x100 is by 0", t::dp(t::LSL, 0, 1), 1, 0x100, 0, kC, 1, kC},
    {"lsl by 1", t::dp(t::LSL, 0, 1), 0x80000001, 1, 0, 0, 2, kC},
    {"lsl by 31", t::dp(t::LSL, 0, 1), 1, 31, 0, kC, 0x80000000, kN},
    {"lsl by 32 carries bit 0", t::dp(t::LSL, 0, 1), 1, 32, 0, 0, 0, kZ | kC},
    {"lsl by 33", t::dp(t::LSL, 0, 1), 0xFFFFFFFF, 33, 0, kC, 0, kZ},
    {"lsl by 255", t::dp(t::LSL, 0, 1), 0xFFFFFFFF, 0xFF, 0, kC, 0, kZ},
    {"lsr by 0", t::dp(t::LSR, 0, 1), 0x80000000, 0, 0, kC, 0x80000000, kN | kC},
    {"lsr by 1", t::dp(t::LSR, 0, 1), 3, 1, 0, 0, 1, kC},
    {"lsr by 32", t::dp(t::LSR, 0, 1), 0x80000000, 32, 0, 0, 0, kZ | kC},
    {"lsr by 0x120 is by 32", t::dp(t::LSR, 0, 1), 0x80000000, 0x120, 0, 0, 0, kZ | kC},
    {"lsr by 33", t::dp(t::LSR, 0, 1), 0xFFFFFFFF, 33, 0, kC, 0, kZ},
    {"asr by 0", t::dp(t::ASR, 0, 1), 0x80000000, 0, 0, 0, 0x80000000, kN},
    {"asr by 31", t::dp(t::ASR, 0, 1), 0x40000000, 31, 0, kC, 0, kZ | kC},
    {"asr by 32", t::dp(t::ASR, 0, 1), 0x80000000, 32, 0, 0, 0xFFFFFFFF, kN | kC},
    {"asr by 200", t::dp(t::ASR, 0, 1), 0x7FFFFFFF, 200, 0, kC, 0, kZ},
    {"ror by 0 keeps C", t::dp(t::ROR, 0, 1), 0x80000001, 0, 0, 0, 0x80000001, kN},
    {"ror by 4", t::dp(t::ROR, 0, 1), 0xF, 4, 0, 0, 0xF0000000, kN | kC},
    {"ror by 36 is by 4", t::dp(t::ROR, 0, 1), 0xF, 36, 0, 0, 0xF0000000, kN | kC},
    {"ror by 32 carries bit 31", t::dp(t::ROR, 0, 1), 0x80000001, 32, 0, 0, 0x80000001, kN | kC},
    {"ror by 64 clears C", t::dp(t::ROR, 0, 1), 0x12345678, 64, 0, kC, 0x12345678, 0},
    // Add and subtract: carry and overflow.
    {"adds signed overflow", t::adds(0, 1, 2), 0, 0x7FFFFFFF, 1, 0, 0x80000000, kN | kV},
    {"adds carry to zero", t::adds(0, 1, 2), 0, 0xFFFFFFFF, 1, 0, 0, kZ | kC},
    {"adds carry and overflow", t::adds(0, 1, 2), 0, 0x80000000, 0x80000000, 0, 0, kZ | kC | kV},
    {"subs borrow", t::subs(0, 1, 2), 0, 0, 1, kC, 0xFFFFFFFF, kN},
    {"subs equal", t::subs(0, 1, 2), 0, 5, 5, 0, 0, kZ | kC},
    {"subs overflow", t::subs(0, 1, 2), 0, 0x80000000, 1, 0, 0x7FFFFFFF, kC | kV},
    {"adds #imm3", t::adds3(0, 1, 7), 0, 0xFFFFFFF9, 0, 0, 0, kZ | kC},
    {"subs #imm3", t::subs3(0, 1, 1), 0, 0, 0, kC, 0xFFFFFFFF, kN},
    {"movs #0 keeps C and V", t::movs(0, 0), 5, 0, 0, kN | kC | kV, 0, kZ | kC | kV},
    {"movs #128", t::movs(0, 128), 5, 0, 0, kZ | kC, 128, kC},
    {"cmp #imm borrow", t::cmpi(0, 1), 0, 0, 0, 0, 0, kN},
    {"cmp #imm equal", t::cmpi(0, 200), 200, 0, 0, 0, 200, kZ | kC},
    {"adds #imm8", t::addsi(0, 255), 0xFFFFFF01, 0, 0, 0, 0, kZ | kC},
    {"subs #imm8 overflow", t::subsi(0, 1), 0x80000000, 0, 0, 0, 0x7FFFFFFF, kC | kV},
    // With carry.
    {"adcs carry in to zero", t::dp(t::ADC, 0, 1), 0xFFFFFFFF, 0, 0, kC, 0, kZ | kC},
    {"adcs carry in overflows", t::dp(t::ADC, 0, 1), 0x7FFFFFFF, 0, 0, kC, 0x80000000, kN | kV},
    {"adcs all ones", t::dp(t::ADC, 0, 1), 0xFFFFFFFF, 0xFFFFFFFF, 0, kC, 0xFFFFFFFF, kN | kC},
    {"adcs without carry", t::dp(t::ADC, 0, 1), 1, 2, 0, 0, 3, 0},
    {"sbcs with carry set", t::dp(t::SBC, 0, 1), 5, 5, 0, kC, 0, kZ | kC},
    {"sbcs with carry clear", t::dp(t::SBC, 0, 1), 5, 5, 0, 0, 0xFFFFFFFF, kN},
    {"sbcs zero minus all ones minus one", t::dp(t::SBC, 0, 1), 0, 0xFFFFFFFF, 0, 0, 0, kZ},
    {"sbcs overflow", t::dp(t::SBC, 0, 1), 0x80000000, 0, 0, 0, 0x7FFFFFFF, kC | kV},
    // Negate, compare, compare negative.
    {"rsbs of 0", t::dp(t::RSB, 0, 1), 7, 0, 0, 0, 0, kZ | kC},
    {"rsbs of 1", t::dp(t::RSB, 0, 1), 7, 1, 0, kC, 0xFFFFFFFF, kN},
    {"rsbs of the most negative", t::dp(t::RSB, 0, 1), 7, 0x80000000, 0, 0, 0x80000000, kN | kV},
    {"cmp register borrow", t::dp(t::CMP, 0, 1), 1, 2, 0, 0, 1, kN},
    {"cmp register overflow", t::dp(t::CMP, 0, 1), 0x80000000, 1, 0, 0, 0x80000000, kC | kV},
    {"cmn to zero", t::dp(t::CMN, 0, 1), 0xFFFFFFFF, 1, 0, 0, 0xFFFFFFFF, kZ | kC},
    {"cmn overflow", t::dp(t::CMN, 0, 1), 0x7FFFFFFF, 1, 0, 0, 0x7FFFFFFF, kN | kV},
    // Multiply sets N and Z only.
    {"muls to zero keeps C and V", t::dp(t::MUL, 0, 1), 0x10000, 0x10000, 0, kC | kV, 0, kZ | kC | kV},
    {"muls negative", t::dp(t::MUL, 0, 1), 0xFFFFFFFF, 3, 0, kC, 0xFFFFFFFD, kN | kC},
    {"muls clears N and Z", t::dp(t::MUL, 0, 1), 6, 7, 0, kN | kZ, 42, 0},
    // Logic: N and Z, C and V kept.
    {"ands to zero", t::dp(t::AND, 0, 1), 0xF0F0, 0x0F0F, 0, kC | kV, 0, kZ | kC | kV},
    {"eors", t::dp(t::EOR, 0, 1), 0xFF00FF00, 0xFFFFFFFF, 0, 0, 0x00FF00FF, 0},
    {"orrs negative", t::dp(t::ORR, 0, 1), 0x80000000, 1, 0, kZ, 0x80000001, kN},
    {"bics", t::dp(t::BIC, 0, 1), 0xFF, 0x0F, 0, kC, 0xF0, kC},
    {"mvns", t::dp(t::MVN, 0, 1), 5, 0, 0, 0, 0xFFFFFFFF, kN},
    {"tst", t::dp(t::TST, 0, 1), 0x80000000, 0x80000000, 0, kZ | kV, 0x80000000, kN | kV},
    {"tst zero", t::dp(t::TST, 0, 1), 0x80000000, 1, 0, kN, 0x80000000, kZ},
    // Extend and reverse: no flags.
    {"sxtb", t::sxtb(0, 1), 0, 0x12345680, 0, 0xF, 0xFFFFFF80, 0xF},
    {"sxth", t::sxth(0, 1), 0, 0x12348001, 0, 0, 0xFFFF8001, 0},
    {"uxtb", t::uxtb(0, 1), 0, 0x12345680, 0, 0, 0x80, 0},
    {"uxth", t::uxth(0, 1), 0, 0x12345680, 0, 0, 0x5680, 0},
    {"rev", t::rev(0, 1), 0, 0x12345678, 0, 0, 0x78563412, 0},
    {"rev16", t::rev16(0, 1), 0, 0x12345678, 0, 0, 0x34127856, 0},
    {"revsh", t::revsh(0, 1), 0, 0x12340080, 0, 0, 0xFFFF8000, 0},
    {"revsh positive", t::revsh(0, 1), 0, 0x00007F12, 0, 0, 0x0000127F, 0},
    // High-register forms: no flags; PC reads as the instruction address + 4.
    {"add register, no flags", t::add_hi(0, 1), 0xFFFFFFFF, 1, 0, kN, 0, kN},
    {"add pc", t::add_hi(0, 15), 0x10, 0, 0, 0, kCode + 4 + 0x10, 0},
    {"mov register, no flags", t::mov_hi(0, 2), 1, 0, 0x80000000, kZ, 0x80000000, kZ},
    {"mov from pc", t::mov_hi(0, 15), 0, 0, 0, 0, kCode + 4, 0},
    {"adr", t::adr(0, 3), 0, 0, 0, 0, ((kCode + 4) & ~3u) + 12, 0},
    // Special registers.
    {"mrs apsr", t::mrs(0, t::APSR), 0, 0, 0, kN | kC, 0xA0000000, kN | kC},
    {"mrs xpsr (EPSR reads 0)", t::mrs(0, t::XPSR), 0, 0, 0, kZ, 0x40000000, kZ},
    {"mrs epsr", t::mrs(0, t::EPSR), 5, 0, 0, 0xF, 0, 0xF},
    {"mrs ipsr in thread mode", t::mrs(0, t::IPSR), 5, 0, 0, 0, 0, 0},
    {"mrs primask", t::mrs(0, t::PRIMASK), 5, 0, 0, 0, 0, 0},
    {"msr apsr", t::msr(t::APSR, 1), 0, 0x5FFFFFFF, 0, kN, 0, kZ | kV},
    {"msr ipsr does not write the flags", t::msr(t::IPSR, 1), 0, 0xF0000000, 0, 0, 0, 0},
};

TEST(M0Instructions, ResultsAndFlagsOfSingleInstructions) {
  for (const OneCase& c : kOne) {
    SCOPED_TRACE(c.what);
    M0Machine m;
    Code code = m.code(kCode);
    const bool wide = c.insn > 0xFFFF;
    if (wide) code.w(c.insn);
    else code.h(static_cast<uint16_t>(c.insn));
    m.start(kCode);
    m.core->set_reg(CoreReg::R0, c.r0);
    m.core->set_reg(CoreReg::R1, c.r1);
    m.core->set_reg(CoreReg::R2, c.r2);
    m.set_flags(c.flags_in);
    EXPECT_EQ(m.core->step().stop, CoreStop::Step);
    EXPECT_EQ(m.r(0), c.r0_out);
    EXPECT_EQ(m.flags(), c.flags_out);
    EXPECT_EQ(m.core->pc(), kCode + (wide ? 4 : 2));
    EXPECT_EQ(m.r(1), c.r1);
  }
}

// Conditional branches: every condition against flag combinations.
TEST(M0Instructions, ConditionalBranchesFollowTheirConditions) {
  auto holds = [](unsigned cond, uint32_t f) {
    const bool n = f & kN, z = f & kZ, c = f & kC, v = f & kV;
    switch (cond) {
      case 0: return z;
      case 1: return !z;
      case 2: return c;
      case 3: return !c;
      case 4: return n;
      case 5: return !n;
      case 6: return v;
      case 7: return !v;
      case 8: return c && !z;
      case 9: return !c || z;
      case 10: return n == v;
      case 11: return n != v;
      case 12: return !z && n == v;
      default: return z || n != v;
    }
  };
  for (unsigned cond = 0; cond < 14; ++cond) {
    for (uint32_t f = 0; f < 16; ++f) {
      SCOPED_TRACE(fmt::format("cond {} flags {:X}", cond, f));
      M0Machine m;
      m.code(kCode).bcond(cond, kCode + 0x40);
      m.start(kCode);
      m.set_flags(f);
      const uint64_t t0 = m.core->cycle();
      m.core->step();
      const bool taken = holds(cond, f);
      EXPECT_EQ(m.core->pc(), taken ? kCode + 0x40 : kCode + 2);
      EXPECT_EQ(m.core->cycle() - t0, taken ? 3u : 1u);
    }
  }
  // A taken branch to the next instruction still costs 3 (pipeline refill).
  for (uint32_t f : {0u, kZ}) {
    M0Machine m;
    m.code(kCode).bcond(0, kCode + 2);
    m.start(kCode);
    m.set_flags(f);
    m.core->step();
    EXPECT_EQ(m.core->pc(), kCode + 2);
    EXPECT_EQ(m.core->cycle(), f == kZ ? 3u : 1u);
  }
  // Backward branches reach back by their signed offset.
  M0Machine m;
  m.code(kCode + 0x200).bcond(0, kCode + 0x204 - 256).b(kCode + 0x206 - 2048);
  m.start(kCode + 0x200);
  m.set_flags(kZ);
  m.core->step();
  EXPECT_EQ(m.core->pc(), kCode + 0x204 - 256);
  m.core->set_reg(CoreReg::PC, kCode + 0x202);
  m.core->step();
  EXPECT_EQ(m.core->pc(), kCode + 0x206 - 2048);
}

// Programs through memory: loads and stores of every form.
TEST(M0Instructions, LoadsAndStoresOfEveryFormAndWidth) {
  M0Machine m;
  const uint32_t data = kRam + 0x100;
  m.set_ram32(data, 0x8081F0F1);
  m.set_ram32(data + 4, 0x11223344);
  Code c = m.code(kCode);
  c.h(t::ldr(0, 1, 1))                // r0 = [r1 + 4]
      .h(t::ldrb(2, 1, 1))            // r2 = byte [r1 + 1] = 0xF0
      .h(t::ldrh(3, 1, 1))            // r3 = half [r1 + 2] = 0x8081
      .h(t::ls_reg(t::LDRSB, 4, 1, 6))  // r4 = sbyte [r1 + r6 (3)] = 0xFFFFFF80
      .h(t::ls_reg(t::LDRSH, 5, 1, 7))  // r5 = shalf [r1 + r7 (2)] = 0xFFFF8081
      .h(t::ls_reg(t::LDRB, 6, 1, 6))   // r6 = byte [r1 + 3] = 0x80
      .h(t::ls_reg(t::LDRH, 7, 1, 7))   // r7 = half [r1 + 2]
      .h(t::strb(0, 1, 9))            // byte [r1 + 9] = 0x44
      .h(t::strh(0, 1, 6))            // half [r1 + 12] = 0x3344
      .h(t::str(0, 1, 4))             // [r1 + 16] = r0
      .h(t::ldr_sp(6, 1))             // r6 = [sp + 4]
      .h(t::str_sp(0, 2))             // [sp + 8] = r0
      .h(t::ldr_lit(1, 1))            // r1 = the second literal
      .h(t::bkpt(0))
      .align4()
      .word(0xCAFEF00D)
      .word(0xDEADBEEF);
  m.start(kCode);
  m.core->set_reg(CoreReg::R1, data);
  m.core->set_reg(CoreReg::R6, 3);
  m.core->set_reg(CoreReg::R7, 2);
  m.core->set_reg(CoreReg::SP, data + 0x40);
  m.set_ram32(data + 0x44, 0x55667788);
  ASSERT_EQ(m.run().stop, CoreStop::Bkpt);
  EXPECT_EQ(m.r(0), 0x11223344u);
  EXPECT_EQ(m.r(2), 0xF0u);
  EXPECT_EQ(m.r(3), 0x8081u);
  EXPECT_EQ(m.r(4), 0xFFFFFF80u);
  EXPECT_EQ(m.r(5), 0xFFFF8081u);
  EXPECT_EQ(m.r(6), 0x55667788u);
  EXPECT_EQ(m.r(7), 0x8081u);
  EXPECT_EQ(m.ram32(data + 8), 0x00004400u);
  EXPECT_EQ(m.ram32(data + 12), 0x00003344u);
  EXPECT_EQ(m.ram32(data + 16), 0x11223344u);
  EXPECT_EQ(m.ram32(data + 0x48), 0x11223344u);
  // ldr r1, [pc, #4] at kCode + 24: Align(kCode + 28, 4) + 4 = the second word.
  EXPECT_EQ(m.r(1), 0xDEADBEEFu);
}

TEST(M0Instructions, MultipleLoadsAndStoresWithTheWritebackRules) {
  M0Machine m;
  const uint32_t a = kRam + 0x200;
  for (uint32_t k = 0; k < 8; ++k) m.set_ram32(a + 4 * k, 0x100 + k);
  Code c = m.code(kCode);
  c.h(t::ldm(0, 0x06))    // ldm r0!, {r1, r2}: writeback
      .h(t::ldm(3, 0x18))  // ldm r3, {r3, r4}: r3 loaded, no writeback
      .h(t::stm(5, 0x61))  // stm r5!, {r0, r5, r6}: stores r5 before the writeback
      .h(t::push(0x03, true))
      .h(t::pop(0x0C))    // r2, r3 = old r0, r1
      .h(t::pop(0x00, true))  // pc = the pushed lr
      .h(t::bkpt(1));
  m.start(kCode);
  m.core->set_reg(CoreReg::R0, a);
  m.core->set_reg(CoreReg::R3, a + 8);
  m.core->set_reg(CoreReg::R5, a + 0x40);
  m.core->set_reg(CoreReg::R6, 0x66);
  m.core->set_reg(CoreReg::LR, kCode + 12 + 1);  // back to the bkpt
  const uint32_t sp = m.reg(CoreReg::SP);
  ASSERT_EQ(m.run().stop, CoreStop::Bkpt);
  EXPECT_EQ(m.core->pc(), kCode + 12);
  EXPECT_EQ(m.r(0), a + 8);
  EXPECT_EQ(m.r(1), 0x100u);
  EXPECT_EQ(m.r(2), a + 8);  // pushed r0
  EXPECT_EQ(m.r(3), 0x100u);  // pushed r1
  EXPECT_EQ(m.r(4), 0x103u);
  EXPECT_EQ(m.r(5), a + 0x40 + 12);
  EXPECT_EQ(m.ram32(a + 0x40), a + 8);
  EXPECT_EQ(m.ram32(a + 0x44), a + 0x40);
  EXPECT_EQ(m.ram32(a + 0x48), 0x66u);
  EXPECT_EQ(m.reg(CoreReg::SP), sp);
  // The pushed words: r0, r1, lr from the lowest address.
  EXPECT_EQ(m.ram32(sp - 12), a + 8);
  EXPECT_EQ(m.ram32(sp - 8), 0x100u);
  EXPECT_EQ(m.ram32(sp - 4), kCode + 13);
}

TEST(M0Instructions, CallsAndReturnsThroughBlAndBlx) {
  M0Machine m;
  Code c = m.code(kCode);
  c.bl(kCode + 0x40)        // 0x00
      .h(t::movs(2, 1))    // 0x04
      .h(t::blx(3))        // 0x06: to r3
      .h(t::bkpt(0));      // 0x08
  Code f = m.code(kCode + 0x40);
  f.h(t::mov_hi(1, 14)).h(t::bx(14));
  Code g = m.code(kCode + 0x80);
  g.h(t::mov_hi(4, 14)).h(t::mov_hi(15, 14));  // mov pc, lr ignores bit 0
  m.start(kCode);
  m.core->set_reg(CoreReg::R3, kCode + 0x80 + 1);
  ASSERT_EQ(m.run().stop, CoreStop::Bkpt);
  EXPECT_EQ(m.r(1), kCode + 4 + 1);
  EXPECT_EQ(m.r(4), kCode + 8 + 1);
  EXPECT_EQ(m.core->pc(), kCode + 8);
  // BL reaches back, too.
  M0Machine back;
  back.code(kCode + 0x1000).bl(kCode);
  back.start(kCode + 0x1000);
  back.core->step();
  EXPECT_EQ(back.core->pc(), kCode);
  EXPECT_EQ(back.reg(CoreReg::LR), kCode + 0x1005);
}

TEST(M0Instructions, StackPointerArithmeticKeepsItAligned) {
  M0Machine m;
  Code c = m.code(kCode);
  c.h(t::sub_sp(4))          // sp -= 16
      .h(t::add_rd_sp(0, 3))  // r0 = sp + 12
      .h(t::add_sp(1))        // sp += 4
      .h(t::mov_hi(13, 1))    // sp = r1 (bits 1..0 dropped)
      .h(t::add_hi(13, 2))    // sp += r2 (bits 1..0 dropped)
      .h(t::bkpt(0));
  m.start(kCode);
  const uint32_t sp = m.reg(CoreReg::SP);
  m.core->set_reg(CoreReg::R1, kRam + 0x103);
  m.core->set_reg(CoreReg::R2, 7);
  m.core->step();
  EXPECT_EQ(m.reg(CoreReg::SP), sp - 16);
  m.core->step();
  EXPECT_EQ(m.r(0), sp - 4);
  m.core->step();
  EXPECT_EQ(m.reg(CoreReg::SP), sp - 12);
  m.core->step();
  EXPECT_EQ(m.reg(CoreReg::SP), kRam + 0x100);
  m.core->step();
  EXPECT_EQ(m.reg(CoreReg::SP), kRam + 0x104);
  m.core->set_reg(CoreReg::SP, 0x20000FFF);
  EXPECT_EQ(m.reg(CoreReg::SP), 0x20000FFCu);
}

TEST(M0Instructions, HintsAndBarriersOnlyTakeTime) {
  const uint32_t kinds[] = {t::kNop, t::kYield, t::kWfe, t::kWfi, t::kSev, t::kDsb, t::kDmb, t::kIsb};
  for (uint32_t insn : kinds) {
    SCOPED_TRACE(fmt::format("{:08X}", insn));
    M0Machine m;
    m.code(kCode).insn(insn);
    m.start(kCode);
    m.set_flags(kN | kV);
    const uint64_t t0 = m.core->cycle();
    EXPECT_EQ(m.core->step().stop, CoreStop::Step);
    EXPECT_EQ(m.core->cycle() - t0, insn > 0xFFFF ? 4u : 1u);
    EXPECT_EQ(m.core->pc(), kCode + (insn > 0xFFFF ? 4 : 2));
    EXPECT_EQ(m.flags(), kN | kV);
  }
}

// Every encoding outside ARMv6-M is UNDEFINED.
TEST(M0Instructions, EncodingsOutsideTheArchitectureAreUndefined) {
  const uint32_t undefined[] = {
      0xDE00,      // UDF
      0xDEFF,      // UDF #255
      0xB100,      // CBZ
      0xB900,      // CBNZ
      0xBF08,      // IT
      0xB650,      // SETEND
      0xBA80,      // REV encoding gap
      0xB600,      // misc gap
      0xB800,      // misc gap
      0xE800E800,  // 32-bit with op1 = 01
      0xF000A000,  // 32-bit UDF space (hw2 bit 14 clear, bit 12 clear, op2 = 010)
      0xF3AF8000,  // NOP.W (a hint in ARMv7-M)
      0xF0008000,  // B.W condition space (op1 not MSR/MRS/misc)
      0xF3BF8F2F,  // CLREX-like misc control
      0xF8000000,  // 32-bit load/store (op1 = 11)
      0xF000B000,  // B.W T4 (hw2 bits 14,12 = 01)
      0xF3EF8D00,  // MRS to SP
  };
  for (uint32_t insn : undefined) {
    SCOPED_TRACE(fmt::format("{:08X}", insn));
    M0Machine m;
    m.code(kCode).insn(insn);
    m.start(kCode);
    const auto r = m.core->run(1000);
    ASSERT_EQ(r.stop, CoreStop::Fault);
    EXPECT_EQ(r.fault.cause, FaultCause::UndefinedInstruction);
    EXPECT_EQ(r.fault.pc, kCode);
    EXPECT_EQ(r.fault.instruction, insn);
    EXPECT_EQ(m.core->pc(), kCode);
    EXPECT_EQ(m.core->instructions(), 0u);
  }
}

// ---- Cycle costs and the flash interface ----

struct TimingCase {
  const char* what;
  std::function<void(M0Machine&)> build;  // code at kCode (or in RAM), ends with a BKPT
  uint32_t start;
  uint32_t r1;  // a data address
  // Cycles for (W, prefetch) = (0, off) (0, on) (1, off) (1, on) (2, off) (2, on).
  std::array<uint64_t, 6> cycles;
};

const TimingCase kTiming[] = {
    {"four ALU instructions in two words",
     [](M0Machine& m) { m.code(kCode).h(t::movs(0, 1)).h(t::movs(1, 1)).h(t::movs(2, 1)).h(t::movs(3, 1)).h(t::bkpt(0)); },
     kCode,
     kFlash + 0x40,
     // W=1 no prefetch: 3 word fetches of 1; prefetch: only the first (each word
     // takes 2 = 1 + W cycles). W=2: 3 x 2 without prefetch; 2 + 1 + 1 with it.
     {4, 4, 7, 5, 10, 8}},
    {"literal load from flash",
     [](M0Machine& m) {
       m.code(kCode).h(t::ldr_lit(0, 1)).h(t::kNop).h(t::bkpt(0)).h(t::kNop).word(0x12345678);
     },
     kCode,
     kFlash + 0x40,
     // ldr 2 + W (data), nop 1; words: 2 fetched (prefetch hides the second).
     {3, 3, 6, 5, 9, 7}},
    {"a loop of three turns",
     [](M0Machine& m) {
       m.code(kCode).h(t::movs(0, 3)).h(t::subsi(0, 1)).bcond(1, kCode + 2).h(t::bkpt(0));
     },
     kCode,
     kFlash + 0x40,
     // movs 1, (subs 1 + bne 3) x 2, subs 1, bne 1. Each taken branch refetches
     // the target word and then the word of the bne (only 1 cycle after it).
     {11, 11, 17, 16, 23, 22}},
    {"bl and bx",
     [](M0Machine& m) {
       m.code(kCode).bl(kCode + 8).h(t::bkpt(0)).h(t::kNop).h(t::bx(14));
     },
     kCode,
     kFlash + 0x40,
     // bl 4, bx 3; three branch targets (start, callee, return) pay W each.
     {7, 7, 10, 10, 13, 13}},
    {"a 32-bit instruction across two words",
     [](M0Machine& m) { m.code(kCode).h(t::kNop).w(t::kDsb).h(t::bkpt(0)); },
     kCode,
     kFlash + 0x40,
     // nop 1, dsb 4; the dsb needs the second word one cycle after the first.
     {5, 5, 7, 7, 9, 9}},
    {"two-cycle instructions hide the prefetch",
     [](M0Machine& m) {
       m.code(kCode).h(t::ldr(0, 1, 0)).h(t::ldr(0, 1, 0)).h(t::ldr(0, 1, 0)).h(t::ldr(0, 1, 0)).h(t::bkpt(0));
     },
     kCode,
     kRam,
     // RAM loads 2 each: 8; words of 4 cycles hide W <= 3 with prefetch.
     {8, 8, 11, 9, 14, 10}},
    {"code in RAM pays no wait states",
     [](M0Machine& m) {
       m.code(kRam + 0x400).h(t::movs(0, 1)).h(t::movs(1, 1)).h(t::movs(2, 1)).h(t::movs(3, 1)).h(t::bkpt(0));
     },
     kRam + 0x400,
     kFlash + 0x40,
     {4, 4, 4, 4, 4, 4}},
    {"push, pop and stack loads",
     [](M0Machine& m) {
       m.code(kCode).h(t::push(0x0F, true)).h(t::pop(0x0F)).h(t::ldr_sp(0, 0)).h(t::str_sp(0, 0)).h(t::bkpt(0));
     },
     kCode,
     kFlash + 0x40,
     // push 1 + 5, pop 1 + 4, ldr 2, str 2 = 15; the words take 11 and 4 cycles.
     {15, 15, 18, 16, 21, 17}},
    {"pop with pc and a multiple load from flash",
     [](M0Machine& m) {
       m.code(kCode).h(t::ldm(1, 0x03)).h(t::pop(0x01, true));  // ldm r1!, {r0, r1}; pop {r0, pc}
       m.code(kCode + 0x20).h(t::bkpt(0));
     },
     kCode,
     kFlash + 0x40,
     // ldm 1 + 2 plus 2 W (two flash words), pop 4 + 1; fetches: start, target.
     {8, 8, 12, 12, 16, 16}},
    {"branches within the word and to the next word",
     [](M0Machine& m) { m.code(kCode).b(kCode + 2).b(kCode + 4).h(t::bkpt(0)); },
     kCode,
     kFlash + 0x40,
     // b 3, b 3; each taken branch refills: its target word pays W, also when
     // it is the word being executed or the one being prefetched.
     {6, 6, 9, 9, 12, 12}},
    {"mrs, msr, cps and a forward branch",
     [](M0Machine& m) {
       m.code(kCode).w(t::mrs(0, t::APSR)).w(t::msr(t::APSR, 0)).h(t::kCpsid).b(kCode + 0x10);
       m.code(kCode + 0x10).h(t::bkpt(0));
     },
     kCode,
     kFlash + 0x40,
     // 4 + 4 + 1 + 3; words: mrs, msr, (cpsid b), target.
     {12, 12, 16, 14, 20, 16}},
};

TEST(M0Timing, CyclesOfHandCountedSequencesWithWaitStatesAndPrefetch) {
  const std::pair<unsigned, bool> configs[6] = {{0, false}, {0, true}, {1, false}, {1, true}, {2, false}, {2, true}};
  for (const TimingCase& tc : kTiming) {
    for (int k = 0; k < 6; ++k) {
      SCOPED_TRACE(fmt::format("{}: {} wait states, prefetch {}", tc.what, configs[k].first, configs[k].second));
      M0Machine m;
      tc.build(m);
      m.core->set_flash_timing(configs[k].first, configs[k].second);
      m.start(tc.start);
      m.core->set_reg(CoreReg::R1, tc.r1);
      m.core->set_reg(CoreReg::R0, 0);
      m.core->set_reg(CoreReg::SP, kRam + 0x1000);
      m.set_ram32(kRam + 0x1000, kCode + 0x21);  // for pop {r0, pc}: r0, then pc
      m.set_ram32(kRam + 0x1004, kCode + 0x21);
      const uint64_t t0 = m.core->cycle();
      const auto r = m.run(1000);
      ASSERT_EQ(r.stop, CoreStop::Bkpt);
      EXPECT_EQ(m.core->cycle() - t0, tc.cycles[k]);
    }
  }
}

// Every instruction class alone, without wait states, against the Cortex-M0
// timing table as written there (not from the core's or the reference core's
// own tables, which could share a mistake): the cycles from its start to the
// BKPT after it (or at its branch target), which takes none.
struct ClassCost {
  const char* what;
  uint32_t insn;     // 16-bit, or 32-bit with the first halfword in bits 31..16
  uint32_t target;   // where a branch lands (a BKPT is put there), or 0
  uint64_t cycles;
};

std::vector<ClassCost> class_costs() {
  const uint32_t at = kCode, far = kCode + 0x40;
  return {
      {"movs immediate", t::movs(0, 5), 0, 1},
      {"adds register", t::adds(0, 1, 2), 0, 1},
      {"subs immediate", t::subsi(0, 1), 0, 1},
      {"cmp immediate", t::cmpi(0, 1), 0, 1},
      {"lsls immediate", t::lsls(0, 1, 3), 0, 1},
      {"asrs immediate", t::asrs(0, 1, 3), 0, 1},
      {"ands", t::dp(t::AND, 0, 1), 0, 1},
      {"rors by register", t::dp(t::ROR, 0, 2), 0, 1},
      {"adcs", t::dp(t::ADC, 0, 1), 0, 1},
      {"sbcs", t::dp(t::SBC, 0, 1), 0, 1},
      {"rsbs", t::dp(t::RSB, 0, 1), 0, 1},
      {"muls (the single-cycle multiplier)", t::dp(t::MUL, 0, 1), 0, 1},
      {"mvns", t::dp(t::MVN, 0, 1), 0, 1},
      {"add high registers", t::add_hi(8, 1), 0, 1},
      {"mov high registers", t::mov_hi(9, 0), 0, 1},
      {"cmp high registers", t::cmp_hi(8, 1), 0, 1},
      {"sxth", t::sxth(0, 1), 0, 1},
      {"rev", t::rev(0, 1), 0, 1},
      {"adr", t::adr(0, 1), 0, 1},
      {"add rd, sp", t::add_rd_sp(0, 1), 0, 1},
      {"sub sp", t::sub_sp(2), 0, 1},
      {"cpsid", t::kCpsid, 0, 1},
      {"wfi", t::kWfi, 0, 1},
      {"ldr immediate", t::ldr(0, 1, 0), 0, 2},
      {"ldrsh register", t::ls_reg(t::LDRSH, 0, 1, 2), 0, 2},
      {"strb immediate", t::strb(0, 1, 1), 0, 2},
      {"str register", t::ls_reg(t::STR, 0, 1, 2), 0, 2},
      {"ldr sp-relative", t::ldr_sp(0, 1), 0, 2},
      {"ldr literal", t::ldr_lit(0, 2), 0, 2},
      {"ldm of three", t::ldm(1, 0x0D), 0, 4},
      {"stm of two", t::stm(1, 0x05), 0, 3},
      {"push of two and lr", t::push(0x03, true), 0, 4},
      {"pop of three", t::pop(0x07), 0, 4},
      {"pop of one and pc", t::pop(0x01, true), far, 5},
      {"b", t::b(at, far), far, 3},
      {"beq taken", t::bcond(0, at, far), far, 3},
      {"bne not taken", t::bcond(1, at, far), 0, 1},
      {"bl", t::bl(at, far), far, 4},
      {"bx", t::bx(3), far, 3},
      {"blx", t::blx(3), far, 3},
      {"mov pc, rm", t::mov_hi(15, 4), far, 3},
      {"add pc, rm", t::add_hi(15, 5), far, 3},
      {"msr", t::msr(t::APSR, 0), 0, 4},
      {"mrs", t::mrs(0, t::APSR), 0, 4},
      {"dmb", t::kDmb, 0, 4},
  };
}

TEST(M0Timing, EveryInstructionClassTakesItsTableCycles) {
  for (const ClassCost& k : class_costs()) {
    SCOPED_TRACE(k.what);
    M0Machine m;
    m.code(kCode).insn(k.insn).h(t::bkpt(0)).h(t::bkpt(0));
    if (k.target != 0) m.code(k.target).h(t::bkpt(0));
    m.core->set_flash_timing(0, false);
    m.start(kCode);
    m.set_flags(kZ);  // beq taken, bne not
    m.core->set_reg(CoreReg::R1, kRam + 0x100);
    m.core->set_reg(CoreReg::R2, 4);
    m.core->set_reg(CoreReg::R3, k.target | 1);
    m.core->set_reg(CoreReg::R4, k.target);
    m.core->set_reg(CoreReg::R5, k.target - (kCode + 4));
    m.core->set_reg(CoreReg::SP, kRam + 0x800);
    m.set_ram32(kRam + 0x800, 0);
    m.set_ram32(kRam + 0x804, k.target | 1);
    const uint64_t t0 = m.core->cycle();
    const auto r = m.run(100);
    ASSERT_EQ(r.stop, CoreStop::Bkpt);
    EXPECT_EQ(m.core->pc(), k.target != 0 ? k.target : kCode + (k.insn > 0xFFFF ? 4 : 2));
    EXPECT_EQ(m.core->cycle() - t0, k.cycles);
  }
}

TEST(M0Timing, TheFetchStateIsPartOfTheCoreState) {
  M0Machine m;
  m.code(kCode).h(t::movs(0, 1)).h(t::movs(0, 1)).h(t::movs(0, 1)).h(t::bkpt(0));
  m.core->set_flash_timing(1, true);
  m.start(kCode);
  EXPECT_EQ(m.core->state().internal, 0u) << "no fetch word after a PC write";
  m.core->step();
  const auto s1 = m.core->state();
  EXPECT_NE(s1.internal, 0u);
  m.core->step();
  EXPECT_NE(m.core->state().internal, s1.internal) << "the next word's stall changed";
  m.core->set_flash_timing(0, true);
  EXPECT_EQ(m.core->state().internal, 0u) << "without wait states the fetch state does not matter";
}

// ---- Bus accesses: the PC and the start cycle of the instruction ----

TEST(M0Bus, AccessesCarryThePcAndStartCycleOfTheirInstruction) {
  for (unsigned ws : {0u, 1u}) {
    SCOPED_TRACE(ws);
    M0Machine m;
    m.device[1] = 0xA5A5F00F;
    Code c = m.code(kCode);
    c.h(t::movs(0, 7))         // 0x00  1
        .h(t::ldr(2, 1, 1))    // 0x02  2: read device + 4
        .h(t::strb(0, 1, 9))   // 0x04  2: write byte device + 9
        .h(t::ldm(3, 0x30))    // 0x06  3: reads device + 0, + 4 (r3 = device)
        .h(t::ldrh(6, 1, 3))   // 0x08  2: device + 6
        .h(t::bkpt(0));
    m.core->set_flash_timing(ws, false);
    m.start(kCode);
    m.core->set_reg(CoreReg::R1, kDevice);
    m.core->set_reg(CoreReg::R3, kDevice);
    const uint64_t t0 = m.core->cycle();
    ASSERT_EQ(m.run().stop, CoreStop::Bkpt);
    // Without prefetch each new word costs ws before its first instruction.
    const uint64_t w = ws;
    const std::vector<BusEvent> expected = {
        {kDevice + 4, 4, false, 0xA5A5F00F, kCode + 2, t0 + w + 1, t0 + w + 1},
        {kDevice + 9, 1, true, 7, kCode + 4, t0 + 2 * w + 3, t0 + 2 * w + 3},
        {kDevice + 0, 4, false, 0, kCode + 6, t0 + 2 * w + 5, t0 + 2 * w + 5},
        {kDevice + 4, 4, false, 0xA5A5F00F, kCode + 6, t0 + 2 * w + 5, t0 + 2 * w + 5},
        {kDevice + 6, 2, false, 0xA5A5, kCode + 8, t0 + 3 * w + 8, t0 + 3 * w + 8},
    };
    EXPECT_EQ(m.bus, expected);
    EXPECT_EQ(m.r(4), 0u);
    EXPECT_EQ(m.r(5), 0xA5A5F00Fu);
    EXPECT_EQ(m.r(3), kDevice + 8);
    EXPECT_EQ(m.device[2], 0x0700u);
  }
}

// ---- Faults ----

struct FaultCase {
  const char* what;
  std::function<void(M0Machine&)> build;  // code at kCode; r1 is set to `r1`
  uint32_t r1;
  FaultCause cause;
  uint32_t pc;       // of the faulting instruction
  uint32_t address;  // data or fetch address
  unsigned width;
  bool write;
  const char* detail;  // a part of the detail text
  uint32_t value = 0;  // of a faulting write (r0 = 0x1234 is stored)
};

const FaultCase kFaults[] = {
    {"undefined instruction", [](M0Machine& m) { m.code(kCode).h(t::kNop).h(t::udf(7)); }, 0,
     FaultCause::UndefinedInstruction, kCode + 2, 0, 0, false, ""},
    {"unaligned word load", [](M0Machine& m) { m.code(kCode).h(t::ldr(0, 1, 0)); }, kRam + 2, FaultCause::UnalignedAccess,
     kCode, kRam + 2, 4, false, "unaligned"},
    {"unaligned halfword store", [](M0Machine& m) { m.code(kCode).h(t::strh(0, 1, 0)); }, kRam + 1,
     FaultCause::UnalignedAccess, kCode, kRam + 1, 2, true, "unaligned", 0x1234},
    {"unaligned ldm base", [](M0Machine& m) { m.code(kCode).h(t::ldm(1, 0x05)); }, kRam + 2, FaultCause::UnalignedAccess,
     kCode, kRam + 2, 4, false, ""},
    {"unaligned stm base", [](M0Machine& m) { m.code(kCode).h(t::stm(1, 0x05)); }, kRam + 1, FaultCause::UnalignedAccess,
     kCode, kRam + 1, 4, true, ""},
    {"read nothing serves", [](M0Machine& m) { m.code(kCode).h(t::ldrb(0, 1, 0)); }, 0x50000000, FaultCause::BusError,
     kCode, 0x50000000, 1, false, "read of unserved address"},
    {"write nothing serves", [](M0Machine& m) { m.code(kCode).h(t::str(0, 1, 1)); }, 0x50000000, FaultCause::BusError,
     kCode, 0x50000004, 4, true, "write of unserved address", 0x1234},
    {"write to flash", [](M0Machine& m) { m.code(kCode).h(t::str(0, 1, 0)); }, kFlash + 0x800, FaultCause::BusError, kCode,
     kFlash + 0x800, 4, true, "read-only address 0x08000800", 0x1234},
    {"ldm running into nothing", [](M0Machine& m) { m.code(kCode).h(t::ldm(1, 0x03)); }, kRam + kRamSize - 4,
     FaultCause::BusError, kCode, kRam + kRamSize, 4, false, "read of unserved address"},
    {"fetch from peripheral space", [](M0Machine& m) { m.code(kCode).h(t::bx(1)); }, kDevice + 1, FaultCause::FetchError,
     kDevice, kDevice, 0, false, "instruction fetch from unmapped address 0x40000000"},
    {"a branch to an even address",
     [](M0Machine& m) {
       m.code(kCode).h(t::bx(1));
       m.code(kCode + 0x20).h(t::movs(0, 1));
     },
     kCode + 0x20,
     FaultCause::UndefinedInstruction, kCode + 0x20, 0, 0, false, "Thumb bit clear"},
    {"exception return value in thread mode is a branch", [](M0Machine& m) { m.code(kCode).h(t::bx(1)); }, 0xFFFFFFF9,
     FaultCause::FetchError, 0xFFFFFFF8, 0xFFFFFFF8, 0, false, "unmapped"},
};

TEST(M0Faults, EachCauseStopsTheRunBeforeTheHandlerWithItsFaultInfo) {
  for (const FaultCase& fc : kFaults) {
    SCOPED_TRACE(fc.what);
    M0Machine m;
    m.set_vector(3, kCode + 0x200 + 1);
    fc.build(m);
    m.start(kCode);
    m.core->set_reg(CoreReg::R0, 0x1234);
    m.core->set_reg(CoreReg::R1, fc.r1);
    m.core->set_reg(CoreReg::R2, 0x2222);
    const uint32_t sp = m.reg(CoreReg::SP);
    const auto r = m.run(1000);
    ASSERT_EQ(r.stop, CoreStop::Fault);
    EXPECT_EQ(r.fault.cause, fc.cause);
    EXPECT_EQ(r.fault.pc, fc.pc);
    EXPECT_EQ(r.fault.address, fc.address);
    EXPECT_EQ(r.fault.width, fc.width);
    EXPECT_EQ(r.fault.write, fc.write);
    EXPECT_EQ(r.fault.value, fc.value);
    EXPECT_NE(r.fault.detail.find(fc.detail), std::string::npos) << r.fault.detail;
    // The core is left at the faulting instruction.
    EXPECT_EQ(m.core->pc(), fc.pc);
    EXPECT_EQ(m.reg(CoreReg::SP), sp);
    EXPECT_EQ(m.r(0), 0x1234u);
    EXPECT_EQ(m.r(1), fc.r1);
    EXPECT_EQ(m.reg(CoreReg::XPSR) & 0x3F, 0u) << "not in the handler";
    if (fc.cause != FaultCause::FetchError) {
      uint32_t insn = 0;
      std::memcpy(&insn, &m.flash[fc.pc - kFlash], 2);
      EXPECT_EQ(r.fault.instruction, insn & 0xFFFF);
    }
  }
}


// ---- Accesses and branches the architecture makes fault ----

// A halfword or word access to an address that is not a multiple of its size
// faults before it reaches memory or the bus, for loads and stores, to RAM and
// to peripheral registers alike (ARMv6-M has no unaligned access).
struct UnalignedCase {
  const char* what;
  uint16_t insn;  // data r0; address r1 + r2 (r1 the word, r2 the rest; immediate forms: offset 0)
  uint32_t address;
  unsigned width;
  bool write;
};

void PrintTo(const UnalignedCase& c, std::ostream* os) { *os << c.what; }

class M0Unaligned : public ::testing::TestWithParam<UnalignedCase> {};

TEST_P(M0Unaligned, FaultsWithoutTouchingMemoryOrTheBus) {
  const UnalignedCase& uc = GetParam();
  for (bool step : {false, true}) {
    SCOPED_TRACE(step ? "step" : "run");
    M0Machine m;
    m.code(kCode).h(t::kNop).h(uc.insn).h(t::bkpt(0));
    m.set_ram32(kRam + 0x100, 0x11223344);
    m.set_ram32(kRam + 0x104, 0x55667788);
    m.device[0x100 / 4] = 0xAABBCCDD;
    m.device[0x104 / 4] = 0x99887766;
    m.start(kCode);
    m.core->set_reg(CoreReg::R0, 0xFEEDF00D);
    const bool reg_form = (uc.insn >> 12) == 0x5;
    m.core->set_reg(CoreReg::R1, reg_form ? uc.address & ~3u : uc.address);
    m.core->set_reg(CoreReg::R2, reg_form ? uc.address & 3u : 0x7777);
    const std::vector<uint8_t> ram = m.ram;
    const std::vector<uint32_t> device = m.device;
    vb::RunResult r;
    if (step) {
      for (int k = 0; k < 4 && (r = m.core->step()).stop == CoreStop::Step; ++k) {
      }
    } else {
      r = m.run(1000);
    }
    ASSERT_EQ(r.stop, CoreStop::Fault);
    EXPECT_EQ(r.fault.cause, FaultCause::UnalignedAccess);
    EXPECT_EQ(r.fault.pc, kCode + 2);
    EXPECT_EQ(r.fault.address, uc.address);
    EXPECT_EQ(r.fault.width, uc.width);
    EXPECT_EQ(r.fault.write, uc.write);
    EXPECT_EQ(m.core->pc(), kCode + 2);
    EXPECT_EQ(m.r(0), 0xFEEDF00Du) << "a load does not complete";
    EXPECT_TRUE(m.bus.empty()) << "the access never reaches the bus";
    EXPECT_EQ(m.ram, ram);
    EXPECT_EQ(m.device, device);
  }
}

constexpr uint32_t kOddRam = kRam + 0x101, kOddDevice = kDevice + 0x101;
INSTANTIATE_TEST_SUITE_P(
    Accesses, M0Unaligned,
    ::testing::Values(
        UnalignedCase{"ldrh_imm_ram", t::ldrh(0, 1, 0), kOddRam, 2, false},
        UnalignedCase{"strh_imm_ram", t::strh(0, 1, 0), kOddRam, 2, true},
        UnalignedCase{"ldrh_imm_device", t::ldrh(0, 1, 0), kOddDevice, 2, false},
        UnalignedCase{"strh_imm_device", t::strh(0, 1, 0), kOddDevice, 2, true},
        UnalignedCase{"ldrh_reg_ram", t::ls_reg(t::LDRH, 0, 1, 2), kOddRam, 2, false},
        UnalignedCase{"ldrsh_reg_ram", t::ls_reg(t::LDRSH, 0, 1, 2), kRam + 0x103, 2, false},
        UnalignedCase{"strh_reg_ram", t::ls_reg(t::STRH, 0, 1, 2), kOddRam, 2, true},
        UnalignedCase{"ldrh_reg_device", t::ls_reg(t::LDRH, 0, 1, 2), kOddDevice, 2, false},
        UnalignedCase{"ldrsh_reg_device", t::ls_reg(t::LDRSH, 0, 1, 2), kDevice + 0x103, 2, false},
        UnalignedCase{"strh_reg_device", t::ls_reg(t::STRH, 0, 1, 2), kOddDevice, 2, true},
        UnalignedCase{"ldr_reg_ram", t::ls_reg(t::LDR, 0, 1, 2), kRam + 0x102, 4, false},
        UnalignedCase{"str_reg_device", t::ls_reg(t::STR, 0, 1, 2), kDevice + 0x102, 4, true},
        UnalignedCase{"ldr_reg_device", t::ls_reg(t::LDR, 0, 1, 2), kOddDevice, 4, false}),
    [](const ::testing::TestParamInfo<UnalignedCase>& i) { return std::string(i.param.what); });

// BX, BLX and POP {..., pc} are interworking branches: bit 0 of the value is
// the Thumb bit. Clear, the branch itself completes (BLX sets LR) and the next
// instruction, at the even target, faults before it executes (ARMv6-M has no
// ARM state). MOV pc and ADD pc are not interworking (they ignore bit 0).
// Checked on every path the core takes: the branch first in its run or inside
// one reached through a B, one instruction at a time, POP from plain RAM and
// from watched RAM, with the code at the target never run before or run (and
// its run built) just before.
enum class Interwork { Bx, Blx, PopPc, PopR0Pc, PopPcWatched };
struct InterworkCase {
  std::string what;
  Interwork kind;
  bool step;
  bool warm;  // the target's code ran (as Thumb) just before
};

void PrintTo(const InterworkCase& c, std::ostream* os) { *os << c.what; }

class M0InterworkToEven : public ::testing::TestWithParam<InterworkCase> {};

TEST_P(M0InterworkToEven, FaultsAtTheTargetBeforeItExecutes) {
  const InterworkCase& ic = GetParam();
  constexpr uint32_t kTarget = kCode + 0x40, kBranch = kCode + 0x10, kStack = kRam + 0x200;
  M0Machine m;
  m.code(kTarget).h(t::movs(5, 1)).h(t::bx(14));  // never reached as ARM code
  uint16_t branch = t::bx(1);
  switch (ic.kind) {
    case Interwork::Bx: break;
    case Interwork::Blx: branch = t::blx(1); break;
    case Interwork::PopPc:
    case Interwork::PopPcWatched: branch = t::pop(0, true); break;
    case Interwork::PopR0Pc: branch = t::pop(0x01, true); break;
  }
  m.code(kCode).h(t::movs(6, 7)).b(kBranch);
  m.code(kBranch).h(branch).h(t::bkpt(1));
  const bool two = ic.kind == Interwork::PopR0Pc;
  m.set_ram32(kStack, two ? 0xCAFE0000u : kTarget);
  m.set_ram32(kStack + 4, kTarget);
  if (ic.kind == Interwork::PopPcWatched) m.core->watch(kStack, 8, true, false);
  if (ic.warm) {
    m.start(kTarget | 1);
    ASSERT_EQ(m.run(1000).stop, CoreStop::Returned);
    ASSERT_EQ(m.r(5), 1u);
    m.core->set_reg(CoreReg::R5, 0);
  }
  m.start(kCode);
  m.core->set_reg(CoreReg::SP, kStack);
  m.core->set_reg(CoreReg::R1, kTarget);  // bit 0 clear
  vb::RunResult r;
  if (ic.step) {
    for (int k = 0; k < 8 && (r = m.core->step()).stop == CoreStop::Step; ++k) {
    }
  } else {
    r = m.run(1000);
  }
  ASSERT_EQ(r.stop, CoreStop::Fault);
  EXPECT_EQ(r.fault.cause, FaultCause::UndefinedInstruction);
  EXPECT_NE(r.fault.detail.find("Thumb bit clear"), std::string::npos) << r.fault.detail;
  EXPECT_EQ(r.fault.pc, kTarget);
  EXPECT_EQ(m.core->pc(), kTarget);
  EXPECT_EQ(m.r(5), 0u) << "the instruction at the target did not execute";
  EXPECT_EQ(m.r(6), 7u);
  EXPECT_EQ(m.reg(CoreReg::XPSR) & (1u << 24), 0u) << "EPSR.T is clear";
  if (ic.kind == Interwork::Blx) {
    EXPECT_EQ(m.reg(CoreReg::LR), (kBranch + 2) | 1u);
  }
  if (ic.kind == Interwork::PopPc || ic.kind == Interwork::PopPcWatched) {
    EXPECT_EQ(m.reg(CoreReg::SP), kStack + 4);
  }
  if (two) {
    EXPECT_EQ(m.r(0), 0xCAFE0000u);
    EXPECT_EQ(m.reg(CoreReg::SP), kStack + 8);
  }
  if (ic.kind == Interwork::PopPcWatched) {
    EXPECT_FALSE(m.watches.empty()) << "the POP took the watched path";
  }
}

std::vector<InterworkCase> interwork_cases() {
  struct Kind {
    const char* name;
    Interwork kind;
  };
  std::vector<InterworkCase> out;
  for (const Kind k : {Kind{"bx", Interwork::Bx}, Kind{"blx", Interwork::Blx}, Kind{"pop_pc", Interwork::PopPc},
                       Kind{"pop_r0_pc", Interwork::PopR0Pc}, Kind{"pop_pc_watched", Interwork::PopPcWatched}}) {
    for (bool step : {false, true}) {
      for (bool warm : {false, true}) {
        out.push_back({fmt::format("{}_{}{}", k.name, step ? "step" : "run", warm ? "_warm" : ""), k.kind, step, warm});
      }
    }
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Branches, M0InterworkToEven, ::testing::ValuesIn(interwork_cases()),
                         [](const ::testing::TestParamInfo<InterworkCase>& i) { return i.param.what; });
// A HardFault handler that skips the faulting 16-bit instruction and returns.
void write_skipping_handler(M0Machine& m, uint32_t at) {
  m.set_vector(3, at + 1);
  m.code(at)
      .h(t::mov_hi(8, 14))  // keep EXC_RETURN in r8
      .w(t::mrs(4, t::IPSR))
      .w(t::mrs(5, t::MSP))
      .h(t::ldr(0, 5, 6))     // stacked return address (r5 = frame on MSP)
      .h(t::addsi(0, 2))
      .h(t::str(0, 5, 6))
      .h(t::bx(14));
}

TEST(M0Faults, TheHandlerGetsTheFrameAndEXC_RETURNAndItsReturnRestoresTheState) {
  for (uint32_t sp : {kRam + 0x800u, kRam + 0x7FCu}) {  // 8-byte aligned, and needing realignment
    SCOPED_TRACE(fmt::format("sp {:08X}", sp));
    M0Machine m;
    m.core->set_fault_to_handler(true);
    write_skipping_handler(m, kCode + 0x200);
    m.code(kCode).h(t::ldr(0, 1, 0)).h(t::movs(7, 9)).h(t::bkpt(0));
    m.start(kCode);
    m.core->set_reg(CoreReg::SP, sp);
    for (unsigned r = 0; r < 13; ++r) m.core->set_reg(static_cast<CoreReg>(r), 0x1000 + r);
    m.core->set_reg(CoreReg::R1, kRam + 3);  // unaligned
    m.core->set_reg(CoreReg::LR, 0xABCD0001);
    m.set_flags(kN | kC);
    const uint64_t t0 = m.core->cycle();
    // Entry: one step takes the exception.
    ASSERT_EQ(m.core->step().stop, CoreStop::Step);
    EXPECT_EQ(m.core->cycle() - t0, 16u);
    EXPECT_EQ(m.core->pc(), kCode + 0x200);
    EXPECT_EQ(m.reg(CoreReg::XPSR) & 0x3F, 3u);
    EXPECT_EQ(m.reg(CoreReg::LR), 0xFFFFFFF9u);
    const uint32_t frame = (sp - 32) & ~7u;
    EXPECT_EQ(m.reg(CoreReg::SP), frame);
    const uint32_t expected[8] = {0x1000, kRam + 3, 0x1002, 0x1003, 0x100C, 0xABCD0001, kCode,
                                  (kN | kC) << 28 | 1u << 24 | (sp & 4 ? 1u << 9 : 0u)};
    for (unsigned k = 0; k < 8; ++k) EXPECT_EQ(m.ram32(frame + 4 * k), expected[k]) << k;
    // The handler runs and returns past the faulting instruction.
    ASSERT_EQ(m.run().stop, CoreStop::Bkpt);
    EXPECT_EQ(m.r(4), 3u);
    EXPECT_EQ(m.r(8), 0xFFFFFFF9u);
    EXPECT_EQ(m.r(7), 9u);
    EXPECT_EQ(m.r(0), 0x1000u);
    EXPECT_EQ(m.r(1), kRam + 3);
    EXPECT_EQ(m.r(12), 0x100Cu);
    EXPECT_EQ(m.reg(CoreReg::LR), 0xABCD0001u);
    EXPECT_EQ(m.reg(CoreReg::SP), sp);
    EXPECT_EQ(m.flags(), kC) << "C from the frame (the handler's adds cleared it), N from the movs";
    EXPECT_EQ(m.reg(CoreReg::XPSR) & 0x3F, 0u);
  }
}

TEST(M0Faults, AFaultInTheHandlerIsALockupInEitherMode) {
  for (bool to_handler : {false, true}) {
    M0Machine m;
    m.core->set_fault_to_handler(to_handler);
    m.set_vector(3, kCode + 0x201);
    m.code(kCode + 0x200).h(t::kNop).h(t::udf(1));
    m.code(kCode).h(t::svc(0));
    m.set_vector(11, kCode + 0x101);
    m.code(kCode + 0x100).h(t::udf(2));  // SVC handler faults: HardFault (or stop)
    m.start(kCode);
    auto r = m.run(1000);
    ASSERT_EQ(r.stop, CoreStop::Fault);
    if (!to_handler) {
      EXPECT_EQ(r.fault.cause, FaultCause::UndefinedInstruction);
      EXPECT_EQ(r.fault.pc, kCode + 0x100);
      EXPECT_EQ(m.reg(CoreReg::XPSR) & 0x3F, 11u);
      continue;
    }
    EXPECT_EQ(r.fault.cause, FaultCause::Lockup);
    EXPECT_EQ(r.fault.pc, kCode + 0x202);
    EXPECT_EQ(r.fault.instruction, t::udf(1));
    EXPECT_NE(r.fault.detail.find("undefined instruction"), std::string::npos) << r.fault.detail;
    EXPECT_EQ(m.reg(CoreReg::XPSR) & 0x3F, 3u);
    EXPECT_EQ(m.reg(CoreReg::LR), 0xFFFFFFF1u) << "HardFault entered from the SVC handler";
  }
}

TEST(M0Faults, BadExceptionReturnsFault) {
  struct Case {
    uint32_t value;
    bool bad_frame;
  };
  for (Case c : {Case{0xFFFFFFF5, false}, Case{0xFFFFFFE9, false}, Case{0xF0000001, false}, Case{0xFFFFFFF1, true}}) {
    SCOPED_TRACE(fmt::format("{:08X}", c.value));
    M0Machine m;
    m.set_vector(11, kCode + 0x101);
    m.code(kCode).h(t::svc(0)).h(t::bkpt(0));
    m.code(kCode + 0x100).h(t::ldr_lit(0, 0)).h(t::bx(0)).word(c.value);
    m.start(kCode);
    auto r = m.run(1000);
    ASSERT_EQ(r.stop, CoreStop::Fault);
    EXPECT_EQ(r.fault.cause, FaultCause::BadExceptionReturn);
    EXPECT_EQ(r.fault.pc, kCode + 0x102);
    EXPECT_EQ(r.fault.address, c.value);
    if (c.bad_frame) {
      EXPECT_NE(r.fault.detail.find("handler mode with a frame of exception 0"), std::string::npos);
    }
    EXPECT_EQ(m.r(0), c.value) << "the return did not happen";
    EXPECT_EQ(m.reg(CoreReg::XPSR) & 0x3F, 11u);
  }
}

TEST(M0Faults, StackingIntoNothingIsALockup) {
  M0Machine m;
  m.core->set_fault_to_handler(true);
  m.set_vector(3, kCode + 0x201);
  m.code(kCode).h(t::udf(0));
  m.start(kCode);
  m.core->set_reg(CoreReg::SP, 0x30000000);
  const auto r = m.run(1000);
  ASSERT_EQ(r.stop, CoreStop::Fault);
  EXPECT_EQ(r.fault.cause, FaultCause::Lockup);
  EXPECT_EQ(r.fault.pc, kCode);
  EXPECT_EQ(r.fault.address, 0x30000000u - 32);
}

// ---- SVC, nesting, MSP and PSP ----

TEST(M0Exceptions, SvcEntersItsHandlerAndReturns) {
  for (bool to_handler : {false, true}) {  // SVC enters its handler either way
    M0Machine m;
    m.core->set_fault_to_handler(to_handler);
    m.set_vector(11, kCode + 0x101);
    m.code(kCode).h(t::movs(0, 5)).h(t::svc(42)).h(t::movs(1, 6)).h(t::bkpt(3));
    m.code(kCode + 0x100).w(t::mrs(4, t::IPSR)).h(t::mov_hi(5, 14)).h(t::movs(0, 77)).h(t::bx(14));
    m.start(kCode);
    m.core->step();
    const uint64_t t0 = m.core->cycle();
    const uint32_t sp = m.reg(CoreReg::SP);
    ASSERT_EQ(m.core->step().stop, CoreStop::Step);
    EXPECT_EQ(m.core->cycle() - t0, 16u);
    EXPECT_EQ(m.core->pc(), kCode + 0x100);
    EXPECT_EQ(m.ram32(sp - 8), kCode + 4) << "the return address is the next instruction";
    auto r = m.run(1000);
    ASSERT_EQ(r.stop, CoreStop::Bkpt);
    EXPECT_EQ(r.bkpt_imm, 3);
    EXPECT_EQ(m.r(4), 11u);
    EXPECT_EQ(m.r(5), 0xFFFFFFF9u);
    EXPECT_EQ(m.r(0), 5u) << "r0 comes back from the frame";
    EXPECT_EQ(m.r(1), 6u);
    EXPECT_EQ(m.reg(CoreReg::SP), sp);
    // svc 16 + mrs 4, mov 1, movs 1, bx (return) 16, movs 1.
    EXPECT_EQ(m.core->cycle() - t0, 16u + 4 + 1 + 1 + 16 + 1);
  }
}

TEST(M0Exceptions, AHandlerReturnsByPoppingExcReturnIntoThePc) {
  M0Machine m;
  m.set_vector(11, kCode + 0x101);
  m.code(kCode).h(t::svc(0)).h(t::bkpt(0));
  m.code(kCode + 0x100).h(t::push(0x10, true)).h(t::movs(4, 99)).h(t::pop(0x10, true));  // push {r4, lr} ... pop {r4, pc}
  m.start(kCode);
  m.core->set_reg(CoreReg::R4, 44);
  const uint32_t sp = m.reg(CoreReg::SP);
  const uint64_t t0 = m.core->cycle(), n0 = m.core->instructions();
  ASSERT_EQ(m.run().stop, CoreStop::Bkpt);
  EXPECT_EQ(m.core->pc(), kCode + 2);
  EXPECT_EQ(m.r(4), 44u) << "r4 popped in the handler before the return";
  EXPECT_EQ(m.reg(CoreReg::SP), sp);
  EXPECT_EQ(m.reg(CoreReg::XPSR) & 0x3F, 0u);
  // svc 16, push 3, movs 1, pop with the return 16 in place of its 5.
  EXPECT_EQ(m.core->cycle() - t0, 16u + 3 + 1 + 16);
  EXPECT_EQ(m.core->instructions() - n0, 4u);
}

TEST(M0Exceptions, ThreadModeOnThePspAndAHardFaultFromTheSvcHandler) {
  M0Machine m;
  m.core->set_fault_to_handler(true);
  const uint32_t psp = kRam + 0x400, msp = kRam + 0x1000;
  m.set_vector(11, kCode + 0x101);
  write_skipping_handler(m, kCode + 0x200);
  Code c = m.code(kCode);
  c.w(t::msr(t::PSP, 1))      // psp = r1
      .w(t::msr(t::CONTROL, 2))  // SPSEL = 1 (r2 = 2)
      .h(t::push(0x01))       // on the PSP
      .h(t::svc(1))
      .w(t::mrs(6, t::CONTROL))
      .h(t::bkpt(0));
  // SVC handler: on the MSP; faults once (HardFault from handler mode), returns.
  m.code(kCode + 0x100).h(t::mov_hi(9, 13)).h(t::udf(0)).h(t::mov_hi(10, 14)).h(t::bx(14));
  m.start(kCode);
  m.core->set_reg(CoreReg::SP, msp);
  m.core->set_reg(CoreReg::R0, 0xAA);
  m.core->set_reg(CoreReg::R1, psp);
  m.core->set_reg(CoreReg::R2, 2);
  ASSERT_EQ(m.run().stop, CoreStop::Bkpt);
  EXPECT_EQ(m.ram32(psp - 4), 0xAAu) << "push went to the PSP";
  EXPECT_EQ(m.r(9), msp) << "the SVC handler runs on the MSP";
  EXPECT_EQ(m.r(10), 0xFFFFFFFDu) << "SVC from thread mode on the PSP";
  EXPECT_EQ(m.r(8), 0xFFFFFFF1u) << "HardFault from handler mode";
  EXPECT_EQ(m.r(4), 3u);
  EXPECT_EQ(m.r(6), 2u) << "back on the PSP";
  EXPECT_EQ(m.reg(CoreReg::SP), psp - 4);
  EXPECT_EQ(m.reg(CoreReg::PSP), psp - 4);
  EXPECT_EQ(m.reg(CoreReg::MSP), msp);
  EXPECT_EQ(m.reg(CoreReg::CONTROL), 2u);
  // Switching back to the MSP from the host.
  m.core->set_reg(CoreReg::CONTROL, 0);
  EXPECT_EQ(m.reg(CoreReg::SP), msp);
}

TEST(M0Exceptions, MsrToControlInHandlerModeIsIgnoredAndSvcInTheSvcHandlerEscalates) {
  M0Machine m;
  m.set_vector(11, kCode + 0x101);
  m.code(kCode).h(t::svc(0));
  m.code(kCode + 0x100).w(t::msr(t::CONTROL, 2)).h(t::svc(1));
  m.start(kCode);
  m.core->set_reg(CoreReg::R2, 2);
  const auto r = m.run(1000);
  ASSERT_EQ(r.stop, CoreStop::Fault);
  EXPECT_EQ(r.fault.cause, FaultCause::UndefinedInstruction);
  EXPECT_EQ(r.fault.pc, kCode + 0x104);
  EXPECT_EQ(m.reg(CoreReg::CONTROL), 0u);
}

TEST(M0Exceptions, ResetLoadsTheStackAndEntryFromTheTableAtZero) {
  M0Machine m;
  m.set_vector(0, kRam + 0x1000);
  m.set_vector(1, kCode + 1);
  m.code(kCode).h(t::movs(0, 1));
  m.core->set_reg(CoreReg::R5, 55);
  m.core->advance(100);
  m.core->reset();
  EXPECT_EQ(m.core->pc(), kCode);
  EXPECT_EQ(m.reg(CoreReg::SP), kRam + 0x1000);
  EXPECT_EQ(m.reg(CoreReg::MSP), kRam + 0x1000);
  EXPECT_EQ(m.reg(CoreReg::LR), 0xFFFFFFFFu);
  EXPECT_EQ(m.r(5), 0u);
  EXPECT_EQ(m.reg(CoreReg::XPSR), 1u << 24);
  EXPECT_EQ(m.core->cycle(), 100u);
  EXPECT_EQ(m.core->step().stop, CoreStop::Step);
  EXPECT_EQ(m.r(0), 1u);
}

// ---- Debugging and observation ----

TEST(M0Debug, BreakpointsStopBeforeTheInstructionAndARunStartedOnOneExecutesIt) {
  M0Machine m;
  m.code(kCode).h(t::movs(0, 1)).h(t::movs(1, 2)).h(t::movs(2, 3)).h(t::bkpt(0));
  m.core->add_breakpoint(kCode + 2);
  m.core->add_breakpoint(kCode + 4);
  m.start(kCode);
  auto r = m.run();
  EXPECT_EQ(r.stop, CoreStop::Breakpoint);
  EXPECT_EQ(m.core->pc(), kCode + 2);
  EXPECT_EQ(m.r(1), 0u);
  EXPECT_EQ(m.run().stop, CoreStop::Breakpoint);
  EXPECT_EQ(m.core->pc(), kCode + 4);
  EXPECT_EQ(m.r(1), 2u);
  EXPECT_EQ(m.core->step().stop, CoreStop::Step) << "step ignores breakpoints";
  EXPECT_EQ(m.r(2), 3u);
  m.core->remove_breakpoint(kCode + 2);
  m.start(kCode);
  EXPECT_EQ(m.run().stop, CoreStop::Breakpoint);
  EXPECT_EQ(m.core->pc(), kCode + 4);
  const auto b = m.run();
  EXPECT_EQ(b.stop, CoreStop::Bkpt);
  EXPECT_EQ(m.core->pc(), kCode + 6) << "BKPT is not executed";
  EXPECT_EQ(m.run().stop, CoreStop::Bkpt) << "and stops again";
}

TEST(M0Debug, HooksRunBeforeTheirInstructionAndMayStopTheRun) {
  M0Machine m;
  m.code(kCode).h(t::movs(0, 3)).h(t::subsi(0, 1)).bcond(1, kCode + 2).h(t::bkpt(0));
  m.core->set_hook(kCode + 2, true);
  m.start(kCode);
  std::vector<uint32_t> r0_at_hook;
  m.on_hook_action = [&] { r0_at_hook.push_back(m.r(0)); };
  ASSERT_EQ(m.run().stop, CoreStop::Bkpt);
  EXPECT_EQ(m.hooks, (std::vector<uint32_t>{kCode + 2, kCode + 2, kCode + 2}));
  EXPECT_EQ(r0_at_hook, (std::vector<uint32_t>{3, 2, 1}));
  // A stop requested by the hook: before the instruction; the next run does not call it again there.
  m.hooks.clear();
  m.on_hook_action = [&] { m.core->request_stop(); };
  m.start(kCode);
  EXPECT_EQ(m.run().stop, CoreStop::Requested);
  EXPECT_EQ(m.core->pc(), kCode + 2);
  EXPECT_EQ(m.r(0), 3u);
  EXPECT_EQ(m.run().stop, CoreStop::Requested);
  EXPECT_EQ(m.core->pc(), kCode + 2);
  EXPECT_EQ(m.r(0), 2u);
  EXPECT_EQ(m.hooks.size(), 2u);
  m.core->set_hook(kCode + 2, false);
  EXPECT_EQ(m.run().stop, CoreStop::Bkpt);
  EXPECT_EQ(m.hooks.size(), 2u);
}

TEST(M0Debug, WatchedRamAccessesAreReportedAndMayStopTheRun) {
  M0Machine m;
  const uint32_t a = kRam + 0x300;
  m.set_ram32(a, 0x11111111);
  m.code(kCode).h(t::str(2, 1, 0)).h(t::ldrb(3, 1, 1)).h(t::str(2, 1, 1)).h(t::strh(2, 1, 0)).h(t::bkpt(0));
  m.core->watch(a, 4, true, true);
  m.start(kCode);
  m.core->set_reg(CoreReg::R1, a);
  m.core->set_reg(CoreReg::R2, 0x22222222);
  const uint64_t t0 = m.core->cycle();
  ASSERT_EQ(m.run().stop, CoreStop::Bkpt);
  ASSERT_EQ(m.watches.size(), 3u) << "the store at a + 4 is outside";
  EXPECT_TRUE(m.watches[0].write);
  EXPECT_EQ(m.watches[0].value, 0x22222222u);
  EXPECT_EQ(m.watches[0].old, 0x11111111u);
  EXPECT_EQ(m.watches[0].pc, kCode);
  EXPECT_EQ(m.watches[0].cycle, t0);
  EXPECT_FALSE(m.watches[1].write);
  EXPECT_EQ(m.watches[1].address, a + 1);
  EXPECT_EQ(m.watches[1].width, 1u);
  EXPECT_EQ(m.watches[1].value, 0x22u);
  EXPECT_EQ(m.watches[2].width, 2u);
  EXPECT_EQ(m.watches[2].value, 0x2222u);
  EXPECT_EQ(m.watches[2].old, 0x2222u);
  EXPECT_EQ(m.ram32(a + 4), 0x22222222u);
  // Writes only; a stop requested from the callback ends the run after the instruction.
  m.core->unwatch(a, 4);
  m.core->watch(a + 4, 4, false, true);
  m.watches.clear();
  m.on_watch_action = [&] { m.core->request_stop(); };
  m.start(kCode);
  EXPECT_EQ(m.run().stop, CoreStop::Requested);
  EXPECT_EQ(m.core->pc(), kCode + 6);
  EXPECT_EQ(m.watches.size(), 1u);
}

TEST(M0Debug, BackwardBranchesPrimaskChangesAndCounters) {
  M0Machine m;
  const uint32_t a = kRam + 0x100;
  Code c = m.code(kCode);
  c.h(t::movs(0, 2))                 // 0x00
      .h(t::kCpsid)                 // 0x02
      .h(t::kCpsid)                 // 0x04: no change
      .h(t::str(2, 1, 0))           // 0x06: the same value: no RAM change
      .h(t::str(0, 1, 0))           // 0x08: a change
      .h(t::subsi(0, 1))            // 0x0A
      .bcond(1, kCode + 0x08)       // 0x0C: back once
      .b(kCode + 0x12)              // 0x0E: forward
      .h(t::kNop)                   // 0x10
      .h(t::kCpsie)                 // 0x12
      .w(t::msr(t::PRIMASK, 3))     // 0x14: r3 = 1
      .h(t::bkpt(0));               // 0x18
  m.start(kCode);
  m.core->set_reg(CoreReg::R1, a);
  m.core->set_reg(CoreReg::R3, 1);
  m.set_ram32(a, 0);
  const uint64_t changes = m.core->ram_changes(), count = m.core->instructions();
  const uint64_t start_cycle = m.core->cycle();
  std::vector<uint64_t> backward_cycles;
  m.on_backward_action = [&] { backward_cycles.push_back(m.core->cycle()); };
  ASSERT_EQ(m.run().stop, CoreStop::Bkpt);
  EXPECT_EQ(m.backward, (std::vector<uint32_t>{kCode + 8}));
  // At the target, after the branch: movs, cpsid x2, str x2, subs, bne taken = 1+1+1+2+2+1+3.
  EXPECT_EQ(backward_cycles, (std::vector<uint64_t>{11}));
  const uint64_t end_cycle = m.core->cycle();
  ASSERT_EQ(m.primask.size(), 3u);
  EXPECT_TRUE(m.primask[0].first);
  EXPECT_EQ(m.primask[0].second.pc, kCode + 2);
  EXPECT_EQ(m.primask[0].second.cycle, 1u);
  EXPECT_FALSE(m.primask[1].first);
  EXPECT_EQ(m.primask[1].second.pc, kCode + 0x12);
  EXPECT_TRUE(m.primask[2].first);
  EXPECT_EQ(m.reg(CoreReg::PRIMASK), 1u);
  EXPECT_EQ(m.core->ram_changes() - changes, 2u) << "2, then 1; the store of r2 = 0 changed nothing";
  // movs cpsid cpsid str str subs bne str subs bne b cpsie msr = 13
  EXPECT_EQ(m.core->instructions() - count, 13u);

  // With the calls turned off the same code makes none, in the same cycles.
  m.backward.clear();
  m.core->set_backward_branch_calls(false);
  const uint64_t again = m.core->cycle();
  m.start(kCode);
  m.core->set_reg(CoreReg::R3, 1);
  m.core->set_reg(CoreReg::PRIMASK, 0);
  m.set_ram32(a, 0);
  ASSERT_EQ(m.run().stop, CoreStop::Bkpt);
  EXPECT_TRUE(m.backward.empty());
  EXPECT_EQ(m.core->cycle() - again, end_cycle - start_cycle);
}

TEST(M0Debug, RequestsFromBusCallbacksDeadlinesAndTheReturnAddress) {
  M0Machine m;
  m.code(kCode).h(t::ldr(0, 1, 0)).h(t::movs(2, 1)).h(t::movs(3, 1)).h(t::bx(14));
  m.start(kCode);
  m.core->set_reg(CoreReg::R1, kDevice);
  m.on_bus_action = [&] { m.core->request_stop(); };
  EXPECT_EQ(m.run().stop, CoreStop::Requested);
  EXPECT_EQ(m.core->pc(), kCode + 2);
  m.on_bus_action = nullptr;
  // The deadline is checked between instructions.
  const uint64_t t = m.core->cycle();
  EXPECT_EQ(m.core->run(t + 1).stop, CoreStop::Deadline);
  EXPECT_EQ(m.core->pc(), kCode + 4);
  EXPECT_EQ(m.core->run(t + 1).stop, CoreStop::Deadline);
  EXPECT_EQ(m.core->pc(), kCode + 4) << "nothing runs at the deadline";
  EXPECT_EQ(m.run().stop, CoreStop::Returned);
  EXPECT_EQ(m.core->pc(), kReturn);
  EXPECT_EQ(m.run().stop, CoreStop::Returned);
  EXPECT_EQ(m.core->step().stop, CoreStop::Returned);
}

// ---- The decoded-instruction cache ----

TEST(M0Cache, InvalidateDropsDecodedInstructionsAlsoThroughTheAlias) {
  M0Machine m;
  m.code(kCode).h(t::movs(0, 1)).h(t::bkpt(0));
  for (uint32_t at : {kCode, kCode - kFlash}) {  // flash, and its alias at 0
    m.start(at);
    m.run();
    EXPECT_EQ(m.r(0), 1u);
  }
  m.code(kCode).h(t::movs(0, 2));
  m.core->invalidate(kCode, 2);
  for (uint32_t at : {kCode, kCode - kFlash}) {
    m.start(at);
    m.run();
    EXPECT_EQ(m.r(0), 2u) << at;
  }
}

TEST(M0Cache, CodeInRamSeesItsOwnStores) {
  M0Machine m;
  const uint32_t at = kRam + 0x200;
  // A loop in RAM that rewrites its own movs #1 into movs #2 after the first turn.
  m.code(at)
      .h(t::movs(0, 1))     // 0x00: patched
      .h(t::adds(4, 4, 0))  // 0x02: r4 += r0
      .h(t::strh(2, 1, 0))  // 0x04: [r1] = r2 (the new movs)
      .h(t::subsi(3, 1))    // 0x06
      .bcond(1, at)         // 0x08
      .h(t::bkpt(0));
  m.start(at);
  m.core->set_reg(CoreReg::R1, at);
  m.core->set_reg(CoreReg::R2, t::movs(0, 2));
  m.core->set_reg(CoreReg::R3, 3);
  ASSERT_EQ(m.run().stop, CoreStop::Bkpt);
  EXPECT_EQ(m.r(4), 1u + 2 + 2);
}

}  // namespace
