#include "vboard/models/timer.h"

namespace vb {

Timer::Timer(std::string name, const Clock& clock) : RegisterBlock(std::move(name)), clock_(clock) {
  auto notify = [this](Register&, uint32_t) {
    hooks_.before();
    hooks_.after();
  };

  cr1_ = &add("CR1", kCR1, 2);
  cr1_->writable = 0x03FF;
  cr1_->on_write = [this](Register& r, uint32_t) {
    hooks_.before();
    const bool on = (r.value & 1u) != 0;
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
    }
    hooks_.after();
  };
  add("CR2", kCR2, 2).on_write = notify;
  add("SMCR", kSMCR, 2).on_write = notify;

  sr_ = &add("SR", kSR, 2);
  sr_->on_read = [this](Register& r) {
    hooks_.before();  // a capture due by now lands first
    return r.value;
  };
  sr_->on_write = [this](Register& r, uint32_t old) {
    // Bits are cleared by writing 0 and never set by a write; a capture due
    // before the write lands first.
    const uint32_t written = r.value;
    r.value = old;
    hooks_.before();
    r.value &= written;
    hooks_.after();
  };

  Register& egr = add("EGR", kEGR, 2);
  egr.on_write = [this](Register& r, uint32_t) {
    const bool update = (r.value & 1u) != 0;
    r.value = 0;
    hooks_.before();
    if (update) anchor(0);
    hooks_.after();
  };

  ccmr1_ = &add("CCMR1", kCCMR1, 2);
  ccmr1_->on_write = notify;
  add("CCMR2", kCCMR2, 2).on_write = notify;
  add("CCER", kCCER, 2).on_write = notify;

  cnt_ = &add("CNT", kCNT, 4);
  cnt_->writable = 0xFFFF;
  cnt_->on_read = [this](Register&) { return count(); };
  cnt_->on_write = [this](Register& r, uint32_t old) {
    const uint32_t v = r.value;
    r.value = old;
    hooks_.before();
    anchor(v);
    hooks_.after();
  };

  Register& psc = add("PSC", kPSC, 2);
  psc.on_write = [this](Register& r, uint32_t) {
    hooks_.before();
    if (running_) {
      const uint64_t set = set_cycle_;
      anchor(count());
      set_cycle_ = set;
    }
    psc_ = r.value;
    hooks_.after();
  };
  Register& arr = add("ARR", kARR, 4, 0xFFFF);
  arr.writable = 0xFFFF;
  arr.on_write = [this](Register& r, uint32_t) {
    hooks_.before();
    if (running_) {
      // Keep the count and the cycle the counter was last set at: only the wrap changes.
      const uint64_t set = set_cycle_;
      anchor(count());
      set_cycle_ = set;
    }
    arr_ = r.value;
    hooks_.after();
  };

  ccr1_ = &add("CCR1", kCCR1, 4);
  ccr1_->writable = 0xFFFF;
  ccr1_->on_read = [this](Register& r) {
    hooks_.before();
    return r.value;
  };
  ccr1_->after_read = [this](Register&) {
    if (capture_mode()) sr_->value &= ~kCC1IF;
  };
  ccr1_->on_write = [this](Register& r, uint32_t old) {
    const uint32_t written = r.value;
    r.value = old;
    hooks_.before();
    if (!capture_mode()) r.value = written;  // in capture mode it holds the capture
    hooks_.after();
  };
  for (uint32_t off : {kCCR2, kCCR3}) {
    Register& ccr = add(off == kCCR2 ? "CCR2" : "CCR3", off, 4);
    ccr.writable = 0xFFFF;
    ccr.on_write = notify;
  }
  add("BDTR", kBDTR, 2).on_write = notify;
  RegisterBlock::reset();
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

uint32_t Timer::count_at(uint64_t cycle) const {
  if (!running_) return cnt_->value;
  const uint64_t elapsed = cycle > anchor_cycle_ ? cycle - anchor_cycle_ : 0;
  const uint64_t ticks = elapsed / (static_cast<uint64_t>(psc_) + 1);
  const uint64_t s = anchor_value_;
  const uint64_t top = arr_;
  if (s <= top) return static_cast<uint32_t>((s + ticks) % (top + 1));
  // Above ARR: up to 0xFFFF first, then round from 0.
  const uint64_t to_wrap = 0x10000 - s;
  if (ticks < to_wrap) return static_cast<uint32_t>(s + ticks);
  return static_cast<uint32_t>((ticks - to_wrap) % (top + 1));
}

void Timer::capture(uint64_t cycle) {
  ccr1_->value = count_at(cycle);
  if (sr_->value & kCC1IF) sr_->value |= kCC1OF;
  sr_->value |= kCC1IF;
}

uint32_t Timer::status() const { return peek(kSR); }
uint32_t Timer::ccr1() const { return peek(kCCR1); }

void Timer::on_reset() {
  running_ = false;
  anchor_cycle_ = 0;
  anchor_value_ = 0;
  set_cycle_ = clock_.now();
  psc_ = 0;
  arr_ = 0xFFFF;
  hooks_.after();
}

}  // namespace vb
