// The virtual board: a Cortex-M0 core running an unchanged firmware image, with
// flash, its alias at 0, RAM, and the peripheral models on one bus. The core is
// the board's own (vb::CoreKind::M0) or the Unicorn reference (vb::CoreKind::Unicorn).
//
// This is the harness that tests and tools use: load an image, call one of its
// functions or run it from reset, read and write its globals by name, and look
// at the bus trace and the models.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "vboard/bus.h"
#include "vboard/clock.h"
#include "vboard/core.h"
#include "vboard/elf_image.h"
#include "vboard/error.h"
#include "vboard/models.h"

namespace vb {

inline constexpr uint32_t kFlashBase = 0x08000000;
inline constexpr uint32_t kFlashSize = 64 * 1024;
inline constexpr uint32_t kRamBase = 0x20000000;
inline constexpr uint32_t kRamSize = 8 * 1024;
// The device's system memory, which a board option maps at address 0 instead of
// flash: its table's reset entry points into this region.
inline constexpr uint32_t kSystemMemoryBase = 0x1F000000;
inline constexpr uint32_t kSystemMemorySize = 4 * 1024;
// Return address of host calls: unmapped, so reaching it ends the call.
inline constexpr uint32_t kReturnAddress = 0x1FFF0000;

struct BoardOptions {
  // The core: the board's own, or the Unicorn reference.
  CoreKind core = CoreKind::M0;
  // Accesses to unclocked blocks are errors (otherwise counted only).
  bool strict = true;
  // Keep the bus trace (every peripheral access) in memory; off, it costs nothing.
  bool trace = false;
  // Move time on by whole loop iterations in which nothing changes, up to the
  // models' next event (the board's own core only). Results are the same as
  // without it.
  bool fast_forward = true;
  // Flash wait states and prefetch as FLASH ACR sets them cost cycles (the
  // board's own core); off, every fetch is as fast as from RAM, as on the
  // Unicorn reference, so the two can be compared cycle for cycle.
  bool flash_timing = true;
  // A fault enters the firmware's HardFault handler instead of stopping the run
  // (the board's own core only; a lockup always stops).
  bool fault_to_handler = false;
  // Map the system-memory table at address 0 instead of the flash alias.
  bool boot_from_system_memory = false;
  // What RAM holds at power-up, before any start-up code ran.
  uint8_t ram_fill = 0x00;
  // RAM as start-up leaves it (.data copied, the rest zero) right after loading,
  // for tests that call single functions without booting.
  bool prepare_ram = true;
  ModelOptions models;
};

// Options with the bus trace kept in memory, for tests that look at it.
inline BoardOptions traced(BoardOptions o = {}) {
  o.trace = true;
  return o;
}

// Options for a board as at power-up: RAM holds a fill pattern that is not
// zero and is not prepared, so the firmware's own start-up (after reset())
// must initialise it, as on a real part.
inline BoardOptions powered_up(BoardOptions o = {}) {
  o.prepare_ram = false;
  o.ram_fill = 0xA5;
  return o;
}

// How a run ended.
enum class Stop {
  Deadline,    // the time asked for has passed
  Returned,    // a host call returned
  Exit,        // the firmware made the semihosting exit request
  Condition,   // run_until's condition held
  Breakpoint,  // the PC reached a breakpoint (not executed)
  Watchpoint,  // a watched address was accessed (watch_hit())
  Bkpt,        // a BKPT instruction other than semihosting (debugger attached)
  Fault,       // a core fault (debugger attached; last_fault())
  Requested,   // request_stop() from a callback
};
const char* stop_name(Stop s);

enum class WatchKind { Write, Read, Access };

class Board {
 public:
  explicit Board(const std::string& elf_path, BoardOptions options = {});
  ~Board();
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  // ---- image and symbols
  const ElfImage& image() const { return image_; }
  const Symbol& symbol(const std::string& name) const;  // throws when absent
  bool has_symbol(const std::string& name) const;
  // "TSC_Start+0x12" for a code address.
  std::string where(uint32_t pc) const;
  // A bus trace entry as a row of the trace file (kTraceHeader names its
  // columns): a register access; "primask" with its new value; or "repeat" at
  // the loop head, "N rows every P cycles" and how many more times they came.
  static constexpr const char* kTraceHeader = "cycle,time_ms,pc,access,register,value\n";
  std::string trace_row(const Access& a) const;

  // ---- memory
  std::vector<uint8_t> read_memory(uint32_t address, uint32_t size) const;
  void write_memory(uint32_t address, const std::vector<uint8_t>& bytes);
  uint32_t read_u32(uint32_t address) const;

  // Globals by name. The size of T must equal the symbol's size; the indexed
  // forms treat the symbol as an array of T and check the index.
  template <typename T>
  T get(const std::string& name) const {
    static_assert(std::is_trivially_copyable_v<T>);
    return load<T>(object(name, sizeof(T), 0, 1));
  }
  template <typename T>
  T get(const std::string& name, uint32_t index) const {
    static_assert(std::is_trivially_copyable_v<T>);
    return load<T>(object(name, sizeof(T), index, 0));
  }
  template <typename T>
  void set(const std::string& name, const T& value) {
    static_assert(std::is_trivially_copyable_v<T>);
    store(object(name, sizeof(T), 0, 1), value);
  }
  template <typename T>
  void set(const std::string& name, uint32_t index, const T& value) {
    static_assert(std::is_trivially_copyable_v<T>);
    store(object(name, sizeof(T), index, 0), value);
  }

  // ---- execution
  // Calls a firmware function with up to four arguments (r0-r3) on the initial
  // stack and returns r0. Throws if the function faults, makes a bad access or
  // has not returned within max_cycles.
  uint32_t call(const std::string& function, std::vector<uint32_t> args = {}, uint64_t max_cycles = 20'000'000);
  uint32_t call_address(uint32_t address, std::vector<uint32_t> args = {}, uint64_t max_cycles = 20'000'000);

  // Resets the core and every model, as the reset pin does: RAM keeps what it
  // holds, the core loads SP and PC from the table mapped at address 0.
  void reset();
  // Runs from where the core is (after reset(): from the reset entry). After a
  // call() the core is parked: time passes for the models, no code runs.
  Stop run_for_cycles(uint64_t cycles);
  // In simulated time, across clock switches; any time above 0 runs one cycle
  // at least.
  Stop run_for_ms(double ms);
  // Runs until the condition holds (tested every `slice` cycles) or until
  // max_cycles have passed; true when the condition held.
  bool run_until(const std::function<bool()>& condition, uint64_t max_cycles, uint64_t slice = 1000);

  // Calls `callback` each time the core is about to execute the first instruction
  // of the function (a breakpoint that does not stop the run).
  void on_entry(const std::string& function, std::function<void()> callback);

  // Calls `callback` after a firmware store that changes any byte of
  // [address, address + size) (RAM), or of a global.
  void on_change(uint32_t address, uint32_t size, std::function<void()> callback);
  void on_change(const std::string& global, std::function<void()> callback);

  // ---- debugging
  // With a debugger attached, faults and BKPT end a run with Stop::Fault and
  // Stop::Bkpt; otherwise they throw vb::Error.
  void set_debugger_attached(bool attached) { debugger_ = attached; }
  // One instruction (from a parked state after a call: nothing).
  Stop step();
  void add_breakpoint(uint32_t address);
  void remove_breakpoint(uint32_t address);
  // RAM or peripheral registers. A hit ends the run after the access.
  void add_watchpoint(uint32_t address, uint32_t size, WatchKind kind);
  void remove_watchpoint(uint32_t address, uint32_t size, WatchKind kind);
  std::optional<uint32_t> watch_hit() const { return watch_hit_; }
  std::optional<FaultInfo> last_fault() const { return last_fault_; }
  // From a callback during a run: end the run after the current instruction.
  void request_stop();
  // Memory as a debugger sees it: flash and RAM directly, peripheral registers
  // as a read would return them, without any side effect.
  std::vector<uint8_t> peek_memory(uint32_t address, uint32_t size) const;
  // Flash and RAM directly; peripheral registers through the bus, one access per
  // aligned word, halfword or byte, as the core would make them.
  void poke_memory(uint32_t address, const std::vector<uint8_t>& bytes);

  // Semihosting exit request, once the firmware has made one: reason code (r1).
  std::optional<uint32_t> exit_reason() const { return exit_reason_; }
  uint32_t pc() const;
  uint32_t reg(CoreReg r) const;
  void set_reg(CoreReg r, uint32_t value);
  bool primask() const;
  Core& core() { return *core_; }
  const Core& core() const { return *core_; }
  // Instructions executed, and cycles moved on by fast-forward, since the board was made.
  uint64_t instructions() const;
  uint64_t skipped_cycles() const { return skipped_cycles_; }

  // ---- time, bus and models
  const Clock& clock() const { return clock_; }
  uint64_t cycles() const { return clock_.now(); }
  double ms() const { return clock_.ms(); }
  Bus& bus() { return bus_; }
  const Bus& bus() const { return bus_; }
  Models& models() { return *models_; }
  const Models& models() const { return *models_; }
  const BoardOptions& options() const { return options_; }

  // Readable bus trace, one access a line, from index `from`.
  std::string trace_text(size_t from = 0) const;

 private:
  struct Object {
    uint32_t address;
    uint32_t size;
  };
  Object object(const std::string& name, size_t element, uint32_t index, int whole) const;
  template <typename T>
  T load(Object o) const {
    T v;
    auto bytes = read_memory(o.address, sizeof(T));
    std::memcpy(&v, bytes.data(), sizeof(T));
    return v;
  }
  template <typename T>
  void store(Object o, const T& v) {
    std::vector<uint8_t> bytes(sizeof(T));
    std::memcpy(bytes.data(), &v, sizeof(T));
    write_memory(o.address, bytes);
  }
  struct Host;
  struct FastForward;
  struct Span {
    uint8_t* host;
    uint32_t size;  // bytes from the address to the end of its region
  };
  Span memory_at(uint32_t address) const;
  // The board's memory map: flash, what address 0 shows, system memory, RAM
  // (made once, by the constructor). The core maps these regions and the
  // host's accesses go through them.
  std::vector<MemoryRegion> make_memory_map();
  std::vector<MemoryRegion> memory_map_;
  struct Watch {
    uint32_t address;
    uint32_t size;
    WatchKind kind;
  };
  struct ChangeWatch {
    uint32_t address;
    uint32_t size;
    std::function<void()> callback;
  };
  Stop run(uint64_t max_cycles);
  Stop finish(const RunResult& r);
  std::string fault_message(const FaultInfo& f) const;
  bool parked() const;
  void fast_forward_at(uint32_t target);
  void apply_flash_timing();

  BoardOptions options_;
  ElfImage image_;
  Clock clock_;
  Bus bus_;
  std::unique_ptr<Models> models_;
  std::unique_ptr<Host> host_;
  std::unique_ptr<Core> core_;
  std::unique_ptr<FastForward> ff_;
  std::vector<uint8_t> flash_ = std::vector<uint8_t>(kFlashSize, 0xFF);
  std::vector<uint8_t> ram_ = std::vector<uint8_t>(kRamSize, 0);
  // System memory, sized like flash so that it can stand in the flash-sized window at 0.
  std::vector<uint8_t> sysmem_ = std::vector<uint8_t>(kFlashSize, 0xFF);
  uint64_t epoch_ = 0;  // core cycle at the last reset: the clock counts from there
  std::optional<uint32_t> exit_reason_;
  std::optional<uint64_t> last_deadline_;  // of the last run that ended at its deadline
  bool debugger_ = false;
  std::vector<Watch> watches_;
  std::vector<ChangeWatch> change_watches_;
  std::optional<uint32_t> watch_hit_;
  std::optional<FaultInfo> last_fault_;
  uint64_t skipped_cycles_ = 0;
};

}  // namespace vb
