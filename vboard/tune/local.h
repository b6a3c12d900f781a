// The virtual board under the live page: boots the image, plays the
// scenario's events and runs for ever on a thread of its own, paced to real
// time (or a factor of it, or as fast as the host can), paused or stepped one
// evaluation pass at a time; the page's touches, faults, noise changes and
// setting edits reach it as commands, carried out between two slices of its run.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "feed.h"
#include "run.h"
#include "vboard/scenario.h"

namespace tune {

struct LocalOptions {
  std::string image;
  vb::Scenario scenario;
  std::optional<uint64_t> seed;
  tk::Engine engine;
  double pace = 1.0;             // simulated seconds per wall second; 0: as fast as the host can
  double publish_hz = 30;        // snapshots per wall second
  bool start_paused = false;
};

std::unique_ptr<Tuner> make_local(const LocalOptions& options);

}  // namespace tune
