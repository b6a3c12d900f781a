// How a block lets the measurement model follow it.
#pragma once

#include <functional>

namespace vb {

// `sync` runs before a block shows or changes state that the measurement may
// have changed on its own since the last access (so a capture that is due by now
// lands first); `changed` runs after a write or a reset that may change what a
// running measurement needs. `levels_changed` runs instead of `changed` after a
// write that changes only output levels (a GPIO's ODR), which no measurement
// set-up reads; without it, `changed` runs. All may be empty.
struct BlockHooks {
  std::function<void()> sync;
  std::function<void()> changed;
  std::function<void()> levels_changed;

  void before() const {
    if (sync) sync();
  }
  void after() const {
    if (changed) changed();
  }
  void after_levels() const {
    if (levels_changed) {
      levels_changed();
    } else {
      after();
    }
  }
};

}  // namespace vb
