// The 24 touch electrodes and the measurement that the touch-control block, the
// two timers and the comparator make of them.
//
// Electrodes. Each channel has an untouched pulse count (default 400: the number
// of charge pulses until the comparator trips), a touch that lowers it (by a
// percentage of the untouched count, or by a number of pulses), a slow drift
// (pulses per second of simulated time) and an optional fault. Noise is seeded
// and deterministic: white noise (standard deviation in pulses) on every
// measurement, and optionally extra noise on the measurements at one of the three
// PWM periods (16, 18, 20 ticks). The k-th measurement of a channel draws its
// noise and its phase from (seed, channel, k) only, so the same seed and the same
// sequence of measurements give the same counts, whatever other channels do.
//
// A measurement starts when TIM3 is started (CR1 bit 0 from 0 to 1). At that
// moment the set-up is checked; it must hold everything the measurement needs:
//   - TOUCH CR: exactly one group bit (24 + g) and exactly one channel bit among
//     0..23, the channel belonging to that group (group = channel / 8);
//   - TOUCH CFGR: bit 24, and of the group's byte (s = 8g) bits s, s+1, s+2, s+3
//     set and s+4 clear;
//   - the group's common pin and the channel's sense pin in analog mode (3);
//   - TIM1 running, counting up, its trigger output carrying the group's channel
//     (CR2 bits 6..4 = group + 4), that channel (group + 1) in PWM mode 1 with
//     preload (0x68 in its CCMR byte), its outputs enabled (0x5 in its CCER
//     nibble), BDTR 0x8001, a period (ARR + 1) of 16, 18 or 20 ticks and the
//     channel's compare value at half the period (the values in effect: a
//     preloaded compare value counts once an update event has loaded it);
//   - TIM3 running, counting up, no slave mode and no external clock;
//   - COMP CSR bits 13..0 = 0x605, 0x609 or 0x607 for group 0, 1, 2;
//   - DAC CTRL = 0x00000001 and DATA1 = 0x3F (the threshold);
//   - the clocks of every block involved.
// If anything is missing the measurement never trips (Refused, with the reason).
// Otherwise the comparator trips when TIM3 has counted pulses x period + phase
// ticks since its counter was last set (the start, or CNT written, or an update
// event), where the phase is below the period less the capture latency (below
// 14, 16 or 18 ticks, so that the capture, two ticks after the trip, falls in
// the same PWM period: the whole periods up to the capture are the
// measurement's pulse count); pulses is the channel's count, noise included.
// Until the trip, every write to any of these blocks re-checks the set-up: if it
// no longer holds, or holds for another channel or period, the measurement is
// abandoned and never trips (Aborted). So is it when TIM1 loads
// waiting values (a preloaded compare value, PSC) at an overflow before the
// trip that change the charge pulses; that shows from the first access after
// the overflow (a host peek before it does not see it).
//
// At the trip the comparator output (COMP CSR bit 14) goes high, and TIM3
// captures the rising edge into CCR1 with SR bit 1 set, if its channel 1 is set
// to capture it (CCMR1 bits 7..0 = 0x01, CCER bits 3..0 = 0x1); without that,
// the output goes high with no capture. The capture lands Timer::kCaptureLatency
// (2) timer-clock cycles after the trip, so for those cycles the output reads
// high while SR bit 1 still reads 0 (the scan step's "output high, no capture"
// case), and CCR1 holds the count at the capture: pulses x period + phase + 2
// at PSC 0 (wrapped at TIM3 ARR + 1). A capture on its way lands even if the
// set-up changes after the trip (the edge has happened), unless TIM3 channel 1
// stops capturing first. The output stays high until the channel is deselected
// in TOUCH CR (or the next measurement starts). At rest, before any
// measurement, it is low.
//
// Faults: Shorted: the channel never trips. StuckHigh: while the channel is
// selected (its channel and group bits in TOUCH CR) and the comparator is set for
// its group, the output is high, so there is no rising edge to capture: every
// measurement is empty. LostCapture: the channel trips (output high) but no
// capture is made.
//
// A fault that comes or goes while a measurement runs (started, set-up intact,
// not yet tripped) acts on that measurement as it would on the hardware; a
// fault that comes after the trip changes nothing of it (the edge has happened):
//   - Shorted comes: the electrode's charge is gone, the trip and its capture
//     with it; the record says Shorted. Shorted goes: the electrode charges
//     again from nothing, with the charge pulses of the next whole PWM period
//     counted from TIM3's counter set (the start): it trips the measurement's
//     pulses x period + phase ticks after that period's start. TIM3 has counted
//     all along, so the capture holds the ticks since the start, wrapped at its
//     reload like any other.
//   - StuckHigh comes: the output is high at once and the trip's edge is lost
//     (StuckHigh). The electrode charges on regardless, so when StuckHigh goes
//     before the trip, the output falls and the trip comes and is captured on
//     time; when it goes after the trip, the output stays high (the electrode
//     is above the threshold): no edge, no capture, an empty measurement.
//   - LostCapture comes: the trip comes on time, its capture is lost
//     (TrippedUncaptured). LostCapture goes before the trip: it is captured.
// A measurement started while its channel is shorted or stuck high waits the
// same way: it completes once the fault is gone. While the fault lasts it
// never completes (Shorted) or is empty (StuckHigh); the firmware's scan waits
// for it or measures again, as it does on the hardware. The record's `fault`
// names the last fault that met the measurement.
//
// Fast-forward: fingerprint() covers the electrodes (counts, touches, drift,
// faults, noise parameters and the noise generator's position: the draws per
// channel) and the running measurement (its set-up, trip offset, capture state,
// the comparator latch). The trip is next_event(), the capture's landing TIM3's.
// Drift changes the modelled count continuously, but a measurement draws its
// count once, when it starts (a TIM3 start, a bus write that changes TIM3's
// state): between starts nothing the firmware can read depends on the drift, so
// stretches without a start may be skipped whatever the drift.
//
// A board reset ends the running measurement and clears the measurement history
// (the board's cycle count starts again from 0); the electrodes keep their counts,
// touches, drift, faults and noise, and the noise goes on with the next draws
// (the electrodes are outside the chip).
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "vboard/clock.h"
#include "vboard/state_hash.h"
#include "vboard/models/comp_dac.h"
#include "vboard/models/gpio.h"
#include "vboard/models/hooks.h"
#include "vboard/models/rcc.h"
#include "vboard/models/timer.h"
#include "vboard/models/touch_control.h"

namespace vb {

enum class ElectrodeFault : uint8_t { None, Shorted, StuckHigh, LostCapture };

struct ElectrodeOptions {
  uint64_t seed = 1;
  double untouched_count = 400;  // every channel's untouched pulse count
  double white_noise = 0;        // standard deviation, pulses
  uint32_t noisy_period = 0;     // 16, 18 or 20 for extra noise at that period; 0 for none
  double period_noise = 0;       // its standard deviation, pulses
  double drift = 0;              // pulses per second of simulated time, every channel
  // A fixed phase (ticks, below 14: Electrodes::kMaxPhase) instead of the seeded one.
  std::optional<uint32_t> phase;
  size_t history_limit = 100'000;  // measurements kept (oldest dropped)
};

struct PinRef {
  char port = 'A';
  int pin = 0;
  bool operator==(const PinRef&) const = default;
};

enum class MeasurementOutcome : uint8_t {
  Running,           // started, not tripped yet (or tripped, its capture a few cycles away)
  Captured,          // tripped and captured into TIM3 CCR1
  TrippedUncaptured, // tripped (comparator high) without a capture
  StuckHigh,         // fault: output held high, the trip's edge lost: nothing to capture
  Shorted,           // fault: no charge, no trip while the short lasts
  Refused,           // the set-up was incomplete when TIM3 started: never trips
  Aborted,           // the set-up changed before the trip: never trips
};

struct MeasurementRecord {
  uint64_t index = 0;  // 1 for the first measurement since construction
  uint64_t start_cycle = 0;
  int channel = -1;     // -1 when refused before a channel was found
  uint32_t period = 0;  // TIM1 ARR + 1, ticks
  uint32_t pulses = 0;  // the count of this measurement, noise included
  uint32_t phase = 0;   // ticks, below the period less the capture latency
  uint64_t trip_cycle = 0;  // when due (Running) or when it tripped
  uint32_t capture = 0;     // CCR1 (Captured)
  uint64_t capture_cycle = 0;  // when the capture landed (Captured)
  MeasurementOutcome outcome = MeasurementOutcome::Running;
  std::string reason;  // Refused, Aborted, TrippedUncaptured: what was missing or changed
  // The last fault that met the measurement (at its start or while it ran),
  // and when it went, if it went while the measurement ran (0: it did not).
  ElectrodeFault fault = ElectrodeFault::None;
  uint64_t fault_gone_cycle = 0;
};

class Electrodes : private BlockListener {
 public:
  static constexpr int kChannels = 24;
  static constexpr int kGroups = 3;
  static constexpr std::array<uint32_t, 3> kPeriods{16, 18, 20};
  static constexpr uint32_t kThreshold = 0x3F;
  // A fixed phase must be below this: the shortest period less the capture latency.
  static constexpr uint32_t kMaxPhase = kPeriods[0] - static_cast<uint32_t>(Timer::kCaptureLatency);

  // The blocks a measurement goes through. The model installs its hooks on them.
  struct Path {
    const Clock& clock;
    Rcc& rcc;
    Gpio& gpioa;
    Gpio& gpiob;
    TouchControl& touch;
    Timer& tim1;
    Timer& tim3;
    Comp& comp;
    Dac& dac;
  };

  Electrodes(Path path, const ElectrodeOptions& options = {});
  Electrodes(const Electrodes&) = delete;
  Electrodes& operator=(const Electrodes&) = delete;

  // ---- the electrodes (every setter checks its arguments: vb::Error)
  void set_untouched_count(int channel, double pulses);  // above 0, at most 100000
  double untouched_count(int channel) const;
  // A finger on the channel: lowers its count by `percent` of the untouched
  // count (0 to below 100; 0 releases).
  void touch(int channel, double percent);
  // The same as a number of pulses (0 to below the untouched count).
  void touch_pulses(int channel, double pulses);
  void release(int channel);
  void release_all();
  double touch_drop(int channel) const;  // pulses
  bool touched(int channel) const { return touch_drop(channel) > 0; }
  void set_drift(int channel, double pulses_per_second);
  void set_drift_all(double pulses_per_second);
  void set_white_noise(double sigma);                  // >= 0
  void set_period_noise(uint32_t period, double sigma);  // period 16, 18, 20 (or 0: none)
  void set_seed(uint64_t seed);
  uint64_t seed() const { return seed_; }
  void set_fault(int channel, ElectrodeFault fault);
  ElectrodeFault fault(int channel) const;
  void clear_faults();

  // ---- what the firmware will measure
  static uint32_t period(int index);  // PWM period of index 0, 1, 2: 16, 18, 20
  // The noise-free count now: untouched count, less the touch, plus the drift.
  double modelled_count(int channel) const;
  uint32_t expected_count(int channel) const;  // rounded, at least 1
  // Exactly what the channel's next measurement at `period` ticks will give
  // (noise included; drift as of now), and its phase.
  uint32_t next_count(int channel, uint32_t period) const;
  uint32_t next_phase(int channel, uint32_t period) const;

  // ---- the measurement
  bool comparator_output() const;
  const MeasurementRecord* current() const;  // the latest measurement, if any
  const std::deque<MeasurementRecord>& history() const { return history_; }
  uint64_t measurements_started() const { return started_; }
  // What the set-up lacks for a measurement right now ("" when complete).
  std::string check_setup() const;
  // When the running measurement trips (may be at or before now when nothing has
  // looked since: it shows at the next access). The capture's landing is TIM3's
  // next_event().
  std::optional<uint64_t> next_event() const;
  // Everything of the electrodes and the measurement that decides what comes
  // next (not the history, not the time), as one word: state_value(), kept
  // until the state changes (as a block's, see Peripheral::fingerprint).
  void fingerprint(StateHash& h) const { h.add(state_value()); }
  uint64_t state_value() const;
  // The same computed from the state now, with nothing kept.
  uint64_t state_value_afresh() const;
  // Bumped by every change of that state; each bump also counts in `shared`.
  uint64_t changes() const { return changes_; }
  void count_changes_in(uint64_t* shared) { shared_changes_ = shared; }
  // Ends the running measurement and clears the history (a board reset); the
  // electrodes stay as they are.
  void reset();

  static PinRef sense_pin(int channel);
  static PinRef common_pin(int group);
  static uint32_t comp_setting(int group);  // COMP CSR for the group

  // ---- called by the blocks' hooks
  void sync() {  // lands a trip that is due by now
    if (session_.active && !session_.shorted && p_.tim3.counter_set_cycle() + session_.offset <= p_.clock.now()) land_trip();
  }
  void revalidate();  // after a write: start, re-check or tear down
  void levels_changed() {  // after a write that changes only pin output levels
    sync();
    if (p_.tim3.starts() != seen_starts_ || (session_.active && p_.tim1.values_waiting()) || latch_) levels_followed();
  }

 private:
  struct Setup {
    int channel = -1;
    int group = -1;
    uint32_t period = 0;
    uint64_t period_cycles = 0;
    uint64_t tick_cycles = 1;
    bool operator==(const Setup&) const = default;
  };
  struct Session {
    bool active = false;  // waiting for the trip
    bool shorted = false;  // the channel is shorted: no trip until the short goes
    Setup setup;
    uint64_t offset = 0;  // cycles from TIM3's counter set to the trip
    uint64_t charge = 0;  // cycles from the start of a PWM period with no charge to the trip
    bool capture_ok = false;
    std::string capture_problem;
    uint64_t index = 0;
  };

  void block_sync() final { sync(); }
  void block_changed() final { revalidate(); }
  void block_levels_changed() final { levels_changed(); }
  void land_trip();
  void levels_followed();  // the rest of levels_changed(), after its sync
  static void check_channel(int channel);
  bool check(Setup& setup, std::string& why) const;
  bool capture_ready(std::string& why) const;
  bool selected(int channel) const;
  double drift_at(int channel, uint64_t ps) const;
  double count_at(int channel, uint64_t ps) const;
  uint32_t draw_count(int channel, uint64_t k, uint32_t period, uint64_t ps) const;
  uint32_t draw_phase(int channel, uint64_t k, uint32_t period) const;
  void begin();
  void abandon(const std::string& why);
  void recheck();                 // the running measurement's set-up, after a change
  bool capture_expected() const;  // the running measurement's trip will be captured
  void schedule_capture();        // tells TIM3 when the trip's edge comes
  void captured(uint64_t tag, uint64_t cycle, std::optional<uint32_t> value);
  // A fault of the running measurement's channel changed from `before`.
  void fault_changed(ElectrodeFault before);
  // After any change of the electrodes' parameters: every write to the
  // members from seed_ to stuck_high_ must call it (the fingerprint keeps
  // their hash until then).
  void invalidate() {
    electrodes_hash_.reset();
    changed();
  }
  // After any change of the measurement's state (draws_, session_ to last_ps_).
  void changed() {
    ++changes_;
    if (shared_changes_ != nullptr) ++*shared_changes_;
  }
  uint64_t params_value() const;                     // the electrodes
  uint64_t measurement_value(uint64_t params) const;  // and the measurement
  MeasurementRecord* record(uint64_t index);
  void push(MeasurementRecord r);

  Path p_;
  ElectrodeOptions options_;
  uint64_t seed_;
  double white_ = 0;
  uint32_t noisy_period_ = 0;
  double period_sigma_ = 0;
  std::array<double, kChannels> base_{};
  std::array<double, kChannels> touch_fraction_{};
  std::array<double, kChannels> drift_rate_{};
  std::array<double, kChannels> drift_offset_{};
  std::array<uint64_t, kChannels> drift_since_ps_{};
  std::array<ElectrodeFault, kChannels> fault_{};
  int stuck_high_ = 0;  // channels with the fault StuckHigh
  std::array<uint64_t, kChannels> draws_{};  // measurements started per channel
  mutable std::optional<uint64_t> electrodes_hash_;

  // What check() read when it last found the running measurement's set-up:
  // the change counts of the blocks it reads, but of TIM3 only what it reads
  // (a TIM3 write while measuring is common: an update event, a CNT write).
  // While they are as they were and no TIM1 value waits for an update (the
  // values in effect could then change with time alone), check() would find
  // the same set-up again.
  struct Checked {
    std::array<uint64_t, 7> changes{};
    bool tim3_running = false;
    uint32_t tim3_cr1 = 0;
    uint32_t tim3_smcr = 0;
    bool operator==(const Checked&) const = default;
  };
  Checked checked_now() const;
  std::optional<Checked> checked_;

  Session session_;
  bool latch_ = false;  // comparator high after a trip, until deselected
  int latch_channel_ = -1;
  uint64_t seen_starts_ = 0;
  uint64_t started_ = 0;
  uint64_t last_ps_ = 0;
  std::deque<MeasurementRecord> history_;
  uint64_t changes_ = 1;
  uint64_t* shared_changes_ = nullptr;
  mutable uint64_t hashed_at_ = 0;
  mutable uint64_t hashed_ = 0;
};

const char* to_string(MeasurementOutcome outcome);
const char* to_string(ElectrodeFault fault);
// The fault of a name to_string() gives ("none" included); nothing for another.
std::optional<ElectrodeFault> fault_from_name(std::string_view name);

}  // namespace vb
