// The Unicorn engine (Debian's 2.0.1) behind the core interface: the reference
// that the board's own core is held against.
//
// What it does not do as a Cortex-M0 does, and the board accepts in a reference:
//   - no exception entry: SVC and every fault stop the run (CoreStop::Fault) even
//     when faults should go to the firmware's handler; there is no EXC_RETURN;
//   - cycles from the Cortex-M0 timing table without flash wait states;
//   - a run started with `UC_MODE_MCLASS` would behave as a Cortex-M33 (divide
//     instructions, unaligned loads), so the engine runs in plain Thumb mode with
//     the Cortex-M0 model, where MRS/MSR of the M-profile special registers
//     beyond PRIMASK are not reliable.
#pragma once

#include <memory>

#include "vboard/core.h"

namespace vb {

std::unique_ptr<Core> make_unicorn_core(CoreHost& host);

}  // namespace vb
