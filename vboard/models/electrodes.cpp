/*
 * Simulates touch electrodes that a firmware measures by counting charge pulses until a comparator
 * trips. A start of TIM3 leads to begin(), which checks the set-up spread over the peripheral
 * blocks, draws a noisy pulse count and turns it into a trip cycle and a capture edge for TIM3.
 * Later register writes, fault changes and elapsed time move, abort or land that trip through
 * session_, the state of the one running measurement, while history_ keeps the records. A trip
 * already due has to be landed before a change is applied, or it would be judged by the new state.
 * Methods that alter state count a change, because the cached state hash depends on it.
 */
#include "vboard/models/electrodes.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>

#include "vboard/error.h"
#include "vboard/models/map.h"

namespace vb {

namespace {

// Channel pin map: sense pin of each channel, common pin of each group.
constexpr std::array<PinRef, Electrodes::kChannels> kSense{{
    {'A', 0},  {'A', 1},  {'A', 2},  {'A', 3},  {'A', 5},  {'A', 6},  {'A', 7},  {'B', 1},
    {'B', 0},  {'B', 2},  {'B', 10}, {'B', 11}, {'B', 13}, {'B', 14}, {'B', 15}, {'A', 8},
    {'A', 9},  {'A', 10}, {'A', 11}, {'A', 12}, {'A', 14}, {'A', 15}, {'B', 3},  {'B', 4},
}};
constexpr std::array<PinRef, Electrodes::kGroups> kCommon{{{'A', 4}, {'B', 12}, {'A', 13}}};
// The set-up word COMP.CSR must hold, indexed by group. check() and comparator_output() compare
// the whole word, so an extra set-up bit counts as a mismatch.
constexpr std::array<uint32_t, Electrodes::kGroups> kCompSetting{0x605, 0x609, 0x607};

constexpr uint32_t kTouchEnable = 1u << 24;
constexpr uint32_t kUpCountingMask = 0x0078;  // OPM, DIR, CMS: all clear for a free up-counter
constexpr uint32_t kTim3FreeMask = 0x4007;    // SMCR: slave mode and external clock off
constexpr uint32_t kPwmMode = 0x68;           // OCxM = PWM mode 1, OCxPE
constexpr uint32_t kPwmOutputs = 0x5;         // CCxE and CCxNE, normal polarity
constexpr uint32_t kBdtr = 0x8001;            // MOE, dead time 1
constexpr uint32_t kDacCtrl = 0x00000001;
constexpr double kPsPerSecond = 1e12;

// The added constant matters for input 0: the shifts and multiplies alone would map 0 to 0.
uint64_t mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// Deterministic draws from (seed, channel, measurement index, stream).
uint64_t draw(uint64_t seed, int channel, uint64_t k, uint32_t stream) {
  // The channel sits above the low byte and the stream inside it, so channel 3 with stream 1 gives
  // 0x301 and no two pairs collide while streams stay below 256. No state is kept: equal arguments
  // give equal draws, which lets next_count() and next_phase() predict a measurement without using
  // it up.
  return mix(mix(mix(seed) ^ ((static_cast<uint64_t>(channel) << 8) | stream)) ^ k);
}
double uniform(uint64_t seed, int channel, uint64_t k, uint32_t stream) {
  // The shift leaves 53 bits, as many as a double holds exactly. The added half keeps the result
  // above 0, so the logarithm in gauss() stays finite.
  return (static_cast<double>(draw(seed, channel, k, stream) >> 11) + 0.5) * 0x1.0p-53;  // in (0, 1)
}
// Box-Muller transform: two independent uniform draws make one normal draw of mean 0 and standard
// deviation 1, which the caller scales by its sigma.
double gauss(uint64_t seed, int channel, uint64_t k, uint32_t stream) {
  const double u1 = uniform(seed, channel, k, 2 * stream);
  const double u2 = uniform(seed, channel, k, 2 * stream + 1);
  return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * std::numbers::pi * u2);
}
// The first two are stream numbers for gauss(), which uses 2n and 2n + 1: white noise takes raw
// streams 0 and 1, period noise 2 and 3. The phase goes straight to draw(), so it needs a raw
// number outside those, here 4. A new gauss() stream must avoid 4 as well.
constexpr uint32_t kWhiteStream = 0, kPeriodStream = 1, kPhaseStream = 4;

bool is_period(uint32_t p) { return p == 16 || p == 18 || p == 20; }

const char* mode_name(PinMode m) {
  switch (m) {
    case PinMode::Input: return "input (0)";
    case PinMode::Output: return "output (1)";
    case PinMode::Alternate: return "alternate function (2)";
    case PinMode::Analog: return "analog (3)";
  }
  return "?";
}

}  // namespace

const char* to_string(MeasurementOutcome outcome) {
  switch (outcome) {
    case MeasurementOutcome::Running: return "running";
    case MeasurementOutcome::Captured: return "captured";
    case MeasurementOutcome::TrippedUncaptured: return "tripped, not captured";
    case MeasurementOutcome::StuckHigh: return "comparator stuck high";
    case MeasurementOutcome::Shorted: return "shorted";
    case MeasurementOutcome::Refused: return "refused";
    case MeasurementOutcome::Aborted: return "aborted";
  }
  return "?";
}

const char* to_string(ElectrodeFault fault) {
  switch (fault) {
    case ElectrodeFault::None: return "none";
    case ElectrodeFault::Shorted: return "shorted";
    case ElectrodeFault::StuckHigh: return "stuck_high";
    case ElectrodeFault::LostCapture: return "lost_capture";
  }
  return "?";
}

// Matches against to_string(), so a fault's name is spelled in one place. An unknown name gives an
// empty result and does not throw; a new fault has to be added to this list to be found.
std::optional<ElectrodeFault> fault_from_name(std::string_view name) {
  for (ElectrodeFault f : {ElectrodeFault::None, ElectrodeFault::Shorted, ElectrodeFault::StuckHigh, ElectrodeFault::LostCapture}) {
    if (name == to_string(f)) return f;
  }
  return std::nullopt;
}

Electrodes::Electrodes(Path path, const ElectrodeOptions& options) : p_(path), options_(options), seed_(options.seed) {
  // push() drops the oldest record once the limit is reached; with a limit of 0 it would pop from
  // an empty history.
  if (options.history_limit == 0) throw Error("electrodes: history_limit must keep at least one measurement");
  if (options.phase && *options.phase >= kMaxPhase) {
    throw Error(fmt::format("electrodes: phase {} is not below {} ticks (the shortest period, {} ticks, less the capture latency)",
                            *options.phase, kMaxPhase, kPeriods[0]));
  }
  // The options go through the public setters and so meet the same range checks as later calls. A
  // bad value throws here, before a hook or callback has been attached to a block.
  set_white_noise(options.white_noise);
  set_period_noise(options.noisy_period, options.period_noise);
  for (int c = 0; c < kChannels; ++c) set_untouched_count(c, options.untouched_count);
  set_drift_all(options.drift);

  // The eight blocks that check() reads share this listener, so a followed write to one of them
  // can start, move or end a measurement.
  const BlockHooks hooks{this};
  p_.rcc.set_hooks(hooks);
  p_.gpioa.set_hooks(hooks);
  p_.gpiob.set_hooks(hooks);
  p_.touch.set_hooks(hooks);
  p_.tim1.set_hooks(hooks);
  p_.tim3.set_hooks(hooks);
  p_.comp.set_hooks(hooks);
  p_.dac.set_hooks(hooks);
  // This callback and the next capture this, so the object must stay at its address for as long as
  // the blocks may call them.
  p_.comp.set_output_source([this] { return comparator_output(); });
  p_.tim3.on_capture([this](uint64_t tag, uint64_t cycle, std::optional<uint32_t> value) { captured(tag, cycle, value); });
  // Starts of TIM3 made before this object was attached are taken as seen, so the first followed
  // write does not mistake them for a new measurement.
  seen_starts_ = p_.tim3.starts();
}

// ---------------------------------------------------------------- electrodes

void Electrodes::check_channel(int channel) {
  if (channel < 0 || channel >= kChannels) throw Error(fmt::format("electrodes: channel {} does not exist (0 to 23)", channel));
}

void Electrodes::set_untouched_count(int channel, double pulses) {
  check_channel(channel);
  // The finite test is needed for NaN, which would pass both comparisons.
  if (!std::isfinite(pulses) || pulses <= 0 || pulses > 100000) {
    throw Error(fmt::format("electrodes: untouched count {} of channel {} is outside (0, 100000] pulses", pulses, channel));
  }
  // A running measurement keeps the count drawn at its start; the new base counts from the next
  // start on. An existing touch is stored as a fraction and scales along: 10 % takes 40 pulses off
  // 400, but 20 off 200.
  base_[channel] = pulses;
  invalidate();
}

double Electrodes::untouched_count(int channel) const {
  check_channel(channel);
  return base_[channel];
}

void Electrodes::touch(int channel, double percent) {
  check_channel(channel);
  if (!std::isfinite(percent) || percent < 0 || percent >= 100) {
    throw Error(fmt::format("electrodes: touch of channel {} by {} % (0 to below 100)", channel, percent));
  }
  // Replaces an earlier touch of the channel, it does not add to it. With 10 % on a base of 400
  // the modelled count becomes 360 before drift.
  touch_fraction_[channel] = percent / 100.0;
  invalidate();
}

void Electrodes::touch_pulses(int channel, double pulses) {
  check_channel(channel);
  if (!std::isfinite(pulses) || pulses < 0 || pulses >= base_[channel]) {
    throw Error(fmt::format("electrodes: touch of channel {} by {} pulses (0 to below its untouched count {})", channel, pulses,
                            base_[channel]));
  }
  // Stored as a fraction of the present base, like touch(): 40 pulses on a base of 400 become 0.1.
  // If the base changes later, the drop in pulses changes with it.
  touch_fraction_[channel] = pulses / base_[channel];
  invalidate();
}

void Electrodes::release(int channel) {
  check_channel(channel);
  touch_fraction_[channel] = 0;
  invalidate();
}

void Electrodes::release_all() {
  touch_fraction_.fill(0);
  invalidate();
}

double Electrodes::touch_drop(int channel) const {
  check_channel(channel);
  return touch_fraction_[channel] * base_[channel];
}

void Electrodes::set_drift(int channel, double pulses_per_second) {
  check_channel(channel);
  if (!std::isfinite(pulses_per_second)) throw Error(fmt::format("electrodes: drift of channel {} is not a number", channel));
  const uint64_t ps = p_.clock.ps();
  // Bank the drift reached so far before the rate and its start time are replaced, so the count
  // does not jump. After 3 s at 2 pulses per second the offset is 6; a new rate of -1 then gives 5
  // one second later. Computing this after the next two lines would lose the 6.
  drift_offset_[channel] = drift_at(channel, ps);
  drift_since_ps_[channel] = ps;
  drift_rate_[channel] = pulses_per_second;
  invalidate();
}

void Electrodes::set_drift_all(double pulses_per_second) {
  for (int c = 0; c < kChannels; ++c) set_drift(c, pulses_per_second);
}

void Electrodes::set_white_noise(double sigma) {
  if (!std::isfinite(sigma) || sigma < 0) throw Error(fmt::format("electrodes: white noise {} (a standard deviation >= 0)", sigma));
  white_ = sigma;
  invalidate();
}

void Electrodes::set_period_noise(uint32_t period, double sigma) {
  if (period != 0 && !is_period(period)) {
    throw Error(fmt::format("electrodes: noisy period {}: the PWM periods are 16, 18 and 20 ticks (0 for none)", period));
  }
  if (!std::isfinite(sigma) || sigma < 0) throw Error(fmt::format("electrodes: period noise {} (a standard deviation >= 0)", sigma));
  noisy_period_ = period;
  // A sigma given with period 0 is still checked but then dropped, so "no period noise" has a
  // single stored form and hashes alike whatever sigma came with it.
  period_sigma_ = period == 0 ? 0 : sigma;
  invalidate();
}

void Electrodes::set_fault(int channel, ElectrodeFault fault) {
  check_channel(channel);
  sync();  // a trip due by now came before the change
  const ElectrodeFault before = fault_[channel];
  fault_[channel] = fault;
  // Counted afresh from the array, so setting the same fault twice cannot skew it.
  // comparator_output() uses the count to skip its search of the channels while it is 0.
  stuck_high_ = static_cast<int>(std::count(fault_.begin(), fault_.end(), ElectrodeFault::StuckHigh));
  invalidate();
  // Looked at after sync(), which may have ended the session by landing its trip. A fault on
  // another channel leaves the running measurement alone and is picked up when that channel is
  // next started.
  if (before != fault && session_.active && session_.setup.channel == channel) fault_changed(before);
}

ElectrodeFault Electrodes::fault(int channel) const {
  check_channel(channel);
  return fault_[channel];
}

void Electrodes::clear_faults() {
  for (int c = 0; c < kChannels; ++c) {
    // Goes through set_fault() so that a measurement held up by its fault is resumed and its
    // capture scheduled again.
    if (fault_[c] != ElectrodeFault::None) set_fault(c, ElectrodeFault::None);
  }
}

// ---------------------------------------------------------------- predictions

uint32_t Electrodes::period(int index) {
  if (index < 0 || index > 2) throw Error(fmt::format("electrodes: PWM period index {} (0, 1 or 2)", index));
  return kPeriods[static_cast<size_t>(index)];
}

double Electrodes::drift_at(int channel, uint64_t ps) const {
  const uint64_t since = drift_since_ps_[channel];
  // A time before the start of the drift counts as no time elapsed; the unsigned subtraction would
  // otherwise wrap to a huge span.
  const double elapsed = ps > since ? static_cast<double>(ps - since) / kPsPerSecond : 0.0;
  return drift_offset_[channel] + drift_rate_[channel] * elapsed;
}

double Electrodes::count_at(int channel, uint64_t ps) const {
  // The touch scales the base alone and the drift is added whole: base 400, touch 0.1 and drift +6
  // give 366.
  return base_[channel] * (1.0 - touch_fraction_[channel]) + drift_at(channel, ps);
}

double Electrodes::modelled_count(int channel) const {
  check_channel(channel);
  return count_at(channel, p_.clock.ps());
}

uint32_t Electrodes::expected_count(int channel) const {
  const double v = modelled_count(channel);
  // Held at 1 or more, so that strong negative drift cannot produce a zero or negative count.
  // Other values round to the nearest pulse.
  return v < 1 ? 1u : static_cast<uint32_t>(std::llround(v));
}

uint32_t Electrodes::draw_count(int channel, uint64_t k, uint32_t period, uint64_t ps) const {
  // The count is taken at the given time, both noises are added to it, and the sum is rounded once
  // at the end. Period noise joins in only when the measurement runs at the noisy period.
  double v = count_at(channel, ps);
  if (white_ > 0) v += white_ * gauss(seed_, channel, k, kWhiteStream);
  if (period == noisy_period_ && period_sigma_ > 0) v += period_sigma_ * gauss(seed_, channel, k, kPeriodStream);
  return v < 1 ? 1u : static_cast<uint32_t>(std::llround(v));
}

uint32_t Electrodes::draw_phase(int channel, uint64_t k, uint32_t period) const {
  // One fixed phase serves all three periods, because the constructor has checked it against the
  // shortest.
  if (options_.phase) return *options_.phase;
  // Taking the remainder by the period less the latency keeps phase plus capture latency inside
  // one PWM period.
  return static_cast<uint32_t>(draw(seed_, channel, k, kPhaseStream) % (period - Timer::kCaptureLatency));
}

uint32_t Electrodes::next_count(int channel, uint32_t period) const {
  check_channel(channel);
  if (!is_period(period)) throw Error(fmt::format("electrodes: period {}: the PWM periods are 16, 18 and 20 ticks", period));
  // Reads the draw index without advancing it, so this is what begin() would draw if the channel
  // were started now at this period. Drift can change the answer as time passes.
  return draw_count(channel, draws_[channel], period, p_.clock.ps());
}

uint32_t Electrodes::next_phase(int channel, uint32_t period) const {
  check_channel(channel);
  if (!is_period(period)) throw Error(fmt::format("electrodes: period {}: the PWM periods are 16, 18 and 20 ticks", period));
  return draw_phase(channel, draws_[channel], period);
}

PinRef Electrodes::sense_pin(int channel) {
  check_channel(channel);
  return kSense[static_cast<size_t>(channel)];
}

PinRef Electrodes::common_pin(int group) {
  if (group < 0 || group >= kGroups) throw Error(fmt::format("electrodes: group {} does not exist (0 to 2)", group));
  return kCommon[static_cast<size_t>(group)];
}

uint32_t Electrodes::comp_setting(int group) {
  if (group < 0 || group >= kGroups) throw Error(fmt::format("electrodes: group {} does not exist (0 to 2)", group));
  return kCompSetting[static_cast<size_t>(group)];
}

// ---------------------------------------------------------------- set-up

bool Electrodes::check(Setup& s, std::string& why) const {
  // A failed test returns through this helper, and s is filled only after the last test has
  // passed. Callers must therefore not use s after a false result.
  auto fail = [&why](std::string message) {
    why = std::move(message);
    return false;
  };
  struct Gate {
    ClockGate gate;
    const char* block;
  };
  for (const Gate& g : {Gate{map::kTouchGate, "TOUCH"}, Gate{map::kTim1Gate, "TIM1"}, Gate{map::kTim3Gate, "TIM3"},
                        Gate{map::kSyscfgGate, "COMP and DAC"}}) {
    if (!p_.rcc.enabled(g.gate)) {
      return fail(fmt::format("the clock of {} is off (RCC offset 0x{:02X} bit {})", g.block, g.gate.rcc_offset, g.gate.bit));
    }
  }

  // Touch-control block: one group, one channel of it.
  const uint32_t cr = p_.touch.cr();
  // Example: CR 0x02000200 gives groups = 2, so group 1, and channel bit 9, so channel 9. Since 9
  // / 8 is 1, the two agree.
  const uint32_t groups = (cr >> 24) & 7u;
  if (std::popcount(groups) != 1) {
    return fail(fmt::format("TOUCH.CR is 0x{:08X}: it selects {} groups (bits 24 to 26), a measurement needs exactly one", cr,
                            std::popcount(groups)));
  }
  const int g = std::countr_zero(groups);
  const uint32_t channels = cr & 0x00FFFFFFu;
  if (std::popcount(channels) != 1) {
    return fail(fmt::format("TOUCH.CR is 0x{:08X}: it selects {} channels (bits 0 to 23), a measurement needs exactly one", cr,
                            std::popcount(channels)));
  }
  const int c = std::countr_zero(channels);
  if (c / 8 != g) {
    return fail(fmt::format("TOUCH.CR is 0x{:08X}: channel {} belongs to group {}, but group {} is selected", cr, c, c / 8, g));
  }
  const uint32_t cfgr = p_.touch.cfgr();
  const int sh = 8 * g;
  // For group 1 the shift is 8: bits 8 to 11 and 24 must be set (0x01000F00) and bit 12 clear. The
  // bits of the other groups are not looked at.
  const uint32_t need = (0x0Fu << sh) | kTouchEnable;
  if ((cfgr & need) != need || (cfgr & (0x10u << sh)) != 0) {
    return fail(fmt::format("TOUCH.CFGR is 0x{:08X}: measuring group {} needs bits {}, {}, {}, {} and 24 set and bit {} clear", cfgr,
                            g, sh, sh + 1, sh + 2, sh + 3, sh + 4));
  }

  // The two pins.
  for (int which = 0; which < 2; ++which) {
    const PinRef pin = which == 0 ? common_pin(g) : sense_pin(c);
    auto role = [&] {
      return which == 0 ? fmt::format("common pin of group {}", g) : fmt::format("sense pin of channel {}", c);
    };
    // The pin tables name ports A and B only, so a pin that is not on A is on B. A pin on a third
    // port would need this choice extended.
    const bool a = pin.port == 'A';
    if (!p_.rcc.enabled(a ? map::kGpioAGate : map::kGpioBGate)) {
      return fail(fmt::format("the clock of GPIO{} is off, P{}{} is the {}", pin.port, pin.port, pin.pin, role()));
    }
    const PinMode m = (a ? p_.gpioa : p_.gpiob).mode(pin.pin);
    if (m != PinMode::Analog) {
      return fail(fmt::format("P{}{} ({}) is in mode {}, the measurement needs analog (3)", pin.port, pin.pin, role(), mode_name(m)));
    }
  }

  // Charge timer: the group's channel in PWM at one of the three periods.
  const Timer& t1 = p_.tim1;
  // Group 0 is charged by TIM1 channel 1, group 1 by channel 2 and group 2 by channel 3. For
  // channel 1 the trigger output field tested below must then be 4.
  const int ch = g + 1;
  const uint32_t t1cr1 = t1.stored(Timer::kCR1);
  if (!t1.running()) return fail("TIM1 is not running (CR1 bit 0)");
  if ((t1cr1 & kUpCountingMask) != 0) {
    return fail(fmt::format("TIM1.CR1 is 0x{:04X}: the charge timer must count up freely (bits 3 to 6 clear)", t1cr1));
  }
  const uint32_t cr2 = t1.stored(Timer::kCR2);
  if (((cr2 >> 4) & 7u) != static_cast<uint32_t>(3 + ch)) {
    return fail(fmt::format("TIM1.CR2 is 0x{:04X}: the touch block takes its charge pulses from the trigger output, which must carry "
                            "OC{}REF (bits 6..4 = {})",
                            cr2, ch, 3 + ch));
  }
  const uint32_t ccmr_off = ch == 3 ? Timer::kCCMR2 : Timer::kCCMR1;
  const uint32_t ccmr = t1.stored(ccmr_off);
  // CCMR1 holds channel 1 in its low byte and channel 2 in its high byte; channel 3 is in the low
  // byte of CCMR2. Only channel 2 therefore needs the shift.
  const uint32_t mode_byte = (ch == 2 ? ccmr >> 8 : ccmr) & 0xFFu;
  if (mode_byte != kPwmMode) {
    return fail(fmt::format("TIM1.{} is 0x{:04X}: channel {} must be in PWM mode 1 with preload (0x68 in its byte)",
                            ch == 3 ? "CCMR2" : "CCMR1", ccmr, ch));
  }
  const uint32_t ccer = t1.stored(Timer::kCCER);
  if (((ccer >> (4 * (ch - 1))) & 0xFu) != kPwmOutputs) {
    return fail(fmt::format("TIM1.CCER is 0x{:04X}: channel {} needs its output and complementary output enabled, normal polarity "
                            "(0x5 in bits {}..{})",
                            ccer, ch, 4 * ch - 1, 4 * (ch - 1)));
  }
  const uint32_t bdtr = t1.stored(Timer::kBDTR);
  if (bdtr != kBdtr) return fail(fmt::format("TIM1.BDTR is 0x{:04X}: the outputs need 0x8001 (main output enable)", bdtr));
  // The counter runs from 0 to ARR inclusive, so ARR 17 is a period of 18 ticks, and the compare
  // value tested below must then be 9.
  const uint32_t period = t1.auto_reload() + 1;
  if (!is_period(period)) {
    return fail(fmt::format("TIM1.ARR is {}: the electrodes are charged at periods of 16, 18 and 20 ticks (ARR 15, 17, 19)",
                            t1.auto_reload()));
  }
  const uint32_t ccr = t1.compare(ch);  // in effect: a preloaded value counts from the update event
  if (ccr != period / 2) {
    return fail(fmt::format("TIM1.CCR{} is {}: the charge pulse must be half the period of {} ticks ({})", ch, ccr, period,
                            period / 2));
  }

  // Capture timer counting freely.
  const Timer& t3 = p_.tim3;
  const uint32_t t3cr1 = t3.stored(Timer::kCR1);
  if (!t3.running()) return fail("TIM3 is not running (CR1 bit 0)");
  if ((t3cr1 & kUpCountingMask) != 0) {
    return fail(fmt::format("TIM3.CR1 is 0x{:04X}: the capture timer must count up freely (bits 3 to 6 clear)", t3cr1));
  }
  const uint32_t smcr = t3.stored(Timer::kSMCR);
  if ((smcr & kTim3FreeMask) != 0) {
    return fail(fmt::format("TIM3.SMCR is 0x{:04X}: the capture timer must count the core clock (slave mode off, bits 2..0 and 14 clear)",
                            smcr));
  }

  // Comparator and threshold.
  const uint32_t csr = p_.comp.setup();
  if (csr != kCompSetting[static_cast<size_t>(g)]) {
    return fail(fmt::format("COMP.CSR is 0x{:08X}: group {} needs 0x{:08X} (enabled, with the group's input)", csr, g,
                            kCompSetting[static_cast<size_t>(g)]));
  }
  if (p_.dac.ctrl() != kDacCtrl) {
    return fail(fmt::format("DAC.CTRL is 0x{:08X}: the threshold needs 0x00000001 (channel 1 on, no trigger)", p_.dac.ctrl()));
  }
  if (p_.dac.data1() != kThreshold) {
    return fail(fmt::format("DAC.DATA1 is 0x{:03X}: the electrodes are characterised at the threshold 0x03F", p_.dac.data1()));
  }

  s.channel = c;
  s.group = g;
  s.period = period;
  // A prescaler of 0 means one core cycle per tick. With prescaler 2 a tick is 3 cycles, and a
  // period of 16 ticks is 48 cycles.
  s.tick_cycles = static_cast<uint64_t>(t1.prescaler()) + 1;
  s.period_cycles = period * s.tick_cycles;
  return true;
}

// Kept apart from check() because a bad capture set-up does not stop a measurement: the comparator
// still trips, and the record then says that the trip was not captured and why.
bool Electrodes::capture_ready(std::string& why) const {
  const uint32_t ccmr1 = p_.tim3.stored(Timer::kCCMR1);
  if ((ccmr1 & 0xFFu) != 0x01) {
    why = fmt::format("TIM3.CCMR1 is 0x{:04X}: channel 1 must capture its own input, unfiltered, every edge (0x01 in bits 7..0)",
                      ccmr1);
    return false;
  }
  const uint32_t ccer = p_.tim3.stored(Timer::kCCER);
  if ((ccer & 0xFu) != 0x1) {
    why = fmt::format("TIM3.CCER is 0x{:04X}: channel 1's capture must be enabled on the rising edge (bits 3..0 = 0x1)", ccer);
    return false;
  }
  return true;
}

std::string Electrodes::check_setup() const {
  Setup s;
  std::string why;
  // The first problem found is the one reported, with the capture channel looked at last; an empty
  // string means that a start now would pass both tests.
  if (!check(s, why)) return why;
  if (!capture_ready(why)) return why;
  return {};
}

bool Electrodes::selected(int channel) const {
  const uint32_t cr = p_.touch.cr();
  // Needs both the channel's bit and its group's bit. Unlike check(), it accepts other channels or
  // groups being selected at the same time.
  return ((cr >> channel) & 1u) != 0 && ((cr >> (24 + channel / 8)) & 1u) != 0;
}

// ---------------------------------------------------------------- the measurement

MeasurementRecord* Electrodes::record(uint64_t index) {
  // The wanted one is the latest or very close to it.
  for (auto it = history_.rbegin(); it != history_.rend(); ++it) {
    if (it->index == index) return &*it;
    // Records are pushed in rising index order, so the search from the newest can stop at the
    // first lower index.
    if (it->index < index) break;
  }
  // An older record may have been dropped by the history limit, or cleared by reset(), while its
  // capture was still under way. Callers have to cope with null.
  return nullptr;
}

const MeasurementRecord* Electrodes::current() const { return history_.empty() ? nullptr : &history_.back(); }

void Electrodes::push(MeasurementRecord r) {
  if (history_.size() >= options_.history_limit) history_.pop_front();
  history_.push_back(std::move(r));
}

// Runs when the start count of TIM3 has moved. It discards the latch and a measurement still
// waiting for its trip, then either records a refusal with its reason or draws the count and phase
// that fix the new trip.
void Electrodes::begin() {
  changed();
  latch_ = false;
  if (session_.active) p_.tim3.cancel_capture(session_.index);  // it never tripped
  session_ = Session{};
  MeasurementRecord r;
  r.index = ++started_;
  r.start_cycle = p_.clock.now();
  Setup s;
  std::string why;
  // The snapshot goes with the check() that follows: recheck() can skip a new check while the
  // snapshot still matches. A refusal drops it, as there is no good result to reuse.
  checked_ = checked_now();
  if (!check(s, why)) {
    checked_.reset();
    r.outcome = MeasurementOutcome::Refused;
    r.reason = why;
    push(std::move(r));
    return;
  }
  const int c = s.channel;
  // The index advances only for a start that passed the check, so a refused start does not shift
  // the channel's noise sequence.
  const uint64_t k = draws_[c]++;
  changed();
  // reset() uses this time to carry the drift over, because the clock starts again from 0 there.
  last_ps_ = p_.clock.ps();
  r.channel = c;
  r.period = s.period;
  r.pulses = draw_count(c, k, s.period, last_ps_);
  r.phase = draw_phase(c, k, s.period);
  // Cycles from the counter's set point to the trip. With 366 pulses of 48 cycles and a phase of 5
  // ticks of 3 cycles, this is 17568 + 15 = 17583.
  const uint64_t offset = r.pulses * s.period_cycles + r.phase * s.tick_cycles;
  r.trip_cycle = p_.tim3.counter_set_cycle() + offset;
  r.fault = fault_[c];
  // A faulty channel's measurement runs too: it completes once the fault goes.
  session_.active = true;
  session_.setup = s;
  session_.offset = offset;
  // The offset can grow after a short, but the charge stays the bare charging time, which
  // fault_changed() needs when charging begins again from nothing.
  session_.charge = offset;
  session_.index = r.index;
  session_.capture_ok = capture_ready(session_.capture_problem);
  switch (fault_[c]) {
    case ElectrodeFault::Shorted:
      r.outcome = MeasurementOutcome::Shorted;
      // A shorted channel has no trip, and 0 stands for that in the record. The drawn charge stays
      // in the session for the time the short goes.
      r.trip_cycle = 0;
      session_.shorted = true;
      break;
    case ElectrodeFault::StuckHigh: r.outcome = MeasurementOutcome::StuckHigh; break;
    // A lost capture is not marked here: capture_expected() holds back the edge, and land_trip()
    // records the outcome when the trip comes.
    default: break;
  }
  // The record goes into the history before the edge is scheduled, because captured() finds it
  // there by its index.
  push(std::move(r));
  schedule_capture();
}

bool Electrodes::capture_expected() const {
  // Decides whether TIM3 should hold an edge for this session. A stuck comparator or a lost
  // capture rules out the edge but not the trip, which still lands; a short rules out both.
  return session_.active && !session_.shorted && session_.capture_ok && fault_[session_.setup.channel] == ElectrodeFault::None;
}

// set_fault() calls this after storing the new fault, so the old one has to be passed in. A change
// straight from one fault to another goes through both the leaving and the entering steps.
void Electrodes::fault_changed(ElectrodeFault before) {
  changed();
  const ElectrodeFault now = fault_[session_.setup.channel];
  const uint64_t cycle = p_.clock.now();
  MeasurementRecord* r = record(session_.index);
  if (r != nullptr) {
    // When the fault goes, the record keeps its name and gains the cycle at which it went. A new
    // fault overwrites the name and clears that cycle.
    if (now != ElectrodeFault::None) {
      r->fault = now;
      r->fault_gone_cycle = 0;
    } else {
      r->fault_gone_cycle = cycle;
    }
  }
  if (now == ElectrodeFault::Shorted) {  // the charge is gone
    session_.shorted = true;
    p_.tim3.cancel_capture(session_.index);
    if (r != nullptr) {
      r->outcome = MeasurementOutcome::Shorted;
      r->trip_cycle = 0;
    }
    return;
  }
  if (before == ElectrodeFault::Shorted) {
    // Charged again from nothing, from the next whole PWM period on.
    session_.shorted = false;
    const uint64_t set = p_.tim3.counter_set_cycle();
    const uint64_t pc = session_.setup.period_cycles;
    // Held at 0 if the counter's set point lies after now, where the unsigned difference would
    // wrap.
    const uint64_t since = cycle > set ? cycle - set : 0;
    // Round the elapsed time up to a whole PWM period, then add the full charge. With 100 cycles
    // elapsed, a period of 48 and a charge of 17583, this is 144 + 17583 = 17727. At exactly 96
    // cycles the rounding adds nothing.
    session_.offset = (since + pc - 1) / pc * pc + session_.charge;
    if (r != nullptr) {
      r->outcome = MeasurementOutcome::Running;
      r->trip_cycle = set + session_.offset;
    }
  }
  if (r != nullptr) {
    if (now == ElectrodeFault::StuckHigh) r->outcome = MeasurementOutcome::StuckHigh;
    // Also covers a change from stuck high to lost capture: the record goes back to running, and
    // land_trip() names the loss at the trip.
    if (now != ElectrodeFault::StuckHigh && r->outcome == MeasurementOutcome::StuckHigh) r->outcome = MeasurementOutcome::Running;
  }
  // Both branches are needed: the old fault may have held the edge back, and the new one may have
  // to withdraw an edge already given to TIM3.
  if (capture_expected()) {
    schedule_capture();
  } else {
    p_.tim3.cancel_capture(session_.index);
  }
}

void Electrodes::schedule_capture() {
  // The session index travels with the edge as its tag, so the answer finds the right record even
  // if another measurement has started by then.
  if (capture_expected()) p_.tim3.input_edge(p_.tim3.counter_set_cycle() + session_.offset, session_.index);
}

void Electrodes::captured(uint64_t tag, uint64_t cycle, std::optional<uint32_t> value) {
  // Looks up the record by tag and not through session_, since land_trip() may already have ended
  // the session when the capture arrives.
  MeasurementRecord* r = record(tag);
  if (r == nullptr) return;
  if (value) {
    r->outcome = MeasurementOutcome::Captured;
    r->capture = *value;
    r->capture_cycle = cycle;
  } else {
    r->outcome = MeasurementOutcome::TrippedUncaptured;
    r->reason = "TIM3 channel 1 stopped capturing before the capture landed";
  }
}

void Electrodes::abandon(const std::string& why) {
  changed();
  // Withdraw the edge first: a capture landing later would overwrite the aborted outcome with a
  // captured one.
  p_.tim3.cancel_capture(session_.index);
  // A measurement held by a fault keeps the fault as its outcome.
  MeasurementRecord* r = record(session_.index);
  if (r != nullptr && r->outcome != MeasurementOutcome::Shorted && r->outcome != MeasurementOutcome::StuckHigh) {
    r->outcome = MeasurementOutcome::Aborted;
    r->reason = why;
  }
  session_.active = false;
  session_.shorted = false;
}

// Turns a trip that is due into state: the session ends and the latch holds the comparator output
// high until the next start, a reset or the channel's deselection. A trip still ahead leaves
// everything as it is.
void Electrodes::land_trip() {
  const uint64_t trip = p_.tim3.counter_set_cycle() + session_.offset;
  if (trip > p_.clock.now()) return;
  // A waiting value that TIM1 loads at an overflow before the trip changes the
  // charge pulses first.
  if (p_.tim1.load_due_by(trip)) {
    recheck();
    // The loaded value may have broken the set-up, in which case recheck() has abandoned the
    // measurement and there is no trip to land.
    if (!session_.active) return;
  }
  // Must be asked before the session is made inactive below, since capture_expected() is false for
  // an inactive one.
  const bool capture = capture_expected();  // on its way in TIM3 since the start
  changed();
  session_.active = false;
  latch_ = true;
  latch_channel_ = session_.setup.channel;
  MeasurementRecord* r = record(session_.index);
  if (r == nullptr) return;
  r->trip_cycle = trip;
  // With a capture expected, the record is left for captured() to complete. A stuck-high outcome
  // is kept too, as it says more than a missed capture.
  if (!capture && r->outcome == MeasurementOutcome::Running) {
    const bool lost = fault_[session_.setup.channel] == ElectrodeFault::LostCapture;
    r->outcome = MeasurementOutcome::TrippedUncaptured;
    r->reason = lost ? "lost capture (fault)" : session_.capture_problem;
  }
}

void Electrodes::revalidate() {
  sync();  // a trip due before the write happened before it
  // Comparing start counts, not the running bit, also notices a timer that was stopped and started
  // again between two looks. begin() makes its own check, so recheck() is not needed in that case.
  if (p_.tim3.starts() != seen_starts_) {
    seen_starts_ = p_.tim3.starts();
    begin();
  } else if (session_.active) {  // recheck() looks only at a running one
    recheck();
  }
  // The latch belongs to the channel that tripped; once TOUCH.CR no longer selects it, the
  // comparator output falls.
  if (latch_ && !selected(latch_channel_)) {
    latch_ = false;
    changed();
  }
}

// The same as revalidate() after a write that changes only output levels (a
// GPIO's ODR, BSRR or BRR): check() reads none of them, and each of its other
// inputs that changes by a write, a landed update or a reset re-checks then.
// What is left is time: a TIM1 value waiting for its update counts in check()
// once its overflow is due, landed or not. So the set-up is checked only then
// (a firmware toggling pins while it measures toggles them often).
void Electrodes::levels_followed() {
  if (p_.tim3.starts() != seen_starts_) {
    seen_starts_ = p_.tim3.starts();
    begin();
  } else if (session_.active && p_.tim1.values_waiting()) {  // recheck() looks only at a running one
    recheck();
  }
  if (latch_ && !selected(latch_channel_)) {
    latch_ = false;
    changed();
  }
}

Electrodes::Checked Electrodes::checked_now() const {
  return {{p_.rcc.changes(), p_.touch.changes(), p_.gpioa.changes(), p_.gpiob.changes(), p_.tim1.changes(),
           p_.comp.changes(), p_.dac.changes()},
          p_.tim3.running(),
          p_.tim3.stored(Timer::kCR1),
          p_.tim3.stored(Timer::kSMCR)};
}

void Electrodes::recheck() {
  if (session_.active) {  // re-check the set-up of a measurement waiting for its trip
    Setup s;
    std::string why;
    const Checked now = checked_now();
    // A value waiting in TIM1 takes effect through time alone, so equal snapshots prove nothing
    // while one is waiting.
    const bool known = checked_ && *checked_ == now && !p_.tim1.values_waiting();  // check() would find the same
    if (!known) checked_ = now;
    if (!known && !check(s, why)) {
      abandon(why);
    } else if (!known && !(s == session_.setup)) {
      // A set-up can be valid and still end the measurement: the drawn count and offset hold only
      // for the channel, period and tick length it began with.
      abandon(fmt::format("the set-up changed while measuring: now channel {} at a period of {} ticks", s.channel, s.period));
    } else if (session_.capture_ok && !capture_ready(why)) {
      changed();
      // Stays false until the next begin(), even if the registers are put right before the trip.
      // The measurement goes on and is recorded as tripped but not captured.
      session_.capture_ok = false;
      session_.capture_problem = why;
      p_.tim3.cancel_capture(session_.index);
    } else if (MeasurementRecord* r = session_.shorted ? nullptr : record(session_.index)) {
      // The counter may have been set again: the trip moves with it.
      const uint64_t trip = p_.tim3.counter_set_cycle() + session_.offset;
      // Schedule again only when the trip has really moved; most writes leave the counter's set
      // point alone.
      if (r->trip_cycle != trip) {
        r->trip_cycle = trip;
        schedule_capture();
      }
    }
  }
}

bool Electrodes::comparator_output() const {
  if (!p_.comp.enabled()) return false;
  const uint32_t setup = p_.comp.setup();
  for (int c = 0; stuck_high_ != 0 && c < kChannels; ++c) {
    // A stuck channel drives the output only while TOUCH.CR selects it and COMP is set to its
    // group's input. It needs no running measurement.
    if (fault_[c] == ElectrodeFault::StuckHigh && selected(c) && setup == kCompSetting[static_cast<size_t>(c / 8)]) return true;
  }
  if (latch_) return true;
  // A trip that is due but not landed already reads as high. It is computed from the clock and
  // changes nothing, so looking at the output has no side effect.
  return session_.active && !session_.shorted && p_.tim3.counter_set_cycle() + session_.offset <= p_.clock.now();
}

// The cycle of the pending trip, given for a stuck comparator or a lost capture as well, since
// those trips still have to land. A shorted channel has none.
std::optional<uint64_t> Electrodes::next_event() const {
  if (!session_.active || session_.shorted) return std::nullopt;
  return p_.tim3.counter_set_cycle() + session_.offset;
}

// Drops the measurement and the history but keeps touches, faults, noise settings, draw indices
// and the measurement number. The noise therefore goes on after a reset and does not repeat, and a
// late tag cannot match a new record.
void Electrodes::reset() {
  changed();
  // Needs the session's index, so it comes before the session is cleared.
  if (session_.active) p_.tim3.cancel_capture(session_.index);
  session_ = Session{};
  history_.clear();
  latch_ = false;
  latch_channel_ = -1;
  seen_starts_ = p_.tim3.starts();
  // The virtual clock starts again from 0: keep the drift accumulated so far.
  for (int c = 0; c < kChannels; ++c) {
    // Uses the old start time and last_ps_, so it must come before both are set to 0. With a rate
    // of 2 pulses per second and 3 s run, the offset becomes 6 and drift goes on from there.
    drift_offset_[c] = drift_at(c, last_ps_);
    drift_since_ps_[c] = 0;
  }
  invalidate();
  last_ps_ = 0;
}

}  // namespace vb

namespace vb {

void Electrodes::set_seed(uint64_t seed) {
  // The draw indices are kept: the next measurement uses the new seed at the channel's present
  // index, not from the beginning of its sequence.
  seed_ = seed;
  invalidate();
}

// Hashes what the setters control: seed, noise, and each channel's base, touch, drift and fault. A
// new electrode parameter must be added here, or two different states would compare equal.
uint64_t Electrodes::params_value() const {
  StateHash e;
  e.add(seed_).add_double(white_).add(noisy_period_).add_double(period_sigma_);
  for (int c = 0; c < kChannels; ++c) {
    e.add_double(base_[c]).add_double(touch_fraction_[c]).add_double(drift_rate_[c]).add_double(drift_offset_[c]);
    e.add(drift_since_ps_[c]).add(static_cast<uint64_t>(fault_[c]));
  }
  return e.value();
}

// Hashes the session, the latch and the counters that shape later measurements. The history is
// left out because its records are results, and so is checked_, which only saves repeated checks.
uint64_t Electrodes::measurement_value(uint64_t params) const {
  StateHash h;
  h.add(params);
  h.add(session_.active).add(static_cast<uint64_t>(session_.setup.channel)).add(static_cast<uint64_t>(session_.setup.group));
  h.add(session_.setup.period).add(session_.setup.period_cycles).add(session_.setup.tick_cycles);
  h.add(session_.shorted).add(session_.offset).add(session_.charge).add(session_.capture_ok).add_string(session_.capture_problem).add(session_.index);
  h.add(latch_).add(static_cast<uint64_t>(latch_channel_)).add(seen_starts_).add(started_).add(last_ps_);
  for (const uint64_t d : draws_) h.add(d);
  return h.value();
}

// Computes both parts without the caches, so it can be compared with state_value() to find a
// change that was not counted.
uint64_t Electrodes::state_value_afresh() const { return measurement_value(params_value()); }

uint64_t Electrodes::state_value() const {
  // The stored hash is reused while the change count stands still, so a method that alters state
  // without calling changed() would leave a stale value here.
  if (hashed_at_ != changes_) {
    // The electrodes change only through the calls above: their part is kept
    // until one of them runs. (A measurement's start draws: the draws are
    // the measurement's part.)
    if (!electrodes_hash_) electrodes_hash_ = params_value();
    hashed_ = measurement_value(*electrodes_hash_);
    hashed_at_ = changes_;
  }
  return hashed_;
}

}  // namespace vb
