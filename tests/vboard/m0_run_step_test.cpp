// A run and single steps agree. Inside a run the core may leave out work that
// nothing can see (the flags of an instruction that a later one writes again
// before anything reads them); step() executes one instruction with nothing
// left out, and the single-instruction tests hold it to the architecture. So
// every sequence of a flag writer, an instruction that leaves the flags alone
// (or none), and a flag writer or reader must end the same way however it is
// executed: in one run (on freshly decoded code and again on the cached runs),
// in a run that a deadline cuts after its first instruction, and step by step.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <array>
#include <string>
#include <vector>

#include "m0_fixture.h"

namespace {

using namespace m0test;
using vb::CoreReg;
using vb::CoreStop;

struct Named {
  const char* name;
  uint16_t code;
};

// Flag writers, each with operands from r0-r3 and its result in r2 or r4.
const Named kWriters[] = {
    {"adds r2, r0, r1", t::adds(2, 0, 1)},    {"subs r2, r0, r1", t::subs(2, 0, 1)},
    {"adds r2, r3, #7", t::adds3(2, 3, 7)},   {"subs r2, r3, #1", t::subs3(2, 3, 1)},
    {"movs r2, #0", t::movs(2, 0)},           {"movs r4, #200", t::movs(4, 200)},
    {"cmp r3, #0", t::cmpi(3, 0)},            {"adds r4, #255", t::addsi(4, 255)},
    {"subs r4, #1", t::subsi(4, 1)},          {"lsls r2, r3, #1", t::lsls(2, 3, 1)},
    {"lsls r2, r3, #0", t::lsls(2, 3, 0)},    {"lsrs r2, r3, #1", t::lsrs(2, 3, 1)},
    {"lsrs r2, r0, #32", t::lsrs(2, 0, 32)},  {"asrs r2, r0, #31", t::asrs(2, 0, 31)},
    {"asrs r2, r1, #32", t::asrs(2, 1, 32)},  {"ands r4, r0", t::dp(t::AND, 4, 0)},
    {"eors r4, r1", t::dp(t::EOR, 4, 1)},     {"orrs r4, r3", t::dp(t::ORR, 4, 3)},
    {"bics r4, r0", t::dp(t::BIC, 4, 0)},     {"mvns r4, r1", t::dp(t::MVN, 4, 1)},
    {"tst r0, r1", t::dp(t::TST, 0, 1)},      {"rsbs r4, r3", t::dp(t::RSB, 4, 3)},
    {"cmp r0, r1", t::dp(t::CMP, 0, 1)},      {"cmn r0, r1", t::dp(t::CMN, 0, 1)},
    {"muls r4, r3", t::dp(t::MUL, 4, 3)},     {"adcs r4, r3", t::dp(t::ADC, 4, 3)},
    {"sbcs r4, r1", t::dp(t::SBC, 4, 1)},     {"lsls r4, r5", t::dp(t::LSL, 4, 5)},
    {"lsrs r4, r2", t::dp(t::LSR, 4, 2)},     {"asrs r4, r5", t::dp(t::ASR, 4, 5)},
    {"rors r4, r2", t::dp(t::ROR, 4, 2)},     {"cmp r8, r3", t::cmp_hi(8, 3)},
};
// Between the two: nothing, or instructions that neither read nor write the
// flags, among them accesses to RAM and to a peripheral (a bus callback).
const Named kBetween[] = {
    {"", 0},
    {"ldr r6, [r7]", t::ldr(6, 7, 0)},
    {"str r6, [r7, #4]", t::str(6, 7, 1)},
    {"ldr r6, [r5]", t::ldr(6, 5, 0)},
    {"mov r8, r2", t::mov_hi(8, 2)},
    {"add r4, r8", t::add_hi(4, 8)},
};

// What every register and the flags are at the end.
struct End {
  std::array<uint32_t, 10> r{};  // r0-r8 and the PC
  uint32_t flags = 0;
  bool operator==(const End&) const = default;
};
std::string show(const End& e) {
  return fmt::format("r0-r8 {:08X}, pc {:08X}, NZCV {:04b}", fmt::join(e.r.begin(), e.r.begin() + 9, " "), e.r[9],
                     e.flags);
}

constexpr uint32_t kTaken = kCode + 0x40;  // where a taken B<cond> lands: a BKPT

class M0RunAndStep : public ::testing::Test {
 protected:
  // The sequence at kCode, a BKPT after it and one at kTaken, in place of
  // what was there (the decoded entries dropped).
  static void load(M0Machine& m, const std::vector<uint16_t>& code) {
    Code c = m.code(kCode);
    for (uint16_t h : code) c.h(h);
    c.h(t::bkpt(0));
    m.code(kTaken).h(t::bkpt(1));
    m.core->invalidate(kCode, kTaken + 2 - kCode);
  }
  static void start(M0Machine& m, const std::array<uint32_t, 5>& in, uint32_t nzcv) {
    m.start(kCode);
    m.set_flags(nzcv);
    for (unsigned k = 0; k < 4; ++k) m.core->set_reg(static_cast<CoreReg>(k), in[k]);
    m.core->set_reg(CoreReg::R4, in[4]);
    m.core->set_reg(CoreReg::R5, kDevice + 0x10);  // a peripheral register
    m.core->set_reg(CoreReg::R6, 0);
    m.core->set_reg(CoreReg::R7, kRam + 0x200);
    m.core->set_reg(CoreReg::R8, 0x80000001);
  }
  static End end(const M0Machine& m) {
    End e;
    for (unsigned k = 0; k < 9; ++k) e.r[k] = m.r(k);
    e.r[9] = m.reg(CoreReg::PC);
    e.flags = m.flags();
    return e;
  }
};

TEST_F(M0RunAndStep, EverySequenceOfAFlagWriterAndAWriterOrReaderEndsAlike) {
  // Readers as the last instruction: every condition (a taken one lands on the
  // BKPT at kTaken) and the flags moved into a register.
  std::vector<Named> last(std::begin(kWriters), std::end(kWriters));
  std::vector<std::string> cond_names;
  for (unsigned cond = 0; cond < 14; ++cond) cond_names.push_back(fmt::format("b<cond {}>", cond));
  // Inputs: carries, overflows, zero and negative results among the writers.
  const std::array<uint32_t, 5> inputs[] = {
      {0x80000000, 0x80000000, 1, 0x7FFFFFFF, 0},
      {0xFFFFFFFF, 1, 33, 0, 0x80000000},
      {5, 5, 0, 0x40000000, 0xFFFFFFFF},
  };
  const uint32_t nzcv_in[] = {0x0, 0xF, 0x6};
  M0Machine stepped, ran;
  for (const Named& a : kWriters) {
    for (const Named& between : kBetween) {
      for (size_t b = 0; b < last.size() + 14 + 1; ++b) {
        std::vector<uint16_t> code = {a.code};
        if (between.code != 0) code.push_back(between.code);
        std::string name = fmt::format("{}; {}", a.name, between.name);
        const uint32_t at = kCode + 2 * static_cast<uint32_t>(code.size());
        if (b < last.size()) {
          code.push_back(last[b].code);
          name += fmt::format("; {}", last[b].name);
        } else if (b < last.size() + 14) {
          const unsigned cond = static_cast<unsigned>(b - last.size());
          code.push_back(t::bcond(cond, at, kTaken));
          name += "; " + cond_names[cond];
        } else {
          code.push_back(static_cast<uint16_t>(t::mrs(6, t::APSR) >> 16));
          code.push_back(static_cast<uint16_t>(t::mrs(6, t::APSR)));
          name += "; mrs r6, apsr";
        }
        for (size_t k = 0; k < std::size(inputs); ++k) {
          SCOPED_TRACE(fmt::format("{} (inputs {})", name, k));
          // Step by step: the reference.
          load(stepped, code);
          start(stepped, inputs[k], nzcv_in[k]);
          const End after_first = (stepped.core->step(), end(stepped));
          CoreStop stop = CoreStop::Step;
          for (int n = 0; n < 8 && stop == CoreStop::Step; ++n) stop = stepped.core->step().stop;
          ASSERT_EQ(stop, CoreStop::Bkpt);
          const End want = end(stepped);
          // One run on code decoded for it, then one on the cached runs.
          load(ran, code);
          for (int pass = 0; pass < 2; ++pass) {
            start(ran, inputs[k], nzcv_in[k]);
            ASSERT_EQ(ran.run().stop, CoreStop::Bkpt);
            EXPECT_EQ(show(end(ran)), show(want)) << "one run, pass " << pass;
          }
          // A run the deadline cuts after the first instruction, on cached code:
          // there the state is that of one step; then on to the end.
          start(ran, inputs[k], nzcv_in[k]);
          ASSERT_EQ(ran.run(1).stop, CoreStop::Deadline);
          EXPECT_EQ(show(end(ran)), show(after_first)) << "cut after the first";
          ASSERT_EQ(ran.run().stop, CoreStop::Bkpt);
          EXPECT_EQ(show(end(ran)), show(want)) << "cut after the first, then on";
          if (HasFailure()) return;  // one sequence's trace is enough to go on
        }
      }
    }
  }
}

}  // namespace
