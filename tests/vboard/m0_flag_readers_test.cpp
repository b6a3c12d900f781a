// The flags as every reader sees them, after every kind of instruction that
// sets them: an add, a subtract, a compare (equal operands too), ADCS and SBCS
// with either carry in, a logical instruction after an add or subtract (which
// keeps its C and V), a shift (by immediate and by register, which sets C and
// keeps V), MSR. Each is read by a conditional branch of every condition, by
// ADCS and SBCS, by MRS, by the xPSR an exception stacks and through the Core
// interface, and the values expected are worked out here from the
// architecture's AddWithCarry, shifts and condition table. Then the same with
// the run stopped between the instruction and its reader: on a breakpoint, a
// step, a deadline and a stop requested in a bus callback.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "m0_fixture.h"

namespace {

using namespace m0test;
using vb::CoreReg;
using vb::CoreStop;

// ---- The architecture's definitions ----

struct AddResult {
  uint32_t result;
  bool carry, overflow;
};
// AddWithCarry(x, y, carry_in): the unsigned and the signed sums in full.
AddResult add_with_carry(uint32_t x, uint32_t y, bool carry_in) {
  const uint64_t unsigned_sum = uint64_t{x} + uint64_t{y} + (carry_in ? 1u : 0u);
  const int64_t signed_sum = int64_t{static_cast<int32_t>(x)} + int64_t{static_cast<int32_t>(y)} + (carry_in ? 1 : 0);
  const uint32_t result = static_cast<uint32_t>(unsigned_sum);
  return {result, uint64_t{result} != unsigned_sum, int64_t{static_cast<int32_t>(result)} != signed_sum};
}
AddResult add(uint32_t x, uint32_t y) { return add_with_carry(x, y, false); }
AddResult sub(uint32_t x, uint32_t y) { return add_with_carry(x, ~y, true); }

// NZCV as bits 3..0.
uint32_t nz_of(uint32_t result) { return (result >> 31) << 3 | (result == 0 ? 4u : 0u); }
uint32_t c_of(bool c) { return c ? 2u : 0u; }
uint32_t v_of(bool v) { return v ? 1u : 0u; }
uint32_t flags_of(const AddResult& a) { return nz_of(a.result) | c_of(a.carry) | v_of(a.overflow); }
uint32_t cv_of(const AddResult& a) { return c_of(a.carry) | v_of(a.overflow); }
constexpr uint32_t kCFlag = 2, kVFlag = 1;

// Shifts by an amount 1 to 255 (a register's bottom byte), with the carry out.
struct Shifted {
  uint32_t result;
  bool carry;
};
Shifted lsl_c(uint32_t x, unsigned n) {
  const uint64_t extended = n <= 32 ? uint64_t{x} << n : 0;
  return {static_cast<uint32_t>(extended), ((extended >> 32) & 1) != 0};
}
Shifted lsr_c(uint32_t x, unsigned n) {
  if (n > 32) return {0, false};
  const uint64_t extended = uint64_t{x} << 1;  // x:'0' shifted right by n: the carry is bit n - 1 of x
  return {n == 32 ? 0u : x >> n, ((extended >> n) & 1) != 0};
}
Shifted asr_c(uint32_t x, unsigned n) {
  const unsigned k = n > 32 ? 32 : n;
  const int64_t extended = int64_t{static_cast<int32_t>(x)} * 2;  // sign-extended, then as lsr_c
  return {static_cast<uint32_t>(static_cast<int32_t>(x) >> (k == 32 ? 31 : k)), ((extended >> k) & 1) != 0};
}
Shifted ror_c(uint32_t x, unsigned n) {
  const unsigned k = n % 32;
  const uint32_t r = k == 0 ? x : (x >> k) | (x << (32 - k));
  return {r, (r >> 31) != 0};
}
uint32_t shift_flags(const Shifted& s, uint32_t v_before) { return nz_of(s.result) | c_of(s.carry) | (v_before & kVFlag); }

// ConditionPassed() for conditions 0 (EQ) to 13 (LE).
bool passed(unsigned cond, uint32_t nzcv) {
  const bool n = (nzcv & 8) != 0, z = (nzcv & 4) != 0, c = (nzcv & 2) != 0, v = (nzcv & 1) != 0;
  bool result = false;
  switch (cond >> 1) {
    case 0: result = z; break;
    case 1: result = c; break;
    case 2: result = n; break;
    case 3: result = v; break;
    case 4: result = c && !z; break;
    case 5: result = n == v; break;
    default: result = n == v && !z; break;
  }
  return (cond & 1) != 0 ? !result : result;
}

// ---- The cases ----

// Instructions (a 32-bit one with its first halfword in bits 31..16) that set
// the flags from r0, r1, r3, r4 and r8 (results in r0 or r2), starting with the
// flags `initial`, and the flags they leave.
struct Case {
  std::string name;
  std::vector<uint32_t> code;
  uint32_t r0, r1, r3, r4, r8;
  uint32_t initial, expected;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// r5, r6 and r7: the readers' (r5 the peripheral block, r6 = r7 = 0).
void load(M0Machine& m, const Case& c) {
  m.start(kCode);
  m.set_flags(c.initial);
  const uint32_t values[] = {c.r0, c.r1, 0, c.r3, c.r4, kDevice, 0, 0, c.r8};
  for (unsigned r = 0; r < 9; ++r) m.core->set_reg(static_cast<CoreReg>(r), values[r]);
}
// The case's code at kCode, then `after`; returns the address after the case's code.
uint32_t write(M0Machine& m, const Case& c, const std::vector<uint32_t>& after) {
  Code code = m.code(kCode);
  for (uint32_t insn : c.code) code.insn(insn);
  const uint32_t end = code.here();
  for (uint32_t insn : after) code.insn(insn);
  return end;
}

class M0FlagReaders : public ::testing::TestWithParam<Case> {
 protected:
  // Runs the program to its BKPT twice: first decoding it, then from its
  // decoded entries and built runs.
  template <typename Check>
  void twice(M0Machine& m, Check check) {
    for (int pass = 0; pass < 2; ++pass) {
      SCOPED_TRACE(pass == 0 ? "first run" : "decoded run");
      load(m, GetParam());
      ASSERT_EQ(m.run(1000).stop, CoreStop::Bkpt);
      check(m);
    }
  }
};

TEST_P(M0FlagReaders, ConditionalBranchesOfEveryCondition) {
  const uint32_t expected = GetParam().expected;
  for (unsigned cond = 0; cond < 14; ++cond) {
    SCOPED_TRACE("condition " + std::to_string(cond));
    M0Machine m;
    const uint32_t at = write(m, GetParam(), {});
    const uint32_t taken = at + 8;
    m.code(at).bcond(cond, taken).h(t::movs(7, 1)).h(t::bkpt(0)).h(t::kNop).h(t::movs(7, 2)).h(t::bkpt(0));
    twice(m, [&](M0Machine& mm) { EXPECT_EQ(mm.r(7), passed(cond, expected) ? 2u : 1u); });
  }
}

TEST_P(M0FlagReaders, AdcsAndSbcsReadTheCarry) {
  const bool carry = (GetParam().expected & kCFlag) != 0;
  {
    M0Machine m;
    write(m, GetParam(), {t::dp(t::ADC, 6, 7), t::bkpt(0)});
    twice(m, [&](M0Machine& mm) { EXPECT_EQ(mm.r(6), carry ? 1u : 0u) << "0 + 0 + C"; });
  }
  {
    M0Machine m;
    write(m, GetParam(), {t::dp(t::SBC, 6, 7), t::bkpt(0)});
    twice(m, [&](M0Machine& mm) { EXPECT_EQ(mm.r(6), carry ? 0u : 0xFFFFFFFFu) << "0 - 0 - not C"; });
  }
}

TEST_P(M0FlagReaders, MrsAndTheCoreInterface) {
  M0Machine m;
  write(m, GetParam(), {t::mrs(6, t::APSR), t::bkpt(0)});
  twice(m, [&](M0Machine& mm) {
    EXPECT_EQ(mm.r(6), GetParam().expected << 28) << "MRS APSR";
    EXPECT_EQ(mm.flags(), GetParam().expected) << "reg(XPSR)";
    EXPECT_EQ(mm.core->state().regs[16] >> 28, GetParam().expected) << "state()";
  });
}

TEST_P(M0FlagReaders, TheXpsrAnExceptionStacks) {
  M0Machine m;
  m.set_vector(11, kCode + 0x101);
  write(m, GetParam(), {t::svc(0)});
  m.code(kCode + 0x100).h(t::bkpt(0));
  twice(m, [&](M0Machine& mm) {
    const uint32_t frame = mm.reg(CoreReg::SP);
    ASSERT_EQ(frame, kRam + kRamSize - 32);
    EXPECT_EQ(mm.ram32(frame + 28) >> 28, GetParam().expected) << "stacked xPSR";
    EXPECT_EQ(mm.flags(), GetParam().expected) << "in the handler";
  });
}

// Stopped between the flags' instructions and a load and MRS that follow: the
// flags where the run stopped are those worked out, and MRS reads them when
// the run goes on.
TEST_P(M0FlagReaders, StoppedBeforeTheReader) {
  const Case& c = GetParam();
  // The cycles of the case's code, stepped on a machine of its own.
  uint64_t code_cycles = 0;
  {
    M0Machine m;
    write(m, c, {t::ldr(7, 5, 0), t::mrs(6, t::APSR), t::bkpt(0)});
    load(m, c);
    const uint64_t start = m.core->cycle();
    for (size_t k = 0; k < c.code.size(); ++k) ASSERT_EQ(m.core->step().stop, CoreStop::Step);
    code_cycles = m.core->cycle() - start;
  }
  struct Stop {
    const char* name;
    std::function<void(M0Machine&, uint32_t load_at)> stop;
    uint32_t pc_after;  // from the load's address
  };
  const Stop stops[] = {
      {"breakpoint on the load",
       [](M0Machine& m, uint32_t at) {
         m.core->add_breakpoint(at);
         EXPECT_EQ(m.run(1000).stop, CoreStop::Breakpoint);
         m.core->remove_breakpoint(at);
       },
       0},
      {"steps",
       [&](M0Machine& m, uint32_t) {
         for (size_t k = 0; k < c.code.size(); ++k) EXPECT_EQ(m.core->step().stop, CoreStop::Step);
       },
       0},
      {"deadline at the load", [&](M0Machine& m, uint32_t) { EXPECT_EQ(m.run(code_cycles).stop, CoreStop::Deadline); }, 0},
      {"stop requested by the load's bus callback",
       [](M0Machine& m, uint32_t) {
         m.on_bus_action = [&m] { m.core->request_stop(); };
         EXPECT_EQ(m.run(1000).stop, CoreStop::Requested);
         m.on_bus_action = nullptr;
       },
       2},
  };
  for (const Stop& s : stops) {
    SCOPED_TRACE(s.name);
    M0Machine m;
    const uint32_t load_at = write(m, c, {t::ldr(7, 5, 0), t::mrs(6, t::APSR), t::bkpt(0)});
    load(m, c);
    ASSERT_EQ(m.run(1000).stop, CoreStop::Bkpt);  // decoded, its runs built
    load(m, c);
    s.stop(m, load_at);
    EXPECT_EQ(m.reg(CoreReg::PC), load_at + s.pc_after);
    EXPECT_EQ(m.flags(), c.expected) << "where the run stopped";
    ASSERT_EQ(m.run(1000).stop, CoreStop::Bkpt);
    EXPECT_EQ(m.r(6), c.expected << 28) << "MRS after the stop";
  }
}

// Registers r0, r1, r3, r4, r8 and the flags the code starts with.
struct In {
  uint32_t r0 = 0, r1 = 0, r3 = 0, r4 = 0, r8 = 0, initial = 0;
};
Case make(std::string name, std::vector<uint32_t> code, In in, uint32_t expected) {
  return {std::move(name), std::move(code), in.r0, in.r1, in.r3, in.r4, in.r8, in.initial, expected};
}

std::vector<Case> cases() {
  std::vector<Case> v;
  // Add and subtract, register and immediate forms.
  v.push_back(make("AddsCarryOutToZero", {t::adds(2, 0, 1)}, {.r0 = 0xFFFFFFFF, .r1 = 1}, flags_of(add(0xFFFFFFFF, 1))));
  v.push_back(make("AddsOverflow", {t::adds(2, 0, 1)}, {.r0 = 0x7FFFFFFF, .r1 = 1}, flags_of(add(0x7FFFFFFF, 1))));
  v.push_back(make("AddsNegativesOverflowWithCarry", {t::adds(2, 0, 1)}, {.r0 = 0x80000000, .r1 = 0x80000001},
                   flags_of(add(0x80000000, 0x80000001))));
  v.push_back(make("AddsPlain", {t::adds(2, 0, 1)}, {.r0 = 5, .r1 = 7, .initial = 0xF}, flags_of(add(5, 7))));
  v.push_back(make("AddsImm3", {t::adds3(2, 0, 7)}, {.r0 = 0xFFFFFFFA}, flags_of(add(0xFFFFFFFA, 7))));
  v.push_back(make("AddsImm8", {t::addsi(0, 200)}, {.r0 = 0x7FFFFF50}, flags_of(add(0x7FFFFF50, 200))));
  v.push_back(make("SubsBorrow", {t::subs(2, 0, 1)}, {.r0 = 1, .r1 = 2}, flags_of(sub(1, 2))));
  v.push_back(make("SubsOverflow", {t::subs(2, 0, 1)}, {.r0 = 0x80000000, .r1 = 1}, flags_of(sub(0x80000000, 1))));
  v.push_back(make("SubsImm3NoBorrow", {t::subs3(2, 0, 3)}, {.r0 = 3, .initial = 0x9}, flags_of(sub(3, 3))));
  v.push_back(make("SubsImm8Borrow", {t::subsi(0, 1)}, {.r0 = 0}, flags_of(sub(0, 1))));
  v.push_back(make("SubsZeroMinusZero", {t::subs(2, 0, 1)}, {.r0 = 0, .r1 = 0}, flags_of(sub(0, 0))));
  // Compares, equal operands among them.
  v.push_back(make("CmpImmEqual", {t::cmpi(0, 17)}, {.r0 = 17}, flags_of(sub(17, 17))));
  v.push_back(make("CmpImmLower", {t::cmpi(0, 200)}, {.r0 = 3}, flags_of(sub(3, 200))));
  v.push_back(make("CmpImmNegative", {t::cmpi(0, 1)}, {.r0 = 0x80000000}, flags_of(sub(0x80000000, 1))));
  v.push_back(make("CmpRegEqualNegative", {t::dp(t::CMP, 0, 1)}, {.r0 = 0x80000000, .r1 = 0x80000000},
                   flags_of(sub(0x80000000, 0x80000000))));
  v.push_back(make("CmpRegEqualZero", {t::dp(t::CMP, 0, 1)}, {.r0 = 0, .r1 = 0}, flags_of(sub(0, 0))));
  v.push_back(make("CmpRegSignedOverflow", {t::dp(t::CMP, 0, 1)}, {.r0 = 0x7FFFFFFF, .r1 = 0xFFFFFFFF},
                   flags_of(sub(0x7FFFFFFF, 0xFFFFFFFF))));
  v.push_back(make("CmpRegHigher", {t::dp(t::CMP, 0, 1)}, {.r0 = 0xFFFFFFFF, .r1 = 1}, flags_of(sub(0xFFFFFFFF, 1))));
  v.push_back(make("CmpHighRegister", {t::cmp_hi(0, 8)}, {.r0 = 4, .r8 = 0x90000000}, flags_of(sub(4, 0x90000000))));
  v.push_back(make("CmnToZero", {t::dp(t::CMN, 0, 1)}, {.r0 = 0xFFFFFFFF, .r1 = 1}, flags_of(add(0xFFFFFFFF, 1))));
  v.push_back(make("NegsOfZero", {t::dp(t::RSB, 2, 0)}, {.r0 = 0}, flags_of(sub(0, 0))));
  v.push_back(make("NegsOfMostNegative", {t::dp(t::RSB, 2, 0)}, {.r0 = 0x80000000}, flags_of(sub(0, 0x80000000))));
  // ADCS and SBCS with either carry in, from MSR-like state or from an instruction.
  v.push_back(make("AdcsCarryInFromState", {t::dp(t::ADC, 0, 1)}, {.r0 = 0xFFFFFFFF, .r1 = 0, .initial = kCFlag},
                   flags_of(add_with_carry(0xFFFFFFFF, 0, true))));
  v.push_back(make("AdcsCarryInFromCmp", {t::dp(t::CMP, 3, 3), t::dp(t::ADC, 0, 1)}, {.r0 = 0x7FFFFFFF, .r1 = 0},
                   flags_of(add_with_carry(0x7FFFFFFF, 0, true))));
  v.push_back(make("AdcsNoCarryInFromCmp", {t::cmpi(3, 1), t::dp(t::ADC, 0, 1)}, {.r0 = 0xFFFFFFFF, .r1 = 1, .r3 = 0},
                   flags_of(add_with_carry(0xFFFFFFFF, 1, false))));
  v.push_back(make("AdcsCarryInFromShift", {t::lsrs(3, 3, 1), t::dp(t::ADC, 0, 1)}, {.r0 = 0x7FFFFFFE, .r1 = 1, .r3 = 1},
                   flags_of(add_with_carry(0x7FFFFFFE, 1, true))));
  v.push_back(make("SbcsNoCarryIn", {t::dp(t::SBC, 0, 1)}, {.r0 = 5, .r1 = 5}, flags_of(add_with_carry(5, ~5u, false))));
  v.push_back(make("SbcsCarryInFromShift", {t::lsrs(3, 3, 1), t::dp(t::SBC, 0, 1)}, {.r0 = 0x80000000, .r1 = 1, .r3 = 1},
                   flags_of(add_with_carry(0x80000000, ~1u, true))));
  v.push_back(make("SbcsNoCarryInFromAdds", {t::adds(2, 3, 4), t::dp(t::SBC, 0, 1)}, {.r0 = 0, .r1 = 0, .r3 = 1, .r4 = 1},
                   flags_of(add_with_carry(0, ~0u, false))));
  // Logical instructions after an add or subtract: N and Z theirs, C and V kept.
  {
    const AddResult before = add(0x80000000, 0x80000000);  // Z C V
    v.push_back(make("AddsThenAnds", {t::adds(2, 3, 4), t::dp(t::AND, 0, 1)},
                     {.r0 = 0x80000000, .r1 = 0xF0000000, .r3 = 0x80000000, .r4 = 0x80000000},
                     nz_of(0x80000000) | cv_of(before)));
    v.push_back(make("AddsThenEors", {t::adds(2, 3, 4), t::dp(t::EOR, 0, 1)},
                     {.r0 = 0x1234, .r1 = 0x1234, .r3 = 0x80000000, .r4 = 0x80000000}, nz_of(0) | cv_of(before)));
    v.push_back(make("AddsThenMovsImm", {t::adds(2, 3, 4), t::movs(0, 9)}, {.r3 = 0x80000000, .r4 = 0x80000000},
                     nz_of(9) | cv_of(before)));
    v.push_back(make("AddsThenMovsReg", {t::adds(2, 3, 4), t::lsls(0, 1, 0)},
                     {.r1 = 0x80000000, .r3 = 0x80000000, .r4 = 0x80000000}, nz_of(0x80000000) | cv_of(before)));
    v.push_back(make("AddsThenMuls", {t::adds(2, 3, 4), t::dp(t::MUL, 0, 1)},
                     {.r0 = 0x10000, .r1 = 0x10000, .r3 = 0x80000000, .r4 = 0x80000000}, nz_of(0) | cv_of(before)));
  }
  {
    const AddResult before = sub(0x7FFFFFFF, 0xFFFFFFFF);  // N V, no carry
    v.push_back(make("CmpThenOrrs", {t::dp(t::CMP, 3, 4), t::dp(t::ORR, 0, 1)}, {.r0 = 0, .r1 = 0, .r3 = 0x7FFFFFFF, .r4 = 0xFFFFFFFF},
                     nz_of(0) | cv_of(before)));
    v.push_back(make("CmpThenBics", {t::dp(t::CMP, 3, 4), t::dp(t::BIC, 0, 1)}, {.r0 = 7, .r1 = 2, .r3 = 0x7FFFFFFF, .r4 = 0xFFFFFFFF},
                     nz_of(5) | cv_of(before)));
    v.push_back(make("CmpThenMvns", {t::dp(t::CMP, 3, 4), t::dp(t::MVN, 0, 1)}, {.r1 = 0xFFFFFFFF, .r3 = 0x7FFFFFFF, .r4 = 0xFFFFFFFF},
                     nz_of(0) | cv_of(before)));
    v.push_back(make("CmpThenTst", {t::dp(t::CMP, 3, 4), t::dp(t::TST, 0, 1)},
                     {.r0 = 0x80000001, .r1 = 0x80000000, .r3 = 0x7FFFFFFF, .r4 = 0xFFFFFFFF}, nz_of(0x80000000) | cv_of(before)));
  }
  v.push_back(make("MsrStateThenAnds", {t::dp(t::AND, 0, 1)}, {.r0 = 1, .r1 = 1, .initial = 0xF}, nz_of(1) | kCFlag | kVFlag));
  // Shifts: N, Z and C theirs, V kept.
  {
    const AddResult v_set = add(0x7FFFFFFF, 1);              // N V, no carry
    const AddResult cv_set = add(0x80000000, 0x80000000);    // Z C V
    const uint32_t vb = v_of(v_set.overflow), vcv = v_of(cv_set.overflow);
    const In nv{.r3 = 0x7FFFFFFF, .r4 = 1};
    const In zcv{.r3 = 0x80000000, .r4 = 0x80000000};
    auto with = [](In in, uint32_t r0, uint32_t r1 = 0) {
      in.r0 = r0;
      in.r1 = r1;
      return in;
    };
    v.push_back(make("LslsImmCarryOut", {t::adds(2, 3, 4), t::lsls(2, 0, 1)}, with(nv, 0x80000001), shift_flags(lsl_c(0x80000001, 1), vb)));
    v.push_back(make("LslsImmNoCarry", {t::adds(2, 3, 4), t::lsls(2, 0, 4)}, with(zcv, 0x08000000), shift_flags(lsl_c(0x08000000, 4), vcv)));
    v.push_back(make("LslsImm31", {t::adds(2, 3, 4), t::lsls(2, 0, 31)}, with(nv, 3), shift_flags(lsl_c(3, 31), vb)));
    v.push_back(make("LsrsImmCarryOut", {t::adds(2, 3, 4), t::lsrs(2, 0, 1)}, with(nv, 3), shift_flags(lsr_c(3, 1), vb)));
    v.push_back(make("LsrsImmNoCarry", {t::adds(2, 3, 4), t::lsrs(2, 0, 8)}, with(zcv, 0x80), shift_flags(lsr_c(0x80, 8), vcv)));
    v.push_back(make("Lsrs32", {t::adds(2, 3, 4), t::lsrs(2, 0, 32)}, with(nv, 0x80000000), shift_flags(lsr_c(0x80000000, 32), vb)));
    v.push_back(make("AsrsImmCarryOut", {t::adds(2, 3, 4), t::asrs(2, 0, 1)}, with(nv, 0x80000001), shift_flags(asr_c(0x80000001, 1), vb)));
    v.push_back(make("AsrsImm31", {t::adds(2, 3, 4), t::asrs(2, 0, 31)}, with(zcv, 0x3FFFFFFF), shift_flags(asr_c(0x3FFFFFFF, 31), vcv)));
    v.push_back(make("Asrs32", {t::adds(2, 3, 4), t::asrs(2, 0, 32)}, with(zcv, 0x7FFFFFFF), shift_flags(asr_c(0x7FFFFFFF, 32), vcv)));
    v.push_back(make("LslsBy32", {t::adds(2, 3, 4), t::dp(t::LSL, 0, 1)}, with(nv, 1, 32), shift_flags(lsl_c(1, 32), vb)));
    v.push_back(make("LslsBy33", {t::adds(2, 3, 4), t::dp(t::LSL, 0, 1)}, with(zcv, 0xFFFFFFFF, 33), shift_flags(lsl_c(0xFFFFFFFF, 33), vcv)));
    v.push_back(make("LslsBy3", {t::adds(2, 3, 4), t::dp(t::LSL, 0, 1)}, with(nv, 0x30000000, 3), shift_flags(lsl_c(0x30000000, 3), vb)));
    v.push_back(make("LslsByZeroKeepsC", {t::adds(2, 3, 4), t::dp(t::LSL, 0, 1)}, with(zcv, 5, 0x100),
                     nz_of(5) | cv_of(cv_set)));
    v.push_back(make("LsrsBy32", {t::adds(2, 3, 4), t::dp(t::LSR, 0, 1)}, with(nv, 0x80000000, 32), shift_flags(lsr_c(0x80000000, 32), vb)));
    v.push_back(make("LsrsBy40", {t::adds(2, 3, 4), t::dp(t::LSR, 0, 1)}, with(zcv, 0xFFFFFFFF, 40), shift_flags(lsr_c(0xFFFFFFFF, 40), vcv)));
    v.push_back(make("LsrsBy5", {t::adds(2, 3, 4), t::dp(t::LSR, 0, 1)}, with(nv, 0x10, 5), shift_flags(lsr_c(0x10, 5), vb)));
    v.push_back(make("AsrsBy200", {t::adds(2, 3, 4), t::dp(t::ASR, 0, 1)}, with(nv, 0x80000000, 200), shift_flags(asr_c(0x80000000, 200), vb)));
    v.push_back(make("AsrsBy4", {t::adds(2, 3, 4), t::dp(t::ASR, 0, 1)}, with(zcv, 0x80000007, 4), shift_flags(asr_c(0x80000007, 4), vcv)));
    v.push_back(make("RorsBy4", {t::adds(2, 3, 4), t::dp(t::ROR, 0, 1)}, with(nv, 0xF, 4), shift_flags(ror_c(0xF, 4), vb)));
    v.push_back(make("RorsBy32", {t::adds(2, 3, 4), t::dp(t::ROR, 0, 1)}, with(zcv, 0x7FFFFFFF, 32), shift_flags(ror_c(0x7FFFFFFF, 32), vcv)));
    v.push_back(make("RorsByZeroKeepsC", {t::adds(2, 3, 4), t::dp(t::ROR, 0, 1)}, with(zcv, 0x80000000, 0x200),
                     nz_of(0x80000000) | cv_of(cv_set)));
  }
  // The flags set through the Core interface (set_reg(XPSR), as a debugger does), N and Z together too.
  for (uint32_t f : {0xCu, 0xFu, 0x2u, 0x9u, 0x5u}) {
    v.push_back(make("SetReg" + std::to_string(f), {t::kNop}, {.initial = f}, f));
  }
  // MSR: N and Z together (no result has both), and every flag.
  v.push_back(make("MsrNAndZ", {t::msr(t::APSR, 3)}, {.r3 = 0xC0000000}, 0xC));
  v.push_back(make("MsrAll", {t::msr(t::APSR, 3)}, {.r3 = 0xF0000000}, 0xF));
  v.push_back(make("MsrCAndV", {t::msr(t::APSR, 3)}, {.r3 = 0x30000000, .initial = 0xC}, 0x3));
  v.push_back(make("MsrNAndZThenLsls", {t::msr(t::APSR, 3), t::lsls(2, 0, 1)}, {.r0 = 0x40000000, .r3 = 0xD0000000},
                   shift_flags(lsl_c(0x40000000, 1), 1)));
  return v;
}

INSTANTIATE_TEST_SUITE_P(Writers, M0FlagReaders, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
