#include "vboard/models/timer.h"

#include <fmt/format.h>

#include <algorithm>

#include "vboard/error.h"

namespace vb {

namespace {
constexpr uint32_t kCounterTop = 0xFFFF;
// OCxPE of channels 1, 2, 3: the bit in CCMR1, CCMR1 and CCMR2.
constexpr std::array<uint32_t, 3> kOcpeBit{1u << 3, 1u << 11, 1u << 3};
}  // namespace

Timer::Timer(std::string name, const Clock& clock) : RegisterBlock(std::move(name)), clock_(clock) {
  set_may_vary_with_time();  // CNT while running
  // Every write lands what is due by now first, and the measurement follows
  // every register.
  before_each_write<&Timer::land_before_write>();
  constexpr Follow kFollowed = Follow::Changes;
  cr1_ = add("CR1", kCR1, 2).only(0x03FF).follow(kFollowed).after_write<&Timer::cr1_written>();
  add("CR2", kCR2, 2).follow(kFollowed);
  add("SMCR", kSMCR, 2).follow(kFollowed);
  // SR bits are cleared by writing 0 and never set by a write.
  sr_ = add("SR", kSR, 2).write_0_to_clear(0xFFFF).follow(kFollowed).live<&Timer::sr_shown>().after_read<&Timer::sr_read>();
  add("EGR", kEGR, 2).write_only(0xFFFF).follow(kFollowed).after_write<&Timer::egr_written>();
  ccmr1_ = add("CCMR1", kCCMR1, 2).follow(kFollowed).after_write<&Timer::capture_setup_written>();
  ccmr2_ = add("CCMR2", kCCMR2, 2).follow(kFollowed);
  ccer_ = add("CCER", kCCER, 2).follow(kFollowed).after_write<&Timer::capture_setup_written>();
  cnt_ = add("CNT", kCNT, 4).only(0xFFFF).follow(kFollowed).live<&Timer::cnt_shown>().after_write<&Timer::cnt_written>();
  // PSC, ARR and the compare registers store the written value and take it
  // into effect at once unless it is buffered.
  psc_reg_ = add("PSC", kPSC, 2).follow(kFollowed).after_write<&Timer::psc_written>();
  arr_reg_ = add("ARR", kARR, 4, 0xFFFF).only(0xFFFF).follow(kFollowed).after_write<&Timer::arr_written>();
  ccr_[0] = add("CCR1", kCCR1, 4)
                .only(0xFFFF)
                .follow(kFollowed)
                .live<&Timer::ccr1_shown>()
                .after_read<&Timer::ccr1_read>()
                .before_write<&Timer::ccr1_writable>()
                .after_write<&Timer::compare_written>();
  for (size_t i = 1; i < 3; ++i) {
    ccr_[i] = add(i == 1 ? "CCR2" : "CCR3", kCCR1 + 4 * static_cast<uint32_t>(i), 4)
                  .only(0xFFFF)
                  .follow(kFollowed)
                  .after_write<&Timer::compare_written>();
  }
  add("BDTR", kBDTR, 2).follow(kFollowed);
  RegisterBlock::reset();
}

// ---------------------------------------------------------------- register hooks

// A write changes the state: what settle() would keep for the next access
// would not hold past it.
void Timer::land_before_write() { settle(false); }

// CR1, PSC, ARR and the compare registers: whether a value waited for an
// update before the store decides whether the counter's phase must be taken
// again after it. Nothing but the store has changed since: with the
// register's old value back, waiting() says it.
bool Timer::waiting_before(const Write& w) const {
  const uint32_t stored = w.reg.value;
  w.reg.value = w.old;
  const bool before = waiting();
  w.reg.value = stored;
  return before;
}

void Timer::cr1_written(const Write& w) {
  const bool was_pending = waiting_before(w) && (w.old & kUDIS) == 0;
  const bool on = (cr1_->value & kCEN) != 0;
  const uint64_t now = clock_.now();
  if (on && !running_) {
    running_ = true;
    anchor_cycle_ = now;
    anchor_value_ = cnt_->value;
    set_cycle_ = now;
    ++starts_;
  } else if (!on && running_) {
    cnt_->value = count_at(now);
    running_ = false;
  } else if (running_ && !was_pending && waiting() && !udis()) {
    rebase();  // UDIS cleared with a value waiting: it loads at the next overflow from now
  }
}

uint32_t Timer::sr_shown(const Register&) const { return sr_now(); }

void Timer::sr_read(Register&) {
  hooks().before();
  settle();
}

void Timer::egr_written(const Write& w) {
  if ((w.value & kUG) == 0) return;
  anchor(0);
  if (!udis()) update_event(true);
}

// Leaving capture mode or disabling the capture drops a capture on its way.
void Timer::capture_setup_written(const Write&) {
  if (!capture_enabled()) drop_captures();
}

uint32_t Timer::cnt_shown(const Register&) const { return count(); }

void Timer::cnt_written(const Write&) { anchor(cnt_->value); }

// A value that starts waiting while the counter runs waits for the first
// overflow from now.
void Timer::psc_written(const Write& w) {
  if (running_ && !waiting_before(w) && waiting()) rebase();
}

void Timer::arr_written(const Write& w) {
  const uint32_t written = arr_reg_->value;
  if ((cr1_->value & kARPE) == 0) {
    if (running_ && arr_ != written) {
      // The count and the cycle the counter was last set at stay: only the wrap changes.
      rebase();
    }
    arr_ = written;
  } else if (running_ && !waiting_before(w) && waiting()) {
    rebase();
  }
}

uint32_t Timer::ccr1_shown(const Register&) const { return ccr1(); }

void Timer::ccr1_read(Register&) {
  hooks().before();
  settle();
  if (capture_mode() && (sr_->value & kCC1IF) != 0) {
    sr_->value &= ~kCC1IF;
    changed();
  }
}

// In capture mode CCR1 holds the capture: a write leaves it.
bool Timer::ccr1_writable(const Write&) { return !capture_mode(); }

void Timer::compare_written(const Write& w) {
  const size_t i = (w.reg.offset - kCCR1) / 4;
  const bool was_waiting = waiting_before(w);
  if (!ccr_buffered(static_cast<int>(i))) ccr_active_[i] = w.reg.value;
  if (running_ && !was_waiting && waiting()) rebase();
}

// The values in effect now: an overflow due by now that loads waiting values
// counts even before it has landed.
uint32_t Timer::prescaler() const { return load_due() ? psc_reg_->value : psc_; }
uint32_t Timer::auto_reload() const { return load_due() ? arr_reg_->value : arr_; }

uint32_t Timer::compare(int channel) const {
  if (channel < 1 || channel > 3) throw Error(fmt::format("{}: no compare channel {} (1 to 3)", name(), channel));
  const size_t i = static_cast<size_t>(channel - 1);
  return load_due() && !(i == 0 && capture_mode()) ? ccr_[i]->value : ccr_active_[i];
}

bool Timer::preload_pending() const { return waiting() && !load_due(); }

bool Timer::load_due() const {
  if (!waiting()) return false;
  const auto u = relevant_overflow();
  return u && *u <= clock_.now();
}

bool Timer::ccr_buffered(int index) const {
  const Register* ccmr = index == 2 ? ccmr2_ : ccmr1_;
  return (ccmr->value & kOcpeBit[static_cast<size_t>(index)]) != 0;
}

// ---------------------------------------------------------------- counting

uint32_t Timer::advance(uint32_t start, uint64_t ticks, uint32_t arr) {
  const uint64_t s = start;
  const uint64_t top = arr;
  if (s <= top) return static_cast<uint32_t>((s + ticks) % (top + 1));
  // Above ARR: up to 0xFFFF first, then round from 0.
  const uint64_t to_wrap = (kCounterTop + 1) - s;
  if (ticks < to_wrap) return static_cast<uint32_t>(s + ticks);
  return static_cast<uint32_t>((ticks - to_wrap) % (top + 1));
}

uint64_t Timer::ticks_to_first_overflow() const {
  const uint32_t top = anchor_value_ <= arr_ ? arr_ : kCounterTop;
  return static_cast<uint64_t>(top - anchor_value_) + 1;
}

uint64_t Timer::next_overflow_after(uint64_t cycle) const {
  const uint64_t t = tick_cycles();
  const uint64_t done = cycle > anchor_cycle_ ? (cycle - anchor_cycle_) / t : 0;  // ticks by `cycle`
  const uint64_t first = ticks_to_first_overflow();
  uint64_t m = first;
  if (done >= first) {
    const uint64_t period = static_cast<uint64_t>(arr_) + 1;
    m = first + ((done - first) / period + 1) * period;
  }
  return anchor_cycle_ + m * t;
}

uint32_t Timer::count_at(uint64_t cycle) const {
  if (!running_) return cnt_->value;
  if (waiting() && !udis()) {
    // The first overflow loads the waiting values.
    const uint64_t u = anchor_cycle_ + ticks_to_first_overflow() * tick_cycles();
    if (cycle >= u) {
      const uint64_t ticks = (cycle - u) / (static_cast<uint64_t>(psc_reg_->value) + 1);
      return advance(0, ticks, arr_reg_->value);
    }
  }
  const uint64_t elapsed = cycle > anchor_cycle_ ? cycle - anchor_cycle_ : 0;
  return advance(anchor_value_, elapsed / tick_cycles(), arr_);
}

// ---------------------------------------------------------------- what is due

Timer::Due Timer::due_captures_landing(uint32_t sr, uint32_t ccr1) const {
  const uint64_t now = clock_.now();
  for (const Pending& p : captures_) {
    if (p.cycle > now) break;
    ccr1 = count_at(p.cycle);
    if (sr & kCC1IF) sr |= kCC1OF;
    sr |= kCC1IF;
  }
  return {sr, ccr1};
}

uint32_t Timer::sr_now() const {
  uint32_t sr = due_captures(sr_->value, ccr_[0]->value).sr;
  if (overflow_kept(clock_.now())) return sr;
  if (const auto u = relevant_overflow(); u && *u <= clock_.now()) sr |= kUIF;
  return sr;
}

uint32_t Timer::status() const { return sr_now(); }

uint32_t Timer::ccr1() const {
  if (!capture_mode()) return ccr_[0]->value;
  return due_captures(sr_->value, ccr_[0]->value).ccr1;
}

void Timer::land_captures_due(uint64_t by) {
  while (!captures_.empty() && captures_.front().cycle <= by) {
    const Pending p = captures_.front();
    captures_.erase(captures_.begin());
    capture(p.cycle);  // a change
    if (capture_listener_) capture_listener_(p.tag, p.cycle, ccr_[0]->value);
  }
}

void Timer::settle(bool keep) {
  const uint64_t now = clock_.now();
  if (nothing_due(now)) {
    seen_ = now;  // the first relevant overflow after it is still the one kept
    return;
  }
  // Captures first: their counts come from the state before any overflow lands.
  land_captures(now);
  if (!running_) {  // a stopped counter has no overflow to land, now or later
    seen_ = now;
    if (keep) {
      overflow_after_seen_ = UINT64_MAX;
      overflow_kept_at_ = changes();
    }
    return;
  }
  const bool loaded = load_due_by(now);
  if (const auto u = relevant_overflow(); u && *u <= now && (sr_->value & kUIF) == 0) {
    sr_->value |= kUIF;
    changed();
  }
  seen_ = now;
  if (keep) {
    const auto next = relevant_overflow();
    overflow_after_seen_ = next ? *next : UINT64_MAX;
    overflow_kept_at_ = changes();
  }
  if (loaded) hooks().after();  // the values in effect have changed
}

bool Timer::load_waiting_by(uint64_t cycle) {
  const auto u = relevant_overflow();
  if (!u || *u > cycle || *u > clock_.now()) return false;
  land_captures(*u);   // counted with the values before the update
  anchor_cycle_ = *u;  // the counter is 0 at the overflow; set_cycle_ stays
  anchor_value_ = 0;
  load_preloads();
  sr_->value |= kUIF;
  changed();
  return true;
}

void Timer::sync() {
  hooks().before();
  settle();
}

void Timer::load_preloads() {
  psc_ = psc_reg_->value;
  arr_ = arr_reg_->value;
  for (int i = 0; i < 3; ++i) {
    if (i == 0 && capture_mode()) continue;
    ccr_active_[static_cast<size_t>(i)] = ccr_[static_cast<size_t>(i)]->value;
  }
}

void Timer::update_event(bool from_ug) {
  load_preloads();
  if (!(from_ug && (cr1_->value & kURS) != 0)) sr_->value |= kUIF;
}

void Timer::anchor(uint32_t value) {
  value &= 0xFFFFu;
  if (running_) {
    anchor_cycle_ = clock_.now();
    anchor_value_ = value;
    set_cycle_ = anchor_cycle_;
  }
  cnt_->value = value;
}

void Timer::rebase() {
  // Only called with nothing due (after settle): the count formula holds up to now.
  const uint64_t t = tick_cycles();
  const uint64_t now = clock_.now();
  const uint64_t ticks = now > anchor_cycle_ ? (now - anchor_cycle_) / t : 0;
  anchor_value_ = advance(anchor_value_, ticks, arr_);
  anchor_cycle_ += ticks * t;
}

// ---------------------------------------------------------------- capture

bool Timer::input_edge(uint64_t edge, uint64_t tag) {
  cancel_capture(tag);
  if (!capture_enabled()) return false;
  const Pending p{edge + kCaptureLatency, tag};
  const auto at = std::upper_bound(captures_.begin(), captures_.end(), p.cycle,
                                   [](uint64_t c, const Pending& q) { return c < q.cycle; });
  captures_.insert(at, p);
  changed();
  return true;
}

void Timer::cancel_capture(uint64_t tag) {
  if (std::erase_if(captures_, [tag](const Pending& p) { return p.tag == tag; }) != 0) changed();
}

void Timer::drop_captures() {
  std::vector<Pending> dropped;
  dropped.swap(captures_);  // within a write: counted as its change
  if (capture_listener_) {
    for (const Pending& p : dropped) capture_listener_(p.tag, p.cycle, std::nullopt);
  }
}

void Timer::capture(uint64_t cycle) {
  ccr_[0]->value = count_at(cycle);
  if (sr_->value & kCC1IF) sr_->value |= kCC1OF;
  sr_->value |= kCC1IF;
  changed();
}

// ---------------------------------------------------------------- fast-forward

std::optional<uint64_t> Timer::next_event() const {
  std::optional<uint64_t> next;
  if (!captures_.empty()) next = captures_.front().cycle;
  if (const auto u = relevant_overflow(); u && (!next || *u < *next)) next = u;
  return next;
}

void Timer::hash_state(StateHash& h) const {
  RegisterBlock::hash_state(h);
  h.add(running_).add(anchor_cycle_).add(anchor_value_).add(set_cycle_).add(starts_);
  h.add(psc_).add(arr_);
  for (uint32_t c : ccr_active_) h.add(c);
  h.add(captures_.size());
  for (const Pending& p : captures_) h.add(p.cycle).add(p.tag);
}

void Timer::on_reset() {
  running_ = false;
  anchor_cycle_ = 0;
  anchor_value_ = 0;
  set_cycle_ = clock_.now();
  seen_ = clock_.now();
  psc_ = 0;
  arr_ = 0xFFFF;
  ccr_active_.fill(0);
  captures_.clear();
  hooks().after();
}

}  // namespace vb
