/*
 * Builds the chip's peripheral models around one shared clock, attaches them to the bus and
 * answers for them as a group. The register blocks and the electrodes count their changes in
 * changes_, which lets fingerprint() reuse its last hash while nothing has changed. A new core
 * clock or a flash change leads to check_flash(), which keeps the first moment the flash was too
 * slow. Board's fast-forward relies on fingerprint() and next_event() to decide what it may skip.
 */
#include "vboard/models.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "vboard/error.h"

namespace vb {

Models::Models(Clock& clock, const ModelOptions& options)
    : clock_(clock),
      options_(options),
      rcc_(clock, options.rcc),
      gpioa_('A', clock, options.pin_history_limit),
      gpiob_('B', clock, options.pin_history_limit),
      gpioc_('C', clock, options.pin_history_limit),
      gpiod_('D', clock, options.pin_history_limit),
      gpiof_('F', clock, options.pin_history_limit),
      tim1_("TIM1", clock),
      tim3_("TIM3", clock),
      electrodes_(Electrodes::Path{clock, rcc_, gpioa_, gpiob_, touch_, tim1_, tim3_, comp_, dac_}, options.electrodes) {
  for (RegisterBlock* b : register_blocks()) b->count_changes_in(&changes_);
  electrodes_.count_changes_in(&changes_);
  rcc_.on_core_clock([this](uint64_t) { check_flash(); });
  flash_.on_change([this] { check_flash(); });
}

Models::~Models() = default;

void Models::attach(Bus& bus) {
  using namespace map;
  bus.attach(rcc_, kRccBase, kSlot);
  bus.attach(flash_, kFlashBase, kSlot);
  // SYSCFG, COMP and DAC hang on the same gate, so one enable bit covers all three; RCC and flash
  // above are attached without a gate.
  bus.attach(syscfg_, kSyscfgBase, kSyscfgSize, kSyscfgGate);
  bus.attach(comp_, kCompBase, kCompSize, kSyscfgGate);
  bus.attach(dac_, kDacBase, kDacSize, kSyscfgGate);
  bus.attach(touch_, kTouchBase, kSlot, kTouchGate);
  bus.attach(gpioa_, kGpioABase, kSlot, kGpioAGate);
  bus.attach(gpiob_, kGpioBBase, kSlot, kGpioBGate);
  bus.attach(gpioc_, kGpioCBase, kSlot, kGpioCGate);
  bus.attach(gpiod_, kGpioDBase, kSlot, kGpioDGate);
  bus.attach(gpiof_, kGpioFBase, kSlot, kGpioFGate);
  bus.attach(tim1_, kTim1Base, kSlot, kTim1Gate);
  bus.attach(tim3_, kTim3Base, kSlot, kTim3Gate);
  bus.set_clock_enables(&rcc_);
}

const ClockEnables* Models::clock_enables() const { return &rcc_; }

// A block missing here would go uncounted, unhashed and unreset. A list shorter than kBlocks would
// be padded with null pointers, which the loops dereference.
std::array<RegisterBlock*, Models::kBlocks> Models::register_blocks() {
  return {&rcc_, &flash_, &syscfg_, &comp_, &dac_, &touch_, &gpioa_, &gpiob_, &gpioc_, &gpiod_, &gpiof_, &tim1_, &tim3_};
}

std::array<const Peripheral*, Models::kBlocks> Models::blocks() const {
  std::array<const Peripheral*, kBlocks> out;
  const auto all = const_cast<Models*>(this)->register_blocks();  // only to list them
  std::copy(all.begin(), all.end(), out.begin());
  return out;
}

std::optional<uint64_t> Models::next_event() const {
  // Only the RCC and the timers change on their own; the other blocks have
  // no next_event() of their own (Peripheral's: none).
  std::optional<uint64_t> next = electrodes_.next_event();
  // The earliest cycle wins: with none from the electrodes, 500 from the RCC and 300 from TIM1,
  // the result is 300.
  for (const std::optional<uint64_t> e : {rcc_.next_event(), tim1_.next_event(), tim3_.next_event()}) {
    if (e && (!next || *e < *next)) next = e;
  }
  return next;
}

void Models::fingerprint(StateHash& h) const {
  if (hashed_at_ != changes_) {
    StateHash all;
    for (const Peripheral* b : blocks()) b->fingerprint(all);
    electrodes_.fingerprint(all);
    hashed_ = all.value();
    hashed_at_ = changes_;
  }
  h.add(hashed_);
  // Added outside the cached hash, since the clock is not among the parts that count in changes_.
  h.add(clock_.hz());
}

void Models::fingerprint_afresh(StateHash& h) const {
  StateHash all;
  for (const Peripheral* b : blocks()) all.add(b->state_value_afresh());
  all.add(electrodes_.state_value_afresh());
  h.add(all.value());
  h.add(clock_.hz());
}

void Models::reset() {
  electrodes_.reset();
  for (RegisterBlock* b : register_blocks()) b->reset();
  // Cleared last, so that a note made by check_flash() while the blocks reset does not survive.
  flash_too_slow_at_.reset();
}

// std::as_const picks the const overload; without it this would call itself without end.
Gpio& Models::gpio(char port) { return const_cast<Gpio&>(std::as_const(*this).gpio(port)); }

const Gpio& Models::gpio(char port) const {
  switch (port) {
    case 'A': return gpioa_;
    case 'B': return gpiob_;
    case 'C': return gpioc_;
    case 'D': return gpiod_;
    case 'F': return gpiof_;
    default: throw Error(fmt::format("there is no GPIO port '{}' (ports A, B, C, D and F)", port));
  }
}

bool Models::led_lit(char port, int pin) const { return gpio(port).drives_low(pin); }

void Models::check_flash() {
  if (!flash_too_slow_at_ && !flash_.fast_enough_for(clock_.hz())) flash_too_slow_at_ = clock_.now();
}

}  // namespace vb
