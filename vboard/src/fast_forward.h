// The board's fast-forward: the detector of loop iterations that change
// nothing, kept per loop head (Board::FastForward), used by the board's host
// callbacks (board.cpp) and by Board::fast_forward_at() (fast_forward.cpp).
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vboard/board.h"

namespace vb {

// Fast-forward. At every taken backward branch the core is at the head of a
// loop. For each head seen lately the detector keeps the core's state and a
// mark of "anything else happened" (an entry callback ran, a read returned a
// value that changes with time alone). When a head comes round with both as
// they were, it compares RAM (a copy, unless no store changed a byte since) and
// the models' fingerprint with those of the last such visit: all equal, the
// iteration changed nothing at all (what it stored, it stored back), so every
// following iteration does the same and takes the same cycles, until a model's
// next event. Time moves on by as
// many whole iterations as end at or before that event (and the run's deadline),
// and the next iteration runs for real from the same head at the same phase.
struct Board::FastForward {
  struct Head {
    bool valid = false;
    uint32_t pc = 0;
    uint64_t dirt = 0;
    uint64_t cycle = 0;
    uint64_t traced = 0;
    CoreState state;
    // RAM and the models' fingerprint at the last visit with the same core state.
    // With chunk stamps, `ram` holds only the chunks marked in `own`; the others
    // are as in the board's base copy.
    bool snapshot = false;
    std::vector<uint8_t> ram;
    uint64_t own = 0;
    uint64_t ram_changes = 0;
    std::optional<uint64_t> fingerprint;
    // Looks that found a change (another core state, or, but for the skipper,
    // RAM or the models) since the last that found none.
    uint32_t misses = 0;
    uint64_t used = 0;  // the detector's visit count at its last visit
  };
  // Two heads per slot of the core's pauses: code a multiple of the table's
  // span apart (a function's loop and a return point in another) shares a
  // slot, and a head that took the slot of another on every visit would lose
  // what the other knew (its pause, its misses) each time.
  static constexpr size_t kSlots = Core::kBackwardPauseSlots;  // a head's slot is its pause's
  static constexpr size_t kWays = 2;
  // The longest pause: a look every 31st visit at most. 31 is prime, so a head
  // that goes round a fixed cycle of states (a function called from a few
  // places in turn) is not looked at in step with the cycle, finding the same
  // state at every look and comparing all of RAM for nothing.
  static constexpr uint32_t kMaxPause = 30;
  bool enabled = false;
  Core* core = nullptr;  // keeps the pauses (visits passed over) of the heads
  std::span<const uint64_t> stamps;  // the core's RAM chunk stamps (ram_chunk_stamps()), at most 64 chunks
  uint64_t dirt = 0;       // bumped by anything a skip would have to repeat
  uint64_t deadline = 0;   // core cycle at which the present run ends
  std::vector<Head> heads = std::vector<Head>(kSlots * kWays);
  uint64_t visits = 0;
  // The head that skipped last, while it holds the same loop head: it is looked
  // at every visit (RAM and models too), the others back off.
  Head* skipper = nullptr;
  // A copy of RAM shared by the heads' snapshots: a chunk that no store has
  // changed since it was taken (stamp <= base_changes) is as in the copy, and a
  // snapshot need not copy it. Taken anew once the heads are forgotten.
  bool base_valid = false;
  std::vector<uint8_t> base;
  uint64_t base_changes = 0;

  // The chunks whose stamp is past `since`, as bits, looked at four at a time
  // (most visits find one or two among many). At most 64 chunks.
  static uint64_t changed_since(std::span<const uint64_t> stamps, uint64_t since) {
    const uint64_t* stamp = stamps.data();
    const size_t chunks = stamps.size();
    uint64_t changed = 0;
    size_t i = 0;
    for (; i + 4 <= chunks; i += 4) {
      const uint64_t four = static_cast<uint64_t>(stamp[i] > since) | static_cast<uint64_t>(stamp[i + 1] > since) << 1 |
                            static_cast<uint64_t>(stamp[i + 2] > since) << 2 |
                            static_cast<uint64_t>(stamp[i + 3] > since) << 3;
      changed |= four << i;
    }
    for (; i < chunks; ++i) changed |= static_cast<uint64_t>(stamp[i] > since) << i;
    return changed;
  }

  // A two-way table of heads: a head takes a way of the slot of its address
  // (the slot of its pause in the core too), the one it holds or else the one
  // visited least lately.
  Head& head(uint32_t pc) {
    Head* way = &heads[(pc >> 1) % kSlots * kWays];
    Head* h = &way[0];
    for (size_t i = 0; i < kWays; ++i) {
      if (way[i].valid && way[i].pc == pc) {
        h = &way[i];
        break;
      }
      if (!way[i].valid || way[i].used < h->used) h = &way[i];
    }
    h->used = ++visits;
    return *h;
  }

  // Every host change: a write to RAM from outside changes bytes without
  // stamps, so the base copy goes with the heads.
  void forget() {
    for (auto& h : heads) h.valid = false;
    base_valid = false;
    core->clear_backward_pauses();
  }

  // Passes over the next visits of a head that found something changed, the
  // more the more often in a row (up to kMaxPause). The core counts them: a
  // visit passed over costs it no call.
  void back_off(Head& h) {
    h.misses = std::min<uint32_t>(h.misses + 1, 8);
    const uint32_t pause = h.misses > 2 ? (1u << (h.misses - 2)) - 1 : 0;
    core->pause_backward_calls(h.pc, std::min<uint32_t>(pause, kMaxPause));
  }
};

}  // namespace vb
