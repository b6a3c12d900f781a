// The virtual board: a Cortex-M0 core (Unicorn) running an unchanged firmware
// image, with flash, its alias at 0, RAM, and the peripheral models on one bus.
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
  // Accesses to unclocked blocks are errors (otherwise counted only).
  bool strict = true;
  // Exact PC in traces and errors (costs some speed).
  bool exact_pc = true;
  // Map the system-memory table at address 0 instead of the flash alias.
  bool boot_from_system_memory = false;
  // What RAM holds at power-up, before any start-up code ran.
  uint8_t ram_fill = 0x00;
  // RAM as start-up leaves it (.data copied, the rest zero) right after loading,
  // for tests that call single functions without booting.
  bool prepare_ram = true;
  ModelOptions models;
};

// How a run ended.
enum class Stop { Deadline, Returned, Exit, Condition };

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
  Stop run_for_ms(double ms);
  // Runs until the condition holds (tested every `slice` cycles) or until
  // max_cycles have passed; true when the condition held.
  bool run_until(const std::function<bool()>& condition, uint64_t max_cycles, uint64_t slice = 1000);

  // Calls `callback` each time the core is about to execute the first instruction
  // of the function (a breakpoint that does not stop the run).
  void on_entry(const std::string& function, std::function<void()> callback);

  // For a caller that knows the firmware is in a polling loop whose every turn
  // takes `period` cycles and changes nothing: moves time on by whole turns, so
  // that the loop reaches the same instruction at the same phase, staying short of
  // `until` (the next event of the models) and of the current run's deadline.
  // Call it from an entry callback at the start of a turn. Returns the cycles
  // skipped.
  uint64_t skip_idle_turns(uint64_t period, uint64_t until);

  // Semihosting exit request, once the firmware has made one: reason code (r1).
  std::optional<uint32_t> exit_reason() const { return exit_reason_; }
  uint32_t pc() const;
  uint32_t reg(int uc_reg) const;
  bool primask() const;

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
  struct Core;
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
  Stop run(uint32_t start_pc, std::optional<uint32_t> until, uint64_t max_cycles);
  [[noreturn]] void raise_pending(const std::string& context);

  BoardOptions options_;
  ElfImage image_;
  Clock clock_;
  Bus bus_;
  std::unique_ptr<Models> models_;
  std::unique_ptr<Core> core_;
  std::optional<uint32_t> exit_reason_;
  std::optional<uint64_t> last_deadline_;  // of the last run that ended at its deadline
  friend struct Core;
};

}  // namespace vb
