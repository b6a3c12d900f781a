// What the models tell a fast-forward: the fingerprint of their state (equal
// while nothing changes, different as soon as anything that decides what comes
// next does), the registers whose reads change with time alone, the next event,
// and host peeks that change nothing.
#include <gtest/gtest.h>

#include <functional>

#include "models_fixture.h"
#include "vboard/state_hash.h"

namespace vbtest {
namespace {

constexpr uint32_t kPhase = 5;
constexpr uint32_t kLatency = static_cast<uint32_t>(vb::Timer::kCaptureLatency);

uint64_t fingerprint(const Rig& rig) {
  vb::StateHash h;
  rig.models.fingerprint(h);
  return h.value();
}

// Every register of every block (offsets 0x00 to 0x44 at their own width).
template <typename F>
void each_register(const Rig& rig, F f) {
  for (const vb::Peripheral* b : rig.models.blocks()) {
    for (uint32_t off = 0; off <= 0x44; off += 4) {
      for (unsigned w : {1u, 2u, 4u}) {
        uint32_t v = 0;
        if (b->peek(off, w, v)) f(*b, off, w, v);
      }
    }
  }
}

// A rig with the front end set up and a measurement of channel 9 at 18 ticks
// running; its start cycle.
uint64_t measuring(Rig& rig) {
  rig.init();
  return rig.start(9, 18);
}

TEST(StateHash, DependsOnValuesAndTheirOrder) {
  const auto of = [](std::function<void(vb::StateHash&)> f) {
    vb::StateHash h;
    f(h);
    return h.value();
  };
  EXPECT_EQ(of([](vb::StateHash& h) { h.add(1).add(2); }), of([](vb::StateHash& h) { h.add(1).add(2); }));
  EXPECT_NE(of([](vb::StateHash& h) { h.add(1).add(2); }), of([](vb::StateHash& h) { h.add(2).add(1); }));
  EXPECT_NE(of([](vb::StateHash& h) { h.add(0); }), of([](vb::StateHash&) {}));
  EXPECT_NE(of([](vb::StateHash& h) { h.add_string("ab").add_string("c"); }),
            of([](vb::StateHash& h) { h.add_string("a").add_string("bc"); }));
  EXPECT_NE(of([](vb::StateHash& h) { h.add_double(1.0); }), of([](vb::StateHash& h) { h.add_double(1.0000000001); }));
  const uint8_t bytes[3] = {1, 2, 3};
  EXPECT_NE(of([&](vb::StateHash& h) { h.add_bytes(bytes, 3); }), of([&](vb::StateHash& h) { h.add_bytes(bytes, 2); }));
  // Any single word differs: every step is a bijection, so no two words collide.
  for (uint64_t bit = 0; bit < 64; ++bit) {
    EXPECT_NE(of([](vb::StateHash& h) { h.add(5).add(0).add(7); }), of([bit](vb::StateHash& h) { h.add(5).add(1ull << bit).add(7); }))
        << bit;
  }
}

TEST(ModelsState, FingerprintStaysWhileOnlyTimePassesAndNothingIsLookedAt) {
  Rig rig(fixed_phase(kPhase));
  const uint64_t t0 = measuring(rig);
  const uint64_t f = fingerprint(rig);
  rig.clock.set_now(t0 + 400 * 18);  // close to the trip, before it
  EXPECT_EQ(fingerprint(rig), f);
}

TEST(ModelsState, PeeksChangeNothingAndReturnWhatAReadWould) {
  Rig rig(fixed_phase(kPhase));
  const uint64_t t0 = measuring(rig);
  const uint64_t trip = t0 + 400 * 18 + kPhase;
  // Before the trip, at the trip (output high, capture on its way) and after
  // the capture is due, a debugger looks at everything.
  for (uint64_t at : {trip - 1, trip, trip + kLatency, trip + 50}) {
    rig.clock.set_now(at);
    const uint64_t f = fingerprint(rig);
    const auto outcome = rig.electrodes().current()->outcome;
    const uint64_t cr_reads = rig.models.rcc().cr_reads();
    std::vector<uint32_t> first;
    each_register(rig, [&](const vb::Peripheral&, uint32_t, unsigned, uint32_t v) { first.push_back(v); });
    std::vector<uint32_t> second;
    each_register(rig, [&](const vb::Peripheral&, uint32_t, unsigned, uint32_t v) { second.push_back(v); });
    EXPECT_EQ(first, second) << "at trip + " << static_cast<int64_t>(at - trip);
    EXPECT_EQ(fingerprint(rig), f) << "at trip + " << static_cast<int64_t>(at - trip);
    EXPECT_EQ(rig.electrodes().current()->outcome, outcome);
    EXPECT_EQ(rig.models.rcc().cr_reads(), cr_reads);
  }
  // The peeks saw the capture; the bus read returns the same and lands it.
  const uint32_t sr = rig.models.tim3().peek(vb::Timer::kSR);
  const uint32_t ccr1 = rig.models.tim3().peek(vb::Timer::kCCR1);
  const uint32_t csr = rig.models.comp().peek(vb::Comp::kCSR);
  EXPECT_EQ(sr & 0x2, 0x2u);
  EXPECT_EQ(ccr1, 400u * 18 + kPhase + kLatency);
  EXPECT_EQ(csr & (1u << 14), 1u << 14);
  EXPECT_EQ(rig.models.tim3().stored(vb::Timer::kSR) & 0x2, 0u) << "not landed by the peeks";
  EXPECT_EQ(rig.bus.read(TIM3 + SR, 2, 0), sr);
  EXPECT_EQ(rig.bus.read(COMP_CSR, 4, 0), csr);
  EXPECT_EQ(rig.bus.read(TIM3 + CCR1, 4, 0), ccr1);
  EXPECT_EQ(rig.electrodes().current()->outcome, vb::MeasurementOutcome::Captured);
}

TEST(ModelsState, ReadsWithoutEffectsKeepTheFingerprintReadsWithEffectsChangeIt) {
  Rig rig(fixed_phase(kPhase));
  const uint64_t t0 = measuring(rig);
  rig.clock.set_now(t0 + 1000);
  const uint64_t f = fingerprint(rig);
  for (uint32_t a : {TOUCH_CR, TOUCH_CFGR, DAC_CTRL, DAC_DATA1, COMP_CSR, gpio_base('B') + MODER, FLASH_ACR, SYSCFG_CFGR1}) {
    rig.rd(a, 4);
  }
  for (uint32_t off : {SR, CCMR1, PSC}) rig.rd(TIM3 + off, 2);
  for (uint32_t off : {CNT, ARR, CCR1}) rig.rd(TIM3 + off, 4);
  rig.rd(TIM1 + SR, 2);
  EXPECT_EQ(fingerprint(rig), f);
  // Each read of RCC CR is counted (a host view), so a loop polling it is not
  // the same from one turn to the next.
  rig.rd(RCC_CR, 4);
  EXPECT_NE(fingerprint(rig), f);
  // Reading CCR1 clears the capture flag.
  rig.clock.set_now(t0 + 400 * 18 + kPhase + kLatency);
  rig.rd(TIM3 + SR, 2);
  const uint64_t captured = fingerprint(rig);
  rig.rd(TIM3 + CCR1, 4);
  EXPECT_NE(fingerprint(rig), captured);
}

TEST(ModelsState, WritesOfTheValueAlreadyThereChangeNothing) {
  Rig rig(fixed_phase(kPhase));
  const uint64_t t0 = measuring(rig);
  rig.clock.set_now(t0 + 1000);
  const uint64_t f = fingerprint(rig);
  struct W {
    uint32_t address;
    unsigned width;
  };
  for (const W w : {W{TOUCH_CR, 4}, W{TOUCH_CFGR, 4}, W{DAC_CTRL, 4}, W{DAC_DATA1, 4}, W{COMP_CSR, 4}, W{gpio_base('B') + MODER, 4},
                    W{gpio_base('B') + ODR, 2}, W{gpio_base('A') + PUPDR, 4}, W{FLASH_ACR, 4}, W{RCC_AHBENR, 4}, W{TIM1 + CR1, 2},
                    W{TIM1 + ARR, 4}, W{TIM1 + PSC, 2}, W{TIM1 + CCR2, 4}, W{TIM1 + CCMR1, 2}, W{TIM1 + BDTR, 2}, W{TIM3 + CR1, 2},
                    W{TIM3 + CCER, 2}, W{TIM3 + CCMR1, 2}, W{TIM3 + ARR, 4}, W{TIM3 + SMCR, 2}, W{TIM3 + EGR, 2}}) {
    const uint32_t v = rig.bus.read(w.address, w.width, 0);  // none of these reads has an effect
    rig.clock.advance(2);
    rig.bus.write(w.address, w.width, v, 0);
    EXPECT_EQ(fingerprint(rig), f) << rig.bus.register_name(w.address);
  }
  EXPECT_EQ(rig.electrodes().current()->outcome, vb::MeasurementOutcome::Running);
}

struct Change {
  const char* name;
  std::function<void(Rig&)> make;
};

class ModelsStateChange : public ::testing::TestWithParam<Change> {};

TEST_P(ModelsStateChange, ChangesTheFingerprint) {
  Rig rig(fixed_phase(kPhase));
  const uint64_t t0 = measuring(rig);
  rig.clock.set_now(t0 + 1000);
  const uint64_t f = fingerprint(rig);
  GetParam().make(rig);
  EXPECT_NE(fingerprint(rig), f);
}

INSTANTIATE_TEST_SUITE_P(
    Models, ModelsStateChange,
    ::testing::Values(
        // Registers.
        Change{"gpio_output", [](Rig& r) { r.wr(gpio_base('C') + BSRR, 4, 1u << 13); }},
        Change{"gpio_mode", [](Rig& r) { r.set(gpio_base('C') + MODER, 4, 1u << 26); }},
        Change{"gpio_pulse",  // the registers end as they were, but the pin went high and low again
               [](Rig& r) {
                 r.set(gpio_base('C') + MODER, 4, 1u << 26);
                 const uint64_t f = fingerprint(r);
                 r.wr(gpio_base('C') + BSRR, 4, 1u << 13);
                 r.wr(gpio_base('C') + BRR, 2, 1u << 13);
                 EXPECT_NE(fingerprint(r), f);
               }},
        Change{"syscfg", [](Rig& r) { r.wr(SYSCFG_CFGR1, 4, 3); }},
        Change{"flash_wait_state", [](Rig& r) { r.wr(FLASH_ACR, 4, 0x11); }},
        Change{"clock_enable", [](Rig& r) { r.set(RCC_APB1ENR, 4, 1u << 0); }},  // TIM2, not otherwise used
        Change{"touch_cfgr_other_group", [](Rig& r) { r.set(TOUCH_CFGR, 4, 1u << 18); }},
        Change{"tim1_compare_waiting", [](Rig& r) { r.wr(TIM1 + CCR3, 4, 4); }},
        Change{"tim3_prescaler_waiting", [](Rig& r) { r.wr(TIM3 + PSC, 2, 1); }},
        Change{"tim3_flags_cleared", [](Rig& r) { r.wr(TIM3 + SR, 2, 0); }},
        Change{"tim3_counter_set", [](Rig& r) { r.wr(TIM3 + CNT, 4, 0); }},
        // Inner state of the blocks.
        Change{"oscillator_started", [](Rig& r) { r.set(RCC_CR, 4, 1u << 24); }},  // PLL on: its lock cycle
        Change{"clock_switched_and_back",  // the registers end as they were, the core clock went 4 MHz and back
               [](Rig& r) {
                 const uint64_t f = fingerprint(r);
                 r.wr(RCC_CFGR, 4, 0x00000080);  // AHB prescaler 2
                 r.wr(RCC_CFGR, 4, 0x00000000);
                 EXPECT_NE(fingerprint(r), f);
                 EXPECT_EQ(r.clock.hz(), vb::Clock::kResetHz);
               }},
        Change{"tim1_stopped", [](Rig& r) { r.clear(TIM1 + CR1, 2, 1); }},
        // The electrodes and the measurement.
        Change{"touch", [](Rig& r) { r.electrodes().touch(3, 10); }},
        Change{"untouched_count", [](Rig& r) { r.electrodes().set_untouched_count(20, 401); }},
        Change{"drift", [](Rig& r) { r.electrodes().set_drift(3, 1.5); }},
        Change{"white_noise", [](Rig& r) { r.electrodes().set_white_noise(0.5); }},
        Change{"period_noise", [](Rig& r) { r.electrodes().set_period_noise(16, 2); }},
        Change{"seed", [](Rig& r) { r.electrodes().set_seed(99); }},
        Change{"fault", [](Rig& r) { r.electrodes().set_fault(1, vb::ElectrodeFault::StuckHigh); }},
        Change{"measurement_aborted", [](Rig& r) { r.clear(TOUCH_CR, 4, 1u << 9); }},
        Change{"next_measurement_started",  // draws the channel's next noise and phase
               [](Rig& r) {
                 r.clock.advance(10'000);
                 r.collect();
                 r.release_pins(9);
                 r.start(9, 18);
               }},
        Change{"trip_landed",  // the comparator latched high, the capture on its way
               [](Rig& r) {
                 r.clock.set_now(r.models.electrodes().next_event().value());
                 r.models.electrodes().sync();
               }},
        Change{"capture_landed", [](Rig& r) {
                 r.clock.set_now(r.models.electrodes().next_event().value());
                 r.models.electrodes().sync();
                 const uint64_t f = fingerprint(r);
                 r.clock.advance(kLatency);
                 r.models.sync();
                 EXPECT_NE(fingerprint(r), f);
               }}),
    [](const auto& info) { return std::string(info.param.name); });

// Each setter reaches the fingerprint, and a setter that brings an earlier
// state back brings its fingerprint back.
TEST(ModelsState, EveryElectrodeSetterReachesTheFingerprint) {
  Rig rig(fixed_phase(kPhase));
  measuring(rig);
  vb::Electrodes& e = rig.electrodes();
  const uint64_t start = fingerprint(rig);
  const std::vector<std::pair<const char*, std::function<void()>>> steps = {
      {"touch", [&] { e.touch(3, 10); }},
      {"touch_pulses", [&] { e.touch_pulses(3, 5); }},
      {"release", [&] { e.release(3); }},
      {"touch_other", [&] { e.touch(4, 1); }},
      {"release_all", [&] { e.release_all(); }},
      {"fault", [&] { e.set_fault(2, vb::ElectrodeFault::Shorted); }},
      {"clear_faults", [&] { e.clear_faults(); }},
      {"drift_all", [&] { e.set_drift_all(1); }},
      {"untouched_count", [&] { e.set_untouched_count(0, 300); }},
      {"white_noise", [&] { e.set_white_noise(1); }},
      {"period_noise", [&] { e.set_period_noise(20, 1); }},
      {"seed", [&] { e.set_seed(5); }},
  };
  std::vector<uint64_t> seen{start};
  for (const auto& [name, step] : steps) {
    step();
    const uint64_t f = fingerprint(rig);
    EXPECT_NE(f, seen.back()) << name;
    seen.push_back(f);
  }
  // touch, touch_pulses, release: back to the start; so after release_all.
  EXPECT_EQ(seen[3], start);
  EXPECT_EQ(seen[5], start);
  EXPECT_EQ(seen[7], start) << "clear_faults";
}

TEST(ModelsState, OnlyARunningCounterVariesWithTime) {
  Rig rig(fixed_phase(kPhase));
  measuring(rig);
  std::vector<std::string> varying;
  each_register(rig, [&](const vb::Peripheral& b, uint32_t off, unsigned, uint32_t) {
    if (b.varies_with_time(off)) varying.push_back(b.name() + "." + b.register_name(off));
  });
  EXPECT_EQ(varying, (std::vector<std::string>{"TIM1.CNT", "TIM3.CNT"}));
  rig.collect();  // stops both
  varying.clear();
  each_register(rig, [&](const vb::Peripheral& b, uint32_t off, unsigned, uint32_t) {
    if (b.varies_with_time(off)) varying.push_back(b.name() + "." + b.register_name(off));
  });
  EXPECT_TRUE(varying.empty());
}

// The events that change what a read returns: the oscillator, the trip, the
// capture, and a timer overflow while its update flag is clear.
TEST(ModelsState, NextEventCoversEveryChangeThatComesOnItsOwn) {
  vb::ModelOptions o = fixed_phase(kPhase);
  Rig rig(o);
  rig.enable_clocks();
  rig.set(RCC_CR, 4, 1u << 24);  // PLL on
  const uint64_t lock = rig.clock.now() + o.rcc.pll_lock_cycles;
  EXPECT_EQ(rig.models.next_event(), lock);
  rig.clock.set_now(lock);
  rig.set(RCC_APB1ENR, 4, 1u << 1);
  rig.wr(TIM3 + ARR, 4, 999);
  rig.set(TIM3 + CR1, 2, 1);  // the update flag clear: its overflow is an event
  const uint64_t on = rig.clock.now();
  EXPECT_EQ(rig.models.next_event(), on + 1000);
  rig.rd(TIM3 + CR1, 2);
  rig.clock.set_now(on + 1000);
  EXPECT_EQ(rig.rd(TIM3 + SR, 2) & 1u, 1u);
  EXPECT_FALSE(rig.models.next_event().has_value());

  rig.init();
  const uint64_t t0 = rig.start(12, 20);
  const uint64_t trip = t0 + 400 * 20 + kPhase;
  EXPECT_EQ(rig.models.next_event(), trip);
  rig.clock.set_now(trip);
  rig.models.sync();
  EXPECT_EQ(rig.models.next_event(), trip + kLatency);
  rig.clock.set_now(trip + kLatency);
  rig.models.sync();
  EXPECT_FALSE(rig.models.next_event().has_value());
}

// Drift moves the modelled count all the time, but a measurement draws its
// count when it starts: time passing changes neither the fingerprint nor the
// trip, so skipping a stretch without a start is sound.
TEST(ModelsState, DriftFixesAMeasurementsCountAtItsStart) {
  vb::ModelOptions o = fixed_phase(kPhase);
  o.electrodes.drift = 200'000;  // pulses per second: some 180 pulses over one measurement at 8 MHz
  Rig rig(o);
  rig.init();
  const uint64_t t0 = rig.start(9, 18);
  const uint32_t pulses = rig.electrodes().current()->pulses;
  const uint64_t trip = rig.models.next_event().value();
  EXPECT_EQ(trip, t0 + pulses * 18 + kPhase);
  const uint64_t f = fingerprint(rig);
  const double count_then = rig.electrodes().modelled_count(9);
  rig.clock.set_now(trip - 1);
  EXPECT_GT(rig.electrodes().modelled_count(9), count_then + 1);  // the electrode has drifted on
  EXPECT_EQ(fingerprint(rig), f);
  EXPECT_EQ(rig.models.next_event(), trip);
  rig.clock.set_now(trip + kLatency);
  EXPECT_EQ(rig.rd(TIM3 + CCR1, 4) / 18, pulses);  // the count drawn at the start
}

}  // namespace
}  // namespace vbtest
