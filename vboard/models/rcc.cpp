/*
 * Models a clock controller whose oscillators start, lock and switch over after delays counted in
 * cycles of the shared Clock. Writes to CR and CFGR record the cycle at which a source becomes
 * ready or was selected, and readiness is then worked out by comparing cycles. The live views
 * compute what firmware sees without changing state, while the read and write hooks call settle(),
 * which commits a switch that has come due. apply_core_clock() then sets the Clock's frequency,
 * which depends on the source in effect and the AHB prescaler.
 */
#include "vboard/models/rcc.h"

#include <algorithm>

#include <fmt/format.h>

#include "vboard/error.h"

namespace vb {

namespace {
constexpr uint32_t kHsiOn = 1u << 0;
constexpr uint32_t kHsiRdy = 1u << 1;
constexpr uint32_t kHseRdy = 1u << 17;
constexpr uint32_t kPllOn = 1u << 24;
constexpr uint32_t kPllRdy = 1u << 25;
// CR: HSION, HSITRIM, HSEON, HSEBYP, CSSON, PLLON are written; the ready flags and
// the calibration byte are not.
constexpr uint32_t kCrWritable = 0x010D00F9;
constexpr uint32_t kCrReadOnly = 0x0202FF02;  // HSIRDY, HSICAL, HSERDY, PLLRDY
constexpr uint32_t kCfgrSws = 0x0000000C;

// Values 0 to 7 leave the clock undivided, and the table has no 32: 0xB gives 16, 0xC gives 64.
uint64_t ahb_divider(uint32_t cfgr) {
  const uint32_t hpre = (cfgr >> 4) & 0xF;
  if (hpre < 8) return 1;
  static constexpr uint64_t kDiv[8] = {2, 4, 8, 16, 64, 128, 256, 512};
  return kDiv[hpre - 8];
}
}  // namespace

Rcc::Rcc(Clock& clock, const RccOptions& options) : RegisterBlock("RCC"), clock_(clock), options_(options) {
  // The ready flags and the calibration byte are the hardware's; the bits
  // neither written nor shown are reserved.
  cr_ = add("CR", kCR, 4, kCrReset)
            .read_only(kCrReadOnly)
            .reserved(~(kCrWritable | kCrReadOnly))
            .follow(Follow::After)
            .live<&Rcc::cr_shown>()
            .after_read<&Rcc::cr_read>()
            .after_write<&Rcc::cr_written>();
  // SWS shows the source in effect.
  cfgr_ = add("CFGR", kCFGR, 4)
              .read_only(kCfgrSws)
              .follow(Follow::After)
              .live<&Rcc::cfgr_shown>()
              .after_read<&Rcc::cfgr_read>()
              .after_write<&Rcc::cfgr_written>();
  add("CIR", kCIR, 4);
  // The clock enables gate the blocks the measurement uses.
  ahbenr_ = add("AHBENR", kAHBENR, 4, 0x00000014).follow(Follow::After);  // SRAM and flash interface clocked at reset
  apb2enr_ = add("APB2ENR", kAPB2ENR, 4).follow(Follow::After);
  apb1enr_ = add("APB1ENR", kAPB1ENR, 4).follow(Follow::After);
  cfgr2_ = add("CFGR2", kCFGR2, 4);
  add("CFGR3", kCFGR3, 4);
  add("CR2", kCR2, 4, 0x00000080);  // HSI14 trim 16
  RegisterBlock::reset();
}

// The ready flags are derived from the current cycle, so the stored bits are masked out first.
// HSERDY is never put back, so a loop waiting for it sees 0 throughout.
uint32_t Rcc::cr_shown(const Register& r) const {
  uint32_t v = r.value & ~(kHsiRdy | kHseRdy | kPllRdy);
  const uint64_t now = clock_.now();
  if (hsi_ready_at(now)) v |= kHsiRdy;
  if (pll_ready_at(now)) v |= kPllRdy;
  return v;
}

// The read count goes into hash_state(), so a loop polling CR changes the hash even when the
// registers stay the same.
void Rcc::cr_read(Register&) {
  ++cr_reads_;
  changed();
  settle();
}

void Rcc::cr_written(const Write&) {
  Register& r = *cr_;
  // Commit a switch already due before judging which oscillators are in use. If the PLL selection
  // came due at cycle 500 and a write at 600 clears PLLON, the PLL is in effect by then and the
  // bit is set again below.
  settle();
  const uint64_t now = clock_.now();
  // The oscillator that drives the system clock cannot be switched off.
  const bool hsi_needed = in_effect_ == ClockSource::Hsi || (in_effect_ == ClockSource::Pll && ((cfgr_->value >> 16) & 1) == 0);
  if (hsi_needed) r.value |= kHsiOn;
  if (in_effect_ == ClockSource::Pll) r.value |= kPllOn;
  const bool hsi = (r.value & kHsiOn) != 0;
  // Only an off-to-on change starts the delay; rewriting CR with HSION still set leaves the ready
  // cycle alone.
  if (hsi && !hsi_on_) hsi_ready_cycle_ = now + options_.hsi_startup_cycles;
  hsi_on_ = hsi;
  const bool pll = (r.value & kPllOn) != 0;
  if (pll && !pll_on_) {
    pll_ready_cycle_ = now + options_.pll_lock_cycles;
    // The frequency is fixed when the PLL is turned on, so later multiplier or source writes count
    // only after it has been off and on again. An unsupported source latches 0, which keeps the
    // PLL from ever becoming ready.
    pll_hz_latched_ = pll_hz();
  }
  pll_on_ = pll;
  settle();
}

// A selection whose source has started running since the last access is in
// effect already; the read's settle() makes the core clock follow.
uint32_t Rcc::cfgr_shown(const Register& r) const { return (r.value & ~kCfgrSws) | (static_cast<uint32_t>(in_effect()) << 2); }

void Rcc::cfgr_read(Register&) { settle(); }

void Rcc::cfgr_written(const Write& w) {
  // Writing the same selection again does not restart the switch lag.
  if ((w.old & 3u) != (cfgr_->value & 3u)) selected_cycle_ = clock_.now();
  settle();
  apply_core_clock();  // the AHB prescaler may have changed
}

// The bit check also keeps the shift in enabled() within the 32-bit word.
const uint32_t* Rcc::enable_word(ClockGate gate) const {
  if (gate.bit > 31) throw Error(fmt::format("RCC: clock gate bit {} does not exist", gate.bit));
  switch (gate.rcc_offset) {
    case kAHBENR: return &ahbenr_->value;
    case kAPB2ENR: return &apb2enr_->value;
    case kAPB1ENR: return &apb1enr_->value;
    default: throw Error(fmt::format("RCC: offset 0x{:02X} is not a clock-enable register", gate.rcc_offset));
  }
}

bool Rcc::enabled(ClockGate gate) const { return ((*enable_word(gate) >> gate.bit) & 1u) != 0; }

void Rcc::on_reset() {
  hsi_on_ = true;
  hsi_ready_cycle_ = clock_.now() + options_.hsi_ready_after_reset;
  pll_on_ = false;
  pll_ready_cycle_ = 0;
  pll_hz_latched_ = 0;
  in_effect_ = ClockSource::Hsi;
  selected_cycle_ = clock_.now();
  cr_reads_ = 0;
  switches_.clear();
  // Set directly, not through apply_core_clock(), so a reset adds no entry to switches_ and does
  // not call listener_.
  if (clock_.hz() != kHsiHz) clock_.set_hz(kHsiHz);
  hooks().after();
}

bool Rcc::hsi_ready_at(uint64_t cycle) const {
  return !options_.hsi_never_ready && hsi_on_ && cycle >= hsi_ready_cycle_;
}

bool Rcc::pll_ready_at(uint64_t cycle) const {
  if (options_.pll_never_locks || !pll_on_ || pll_hz_latched_ == 0) return false;
  return cycle >= pll_ready_cycle_ && hsi_ready_at(cycle);
}

bool Rcc::hsi_ready() const { return hsi_ready_at(clock_.now()); }
bool Rcc::pll_ready() const { return pll_ready_at(clock_.now()); }

ClockSource Rcc::selected() const { return static_cast<ClockSource>(cfgr_->value & 3u); }
ClockSource Rcc::in_effect() const {
  const ClockSource wanted = selected();
  return wanted != in_effect_ && selection_effective(clock_.now()) ? wanted : in_effect_;
}

// The lag counts from the later of source ready and selection. With the PLL ready at 800, HSI at
// 100 and a lag of 6, selecting at 600 gives 806 and selecting at 900 gives 906. Empty means the
// switch will not happen as things stand.
std::optional<uint64_t> Rcc::selection_effective_at() const {
  std::optional<uint64_t> running;  // when the selected source runs
  switch (selected()) {
    case ClockSource::Hsi:
      if (!options_.hsi_never_ready && hsi_on_) running = hsi_ready_cycle_;
      break;
    case ClockSource::Pll:
      if (options_.pll_switch_never_takes_effect) return std::nullopt;
      if (!options_.pll_never_locks && !options_.hsi_never_ready && pll_on_ && hsi_on_ && pll_hz_latched_ != 0) {
        running = std::max(pll_ready_cycle_, hsi_ready_cycle_);
      }
      break;
    default: break;
  }
  if (!running) return std::nullopt;
  return std::max(*running, selected_cycle_) + options_.switch_lag_cycles;
}

bool Rcc::selection_effective(uint64_t cycle) const {
  const ClockSource wanted = selected();
  if (!source_ready(wanted, cycle)) return false;
  const auto at = selection_effective_at();
  return at && cycle >= *at;
}

uint64_t Rcc::pll_hz() const {
  const uint32_t cfgr = cfgr_->value;
  uint64_t in = 0;
  switch ((cfgr >> 15) & 3u) {
    case 0: in = kHsiHz / 2; break;
    case 1: in = kHsiHz / ((cfgr2_->value & 0xFu) + 1); break;
    default: return 0;  // HSE (no crystal) or a source this device lacks
  }
  // Field 0 multiplies by 2 and field 14 by 16; field 15 would give 17 and is held at 16.
  uint64_t mul = ((cfgr >> 18) & 0xFu) + 2;
  if (mul > 16) mul = 16;
  return in * mul;
}

bool Rcc::source_ready(ClockSource s, uint64_t cycle) const {
  switch (s) {
    case ClockSource::Hsi: return hsi_ready_at(cycle);
    case ClockSource::Pll: return pll_ready_at(cycle);
    default: return false;
  }
}

uint64_t Rcc::sysclk_hz(ClockSource s) const { return s == ClockSource::Pll ? pll_hz_latched_ : kHsiHz; }

// The switch is committed at the access that notices it, so switches_ records that cycle, not the
// earlier one at which it came due.
void Rcc::settle() {
  const ClockSource wanted = selected();
  if (wanted != in_effect_ && selection_effective(clock_.now())) {
    in_effect_ = wanted;
    changed();
    apply_core_clock();
  }
}

void Rcc::apply_core_clock() {
  const uint64_t hz = sysclk_hz(in_effect_) / ahb_divider(cfgr_->value);
  // An unchanged frequency is neither recorded nor reported, even if the source differs.
  if (hz == clock_.hz()) return;
  clock_.set_hz(hz);
  switches_.push_back({clock_.now(), in_effect_, hz});
  if (listener_) listener_(hz);
}

void Rcc::hash_state(StateHash& h) const {
  RegisterBlock::hash_state(h);
  h.add(hsi_on_).add(hsi_ready_cycle_).add(pll_on_).add(pll_ready_cycle_);
  h.add(static_cast<uint64_t>(in_effect_)).add(pll_hz_latched_).add(cr_reads_);
  h.add(selected_cycle_);   // from when the selection's lag counts
  h.add(switches_.size());  // a clock switched and back within a stretch is a change
}

// Only cycles strictly after now count, so a caller stepping from event to event moves forward.
// With the PLL ready at 700 and the switch due at 706, a call at 100 returns 700 and a call at 700
// returns 706.
std::optional<uint64_t> Rcc::next_event() const {
  const uint64_t now = clock_.now();
  std::optional<uint64_t> next;
  auto consider = [&](uint64_t cycle) {
    if (cycle > now && (!next || cycle < *next)) next = cycle;
  };
  if (!options_.hsi_never_ready && hsi_on_) consider(hsi_ready_cycle_);
  if (!options_.pll_never_locks && pll_on_ && pll_hz_latched_ != 0) consider(pll_ready_cycle_);
  if (selected() != in_effect_) {
    if (const auto at = selection_effective_at()) consider(*at);
  }
  return next;
}

}  // namespace vb
