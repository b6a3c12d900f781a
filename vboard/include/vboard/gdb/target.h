// What the GDB server debugs: a halted-or-running target with the registers of
// an M-profile core, memory, breakpoints, watchpoints and monitor commands.
// The board implements it (BoardTarget); tests use fakes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vb::gdb {

// Registers by GDB number, as the target description lists them: r0..r12, sp,
// lr, pc, xpsr (feature org.gnu.gdb.arm.m-profile), then msp, psp, primask,
// control (org.gnu.gdb.arm.m-system).
inline constexpr int kRegisterCount = 21;
inline constexpr int kRegSp = 13, kRegLr = 14, kRegPc = 15, kRegXpsr = 16;
const char* register_name(int n);  // "r0" ... "control"

enum class BreakType { Software, Hardware };  // Z0, Z1
enum class WatchType { Write, Read, Access };  // Z2, Z3, Z4

// Signals in stop replies (GDB's own numbering).
inline constexpr int kSigInt = 2, kSigTrap = 5, kSigSegv = 11;

// Why the target stopped.
struct StopEvent {
  enum class Kind { Signal, Exited };
  Kind kind = Kind::Signal;
  int signal = kSigTrap;
  uint8_t exit_code = 0;                // Exited
  std::optional<WatchType> watch;       // the stop is a watchpoint hit
  uint32_t watch_address = 0;           // the data address it hit
  std::string console;                  // text for the client's console first (a fault's cause)

  static StopEvent trap() { return {}; }
  static StopEvent signalled(int sig, std::string text = {}) {
    StopEvent e;
    e.signal = sig;
    e.console = std::move(text);
    return e;
  }
  static StopEvent exited(uint8_t code) {
    StopEvent e;
    e.kind = Kind::Exited;
    e.exit_code = code;
    return e;
  }
  static StopEvent watched(WatchType type, uint32_t address) {
    StopEvent e;
    e.watch = type;
    e.watch_address = address;
    return e;
  }
};

class Target {
 public:
  virtual ~Target() = default;

  virtual uint32_t read_register(int n) = 0;  // 0 <= n < kRegisterCount
  virtual void write_register(int n, uint32_t value) = 0;
  // As many bytes from `address` as can be read, up to `size` (fewer where an
  // unreadable address comes first; none when `address` itself is unreadable).
  virtual std::vector<uint8_t> read_memory(uint32_t address, uint32_t size) = 0;
  // false when some byte cannot be written.
  virtual bool write_memory(uint32_t address, const std::vector<uint8_t>& bytes) = 0;

  // false when the target cannot set it there.
  virtual bool insert_breakpoint(BreakType type, uint32_t address) = 0;
  virtual bool remove_breakpoint(BreakType type, uint32_t address) = 0;
  virtual bool insert_watchpoint(WatchType type, uint32_t address, uint32_t size) = 0;
  virtual bool remove_watchpoint(WatchType type, uint32_t address, uint32_t size) = 0;

  // One instruction.
  virtual StopEvent step() = 0;
  // Runs on for a short stretch of the target's own time; the stop when the
  // target stopped in it, nothing when it is still running.
  virtual std::optional<StopEvent> run_slice() = 0;

  // A monitor command (the text after `monitor`): appends its output to `out`;
  // false when the command failed (the output says why; the session answers
  // OK all the same, see Session::monitor).
  virtual bool monitor(const std::string& command, std::string& out) = 0;

  // The client detached or went away: the target stays halted.
  virtual void on_detach() {}
};

}  // namespace vb::gdb
