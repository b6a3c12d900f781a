// The run's summary on stdout and its pass log (CSV).
#pragma once

#include <ostream>

#include "record.h"

namespace tk {

// Per touched key: when its state went on after the touch and off after the
// release; then simulated and wall time.
void print_summary(const RunRecord& record);

// One row per enabled key and evaluation pass.
void write_pass_log(std::ostream& out, const RunRecord& record);

}  // namespace tk
