// The models keep their fingerprint (and each block its own part) until a
// change is counted: every path that changes state must count it. Here the
// kept fingerprint is compared with one computed afresh after every step of
// long random runs over every register, every host call and whole
// measurements, and at every bus access of the firmware on the board.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "models_fixture.h"
#include "vboard/board.h"
#include "vboard/state_hash.h"

namespace vbtest {
namespace {

// What differs between the kept and the fresh values ("" when nothing does).
std::string stale(const vb::Models& m) {
  vb::StateHash kept;
  vb::StateHash fresh;
  m.fingerprint(kept);
  m.fingerprint_afresh(fresh);
  if (kept.value() == fresh.value()) return {};
  std::string out = "models";
  for (const vb::Peripheral* b : m.blocks()) {
    if (b->state_value() != b->state_value_afresh()) out += " " + b->name();
  }
  if (m.electrodes().state_value() != m.electrodes().state_value_afresh()) out += " electrodes";
  return out;
}

struct Reg {
  uint32_t address;
  unsigned width;
};

// Every register of every block, at its own width.
std::vector<Reg> registers(const Rig& rig) {
  std::vector<Reg> out;
  for (const vb::Peripheral* b : rig.models.blocks()) {
    const uint32_t base = rig.bus.base_of(*b).value();
    for (uint32_t off = 0; off <= 0x44; off += 4) {
      for (unsigned w : {1u, 2u, 4u}) {
        uint32_t v = 0;
        if (b->peek(off, w, v)) out.push_back({base + off, w});
      }
    }
  }
  return out;
}

class ModelsChangeCount : public ::testing::TestWithParam<uint64_t> {};

TEST_P(ModelsChangeCount, KeptFingerprintIsTheFreshOneAfterEveryStep) {
  vb::ModelOptions o;
  o.electrodes.white_noise = 0.7;
  Rig rig(o);
  rig.bus.set_strict(false);  // random enables switch clocks off: those accesses are counted, not errors
  rig.init();
  const std::vector<Reg> regs = registers(rig);
  ASSERT_GT(regs.size(), 40u);
  std::mt19937_64 rng(GetParam());
  auto pick = [&](uint64_t n) { return static_cast<uint64_t>(rng() % n); };
  vb::Electrodes& e = rig.electrodes();
  uint64_t changes = rig.models.changes();
  uint64_t steps_that_changed = 0;

  const std::vector<std::pair<const char*, std::function<void()>>> ops = {
      {"read", [&] {
         const Reg r = regs[pick(regs.size())];
         rig.rd(r.address, r.width);
       }},
      {"write the value there", [&] {
         const Reg r = regs[pick(regs.size())];
         uint32_t v = 0;
         rig.bus.block_at(r.address)->peek(r.address - rig.bus.base_of(*rig.bus.block_at(r.address)).value(), r.width, v);
         rig.wr(r.address, r.width, v);
       }},
      {"write one bit changed", [&] {
         const Reg r = regs[pick(regs.size())];
         rig.wr(r.address, r.width, rig.rd(r.address, r.width) ^ (1u << pick(8 * r.width)));
       }},
      {"write any value", [&] {
         const Reg r = regs[pick(regs.size())];
         rig.wr(r.address, r.width, static_cast<uint32_t>(rng()));
       }},
      {"drive pins", [&] {
         const char port = "ABCDF"[pick(5)];
         const uint32_t bits = static_cast<uint32_t>(rng());
         switch (pick(3)) {
           case 0: rig.wr(gpio_base(port) + BSRR, 4, bits); break;
           case 1: rig.wr(gpio_base(port) + BRR, 2, bits & 0xFFFFu); break;
           default: rig.wr(gpio_base(port) + ODR, 2, bits & 0xFFFFu); break;
         }
       }},
      {"measure", [&] {
         rig.init();
         rig.start(static_cast<int>(pick(24)), vb::Electrodes::period(static_cast<int>(pick(3))));
       }},
      {"wait for the capture", [&] { rig.wait_capture(20'000, 1 + pick(40)); }},
      {"collect", [&] { rig.collect(); }},
      // A switch to the PLL takes effect at the first read of CFGR (or CR)
      // once the PLL has locked.
      {"select the PLL", [&] {
         rig.wr(RCC_CFGR, 4, 0x00108000);
         rig.set(RCC_CR, 4, 1u << 24);
         rig.wr(RCC_CFGR, 4, 0x00108002);
       }},
      {"read the selection", [&] { rig.rd(RCC_CFGR, 4); }},
      {"back to the HSI", [&] {
         rig.wr(RCC_CFGR, 4, 0);
         if (pick(2)) rig.clear(RCC_CR, 4, 1u << 24);
       }},
      {"time passes", [&] { rig.clock.advance(1 + pick(3000)); }},
      {"to the next event", [&] {
         if (const auto next = rig.models.next_event(); next && *next > rig.clock.now()) rig.clock.set_now(*next + pick(3));
       }},
      {"sync", [&] { rig.models.sync(); }},
      {"timer sync", [&] { (pick(2) ? rig.models.tim1() : rig.models.tim3()).sync(); }},
      {"edge on the capture input", [&] { rig.models.tim3().input_edge(rig.clock.now() + pick(50), 1000 + pick(3)); }},
      {"edge cancelled", [&] { rig.models.tim3().cancel_capture(1000 + pick(3)); }},
      {"capture now", [&] { rig.models.tim3().capture(rig.clock.now()); }},
      {"poke", [&] {
         const Reg r = regs[pick(regs.size())];
         auto* b = dynamic_cast<vb::RegisterBlock*>(rig.bus.block_at(r.address));
         ASSERT_NE(b, nullptr);
         b->poke(r.address - rig.bus.base_of(*b).value(), static_cast<uint32_t>(rng()));
       }},
      {"pin history cleared", [&] { rig.models.gpio("ABCDF"[pick(5)]).clear_history(); }},
      {"touch", [&] { e.touch(static_cast<int>(pick(24)), static_cast<double>(pick(40))); }},
      {"release", [&] { pick(2) ? e.release(static_cast<int>(pick(24))) : e.release_all(); }},
      {"fault", [&] { e.set_fault(static_cast<int>(pick(24)), static_cast<vb::ElectrodeFault>(pick(4))); }},
      {"noise", [&] { pick(2) ? e.set_white_noise(static_cast<double>(pick(3))) : e.set_period_noise(16, static_cast<double>(pick(3))); }},
      {"drift", [&] { e.set_drift(static_cast<int>(pick(24)), static_cast<double>(pick(5))); }},
      {"seed", [&] { e.set_seed(pick(4)); }},
      {"reset", [&] {
         if (pick(20) == 0) rig.models.reset();
       }},
  };
  for (int step = 0; step < 4000; ++step) {
    const auto& [name, op] = ops[pick(ops.size())];
    op();
    const std::string what = stale(rig.models);
    ASSERT_EQ(what, "") << "step " << step << ": " << name;
    // The models' next event is the earliest of every block's and the electrodes'.
    std::optional<uint64_t> next = e.next_event();
    for (const vb::Peripheral* b : rig.models.blocks()) {
      const auto n = b->next_event();
      if (n && (!next || *n < *next)) next = n;
    }
    ASSERT_EQ(rig.models.next_event(), next) << "step " << step << ": " << name;
    if (rig.models.changes() != changes) ++steps_that_changed;
    changes = rig.models.changes();
  }
  // The runs change state most of the time, and not always.
  EXPECT_GT(steps_that_changed, 1000u);
  EXPECT_LT(steps_that_changed, 3900u);
}

INSTANTIATE_TEST_SUITE_P(Models, ModelsChangeCount, ::testing::Values(1u, 2u, 3u, 4u, 5u, 6u));

// Steps that change nothing leave the count alone: a loop that writes the
// same pin levels, polls a flag or reads a comparator is skippable for the
// fast-forward without hashing anything again.
TEST(ModelsChangeCount, AccessesThatChangeNothingCountNothing) {
  Rig rig;
  rig.init();
  rig.start(9, 18);
  rig.set(gpio_base('C') + MODER, 4, 1u << 26);
  rig.wr(gpio_base('C') + BSRR, 4, 1u << 13);
  const uint64_t c = rig.models.changes();
  for (int turn = 0; turn < 3; ++turn) {
    rig.wr(gpio_base('C') + BSRR, 4, 1u << 13);  // already high
    rig.wr(gpio_base('C') + BRR, 2, 1u << 12);   // already low
    rig.wr(gpio_base('B') + BSRR, 4, 0);
    rig.rd(TIM3 + SR, 2);
    rig.rd(COMP_CSR, 4);
    rig.rd(TIM3 + CNT, 4);
    rig.rd(gpio_base('B') + MODER, 4);
  }
  EXPECT_EQ(rig.models.changes(), c);
  rig.wr(gpio_base('C') + BRR, 2, 1u << 13);
  EXPECT_GT(rig.models.changes(), c);
  EXPECT_EQ(stale(rig.models), "");
}

// A write that brings ODR back to the levels the port last recorded makes no
// pin event but changes ODR; a write of a set/reset register clears what a
// poke left in it. Both are changes.
TEST(ModelsChangeCount, WritesThatUndoAPokeAreCounted) {
  struct W {
    const char* name;
    uint32_t offset;
    unsigned width;
    uint32_t value;
  };
  for (const W w : {W{"ODR", ODR, 2, 0}, W{"BSRR", BSRR, 4, 0x00F00000}, W{"BRR", BRR, 2, 0x00F0}}) {
    Rig rig;
    rig.init();
    vb::Gpio& c = rig.models.gpio('C');
    c.poke(vb::Gpio::kODR, 0x00F0);
    EXPECT_EQ(stale(rig.models), "") << w.name;
    rig.wr(gpio_base('C') + w.offset, w.width, w.value);
    EXPECT_EQ(c.peek(vb::Gpio::kODR), 0u) << w.name;
    EXPECT_EQ(stale(rig.models), "") << w.name;
  }
  for (const W w : {W{"BSRR", BSRR, 4, 0}, W{"BRR", BRR, 2, 0}}) {
    Rig rig;
    rig.init();
    rig.models.gpio('C').poke(w.offset, 0x0001);
    EXPECT_EQ(stale(rig.models), "") << w.name;
    rig.wr(gpio_base('C') + w.offset, w.width, w.value);
    EXPECT_EQ(rig.models.gpio('C').peek(w.offset), 0u) << w.name;
    EXPECT_EQ(stale(rig.models), "") << w.name;
  }
}

// The firmware on the board: at every bus access (the sink sees each one
// before a write lands and after a read), the kept fingerprint is the fresh
// one, with and without fast-forward.
TEST(ModelsChangeCount, FirmwareRunKeepsTheFingerprintExact) {
  for (bool ff : {false, true}) {
    vb::BoardOptions o = vb::powered_up();
    o.core = vb::CoreKind::M0;
    o.fast_forward = ff;
    o.trace = false;
    vb::Board b(TOUCHKEY_IMAGE, o);
    b.models().electrodes().set_white_noise(0.7);
    b.reset();
    uint64_t accesses = 0;
    std::string first;
    b.bus().set_sink([&](const vb::Access& a) {
      ++accesses;
      if (!first.empty()) return;
      const std::string what = stale(b.models());
      if (!what.empty()) first = fmt::format("{} at cycle {}, before or after {}", what, a.cycle, b.bus().describe(a));
    });
    for (int ms = 0; ms < 60; ++ms) {
      b.run_for_ms(1);
      if (ms == 30) b.models().electrodes().touch(3, 20);
    }
    EXPECT_EQ(first, "") << (ff ? "fast-forward" : "plain");
    EXPECT_GT(accesses, 10'000u);
    EXPECT_EQ(stale(b.models()), "");
  }
}

}  // namespace
}  // namespace vbtest
