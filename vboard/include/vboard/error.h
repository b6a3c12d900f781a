#pragma once

#include <stdexcept>
#include <string>

namespace vb {

// Everything the board reports as wrong: bad input files, unserved or wrongly
// sized accesses, core faults, firmware that does not return when called.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace vb
