// Fast-forward at a loop head: the look at the core, RAM and the models, and
// the skip of whole iterations up to the models' next event.
#include "fast_forward.h"

#include <cstring>

#include "vboard/state_hash.h"

namespace vb {

void Board::fast_forward_at(uint32_t target) {
  FastForward& f = *ff_;
  const uint64_t now = core_->cycle();
  FastForward::Head* h = &f.head(target);
  if (!h->valid || h->pc != target) {
    if (f.skipper == h) f.skipper = nullptr;
    // The slot's pause ends: the replaced head's, or the other way's (that head
    // is only looked at sooner).
    f.core->pause_backward_calls(target, 0);
    std::vector<uint8_t> ram = std::move(h->ram);  // its storage is kept for the next snapshot
    const uint64_t used = h->used;
    *h = FastForward::Head{};
    h->ram = std::move(ram);
    h->used = used;
    h->valid = true;
    h->pc = target;
    h->cycle = now + 1;  // never equal: the first visit only records
  }
  const bool quiet = h->cycle <= now && h->dirt == f.dirt;  // cheap tests before the core's state
  const CoreState state = core_->state();
  auto record = [&] {
    h->dirt = f.dirt;
    h->cycle = now;
    h->traced = bus_.traced();
    h->state = state;
  };
  const bool core_same = quiet && h->state == state;
  const bool skipper = f.skipper == h;
  if (!core_same && !skipper) {
    // A head whose state keeps changing (a function called with other
    // arguments each time) is looked at less often: the core passes over its
    // next visits (back_off()). Comparing any two visits is sound: if
    // nothing at all changed from one to the other, the stretch between them
    // repeats, however many turns it holds.
    h->snapshot = false;
    f.back_off(*h);
    record();
    return;
  }
  // RAM and the models, looked at when the core is as it was at the last visit,
  // and at every visit of a head that has been skipped from before (a loop that
  // waits again and again, such as a main loop polling a measurement): then
  // two visits in a row that find nothing changed are enough. RAM is compared
  // (and its copy brought up to date) only where a store changed it since: in
  // chunks, where the core keeps their change counts.
  const uint64_t changes = core_->ram_changes();
  const uint64_t period = now - h->cycle;
  const bool had_snapshot = h->snapshot, had_fingerprint = h->fingerprint.has_value();
  bool ram_same = h->snapshot && changes == h->ram_changes;
  const std::span<const uint64_t> stamps = f.stamps;
  if (!h->snapshot) {
    // A new snapshot copies only the chunks changed since the base copy.
    if (!f.base_valid) {
      f.base = ram_;
      f.base_changes = changes;
      f.base_valid = true;
    }
    h->ram.resize(ram_.size());
    h->own = FastForward::changed_since(stamps, f.base_changes);
    for (uint64_t c = h->own; c != 0; c &= c - 1) {
      const size_t at = static_cast<size_t>(__builtin_ctzll(c)) * Core::kRamChunk;
      std::memcpy(h->ram.data() + at, ram_.data() + at, std::min<size_t>(Core::kRamChunk, ram_.size() - at));
    }
  } else if (!ram_same) {
    // RAM is compared (and the snapshot brought up to date) only in the chunks a
    // store changed since the last visit.
    ram_same = true;
    for (uint64_t c = FastForward::changed_since(stamps, h->ram_changes); c != 0; c &= c - 1) {
      const unsigned chunk = static_cast<unsigned>(__builtin_ctzll(c));
      const size_t at = chunk * Core::kRamChunk;
      const size_t n = std::min<size_t>(Core::kRamChunk, ram_.size() - at);
      const uint8_t* was = (h->own >> chunk & 1) ? h->ram.data() + at : f.base.data() + at;
      if (std::memcmp(was, ram_.data() + at, n) != 0) {
        ram_same = false;
        std::memcpy(h->ram.data() + at, ram_.data() + at, n);
        h->own |= uint64_t{1} << chunk;
      }
    }
  }
  h->snapshot = true;
  h->ram_changes = changes;
  StateHash hash;
  models_->fingerprint(hash);
  const uint64_t fp = hash.value();
  const bool models_same = h->fingerprint == fp;
  h->fingerprint = fp;
  if (!core_same || !ram_same || !models_same || period == 0) {
    // A head that compared RAM and the models and found a change is looked at
    // less often too, unless it is the skipper.
    if (core_same && !skipper && had_snapshot && had_fingerprint) {
      f.back_off(*h);  // the snapshot just brought up to date is the one to compare with
    }
    record();
    return;
  }
  h->misses = 0;
  // The last iteration changed nothing: skip whole ones up to the next event.
  uint64_t limit = f.deadline;
  if (const auto next = models_->next_event()) limit = std::min(limit, *next + epoch_);
  const uint64_t k = limit > now ? (limit - now) / period : 0;
  if (k == 0) {
    record();
    return;
  }
  const uint64_t span = k * period;
  if (bus_.tracing() && bus_.traced() != h->traced) {  // an iteration without accesses leaves no mark
    Access m;
    m.kind = Access::Kind::Repeat;
    m.cycle = now - epoch_;
    m.pc = target;
    m.repeat = k;
    m.span = static_cast<uint32_t>(bus_.traced() - h->traced);
    m.period = period;
    bus_.mark(m);
  }
  core_->advance(span);  // the clock follows
  skipped_cycles_ += span;
  // One skipper at a time: in a loop with several heads one is enough.
  f.skipper = h;
  h->cycle = now + span;
  h->traced = bus_.traced();
}

}  // namespace vb
