// RCC: clock enables, the internal oscillator (HSI, 8 MHz), the PLL and the
// system clock switch.
//
// CR bit 0 switches the HSI on; bit 1 reads 1 once it runs (at reset it is on and
// running). Bit 24 switches the PLL on; bit 25 reads 1 once it has locked. CFGR
// bits 1..0 select the system clock (0 HSI, 1 HSE, 2 PLL); bits 3..2 read back
// the selection in effect. A selection takes effect as soon as its source runs
// (by default; an option delays it, or keeps a switch to the PLL from ever taking
// effect); then the core clock (vb::Clock) changes: 8 MHz on the HSI, the PLL's output on
// the PLL (HSI / (CFGR2 bits 3..0 + 1), or HSI / 2, times CFGR bits 21..18 + 2:
// the firmware's configuration, bits 15 and 20, gives 8 MHz x 6 = 48 MHz), both
// divided by the AHB prescaler (CFGR bits 7..4). No crystal is fitted: the HSE
// never runs, and a PLL fed from it never locks. The APB prescaler is stored but
// not modelled (the timers count at the core clock).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "vboard/bus.h"
#include "vboard/clock.h"
#include "vboard/models/hooks.h"
#include "vboard/registers.h"

namespace vb {

struct RccOptions {
  // The HSI never reports ready: CR bit 1 reads 0 for the whole run.
  bool hsi_never_ready = false;
  // The PLL never locks: CR bit 25 reads 0 for the whole run.
  bool pll_never_locks = false;
  // Cycles from switching the HSI on to CR bit 1 reading 1.
  uint64_t hsi_startup_cycles = 200;
  // Cycles after reset before the HSI reads ready (0: ready at reset, as the
  // chip comes out of reset).
  uint64_t hsi_ready_after_reset = 0;
  // Cycles from switching the PLL on to CR bit 25 reading 1.
  uint64_t pll_lock_cycles = 400;
  // Cycles a new selection (CFGR bits 1..0) takes to be in effect (CFGR bits 3..2
  // reading it, the core clock changing), counted from the later of the write that
  // selected it and its source running.
  uint64_t switch_lag_cycles = 0;
  // A selection of the PLL never takes effect: CFGR bits 3..2 keep reading the
  // source in effect before, and the core clock stays on it.
  bool pll_switch_never_takes_effect = false;
};

enum class ClockSource : uint8_t { Hsi = 0, Hse = 1, Pll = 2, None = 3 };

class Rcc : public RegisterBlock, public ClockEnables {
 public:
  static constexpr uint32_t kCR = 0x00, kCFGR = 0x04, kCIR = 0x08, kAHBENR = 0x14, kAPB2ENR = 0x18, kAPB1ENR = 0x1C,
                            kCFGR2 = 0x2C, kCFGR3 = 0x30, kCR2 = 0x34;
  static constexpr uint32_t kCrReset = 0x00000083;  // HSI on and ready, trim 16
  static constexpr uint64_t kHsiHz = 8'000'000;

  struct Switch {
    uint64_t cycle = 0;
    ClockSource source = ClockSource::Hsi;
    uint64_t core_hz = 0;
  };

  Rcc(Clock& clock, const RccOptions& options = {});

  // ClockEnables: the bit of AHBENR, APB2ENR or APB1ENR. Any other register or a
  // bit above 31 is a wiring error (vb::Error).
  bool enabled(ClockGate gate) const override;
  // The register's stored value (the same errors as enabled()).
  const uint32_t* enable_word(ClockGate gate) const override;
  std::optional<uint64_t> next_event() const override;

  bool hsi_ready() const;
  bool pll_ready() const;
  ClockSource selected() const;   // CFGR bits 1..0
  ClockSource in_effect() const;  // CFGR bits 3..2
  // What the PLL makes of its configuration now; 0 when its source is the HSE.
  uint64_t pll_hz() const;
  // Bus reads of CR since reset (each poll of the oscillator flags is one).
  uint64_t cr_reads() const { return cr_reads_; }
  // Every change of the core clock since reset.
  const std::vector<Switch>& switches() const { return switches_; }
  const RccOptions& options() const { return options_; }

  // Called with the new core clock whenever it changes.
  void on_core_clock(std::function<void(uint64_t hz)> listener) { listener_ = std::move(listener); }

 protected:
  void on_reset() override;
  // The registers, the oscillators' state and start cycles, the clock in
  // effect and the cycle its selection was written, the count of CR reads (a
  // host view that each poll changes) and the number of clock switches.
  void hash_state(StateHash& h) const override;

 private:
  bool hsi_ready_at(uint64_t cycle) const;
  bool pll_ready_at(uint64_t cycle) const;
  bool source_ready(ClockSource s, uint64_t cycle) const;
  // The cycle from which the current selection is in effect, if it ever will be.
  std::optional<uint64_t> selection_effective_at() const;
  bool selection_effective(uint64_t cycle) const;
  uint64_t sysclk_hz(ClockSource s) const;
  void settle();  // applies a selection whose source has started running since
  void apply_core_clock();
  // The registers' hooks.
  uint32_t cr_shown(const Register& r) const;
  void cr_read(Register&);
  void cr_written(const Write&);
  uint32_t cfgr_shown(const Register& r) const;
  void cfgr_read(Register&);
  void cfgr_written(const Write& w);

  Clock& clock_;
  RccOptions options_;
  std::function<void(uint64_t)> listener_;
  Register* cr_;
  Register* cfgr_;
  Register* cfgr2_;
  Register* ahbenr_;
  Register* apb2enr_;
  Register* apb1enr_;

  bool hsi_on_ = true;
  uint64_t hsi_ready_cycle_ = 0;
  bool pll_on_ = false;
  uint64_t pll_ready_cycle_ = 0;
  ClockSource in_effect_ = ClockSource::Hsi;
  uint64_t selected_cycle_ = 0;  // of the write that made the current selection
  uint64_t pll_hz_latched_ = 0;
  uint64_t cr_reads_ = 0;
  std::vector<Switch> switches_;
};

}  // namespace vb
