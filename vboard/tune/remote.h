// A real board under the live page, through any GDB server: the library's
// globals are found by name in the image's symbols and polled at a set rate
// (interrupt, read, continue); threshold and setting edits are written into
// the target at its next TSC_Start (a breakpoint there, then the write).
// There are no touch, fault, noise or pace controls: the fingers are real.
#pragma once

#include <memory>
#include <string>

#include "feed.h"
#include "vboard/scenario.h"

namespace tune {

struct RemoteOptions {
  std::string address;  // HOST:PORT
  std::string image;    // the ELF the target runs
  vb::Scenario scenario;  // its outputs name the lamps
  double poll_hz = 20;
  double publish_hz = 30;
};

std::unique_ptr<Tuner> make_remote(const RemoteOptions& options);

}  // namespace tune
