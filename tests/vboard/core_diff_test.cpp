// The board's own core against the Unicorn reference, instruction by
// instruction: the same code on both (make_core(CoreKind::M0 / Unicorn)) must
// leave the same registers, flags, RAM and peripheral registers, make the same
// bus accesses in the same order (address, width, direction, value, PC) and
// take the same cycles (the reference counts the timing table; no wait states).
//
// Directed sweeps run every encoding of a class once per register set; seeded
// random streams run thousands of instructions in a row. What is left out, and
// why (each is covered by the board's own tests in m0_core_test.cpp):
//   - exceptions (SVC, faults taken to the handler, EXC_RETURN): the reference
//     has no exception entry;
//   - UNPREDICTABLE encodings: CMP of two low registers or with PC, ADD PC, PC,
//     STM whose base is in the list but not its lowest register, empty register
//     lists, BLX PC, the should-be bits of BX/BLX, CPS, MSR and MRS, MRS/MSR of
//     reserved special registers;
//   - writes to SP from ADD/MOV with a register (ADD SP, Rm; MOV SP, Rm): the
//     reference runs in plain Thumb mode, which keeps SP bits 1..0;
//   - BX/BLX/POP to an even address: the reference stops on the branch itself
//     and then runs the target in Thumb state; a Cortex-M0 faults at the target;
//   - MSR APSR of a value with bit 27 set: Unicorn 2.0.1 keeps it (ARMv7-M's Q);
//   - YIELD and WFE: they stop the reference (with a fault); the reserved hints;
//   - CBZ and CBNZ: Unicorn 2.0.1 executes them on its Cortex-M0 (they are
//     UNDEFINED in ARMv6-M); other 32-bit encodings than those of ARMv6-M
//     beyond the few in the fault test, for the same reason;
//   - cycles of a B<cond> to the next instruction (the reference cannot tell it
//     taken), and the counters after an undefined instruction (the reference
//     counts it as executed, in 1 cycle).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstring>
#include <string>

#include "core_diff_gen.h"
#include "m0_fixture.h"

namespace {

using namespace m0test;
using vb::CoreReg;
using vb::CoreStop;


struct Pair {
  Machine m0{[](vb::CoreHost& h) { return vb::make_core(vb::CoreKind::M0, h); }};
  Machine uc{[](vb::CoreHost& h) { return vb::make_core(vb::CoreKind::Unicorn, h); }};

  void both(const std::function<void(Machine&)>& f) {
    f(m0);
    f(uc);
  }
  void code(uint32_t at, const std::vector<uint16_t>& hw) {
    both([&](Machine& m) { std::memcpy(&m.flash.at(at - kFlash), hw.data(), 2 * hw.size()); });
  }
  void set(CoreReg r, uint32_t v) {
    both([&](Machine& m) { m.core->set_reg(r, v); });
  }

  // Everything that differs, one line per item; empty when the cores agree.
  // Cycles and instructions count from the last mark().
  void mark() {
    c0_ = std::make_pair(m0.core->cycle(), m0.core->instructions());
    c1_ = std::make_pair(uc.core->cycle(), uc.core->instructions());
  }
  std::string differences(bool timing = true) const {
    std::string out;
    static constexpr CoreReg kRegs[] = {CoreReg::R0, CoreReg::R1, CoreReg::R2,  CoreReg::R3,  CoreReg::R4,
                                        CoreReg::R5, CoreReg::R6, CoreReg::R7,  CoreReg::R8,  CoreReg::R9,
                                        CoreReg::R10, CoreReg::R11, CoreReg::R12, CoreReg::SP, CoreReg::LR,
                                        CoreReg::PC, CoreReg::PRIMASK};
    for (CoreReg r : kRegs) {
      const uint32_t a = m0.reg(r), b = uc.reg(r);
      if (a != b) out += fmt::format("{}: m0 0x{:08X}, unicorn 0x{:08X}\n", vb::core_reg_name(r), a, b);
    }
    const uint32_t fa = m0.reg(CoreReg::XPSR) & 0xF1000000u, fb = uc.reg(CoreReg::XPSR) & 0xF1000000u;
    if (fa != fb) out += fmt::format("flags and T: m0 0x{:08X}, unicorn 0x{:08X}\n", fa, fb);
    for (uint32_t k = 0; k < kRamSize; ++k) {
      if (m0.ram[k] != uc.ram[k]) {
        out += fmt::format("RAM first differs at 0x{:08X}: m0 0x{:02X}, unicorn 0x{:02X}\n", kRam + k, m0.ram[k], uc.ram[k]);
        break;
      }
    }
    if (m0.device != uc.device) out += "peripheral registers differ\n";
    const size_t n = std::min(m0.bus.size(), uc.bus.size());
    for (size_t k = 0; k < n; ++k) {
      const BusEvent& a = m0.bus[k];
      const BusEvent& b = uc.bus[k];
      if (a.address != b.address || a.width != b.width || a.write != b.write || a.value != b.value || a.pc != b.pc) {
        out += fmt::format("bus access {}: m0 {} 0x{:08X}/{} 0x{:X} pc 0x{:08X}, unicorn {} 0x{:08X}/{} 0x{:X} pc 0x{:08X}\n", k,
                           a.write ? "write" : "read", a.address, a.width, a.value, a.pc, b.write ? "write" : "read",
                           b.address, b.width, b.value, b.pc);
        break;
      }
    }
    if (m0.bus.size() != uc.bus.size()) out += fmt::format("bus accesses: m0 {}, unicorn {}\n", m0.bus.size(), uc.bus.size());
    if (!timing) return out;
    const uint64_t ca = m0.core->cycle() - c0_.first, cb = uc.core->cycle() - c1_.first;
    const uint64_t ia = m0.core->instructions() - c0_.second, ib = uc.core->instructions() - c1_.second;
    if (ca != cb) out += fmt::format("cycles: m0 {}, unicorn {}\n", ca, cb);
    if (ia != ib) out += fmt::format("instructions: m0 {}, unicorn {}\n", ia, ib);
    return out;
  }
  std::pair<uint64_t, uint64_t> c0_{}, c1_{};
};

std::string hex(uint32_t insn) { return fmt::format("{:04X}", insn); }

// Registers for one sweep step: r0-r12 and lr from `values`, flags `nzcv`.
void set_registers(Pair& p, const uint32_t (&values)[14], uint32_t nzcv) {
  for (unsigned r = 0; r < 13; ++r) p.set(static_cast<CoreReg>(r), values[r]);
  p.set(CoreReg::LR, values[13]);
  p.set(CoreReg::SP, kRam + 0x1000);
  p.set(CoreReg::XPSR, nzcv << 28 | 1u << 24);
}

// Steps each encoding once per register set, from its own address (the sweep
// code fills flash from `base`), and compares after each step.
void sweep(const std::vector<uint16_t>& encodings, const std::function<void(Pair&, uint16_t, unsigned)>& setup,
           unsigned sets, uint32_t base = kCode) {
  Pair p;
  p.code(base, encodings);
  StreamGen g(7);
  for (size_t k = 0; k < encodings.size(); ++k) {
    for (unsigned s = 0; s < sets; ++s) {
      uint32_t values[14];
      for (uint32_t& v : values) v = g.value();
      set_registers(p, values, g.pick(16));
      const uint32_t at = base + 2 * static_cast<uint32_t>(k);
      p.set(CoreReg::PC, at);
      setup(p, encodings[k], s);
      p.mark();
      const auto a = p.m0.core->step();
      const auto b = p.uc.core->step();
      ASSERT_EQ(static_cast<int>(a.stop), static_cast<int>(b.stop)) << hex(encodings[k]) << " at " << hex(at);
      // The reference counts an undefined instruction as executed, in 1 cycle.
      const std::string d = p.differences(a.stop != CoreStop::Fault);
      ASSERT_EQ(d, "") << hex(encodings[k]) << " at 0x" << hex(at) << ", register set " << s;
    }
  }
}

// ---- Directed sweeps ----

TEST(CoreDiff, EveryShiftAddSubtractMoveCompareAndDataProcessingEncoding) {
  std::vector<uint16_t> enc;
  for (uint32_t h = 0x0000; h < 0x4400; ++h) enc.push_back(static_cast<uint16_t>(h));
  sweep(enc, [](Pair&, uint16_t, unsigned) {}, 3);
}

TEST(CoreDiff, EveryHighRegisterEncodingThatDoesNotBranch) {
  std::vector<uint16_t> enc;
  for (uint32_t h = 0x4400; h < 0x4700; ++h) {
    const unsigned op = (h >> 8) & 3, d = ((h >> 4) & 8) | (h & 7), m = (h >> 3) & 15;
    if (op != 1 && (d == 15 || d == 13)) continue;    // writes PC (branches, below) or SP
    if (op == 1 && ((d < 8 && m < 8) || d == 15 || m == 15)) continue;  // UNPREDICTABLE compares
    enc.push_back(static_cast<uint16_t>(h));
  }
  sweep(enc, [](Pair&, uint16_t, unsigned) {}, 4);
}

TEST(CoreDiff, EveryExtendReverseAdrAndStackAdjustEncoding) {
  std::vector<uint16_t> enc;
  for (uint32_t h = 0xA000; h < 0xB100; ++h) enc.push_back(static_cast<uint16_t>(h));  // ADR, ADD Rd SP, ADD/SUB SP
  for (uint32_t h = 0xB200; h < 0xB300; ++h) enc.push_back(static_cast<uint16_t>(h));  // SXTH SXTB UXTH UXTB
  for (uint32_t h = 0xBA00; h < 0xBB00; ++h) enc.push_back(static_cast<uint16_t>(h));  // REV REV16 (BA80: undefined) REVSH
  for (uint16_t h : {t::kCpsid, t::kCpsie, t::kNop, t::kSev, t::kWfi}) enc.push_back(h);
  sweep(enc, [](Pair&, uint16_t, unsigned) {}, 3);
}

// Loads and stores: the base registers point at RAM or at the peripheral block.
TEST(CoreDiff, EveryLoadAndStoreEncodingToRamAndPeripherals) {
  std::vector<uint16_t> enc;
  for (uint32_t h = 0x4800; h < 0xA000; ++h) enc.push_back(static_cast<uint16_t>(h));
  sweep(
      enc,
      [](Pair& p, uint16_t h, unsigned set) {
        const bool device = set == 1;
        const bool register_offset = (h >> 12) == 5;
        // Register offset: every low register holds half of an aligned address,
        // so that any Rn + Rm (Rn = Rm included) is that address.
        const uint32_t v = register_offset ? (device ? 0x20000080u : 0x10000200u) : (device ? kDevice + 0x100 : kRam + 0x200);
        for (unsigned r = 0; r < 8; ++r) p.set(static_cast<CoreReg>(r), v);
        if (set == 2) {  // the data registers differ from the base: stores of other values
          const unsigned t = h & 7;
          if ((h >> 11) == 0x12) p.set(static_cast<CoreReg>((h >> 8) & 7), 0xA5C3E187);
          else if (t != ((h >> 3) & 7) && (!register_offset || t != ((h >> 6) & 7))) p.set(static_cast<CoreReg>(t), 0x8F7E6D5C);
        }
      },
      3);
}

TEST(CoreDiff, EveryMultipleLoadStorePushAndPopEncoding) {
  std::vector<uint16_t> enc;
  for (uint32_t h = 0xC000; h < 0xD000; ++h) {
    const unsigned n = (h >> 8) & 7, list = h & 0xFF;
    if (list == 0) continue;                                                      // UNPREDICTABLE
    if (h < 0xC800 && (list >> n) & 1 && (list & ((1u << n) - 1)) != 0) continue;  // STM base not lowest
    enc.push_back(static_cast<uint16_t>(h));
  }
  for (uint32_t h = 0xB401; h < 0xB600; ++h) enc.push_back(static_cast<uint16_t>(h));
  for (uint32_t h = 0xBC01; h < 0xBD00; ++h) enc.push_back(static_cast<uint16_t>(h));
  sweep(
      enc,
      [](Pair& p, uint16_t h, unsigned set) {
        const uint32_t base = set == 1 ? kDevice + 0x100 : kRam + 0x200;
        p.set(static_cast<CoreReg>((h >> 8) & 7), base);
      },
      2);
}

TEST(CoreDiff, PopIntoThePc) {
  std::vector<uint16_t> enc;
  for (uint32_t h = 0xBD00; h < 0xBE00; ++h) enc.push_back(static_cast<uint16_t>(h));
  sweep(
      enc,
      [](Pair& p, uint16_t, unsigned) {
        // Every stacked word: an odd address in the code (a Thumb target).
        for (uint32_t a = kRam + 0x1000; a < kRam + 0x1040; a += 4) {
          p.both([&](Machine& m) { m.set_ram32(a, kCode + 0x40 + ((a >> 2) & 0xE) * 2 + 1); });
        }
      },
      2);
}

TEST(CoreDiff, BranchesOfEveryConditionAndReach) {
  // B<cond> with the widest offsets and a few between, on every flag combination.
  std::vector<uint16_t> enc;
  for (unsigned cond = 0; cond < 14; ++cond) {
    // Not imm = 0xFF, a branch to the next instruction: the reference cannot
    // tell it taken (3 cycles) from not taken (1).
    for (unsigned imm : {0x00u, 0x01u, 0x7Fu, 0x80u, 0xFDu, 0xFEu}) enc.push_back(static_cast<uint16_t>(0xD000 | cond << 8 | imm));
  }
  for (unsigned imm : {0x000u, 0x001u, 0x3FFu, 0x400u, 0x7FFu, 0x2A5u}) enc.push_back(static_cast<uint16_t>(0xE000 | imm));
  sweep(enc, [](Pair&, uint16_t, unsigned) {}, 16, kFlash + 0x1000);  // backward targets stay in flash
}

TEST(CoreDiff, CallsAndRegisterBranches) {
  Pair p;
  struct Case {
    std::vector<uint16_t> code;  // at kCode + 0x1000
    unsigned reg;
    uint32_t value;
  };
  std::vector<Case> cases;
  for (uint32_t target : {kCode + 0x1004, kCode + 0x0004, kCode + 0x3FF0, kCode + 0x2002}) {
    const uint32_t bl = t::bl(kCode + 0x1000, target);
    cases.push_back({{static_cast<uint16_t>(bl >> 16), static_cast<uint16_t>(bl)}, 0, 0});
  }
  for (unsigned m = 0; m < 15; ++m) {
    if (m == 13) continue;  // SP
    cases.push_back({{t::bx(m)}, m, kCode + 0x40 + 4 * m + 1});
    cases.push_back({{t::blx(m)}, m, kCode + 0x80 + 4 * m + 1});
    cases.push_back({{t::mov_hi(15, m)}, m, kCode + 0x20 + 4 * m + (m & 1)});              // bit 0 ignored
    cases.push_back({{t::add_hi(15, m)}, m, static_cast<uint32_t>(0u - 0x100 - 2 * m)});  // pc + 4 + rm
  }
  cases.push_back({{t::mov_hi(15, 15)}, 0, 0});  // to the instruction address + 4
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{:04X} r{} = 0x{:08X}", c.code[0], c.reg, c.value));
    p.code(kCode + 0x1000, c.code);
    p.both([](Machine& m) { m.core->invalidate(kCode + 0x1000, 4); });
    p.set(CoreReg::PC, kCode + 0x1000);
    if (c.code[0] < 0xF000) p.set(static_cast<CoreReg>(c.reg), c.value);
    p.set(CoreReg::LR, c.reg == 14 ? c.value : 0x12345);
    p.set(CoreReg::XPSR, 1u << 24);
    p.mark();
    const auto a = p.m0.core->step();
    const auto b = p.uc.core->step();
    EXPECT_EQ(a.stop, b.stop);
    EXPECT_EQ(p.differences(), "");
  }
}

TEST(CoreDiff, SpecialRegistersBarriersAndPrimask) {
  std::vector<uint32_t> insns;
  for (unsigned sysm : {t::APSR, t::IAPSR, t::EAPSR, t::XPSR, t::IPSR, t::EPSR, t::IEPSR, t::MSP, t::PSP, t::PRIMASK, t::CONTROL}) {
    for (unsigned d : {0u, 3u, 7u, 8u, 12u, 14u}) insns.push_back(t::mrs(d, sysm));
  }
  for (unsigned n : {0u, 5u, 9u, 14u}) {
    insns.push_back(t::msr(t::PRIMASK, n));
    insns.push_back(t::msr(t::APSR, n));
  }
  for (uint32_t b : {t::kDsb, t::kDmb, t::kIsb}) insns.push_back(b);
  std::vector<uint16_t> enc;
  for (uint32_t i : insns) {
    enc.push_back(static_cast<uint16_t>(i >> 16));
    enc.push_back(static_cast<uint16_t>(i));
  }
  Pair p;
  p.code(kCode, enc);
  StreamGen g(11);
  for (size_t k = 0; k < insns.size(); ++k) {
    for (unsigned s = 0; s < 4; ++s) {
      uint32_t values[14];
      for (uint32_t& v : values) v = g.value() & 0xF7FFFFFFu;  // no bit 27 for MSR APSR (Unicorn keeps it)
      set_registers(p, values, g.pick(16));
      p.set(CoreReg::PC, kCode + 4 * static_cast<uint32_t>(k));
      p.mark();
      p.m0.core->step();
      p.uc.core->step();
      ASSERT_EQ(p.differences(), "") << fmt::format("{:08X}", insns[k]);
    }
  }
}

// MSP and PSP: written, read, and switched with CONTROL.SPSEL in thread mode.
TEST(CoreDiff, TheStackPointersAndTheirSwitch) {
  Pair p;
  std::vector<uint16_t> code;
  auto w = [&](uint32_t insn) {
    code.push_back(static_cast<uint16_t>(insn >> 16));
    code.push_back(static_cast<uint16_t>(insn));
  };
  w(t::msr(t::MSP, 0));
  w(t::msr(t::PSP, 2));
  w(t::mrs(1, t::MSP));
  w(t::mrs(3, t::PSP));
  w(t::msr(t::CONTROL, 4));  // SPSEL = 1: thread mode on the PSP
  w(t::mrs(5, t::CONTROL));
  code.push_back(t::push(0x0F, true));
  code.push_back(t::add_rd_sp(6, 1));
  w(t::mrs(7, t::MSP));
  w(t::msr(t::MSP, 3));  // the MSP while the PSP is in use
  w(t::msr(t::CONTROL, 8));  // back to the MSP
  code.push_back(t::pop(0x0F));
  w(t::mrs(9, t::PSP));
  code.push_back(t::bkpt(0));
  p.code(kCode, code);
  p.both([](Machine& m) { m.start(kCode); });
  p.set(CoreReg::R0, kRam + 0x800);
  p.set(CoreReg::R2, kRam + 0x400);
  p.set(CoreReg::R4, 2);
  p.set(CoreReg::R8, 0);
  p.set(CoreReg::XPSR, 1u << 24);
  for (int k = 0; k < 14; ++k) {
    p.mark();
    const auto a = p.m0.core->step();
    const auto b = p.uc.core->step();
    ASSERT_EQ(a.stop, b.stop) << k;
    ASSERT_EQ(p.differences(), "") << "step " << k;
    for (CoreReg r : {CoreReg::MSP, CoreReg::PSP, CoreReg::CONTROL}) {
      ASSERT_EQ(p.m0.reg(r), p.uc.reg(r)) << vb::core_reg_name(r) << " after step " << k;
    }
  }
  EXPECT_EQ(p.m0.reg(CoreReg::SP), kRam + 0x410) << "four pops from the MSP set while on the PSP";
  EXPECT_EQ(p.m0.r(9), kRam + 0x400 - 20);
}

// Faults in the default mode: both stop at the faulting instruction with its cause.
TEST(CoreDiff, FaultsStopBothCoresAtTheSameInstruction) {
  struct Case {
    const char* what;
    std::vector<uint16_t> code;
    uint32_t r1;
    vb::FaultCause cause;
    bool data;  // address, width and direction are compared
  };
  const Case cases[] = {
      {"udf", {t::kNop, t::udf(3)}, 0, vb::FaultCause::UndefinedInstruction, false},
      {"32-bit undefined", {t::kNop, 0xF000, 0x8000}, 0, vb::FaultCause::UndefinedInstruction, false},
      {"unaligned load", {t::ldr(0, 1, 0)}, kRam + 2, vb::FaultCause::UnalignedAccess, false},
      {"unaligned store", {t::kNop, t::strh(0, 1, 0)}, kRam + 1, vb::FaultCause::UnalignedAccess, false},
      {"read of an unserved address", {t::ldr(0, 1, 0)}, 0x50000000, vb::FaultCause::BusError, true},
      {"write of an unserved address", {t::strb(0, 1, 3)}, 0x50000000, vb::FaultCause::BusError, true},
      {"write to flash", {t::str(0, 1, 0)}, kFlash + 0x800, vb::FaultCause::BusError, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Pair p;
    p.code(kCode, c.code);
    p.both([&](Machine& m) { m.start(kCode); });
    p.set(CoreReg::R1, c.r1);
    const auto a = p.m0.run(1000);
    const auto b = p.uc.run(1000);
    ASSERT_EQ(a.stop, CoreStop::Fault);
    ASSERT_EQ(b.stop, CoreStop::Fault);
    EXPECT_EQ(a.fault.cause, c.cause);
    EXPECT_EQ(b.fault.cause, c.cause);
    EXPECT_EQ(a.fault.pc, b.fault.pc);
    // The reference reports the first halfword of a 32-bit encoding.
    EXPECT_EQ(a.fault.instruction > 0xFFFF ? a.fault.instruction >> 16 : a.fault.instruction, b.fault.instruction);
    if (c.data) {
      EXPECT_EQ(a.fault.address, b.fault.address);
      EXPECT_EQ(a.fault.width, b.fault.width);
      EXPECT_EQ(a.fault.write, b.fault.write);
    }
    EXPECT_EQ(p.m0.core->pc(), p.uc.core->pc());
  }
}

// ---- Seeded random streams ----

class RandomStreams : public ::testing::TestWithParam<uint32_t> {};

TEST_P(RandomStreams, RunAlikeOnBothCores) {
  // 25 streams of about 400 instructions per seed block.
  for (uint32_t seed = GetParam(); seed < GetParam() + 25; ++seed) {
    SCOPED_TRACE(fmt::format("seed {}", seed));
    StreamGen g(seed);
    Pair p;
    uint32_t values[14];
    for (uint32_t& v : values) v = g.value();
    const uint32_t nzcv = g.pick(16);
    const std::vector<uint16_t> code = g.stream(400);
    p.code(kCode, code);
    for (uint32_t k = 0; k < kRamSize; k += 4) {
      const uint32_t v = g.value();
      p.both([&](Machine& m) { m.set_ram32(kRam + k, v); });
    }
    for (uint32_t& d : p.m0.device) d = g.value();
    p.uc.device = p.m0.device;
    p.both([](Machine& m) { m.start(kCode); });
    set_registers(p, values, nzcv);
    p.set(CoreReg::SP, kStackTop);
    p.mark();
    const auto a = p.m0.run(100000);
    const auto b = p.uc.run(100000);
    ASSERT_EQ(a.stop, CoreStop::Bkpt) << "pc 0x" << hex(p.m0.core->pc()) << " " << a.fault.detail;
    ASSERT_EQ(b.stop, CoreStop::Bkpt) << "pc 0x" << hex(p.uc.core->pc()) << " " << b.fault.detail;
    EXPECT_GE(p.m0.core->instructions(), 200u);
    ASSERT_EQ(p.differences(), "");
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomStreams, ::testing::Values(1u, 26u, 51u, 76u, 101u, 126u, 151u, 176u));

}  // namespace
