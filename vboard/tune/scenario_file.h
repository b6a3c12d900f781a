// A scenario as the JSON file `tk-vboard --scenario` reads (the format in
// vboard/include/vboard/scenario.h): what the page saves of a session.
#pragma once

#include <string>

#include "vboard/scenario.h"

namespace tune {

// Times are written with every digit a double needs, so that the events play
// again at the very cycles they were applied at.
std::string scenario_json(const vb::Scenario& scenario);

}  // namespace tune
