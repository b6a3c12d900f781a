// How a block lets the measurement model follow it.
#pragma once

namespace vb {

// What follows a block: `block_sync` runs before a block shows or changes state
// that the measurement may have changed on its own since the last access (so
// a capture that is due by now lands first); `block_changed` runs after a
// write or a reset that may change what a running measurement needs;
// `block_levels_changed` runs instead of it after a write that changes only
// output levels (a GPIO's ODR), which no measurement set-up reads.
class BlockListener {
 public:
  virtual void block_sync() = 0;
  virtual void block_changed() = 0;
  virtual void block_levels_changed() { block_changed(); }

 protected:
  ~BlockListener() = default;
};

// A block's hooks: its listener, if any (a pointer, not a callable: the hooks
// run at every access of the block).
struct BlockHooks {
  BlockListener* listener = nullptr;

  void before() const {
    if (listener != nullptr) listener->block_sync();
  }
  void after() const {
    if (listener != nullptr) listener->block_changed();
  }
  void after_levels() const {
    if (listener != nullptr) listener->block_levels_changed();
  }
};

}  // namespace vb
