// The peripheral models of the board and the options that shape them.
//
// Models holds one model per block (RCC, FLASH, SYSCFG, COMP, DAC, TOUCH, GPIOA,
// B, C, D, F, TIM1, TIM3) and the electrode/measurement model, serves each at its
// address with its clock gate, and gives tools and tests the host-side view:
// pins and LEDs, timers, oscillators, and the electrodes (touch, noise, faults,
// expected counts).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "vboard/bus.h"
#include "vboard/clock.h"
#include "vboard/state_hash.h"
#include "vboard/models/comp_dac.h"
#include "vboard/models/electrodes.h"
#include "vboard/models/flash.h"
#include "vboard/models/gpio.h"
#include "vboard/models/map.h"
#include "vboard/models/rcc.h"
#include "vboard/models/syscfg.h"
#include "vboard/models/timer.h"
#include "vboard/models/touch_control.h"

namespace vb {

struct ModelOptions {
  RccOptions rcc;
  ElectrodeOptions electrodes;
  size_t pin_history_limit = 1'000'000;  // pin events kept per port
};

class Models {
 public:
  Models(Clock& clock, const ModelOptions& options);
  ~Models();
  Models(const Models&) = delete;
  Models& operator=(const Models&) = delete;

  // Serves every block at its address, with its clock gate, and makes the RCC
  // the bus's clock enables.
  void attach(Bus& bus);
  // The RCC's clock enables, which the bus consults.
  const ClockEnables* clock_enables() const;
  // The earliest next_event() of all blocks and of the measurement: an
  // oscillator becoming ready, a trip, a capture landing, a timer overflow that
  // sets its update flag or loads a preload. May be at or before now (due, not
  // looked at yet).
  std::optional<uint64_t> next_event() const;
  // Everything of every block and of the electrodes that decides what comes
  // next (see Peripheral::fingerprint), and the core clock's frequency. The
  // hash of the blocks and the electrodes is kept while none of them changes
  // (changes() stays), and each of theirs while it does not.
  void fingerprint(StateHash& h) const;
  // The same as fingerprint() feeds, computed from the state now with nothing
  // kept (to check that every change is counted).
  void fingerprint_afresh(StateHash& h) const;
  // Changes of any block or of the electrodes since construction.
  uint64_t changes() const { return changes_; }
  // The blocks, for a caller that looks at each (varies_with_time, names).
  static constexpr size_t kBlocks = 13;
  std::array<const Peripheral*, kBlocks> blocks() const;
  // Every block to its reset state; the running measurement ends. The
  // electrodes (touches, faults, noise) stay.
  void reset();
  // Lands what is due by now (a trip, a capture, a timer's update) so host
  // views such as the measurement records are current.
  void sync() {
    electrodes_.sync();
    tim1_.sync();
    tim3_.sync();
  }

  // ---- host view
  Rcc& rcc() { return rcc_; }
  Flash& flash() { return flash_; }
  Syscfg& syscfg() { return syscfg_; }
  Comp& comp() { return comp_; }
  Dac& dac() { return dac_; }
  TouchControl& touch_control() { return touch_; }
  Timer& tim1() { return tim1_; }
  Timer& tim3() { return tim3_; }
  Electrodes& electrodes() { return electrodes_; }
  const Electrodes& electrodes() const { return electrodes_; }
  // port 'A', 'B', 'C', 'D' or 'F' (vb::Error otherwise).
  Gpio& gpio(char port);
  const Gpio& gpio(char port) const;
  // An LED (wired active low) is lit while its pin is an output driven low.
  bool led_lit(char port, int pin) const;
  // The first cycle at which the core ran faster than the flash wait states
  // allow (above 24 MHz with ACR bits 2..0 at 0), if it ever did.
  std::optional<uint64_t> flash_too_slow_at() const { return flash_too_slow_at_; }
  const ModelOptions& options() const { return options_; }

 private:
  // Every register block, for the loops over all of them (one list: a block
  // added here is counted, hashed and reset alike).
  std::array<RegisterBlock*, kBlocks> register_blocks();
  void check_flash();

  Clock& clock_;
  ModelOptions options_;
  Rcc rcc_;
  Flash flash_;
  Syscfg syscfg_;
  Comp comp_;
  Dac dac_;
  TouchControl touch_;
  Gpio gpioa_, gpiob_, gpioc_, gpiod_, gpiof_;
  Timer tim1_, tim3_;
  Electrodes electrodes_;
  std::optional<uint64_t> flash_too_slow_at_;
  uint64_t changes_ = 1;
  mutable uint64_t hashed_at_ = 0;
  mutable uint64_t hashed_ = 0;
};

}  // namespace vb
