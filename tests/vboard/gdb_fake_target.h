// A target for the GDB protocol tests: registers and two memory regions in host
// memory, breakpoints and watchpoints recorded, runs that stop where the test
// says, and a few monitor commands.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "vboard/gdb/target.h"

namespace gdb_test {

// Answers the protocol's target calls from plain host memory, so sessions and servers can be
// tested without a core. A test sets the public fields first and reads them afterwards: the arrays
// hold registers and memory, the sets, lists and counters record what was asked, and the stop and
// throw fields script how a step or a run ends. No instruction is executed: a step moves the PC
// and a slice is only counted.
class FakeTarget : public vb::gdb::Target {
 public:
  static constexpr uint32_t kFlash = 0x08000000, kFlashSize = 0x1000;
  static constexpr uint32_t kRam = 0x20000000, kRamSize = 0x800;
  static constexpr uint32_t kRefused = 0xDEAD0000;  // breakpoints and watchpoints there are refused

  FakeTarget() {
    // Each register gets a value of its own, so a wrong index or byte order shows up in a reply:
    // register 13 holds 0xD001, which goes out as 01d00000.
    for (int n = 0; n < vb::gdb::kRegisterCount; ++n) regs[static_cast<size_t>(n)] = 0x1000u * static_cast<uint32_t>(n) + 1;
    regs[vb::gdb::kRegPc] = kFlash + 0x100;
    for (size_t i = 0; i < flash.size(); ++i) flash[i] = static_cast<uint8_t>(i);
  }

  uint32_t read_register(int n) override {
    if (throw_on_register) throw std::runtime_error("register file unavailable");
    // at() throws std::out_of_range for a number past the last register; a negative one becomes a
    // huge index and throws too.
    return regs.at(static_cast<size_t>(n));
  }
  void write_register(int n, uint32_t value) override { regs.at(static_cast<size_t>(n)) = value; }

  std::vector<uint8_t> read_memory(uint32_t address, uint32_t size) override {
    std::vector<uint8_t> out;
    for (uint32_t i = 0; i < size; ++i) {
      uint8_t* b = byte(address + i);
      // A read that runs off a region comes back short instead of failing: 4 bytes at 0x08000FFE
      // give 2, and an unmapped start gives none.
      if (b == nullptr) break;
      out.push_back(*b);
    }
    return out;
  }
  bool write_memory(uint32_t address, const std::vector<uint8_t>& bytes) override {
    // The whole range is checked before the first byte is stored, so a refused write changes
    // nothing: two bytes at 0x200007FF leave that last byte as it was.
    for (uint32_t i = 0; i < bytes.size(); ++i) {
      if (byte(address + i) == nullptr) return false;
    }
    for (uint32_t i = 0; i < bytes.size(); ++i) *byte(address + i) = bytes[i];
    return true;
  }

  bool insert_breakpoint(vb::gdb::BreakType type, uint32_t address) override {
    if (address == kRefused) return false;
    breakpoints.insert({type, address});
    return true;
  }
  bool remove_breakpoint(vb::gdb::BreakType type, uint32_t address) override {
    // erase() returns how many entries went, 0 or 1, so removing a breakpoint that was not set
    // reports failure.
    return breakpoints.erase({type, address}) == 1;
  }
  bool insert_watchpoint(vb::gdb::WatchType type, uint32_t address, uint32_t size) override {
    if (address == kRefused) return false;
    watchpoints.insert({type, address, size});
    return true;
  }
  bool remove_watchpoint(vb::gdb::WatchType type, uint32_t address, uint32_t size) override {
    return watchpoints.erase({type, address, size}) == 1;
  }

  vb::gdb::StopEvent step() override {
    ++steps;
    // The PC moves before step_stop is looked at, so a scripted fault also reports the advanced
    // PC.
    regs[vb::gdb::kRegPc] += 2;
    if (step_stop) return *step_stop;
    return vb::gdb::StopEvent::trap();
  }
  // Runs `slices_to_stop` slices, then stops with `run_stop`.
  std::optional<vb::gdb::StopEvent> run_slice() override {
    ++slices;
    if (throw_in_run) throw std::runtime_error("the core lost its way");
    // The first test keeps 0 from being counted down. With 3, the third call returns run_stop and
    // leaves 0, so a later run goes on until interrupted unless the test sets the count again.
    if (slices_to_stop > 0 && --slices_to_stop == 0) return run_stop;
    return std::nullopt;
  }
  bool monitor(const std::string& command, std::string& out) override {
    monitor_commands.push_back(command);
    if (command.rfind("echo ", 0) == 0) {
      out += command.substr(5);
      return true;
    }
    out += "unknown command: " + command;
    return false;
  }
  void on_detach() override { ++detaches; }

  std::array<uint32_t, vb::gdb::kRegisterCount> regs{};
  std::array<uint8_t, kFlashSize> flash{};
  std::array<uint8_t, kRamSize> ram{};
  std::set<std::pair<vb::gdb::BreakType, uint32_t>> breakpoints;
  std::set<std::tuple<vb::gdb::WatchType, uint32_t, uint32_t>> watchpoints;
  std::vector<std::string> monitor_commands;
  std::optional<vb::gdb::StopEvent> step_stop;
  vb::gdb::StopEvent run_stop = vb::gdb::StopEvent::trap();
  int slices_to_stop = 0;  // 0: runs until interrupted
  int slices = 0;
  int steps = 0;
  int detaches = 0;
  bool throw_on_register = false;
  bool throw_in_run = false;

 private:
  uint8_t* byte(uint32_t address) {
    // One unsigned comparison checks both ends: an address below the base wraps to a large offset,
    // as 0x07FFFFFF does to 0xFFFFFFFF, and fails the test.
    if (address - kFlash < kFlashSize) return &flash[address - kFlash];
    if (address - kRam < kRamSize) return &ram[address - kRam];
    return nullptr;
  }
};

}  // namespace gdb_test
