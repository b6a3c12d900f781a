#include "vboard/models/gpio.h"

#include <fmt/format.h>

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
  moder_ = &add("MODER", kMODER, 4, rv.moder);
  moder_->on_write = [this](Register&, uint32_t) {
    hooks_.before();
    record_changes();
    hooks_.after();
  };
  add("OTYPER", kOTYPER, 2);
  add("OSPEEDR", kOSPEEDR, 4, rv.ospeedr);
  add("PUPDR", kPUPDR, 4, rv.pupdr);
  odr_ = &add("ODR", kODR, 2);
  odr_->on_write = [this](Register&, uint32_t) {
    hooks_.before();
    record_changes();
    hooks_.after_levels();
  };
  Register& bsrr = add("BSRR", kBSRR, 4);
  bsrr.on_write = [this](Register& r, uint32_t) {
    const uint32_t set = r.value & 0xFFFFu;
    const uint32_t clear = r.value >> 16;
    r.value = 0;
    hooks_.before();
    odr_->value = ((odr_->value & ~clear) | set) & 0xFFFFu;
    record_changes();
    hooks_.after_levels();
  };
  Register& brr = add("BRR", kBRR, 2);
  brr.on_write = [this](Register& r, uint32_t) {
    const uint32_t clear = r.value;
    r.value = 0;
    hooks_.before();
    odr_->value &= ~clear & 0xFFFFu;
    record_changes();
    hooks_.after_levels();
  };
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

void Gpio::record_changes() {
  const uint32_t moder = moder_->value;
  const uint32_t odr = odr_->value;
  if (moder == shadow_moder_ && odr == shadow_odr_) return;
  for (int pin = 0; pin < 16; ++pin) {
    const uint32_t m = (moder >> (2 * pin)) & 3u;
    const uint32_t o = (odr >> pin) & 1u;
    if (m == ((shadow_moder_ >> (2 * pin)) & 3u) && o == ((shadow_odr_ >> pin) & 1u)) continue;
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

void Gpio::fingerprint(StateHash& h) const {
  RegisterBlock::fingerprint(h);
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
  hooks_.after();
}

}  // namespace vb
