// Shared helpers of the start-up, clock, driver, application and end-to-end
// tests: the memory layout and register addresses the firmware is built for,
// boards that start cold from reset, running to an exact code address, folding a
// stretch of the bus trace into register operations, and the register sequence
// that GPIO_Init makes for one pin.
#pragma once

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <vector>

#include "trace.h"
#include "vboard/board.h"

namespace tk_boot {

using tk_test::And;
using tk_test::Op;
using tk_test::Or;
using tk_test::Read;
using tk_test::Store;

// ---------------------------------------------------------------- memory layout

// RAM: the initialised variable's word, then the zero-initialised variables, 400
// bytes in all, which start-up initialises; then CSTACK, 1 KiB, 8-byte aligned,
// placed after room for 408 bytes of globals, so that its top, the initial stack
// pointer, is 0x20000598.
inline constexpr uint32_t kRamBase = 0x20000000;
inline constexpr uint32_t kGlobalsSize = 400;
inline constexpr uint32_t kGlobalsEnd = kRamBase + kGlobalsSize;  // 0x20000190
inline constexpr uint32_t kStackSize = 1024;
inline constexpr uint32_t kStackTop = 0x20000598;
inline constexpr uint32_t kStackBase = kStackTop - kStackSize;  // 0x20000198
static_assert(kStackBase % 8 == 0 && kGlobalsEnd <= kStackBase);
// Free RAM above the stack for records passed to a function by pointer.
inline constexpr uint32_t kScratch = 0x20001000;

inline constexpr uint32_t kFlashBase = 0x08000000;
inline constexpr uint32_t kVectorWords = 48;

// ---------------------------------------------------------------- registers

inline constexpr uint32_t kRccAhbenr = 0x40021014;
inline constexpr uint32_t kGpioA = 0x48000000;
inline constexpr uint32_t kGpioB = 0x48000400;
inline constexpr uint32_t kGpioC = 0x48000800;
inline constexpr uint32_t kGpioD = 0x48000C00;
inline constexpr uint32_t kGpioF = 0x48001400;
inline constexpr uint32_t kModer = 0x00, kOtyper = 0x04, kOspeedr = 0x08, kPupdr = 0x0C, kOdr = 0x14, kBsrr = 0x18,
                          kBrr = 0x28;

// AHBENR clock-enable bits of the ports.
inline constexpr uint32_t kPortAClock = 1u << 17;
inline constexpr uint32_t kPortBClock = 1u << 18;
inline constexpr uint32_t kPortCClock = 1u << 19;
inline constexpr uint32_t kPortDClock = 1u << 20;
inline constexpr uint32_t kPortFClock = 1u << 22;

inline uint32_t PortBase(char port) {
  switch (port) {
    case 'A': return kGpioA;
    case 'B': return kGpioB;
    case 'C': return kGpioC;
    case 'D': return kGpioD;
    case 'F': return kGpioF;
  }
  ADD_FAILURE() << "no port " << port;
  return 0;
}

inline std::string PortName(char port) { return std::string("GPIO") + port; }

// ---------------------------------------------------------------- boards

// A board whose RAM holds `fill` at power-up, as the chip's RAM holds whatever it
// held: start-up has to zero and copy for itself.
inline vb::BoardOptions ColdBoot(uint8_t fill = 0xA5, vb::ModelOptions models = {}) {
  vb::BoardOptions o;
  o.trace = true;
  o.prepare_ram = false;
  o.ram_fill = fill;
  o.models = models;
  return o;
}

// Code address of a function (without the Thumb bit).
inline uint32_t CodeOf(const vb::Board& b, const std::string& function) { return b.symbol(function).address & ~1u; }

// Runs one translated block at a time until the core is about to execute the
// instruction at `address`, which must start a block (a call or branch target).
// The board then stands exactly there: trace, RAM and registers as of that moment.
inline bool RunTo(vb::Board& b, uint32_t address, uint64_t max_cycles = 4'000'000) {
  return b.run_until([&] { return b.pc() == address; }, max_cycles, 1);
}

inline bool RunToEntry(vb::Board& b, const std::string& function, uint64_t max_cycles = 4'000'000) {
  return RunTo(b, CodeOf(b, function), max_cycles);
}

// Runs from where the core stands up to the return of the function it is about
// to enter (the core must stand at the function's first instruction).
inline bool RunToReturn(vb::Board& b, uint64_t max_cycles = 4'000'000) {
  const uint32_t back = b.reg(vb::CoreReg::LR) & ~1u;
  return RunTo(b, back, max_cycles);
}

inline std::vector<uint8_t> Globals(const vb::Board& b) { return b.read_memory(kRamBase, kGlobalsSize); }

// ---------------------------------------------------------------- trace

// The bus accesses with index in [from, to), folded as tk_test::operations folds
// them: a read followed at once by a write of the same register is one
// read-modify-write.
inline std::vector<Op> Operations(const vb::Board& b, size_t from, size_t to) {
  const auto& t = b.bus().trace();
  if (to > t.size()) to = t.size();
  std::vector<Op> ops;
  for (size_t i = from; i < to; ++i) {
    if (t[i].kind != vb::Access::Kind::Bus) continue;  // PRIMASK and fast-forward marks
    const std::string reg = b.bus().register_name(t[i].address);
    if (!t[i].write && i + 1 < to && t[i + 1].kind == vb::Access::Kind::Bus && t[i + 1].write &&
        t[i + 1].address == t[i].address) {
      ops.push_back({Op::Kind::Modify, reg, t[i + 1].value, t[i].value});
      ++i;
    } else {
      ops.push_back({t[i].write ? Op::Kind::Store : Op::Kind::Read, reg, t[i].value});
    }
  }
  return ops;
}

inline std::vector<Op> Slice(const std::vector<Op>& ops, size_t from, size_t to) {
  if (from > ops.size()) from = ops.size();
  if (to > ops.size()) to = ops.size();
  return {ops.begin() + static_cast<std::ptrdiff_t>(from), ops.begin() + static_cast<std::ptrdiff_t>(to)};
}

// `actual` is exactly `expected`, in order.
inline ::testing::AssertionResult OpsAre(const std::vector<Op>& actual, const std::vector<Op>& expected) {
  size_t i = 0;
  while (i < actual.size() && i < expected.size() && tk_test::matches(expected[i], actual[i])) ++i;
  if (i == actual.size() && i == expected.size()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "register sequence differs at step " << i << "\nexpected:\n"
                                       << tk_test::listing(expected) << "actual:\n"
                                       << tk_test::listing(actual);
}

inline bool Touches(const Op& op, const std::string& prefix) { return op.reg.rfind(prefix, 0) == 0; }

// ---------------------------------------------------------------- GPIO_Init

enum : uint8_t { kModeIn = 0, kModeOut = 1, kModeAf = 2, kModeAn = 3 };
enum : uint8_t { kSpeedLevel1 = 0, kSpeedLevel2 = 1, kSpeedLevel3 = 3 };
enum : uint8_t { kPushPull = 0, kOpenDrain = 1 };
enum : uint8_t { kNoPull = 0, kPullUp = 1, kPullDown = 2 };

// What GPIO_Init does for each selected pin, pin 0 to 15 in ascending order: for
// output and alternate-function pins speed then output type, each cleared in one
// read-modify-write and set in the next; then, for every mode, mode and pull.
inline std::vector<Op> GpioInitSteps(char port, uint32_t pins, uint8_t mode, uint8_t speed, uint8_t otype, uint8_t pupd) {
  const std::string p = PortName(port);
  std::vector<Op> ops;
  for (uint32_t n = 0; n < 16; ++n) {
    if ((pins & (1u << n)) == 0) continue;
    const uint32_t field = 3u << (2 * n);
    if (mode == kModeOut || mode == kModeAf) {
      ops.push_back(And(p + ".OSPEEDR", ~field));
      ops.push_back(Or(p + ".OSPEEDR", uint32_t{speed} << (2 * n)));
      ops.push_back(And(p + ".OTYPER", 0xFFFFu & ~(1u << n)));
      ops.push_back(Or(p + ".OTYPER", uint32_t{otype} << n));
    }
    ops.push_back(And(p + ".MODER", ~field));
    ops.push_back(Or(p + ".MODER", uint32_t{mode} << (2 * n)));
    ops.push_back(And(p + ".PUPDR", ~field));
    ops.push_back(Or(p + ".PUPDR", uint32_t{pupd} << (2 * n)));
  }
  return ops;
}

// The GPIO_InitTypeDef record in RAM: GPIO_Pin (32 bits), then the four one-byte
// members Mode, Speed, OType, PuPd.
inline std::vector<uint8_t> GpioInitRecord(uint32_t pins, uint8_t mode, uint8_t speed, uint8_t otype, uint8_t pupd) {
  return {static_cast<uint8_t>(pins), static_cast<uint8_t>(pins >> 8), static_cast<uint8_t>(pins >> 16),
          static_cast<uint8_t>(pins >> 24), mode, speed, otype, pupd};
}

// ---------------------------------------------------------------- LEDs

struct LedPin {
  int key;
  char port;
  int pin;
};

// The eight LEDs, in the order the application writes them (keys 9 to 16).
inline const std::vector<LedPin>& Leds() {
  static const std::vector<LedPin> leds = {{9, 'C', 15},  {10, 'F', 1}, {11, 'C', 13}, {12, 'C', 14},
                                           {13, 'B', 9},  {14, 'B', 8}, {15, 'B', 7},  {16, 'B', 6}};
  return leds;
}

inline LedPin LedOf(int key) {
  for (const auto& l : Leds()) {
    if (l.key == key) return l;
  }
  ADD_FAILURE() << "key " << key << " has no LED";
  return {};
}

// The two further pins set up like the LEDs and held high for the whole run.
inline const std::vector<LedPin>& SparePins() {
  static const std::vector<LedPin> pins = {{0, 'B', 5}, {0, 'C', 12}};
  return pins;
}

}  // namespace tk_boot
