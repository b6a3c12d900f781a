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
  moder_ = add("MODER", kMODER, 4, rv.moder);
  moder_->on_write = [this](Register&, uint32_t) {
    hooks().before();
    record_changes();
    hooks().after();
  };
  add("OTYPER", kOTYPER, 2);
  add("OSPEEDR", kOSPEEDR, 4, rv.ospeedr);
  add("PUPDR", kPUPDR, 4, rv.pupdr);
  odr_ = add("ODR", kODR, 2);
  bsrr_ = add("BSRR", kBSRR, 4);
  brr_ = add("BRR", kBRR, 2);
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

bool Gpio::write(uint32_t offset, unsigned width, uint32_t value) {
  uint32_t odr = 0;
  Register* strobe = nullptr;  // BSRR or BRR: reads 0 again after the write
  switch (offset) {
    case kODR:  // 16 bits, all written
      if (width != 2) return false;
      odr = value & 0xFFFFu;
      break;
    case kBSRR:  // set wins: the low half is applied after the high half
      if (width != 4) return false;
      odr = ((odr_->value & ~(value >> 16)) | (value & 0xFFFFu)) & 0xFFFFu;
      strobe = bsrr_;
      break;
    case kBRR:
      if (width != 2) return false;
      odr = odr_->value & ~value & 0xFFFFu;
      strobe = brr_;
      break;
    default: return RegisterBlock::write(offset, width, value);
  }
  if (strobe != nullptr && strobe->value != 0) [[unlikely]] {  // only a poke leaves it set
    strobe->value = 0;
    changed();
  }
  if (odr_->value != odr) {
    odr_->value = odr;
    changed();
  }
  // No sync before: what a measurement changes on its own is nothing of a
  // port's, and the listener's levels_changed() syncs first.
  record_changes();
  hooks().after_levels();
  return true;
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
