// PUSH and POP of every register count, run as run() executes them (inside
// runs, by the count of registers listed) and as step() does: the same
// registers, cycles, stores and change counts. A PUSH counts every word whose
// bytes change (ram_changes()), and the change stamp of a RAM chunk is the
// count at the last change in it, also for a PUSH whose words straddle two
// chunks.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <vector>

#include "m0_fixture.h"

namespace {

using namespace m0test;
using vb::CoreReg;
using vb::CoreStop;

// A register list of `count` low registers: contiguous from r0, or every
// other one from the top down where that fits (a list with gaps).
unsigned low_list(unsigned count, bool gaps) {
  if (!gaps || count > 4) return (1u << count) - 1u;
  unsigned list = 0;
  for (unsigned k = 0; k < count; ++k) list |= 1u << (7 - 2 * k);
  return list;
}

struct StackCase {
  unsigned low;   // low registers listed
  bool gaps;      // the low list has gaps
  bool link;      // PUSH LR, POP PC
  uint32_t sp;    // the SP before the PUSH
  unsigned same;  // words that already hold the value pushed (the lowest ones)
  std::string what() const {
    return fmt::format("{} low registers{}{}, SP 0x{:X}, {} words unchanged", low, gaps ? " with gaps" : "",
                       link ? " and LR/PC" : "", sp, same);
  }
};

std::vector<StackCase> stack_cases() {
  std::vector<StackCase> all;
  for (unsigned low = 0; low <= 8; ++low) {
    for (bool link : {false, true}) {
      if (low == 0 && !link) continue;
      for (bool gaps : {false, true}) {
        if (gaps && (low < 2 || low > 4)) continue;
        // Inside one chunk, and straddling the chunk boundary at 0x100.
        for (uint32_t sp : {kRam + 0x200u, kRam + 0x108u}) {
          const unsigned words = low + (link ? 1 : 0);
          all.push_back({low, gaps, link, sp, 0});
          if (words / 2 != 0) all.push_back({low, gaps, link, sp, words / 2});
          all.push_back({low, gaps, link, sp, words});
        }
      }
    }
  }
  return all;
}

struct Outcome {
  std::vector<uint32_t> regs;
  uint64_t cycle = 0, instructions = 0, ram_changes = 0;
  std::vector<uint64_t> stamps;
  std::vector<uint8_t> ram;
};

// The program: registers set, BL to a function that PUSHes the list, changes
// the low registers listed, POPs them (the PC with LR pushed, else BX LR),
// and returns to a BKPT.
Outcome run_case(const StackCase& sc, bool stepping, unsigned wait_states) {
  M0Machine m;
  m.core->set_flash_timing(wait_states, true);
  const unsigned list = low_list(sc.low, sc.gaps);
  const unsigned words = sc.low + (sc.link ? 1 : 0);
  const uint32_t func = kCode + 0x80;
  Code c = m.code(kCode);
  for (unsigned r = 0; r < 8; ++r) c.h(t::movs(r, 0x10 + r));
  c.bl(func).h(t::bkpt(1));
  Code f = m.code(func);
  f.h(t::push(list, sc.link));
  for (unsigned r = 0; r < 8; ++r) {
    if ((list >> r) & 1) f.h(t::movs(r, 0xA0 + r));
  }
  if (sc.link) {
    f.h(t::pop(list, true));
  } else {
    f.h(t::pop(list)).h(t::bx(14));
  }
  // The words below the SP: the lowest `same` already hold what is pushed
  // there, the others something else.
  const uint32_t base = sc.sp - 4 * words;
  const auto seed = [&] {
    unsigned k = 0;
    for (unsigned r = 0; r < 8; ++r) {
      if ((list >> r) & 1) {
        m.set_ram32(base + 4 * k, k < sc.same ? 0x10 + r : 0xDEAD0000u + r);
        ++k;
      }
    }
    if (sc.link) m.set_ram32(base + 4 * k, k < sc.same ? ((kCode + 16 + 4) | 1u) : 0xDEAD00FFu);
  };
  seed();
  // Twice: the first pass decodes the code, the second runs it in runs.
  for (int pass = 0; pass < 2; ++pass) {
    m.start(kCode);
    m.core->set_reg(CoreReg::SP, sc.sp);
    vb::RunResult r;
    if (stepping) {
      for (int n = 0; n < 100 && (r = m.core->step()).stop == CoreStop::Step; ++n) {
      }
    } else {
      r = m.run(10000);
    }
    EXPECT_EQ(r.stop, CoreStop::Bkpt);
    seed();  // back to the words as they were, so that the second pass stores the same
  }
  Outcome o;
  for (unsigned r = 0; r < vb::kCoreRegCount; ++r) o.regs.push_back(m.core->reg(static_cast<CoreReg>(r)));
  o.cycle = m.core->cycle();
  o.instructions = m.core->instructions();
  o.ram_changes = m.core->ram_changes();
  const auto stamps = m.core->ram_chunk_stamps(kRam);
  o.stamps.assign(stamps.begin(), stamps.end());
  o.ram = m.ram;
  return o;
}

class M0Stack : public ::testing::TestWithParam<StackCase> {};

TEST_P(M0Stack, RunsAsStepsWithEveryChangedWordCountedAndStamped) {
  const StackCase& sc = GetParam();
  const unsigned words = sc.low + (sc.link ? 1 : 0);
  const uint32_t base = sc.sp - 4 * words;
  for (unsigned ws : {0u, 1u}) {
    SCOPED_TRACE(fmt::format("{} wait states", ws));
    const Outcome run = run_case(sc, false, ws), step = run_case(sc, true, ws);
    EXPECT_EQ(run.regs, step.regs);
    EXPECT_EQ(run.cycle, step.cycle);
    EXPECT_EQ(run.instructions, step.instructions);
    EXPECT_EQ(run.ram_changes, step.ram_changes);
    EXPECT_EQ(run.stamps, step.stamps);
    EXPECT_EQ(run.ram, step.ram);
    // From what the architecture says: the low registers come back, the SP
    // is back where it was, and each pass stores `words - same` changed words
    // (the PUSH), nothing else (the POP and the registers' own changes do
    // not store).
    for (unsigned r = 0; r < 8; ++r) EXPECT_EQ(run.regs[r], 0x10 + r) << "r" << r;
    EXPECT_EQ(run.regs[13], sc.sp);
    EXPECT_EQ(run.ram_changes, 2u * (words - sc.same));
    // The chunks of the pushed words: the one holding the highest changed
    // word is stamped with the count after the second pass; a lower chunk
    // holding changed words too, with the count at its last change.
    if (words != sc.same) {
      const uint32_t top = base + 4 * (words - 1) - kRam;
      EXPECT_EQ(run.stamps[top / vb::Core::kRamChunk], run.ram_changes);
      const uint32_t low_chunk = (base + 4 * sc.same - kRam) / vb::Core::kRamChunk;
      if (low_chunk != top / vb::Core::kRamChunk) {
        const uint32_t in_low = (low_chunk + 1) * vb::Core::kRamChunk - (base + 4 * sc.same - kRam);
        EXPECT_EQ(run.stamps[low_chunk], run.ram_changes - (words - sc.same) + in_low / 4);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EveryCount, M0Stack, ::testing::ValuesIn(stack_cases()),
                         [](const ::testing::TestParamInfo<StackCase>& i) {
                           const StackCase& c = i.param;
                           return fmt::format("low{}{}{}_sp{:X}_same{}", c.low, c.gaps ? "_gaps" : "",
                                              c.link ? "_link" : "", c.sp - kRam, c.same);
                         });

}  // namespace
