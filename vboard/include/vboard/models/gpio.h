// A GPIO port: pin modes (MODER), output type, speed and pulls (stored), the
// output data register ODR and its set/reset registers BSRR and BRR.
//
// BSRR (32 bits) drives the pins of its low half high and of its high half low
// (set wins when both name a pin); BRR (16 bits) drives its pins low; both read 0.
// Every change of a pin's mode or output bit is recorded with the cycle it
// happened at, so tools can tell when an LED lit: an LED (wired active low) is lit
// while its pin is an output (mode 1) driven low. A reset clears the history (the
// board's cycle count starts again from 0). The history itself is a log and not
// in the fingerprint; the number of events is.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>

#include "vboard/clock.h"
#include "vboard/models/hooks.h"
#include "vboard/registers.h"

namespace vb {

enum class PinMode : uint8_t { Input = 0, Output = 1, Alternate = 2, Analog = 3 };

struct PinEvent {
  uint64_t cycle = 0;
  uint8_t pin = 0;
  PinMode mode = PinMode::Input;
  bool odr = false;  // the output bit after the change
  bool drives_low() const { return mode == PinMode::Output && !odr; }
};

class Gpio : public RegisterBlock {
 public:
  static constexpr uint32_t kMODER = 0x00, kOTYPER = 0x04, kOSPEEDR = 0x08, kPUPDR = 0x0C, kODR = 0x14, kBSRR = 0x18,
                            kBRR = 0x28;

  // port: 'A', 'B', 'C', 'D' or 'F'. history_limit: pin events kept (oldest dropped).
  Gpio(char port, const Clock& clock, size_t history_limit = 1'000'000);

  char port() const { return port_; }
  PinMode mode(int pin) const;
  bool odr(int pin) const;  // the output bit
  // The level the port drives on the pin: its output bit while it is an output,
  // nothing otherwise (input, analog, alternate function).
  std::optional<bool> level(int pin) const;
  bool drives_low(int pin) const { return mode(pin) == PinMode::Output && !odr(pin); }
  // Since when the pin has been an output driven low without a break (the reset
  // counts as the start when it has been so since; when old events have been
  // dropped, the oldest kept one bounds it); nothing while it is not low.
  std::optional<uint64_t> low_since(int pin) const;

  const std::deque<PinEvent>& history() const { return history_; }
  uint64_t dropped_events() const { return dropped_; }
  void clear_history();


 protected:
  void on_reset() override;
  // The registers and the number of pin events since the reset: a pulse (a
  // pin set and cleared again) leaves the registers as they were but is an
  // event a skipped stretch would lose, so it counts as a change.
  void hash_state(StateHash& h) const override;

 private:
  void check_pin(int pin) const;
  // True when a pin's mode or output bit changed since the last record.
  bool record_changes() {
    if (moder_->value == shadow_moder_ && odr_->value == shadow_odr_) return false;
    record_events();
    return true;
  }
  void record_events();  // the pins that changed since the last record
  // The registers' hooks. No sync before a level changes: what a measurement
  // changes on its own is nothing of a port's, and the listener's
  // levels_changed() syncs first.
  // The levels' registers return whether a pin changed: a write that drives
  // the pins to the levels they have is nothing for the listener.
  void moder_written(const Write&) { record_changes(); }
  bool odr_written(const Write&) { return record_changes(); }
  // Set wins: the low half is applied after the high half.
  bool bsrr_written(const Write& w) { return set_odr(((odr_->value & ~(w.value >> 16)) | (w.value & 0xFFFFu)) & 0xFFFFu); }
  bool brr_written(const Write& w) { return set_odr(odr_->value & ~w.value & 0xFFFFu); }
  bool set_odr(uint32_t odr) {
    if (odr_->value != odr) {
      odr_->value = odr;
      changed();
    }
    return record_changes();
  }

  char port_;
  const Clock& clock_;
  size_t history_limit_;
  Register* moder_;
  Register* odr_;
  uint32_t shadow_moder_ = 0;
  uint32_t shadow_odr_ = 0;
  uint64_t reset_cycle_ = 0;
  std::deque<PinEvent> history_;
  uint64_t dropped_ = 0;
  uint64_t events_ = 0;  // pin events since the reset, kept or not
};

}  // namespace vb
