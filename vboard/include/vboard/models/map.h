// Where the board's peripheral blocks live and which RCC enable bit clocks each.
#pragma once

#include <cstdint>

#include "vboard/bus.h"

namespace vb::map {

inline constexpr uint32_t kRccBase = 0x40021000;
inline constexpr uint32_t kFlashBase = 0x40022000;
inline constexpr uint32_t kSyscfgBase = 0x40010000;
inline constexpr uint32_t kCompBase = 0x4001001C;  // COMP CSR
inline constexpr uint32_t kDacBase = 0x40010020;   // DAC CTRL, then DATA1
inline constexpr uint32_t kTouchBase = 0x40024000;
inline constexpr uint32_t kGpioABase = 0x48000000;
inline constexpr uint32_t kGpioBBase = 0x48000400;
inline constexpr uint32_t kGpioCBase = 0x48000800;
inline constexpr uint32_t kGpioDBase = 0x48000C00;
inline constexpr uint32_t kGpioFBase = 0x48001400;
inline constexpr uint32_t kTim1Base = 0x40012C00;
inline constexpr uint32_t kTim3Base = 0x40000400;

// Sizes the bus serves: a whole 1 KiB slot for most blocks, so an access to an
// undeclared offset reaches the block and is refused by it. SYSCFG, COMP and the
// DAC share one slot and are served only as far as their registers go.
inline constexpr uint32_t kSlot = 0x400;
inline constexpr uint32_t kSyscfgSize = kCompBase - kSyscfgBase;  // 0x1C
inline constexpr uint32_t kCompSize = kDacBase - kCompBase;       // 4
inline constexpr uint32_t kDacSize = 8;

// RCC enable registers (offsets in RCC) and the clock gates of the blocks.
inline constexpr uint32_t kAhbEnr = 0x14;
inline constexpr uint32_t kApb2Enr = 0x18;
inline constexpr uint32_t kApb1Enr = 0x1C;

inline constexpr ClockGate kGpioAGate{kAhbEnr, 17};
inline constexpr ClockGate kGpioBGate{kAhbEnr, 18};
inline constexpr ClockGate kGpioCGate{kAhbEnr, 19};
inline constexpr ClockGate kGpioDGate{kAhbEnr, 20};
inline constexpr ClockGate kGpioFGate{kAhbEnr, 22};
inline constexpr ClockGate kTouchGate{kAhbEnr, 24};
inline constexpr ClockGate kSyscfgGate{kApb2Enr, 0};  // SYSCFG, COMP and DAC
inline constexpr ClockGate kTim1Gate{kApb2Enr, 11};
inline constexpr ClockGate kTim3Gate{kApb1Enr, 1};

}  // namespace vb::map
