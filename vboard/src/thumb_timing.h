// Cycle costs of Thumb instructions on a Cortex-M0 (no wait states, single-cycle
// multiplier): what the board's clock advances by per executed instruction.
#pragma once

#include <cstdint>

namespace vb::thumb {

struct Cost {
  uint8_t cycles;       // cost when a branch is not taken, or for any other instruction
  uint8_t length;       // 2 or 4 bytes
  bool cond_branch;     // taken: 2 more cycles
};

// hw1 is the first halfword, hw2 the next (used by 32-bit encodings only).
inline Cost cost(uint16_t hw1, uint16_t /*hw2*/) {
  const unsigned top5 = hw1 >> 11;
  if (top5 == 0x1D || top5 == 0x1E || top5 == 0x1F) {
    // 32-bit encodings: BL (4), MSR/MRS (4), DMB/DSB/ISB (4).
    return {4, 4, false};
  }
  const unsigned top4 = hw1 >> 12;
  switch (top4) {
    case 0x0: case 0x1: case 0x2: case 0x3:  // shifts, add/sub, mov/cmp immediate
      return {1, 2, false};
    case 0x4:
      if ((hw1 & 0xF800) == 0x4800) return {2, 2, false};  // LDR literal
      if ((hw1 & 0xFF00) == 0x4700) return {3, 2, false};  // BX, BLX register
      if ((hw1 & 0xFC00) == 0x4400) {                      // ADD, CMP, MOV high registers
        const unsigned rd = ((hw1 >> 4) & 0x8) | (hw1 & 0x7);
        const unsigned op = (hw1 >> 8) & 0x3;
        return {static_cast<uint8_t>((op != 1 && rd == 15) ? 3 : 1), 2, false};
      }
      return {1, 2, false};  // data processing, MULS
    case 0x5: case 0x6: case 0x7: case 0x8: case 0x9:  // loads and stores
      return {2, 2, false};
    case 0xA:  // ADR, ADD SP
      return {1, 2, false};
    case 0xB: {
      const unsigned regs = __builtin_popcount(hw1 & 0xFF);
      if ((hw1 & 0xFE00) == 0xB400) return {static_cast<uint8_t>(1 + regs + ((hw1 >> 8) & 1)), 2, false};  // PUSH
      if ((hw1 & 0xFE00) == 0xBC00) {  // POP, with PC: a branch
        return {static_cast<uint8_t>(((hw1 & 0x100) ? 4 : 1) + regs), 2, false};
      }
      return {1, 2, false};  // SP adjust, extend, REV, CPS, hints, BKPT
    }
    case 0xC:  // STM, LDM
      return {static_cast<uint8_t>(1 + __builtin_popcount(hw1 & 0xFF)), 2, false};
    case 0xD:
      if ((hw1 & 0x0E00) == 0x0E00) return {1, 2, false};  // UDF, SVC
      return {1, 2, true};                                   // B<cond>
    default:  // 0xE: B
      return {3, 2, false};
  }
}

}  // namespace vb::thumb
