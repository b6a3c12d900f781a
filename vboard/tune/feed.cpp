/*
 * Hands board snapshots from a writer to waiting readers. Publishing appends under the mutex and
 * then wakes them; a reader passes the version it last saw to get the next. Closing also wakes
 * them, and later waits return nothing.
 */
#include "feed.h"

namespace tune {

void Feed::publish(std::string state, std::string update) {
  {
    std::lock_guard lock(mutex_);
    kept_.push_back({++version_, std::move(state), std::move(update)});
    while (kept_.size() > kKept) kept_.pop_front();
  }
  changed_.notify_all();
}

Snapshot Feed::latest() const {
  std::lock_guard lock(mutex_);
  if (kept_.empty()) return {0, "{}", "{}"};
  return kept_.back();
}

std::optional<Snapshot> Feed::next(uint64_t seen, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout, [&] { return closed_ || version_ > seen; });
  if (closed_ || version_ <= seen) return std::nullopt;
  // Seen 10 with 12 to 75 kept returns 12.
  for (const auto& s : kept_) {
    if (s.version > seen) return s;
  }
  return kept_.back();
}

void Feed::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
}

bool Feed::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

}  // namespace tune
