// How a block lets the measurement model follow it.
#pragma once

#include <functional>

namespace vb {

// `sync` runs before a block shows or changes state that the measurement may
// have changed on its own since the last access (so a capture that is due by now
// lands first); `changed` runs after a write or a reset that may change what a
// running measurement needs. Both may be empty.
struct BlockHooks {
  std::function<void()> sync;
  std::function<void()> changed;

  void before() const {
    if (sync) sync();
  }
  void after() const {
    if (changed) changed();
  }
};

}  // namespace vb
