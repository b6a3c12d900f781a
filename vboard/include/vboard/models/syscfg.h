// SYSCFG: CFGR1 (word 0), which the start-up code clears when it finds the
// system-memory table mapped at address 0. Stored only; the memory map itself is
// the board's.
#pragma once

#include <cstdint>

#include "vboard/registers.h"

namespace vb {

class Syscfg : public RegisterBlock {
 public:
  static constexpr uint32_t kCFGR1 = 0x00;

  Syscfg() : RegisterBlock("SYSCFG") { add("CFGR1", kCFGR1, 4); }
};

}  // namespace vb
