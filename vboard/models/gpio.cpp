#include "vboard/models/gpio.h"

#include <fmt/format.h>

#include <bit>

#include "vboard/error.h"

namespace vb {

namespace {
struct PortReset {
  uint32_t moder, ospeedr, pupdr;
};
// Port A comes out of reset with its debug pins PA13 and PA14 in alternate
// function, PA13 pulled up and fast, PA14 pulled down; the other ports all zero.
PortReset reset_values(char port) {
  if (port == 'A') return {0x28000000, 0x0C000000, 0x24000000};
  return {0, 0, 0};
}
}  // namespace

Gpio::Gpio(char port, const Clock& clock, size_t history_limit)
    : RegisterBlock(fmt::format("GPIO{}", port)), port_(port), clock_(clock), history_limit_(history_limit) {
  if (port != 'A' && port != 'B' && port != 'C' && port != 'D' && port != 'F') {
    throw Error(fmt::format("GPIO: there is no port {} (ports A, B, C, D and F)", port));
  }
  const PortReset rv = reset_values(port);
  // A change of a pin's mode is followed by the measurement; a change of its
  // output level only as a level (no measurement set-up reads one).
  moder_ = add("MODER", kMODER, 4, rv.moder).follow(Follow::Changes).after_write<&Gpio::moder_written>();
  add("OTYPER", kOTYPER, 2);
  add("OSPEEDR", kOSPEEDR, 4, rv.ospeedr);
  add("PUPDR", kPUPDR, 4, rv.pupdr);
  // The firmware drives its pins on every turn of a loop: a write that leaves
  // the levels as they were changes nothing.
  odr_ = add("ODR", kODR, 2).follow(Follow::Levels).counts_only_changes().after_write<&Gpio::odr_written>();
  // BSRR and BRR read 0 again after a write.
  add("BSRR", kBSRR, 4).write_only(0xFFFFFFFF).follow(Follow::Levels).counts_only_changes().after_write<&Gpio::bsrr_written>();
  add("BRR", kBRR, 2).write_only(0xFFFF).follow(Follow::Levels).counts_only_changes().after_write<&Gpio::brr_written>();
  RegisterBlock::reset();
}

void Gpio::check_pin(int pin) const {
  if (pin < 0 || pin > 15) throw Error(fmt::format("GPIO{}: pin {} does not exist (0 to 15)", port_, pin));
}

PinMode Gpio::mode(int pin) const {
  check_pin(pin);
  return static_cast<PinMode>((moder_->value >> (2 * pin)) & 3u);
}

bool Gpio::odr(int pin) const {
  check_pin(pin);
  return ((odr_->value >> pin) & 1u) != 0;
}

std::optional<bool> Gpio::level(int pin) const {
  if (mode(pin) != PinMode::Output) return std::nullopt;
  return odr(pin);
}

std::optional<uint64_t> Gpio::low_since(int pin) const {
  if (!drives_low(pin)) return std::nullopt;
  // Any change of this pin's mode or output bit ends a low phase, so the pin's
  // latest event (if any) is where the present one began.
  for (auto it = history_.rbegin(); it != history_.rend(); ++it) {
    if (it->pin == pin) return it->cycle;
  }
  // Not in the kept events: low since the last reset, or (when old events have
  // been dropped) at least since the oldest one kept.
  if (dropped_ != 0 && !history_.empty()) return history_.front().cycle;
  return reset_cycle_;
}

void Gpio::record_events() {
  const uint32_t moder = moder_->value;
  const uint32_t odr = odr_->value;
  // The pins whose mode (two bits each) or output bit differ from before.
  uint32_t modes = moder ^ shadow_moder_;
  modes = (modes | (modes >> 1)) & 0x55555555u;
  modes = (modes | (modes >> 1)) & 0x33333333u;
  modes = (modes | (modes >> 2)) & 0x0F0F0F0Fu;
  modes = (modes | (modes >> 4)) & 0x00FF00FFu;
  modes = (modes | (modes >> 8)) & 0x0000FFFFu;
  uint32_t pins = modes | ((odr ^ shadow_odr_) & 0xFFFFu);
  if (pins != 0) changed();  // the count of events
  for (; pins != 0; pins &= pins - 1) {
    const int pin = std::countr_zero(pins);
    const uint32_t m = (moder >> (2 * pin)) & 3u;
    const uint32_t o = (odr >> pin) & 1u;
    ++events_;
    if (history_limit_ == 0) {
      ++dropped_;
      continue;
    }
    if (history_.size() >= history_limit_) {
      history_.pop_front();
      ++dropped_;
    }
    history_.push_back({clock_.now(), static_cast<uint8_t>(pin), static_cast<PinMode>(m), o != 0});
  }
  shadow_moder_ = moder;
  shadow_odr_ = odr;
}

void Gpio::hash_state(StateHash& h) const {
  RegisterBlock::hash_state(h);
  h.add(events_);
}

void Gpio::clear_history() {
  history_.clear();
  dropped_ = 0;
}

void Gpio::on_reset() {
  // Time starts again at a reset: so does the history, from the reset state.
  shadow_moder_ = moder_->value;
  shadow_odr_ = odr_->value;
  history_.clear();
  dropped_ = 0;
  events_ = 0;
  reset_cycle_ = clock_.now();
  hooks().after();
}

}  // namespace vb
