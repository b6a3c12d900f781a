// Register-sequence assertions on the board's bus trace.
//
// The trace is folded into operations: a read of a register followed at once by a
// write of the same register is one read-modify-write; a write alone is a plain
// store; a read alone is a read. Expectations name the register and the operation:
//   Or("GPIOB.MODER", 0x01000000)   read, then write of (read | mask)
//   And("TOUCH.CR", 0xF8000000)     read, then write of (read & mask)
//   Store("COMP.CSR", 0x00000609)   one write of exactly this value, no read before it
//   Read("TIM3.SR")                 one read
//   Exact("GPIOB.ODR", 0xFFFF, 0xEFFF)  read of exactly 0xFFFF, then write of 0xEFFF
// Or and And check only that the value written is the value read with the mask
// applied: when the register already holds the bits in their final state, a wrong
// mask passes. resolve() turns them into Exact operations for a known register
// state, so that a test run from a state where every mask bit shows (all ones,
// all zeros) checks the value read, the mask and the value written.
// On a mismatch the message lists both sequences readably.
#pragma once

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <string>
#include <vector>

#include "vboard/board.h"

namespace tk_test {

struct Op {
  enum class Kind { Read, Store, Or, And, Modify, Exact };
  Kind kind;
  std::string reg;
  uint32_t value = 0;   // Store: value; Or/And: mask; Modify, Exact: the value written
  uint32_t before = 0;  // Modify, Exact: the value read

  std::string text() const {
    switch (kind) {
      case Kind::Read: return reg + " read";
      case Kind::Store: return fmt::format("{} := 0x{:08X}", reg, value);
      case Kind::Or: return fmt::format("{} |= 0x{:08X}", reg, value);
      case Kind::And: return fmt::format("{} &= 0x{:08X}", reg, value);
      case Kind::Modify: return fmt::format("{} 0x{:08X} -> 0x{:08X}", reg, before, value);
      case Kind::Exact: return fmt::format("{} 0x{:08X} -> 0x{:08X} exactly", reg, before, value);
    }
    return "?";
  }
};

inline Op Read(std::string reg) { return {Op::Kind::Read, std::move(reg)}; }
inline Op Store(std::string reg, uint32_t v) { return {Op::Kind::Store, std::move(reg), v}; }
inline Op Or(std::string reg, uint32_t mask) { return {Op::Kind::Or, std::move(reg), mask}; }
inline Op And(std::string reg, uint32_t mask) { return {Op::Kind::And, std::move(reg), mask}; }
inline Op Exact(std::string reg, uint32_t before, uint32_t after) {
  return {Op::Kind::Exact, std::move(reg), after, before};
}

// Registers as a test has set them before a sequence: value by name, and for
// registers that keep only some bits of a write, the bits they keep.
struct RegisterState {
  std::map<std::string, uint32_t> value;
  std::map<std::string, uint32_t> kept;  // absent: every bit written is kept

  uint32_t keep(const std::string& reg, uint32_t written) const {
    const auto it = kept.find(reg);
    return it == kept.end() ? written : (written & it->second);
  }
};

// The expected sequence with every Or and And on a register of `state` made an
// Exact operation: the value it reads is what the steps before it left, the value
// it writes that value with the mask applied. Stores to those registers update
// the state; operations on other registers are left as they are.
inline std::vector<Op> resolve(const std::vector<Op>& ops, RegisterState state) {
  std::vector<Op> out;
  for (const Op& op : ops) {
    const auto it = state.value.find(op.reg);
    if (it == state.value.end()) {
      out.push_back(op);
      continue;
    }
    uint32_t& reg = it->second;
    switch (op.kind) {
      case Op::Kind::Or:
      case Op::Kind::And: {
        const uint32_t written = op.kind == Op::Kind::Or ? (reg | op.value) : (reg & op.value);
        out.push_back(Exact(op.reg, reg, written));
        reg = state.keep(op.reg, written);
        break;
      }
      case Op::Kind::Store:
        out.push_back(op);
        reg = state.keep(op.reg, op.value);
        break;
      default: out.push_back(op); break;
    }
  }
  return out;
}

// The trace from index `from`, folded into reads, stores and read-modify-writes.
inline std::vector<Op> operations(const vb::Board& board, size_t from = 0) {
  const auto& t = board.bus().trace();
  std::vector<Op> ops;
  for (size_t i = from; i < t.size(); ++i) {
    if (t[i].kind != vb::Access::Kind::Bus) continue;  // PRIMASK and fast-forward marks
    const std::string reg = board.bus().register_name(t[i].address);
    if (!t[i].write && i + 1 < t.size() && t[i + 1].write && t[i + 1].address == t[i].address) {
      ops.push_back({Op::Kind::Modify, reg, t[i + 1].value, t[i].value});
      ++i;
    } else if (t[i].write) {
      ops.push_back({Op::Kind::Store, reg, t[i].value});
    } else {
      ops.push_back({Op::Kind::Read, reg, t[i].value});
    }
  }
  return ops;
}

inline bool matches(const Op& expected, const Op& actual) {
  if (expected.reg != actual.reg) return false;
  switch (expected.kind) {
    case Op::Kind::Read: return actual.kind == Op::Kind::Read;
    case Op::Kind::Store: return actual.kind == Op::Kind::Store && actual.value == expected.value;
    case Op::Kind::Or: return actual.kind == Op::Kind::Modify && actual.value == (actual.before | expected.value);
    case Op::Kind::And: return actual.kind == Op::Kind::Modify && actual.value == (actual.before & expected.value);
    case Op::Kind::Modify: return actual.kind == Op::Kind::Modify && actual.value == expected.value;
    case Op::Kind::Exact:
      return actual.kind == Op::Kind::Modify && actual.before == expected.before && actual.value == expected.value;
  }
  return false;
}

inline std::string listing(const std::vector<Op>& ops) {
  std::string s;
  for (size_t i = 0; i < ops.size(); ++i) s += fmt::format("  {:3}  {}\n", i, ops[i].text());
  return s.empty() ? "  (nothing)\n" : s;
}

// The operations from `from` are exactly `expected`, in order.
inline ::testing::AssertionResult TraceIs(const vb::Board& board, size_t from, const std::vector<Op>& expected) {
  const std::vector<Op> actual = operations(board, from);
  size_t i = 0;
  while (i < actual.size() && i < expected.size() && matches(expected[i], actual[i])) ++i;
  if (i == actual.size() && i == expected.size()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "register sequence differs at step " << i << "\nexpected:\n"
                                       << listing(expected) << "actual:\n"
                                       << listing(actual);
}

// Only the operations on registers whose name starts with one of the prefixes.
inline std::vector<Op> only(const std::vector<Op>& ops, const std::vector<std::string>& prefixes) {
  std::vector<Op> out;
  for (const auto& op : ops) {
    for (const auto& p : prefixes) {
      if (op.reg.rfind(p, 0) == 0) {
        out.push_back(op);
        break;
      }
    }
  }
  return out;
}

}  // namespace tk_test
