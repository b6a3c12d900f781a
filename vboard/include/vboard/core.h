// The board's processor core: one interface, two implementations.
//
//   - M0Core (vboard/src/m0_core.*): the board's own ARMv6-M interpreter, the
//     default. Cycle-exact to the Cortex-M0 timing table plus the flash wait
//     states, the exact PC and cycle on every bus access, breakpoints and single
//     step, exceptions and HardFault entry as the core takes them.
//   - UnicornCore (vboard/src/unicorn_core.*): the Unicorn engine, kept as the
//     reference that the differential tests hold M0Core against.
//
// A core executes from memory regions that are host buffers (flash, its alias at
// 0, system memory, RAM) and hands every other access to its CoreHost (the bus and
// its peripheral models). Time is the core's cycle count; the host reads it on
// every access and moves it on when the board skips time.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vb {

// Core registers, in the order of GDB's M-profile description for r0..xpsr.
enum class CoreReg : uint8_t {
  R0, R1, R2, R3, R4, R5, R6, R7, R8, R9, R10, R11, R12,
  SP,  // the stack pointer in use (MSP or PSP, as CONTROL.SPSEL and the mode select)
  LR, PC,
  XPSR,  // N Z C V in bits 31..28, T in bit 24, the exception number in bits 5..0
  MSP, PSP,
  PRIMASK,  // bit 0
  CONTROL,  // bit 1: SPSEL
  Count
};
inline constexpr size_t kCoreRegCount = static_cast<size_t>(CoreReg::Count);
const char* core_reg_name(CoreReg r);  // "r0" ... "control"

// A block of memory the core reaches directly.
struct MemoryRegion {
  uint32_t base = 0;
  uint32_t size = 0;  // a multiple of 4 KiB
  uint8_t* host = nullptr;
  bool writable = false;
  bool executable = true;
  bool flash = false;  // fetches and loads pay the flash wait states
  std::string name;
};

// Why the core took a fault (HardFault on a Cortex-M0).
enum class FaultCause : uint8_t {
  None,
  UndefinedInstruction,
  UnalignedAccess,
  BusError,            // an access to an address nothing serves, or a write to read-only memory
  FetchError,          // an instruction fetch from an address that is not executable memory
  BadExceptionReturn,  // an EXC_RETURN value the core does not accept, or a return with a bad frame
  Lockup,              // a fault while in HardFault (the core would lock up)
};
const char* fault_cause_text(FaultCause c);  // "undefined instruction", ...

struct FaultInfo {
  FaultCause cause = FaultCause::None;
  uint32_t pc = 0;           // the instruction that faulted
  uint32_t instruction = 0;  // its encoding (a 32-bit one: first halfword in bits 31..16)
  uint32_t address = 0;      // the data or fetch address, for access faults
  uint8_t width = 0;         // bytes, for data access faults
  bool write = false;
  uint32_t value = 0;        // the value of a faulting write
  std::string detail;  // a one-line description from the host (an unserved address, ...)
};

// How a run or a step ended.
enum class CoreStop : uint8_t {
  Deadline,    // the cycle count reached the deadline, at an instruction boundary
  Step,        // a step executed one instruction (or took an exception)
  Breakpoint,  // the PC reached a breakpoint; the instruction there has not run
  Bkpt,        // a BKPT instruction (not executed); the PC points at it
  Returned,    // the PC reached the return address set with set_return_address()
  Requested,   // the host asked for a stop during the last instruction
  Fault,       // a fault while faults are reported (see fault_to_handler)
};

struct RunResult {
  CoreStop stop = CoreStop::Deadline;
  uint8_t bkpt_imm = 0;  // for Bkpt
  FaultInfo fault;       // for Fault
};

// Where and when a bus access happens: the instruction making it, and its cycle.
struct AccessContext {
  uint32_t pc = 0;
  uint64_t cycle = 0;
};

// The host's answer to a bus access: the value read (0 for a write), or,
// when nothing answers, the words of the error (text the host keeps until its
// next access), for the bus fault (HardFault) the core then takes. Small
// enough to come back in registers.
struct BusAnswer {
  uint32_t value = 0;
  const std::string* error = nullptr;
  bool ok() const { return error == nullptr; }
};

// What the core needs from the board.
class CoreHost {
 public:
  virtual ~CoreHost() = default;
  // Accesses to addresses outside every memory region.
  virtual BusAnswer bus_read(uint32_t address, unsigned width, const AccessContext& at) = 0;
  virtual BusAnswer bus_write(uint32_t address, unsigned width, uint32_t value, const AccessContext& at) = 0;
  // An address marked with set_hook() is about to execute (the instruction has
  // not run). The host may call Core::request_stop().
  virtual void on_hook(uint32_t /*pc*/) {}
  // A RAM access inside a watched range (watch()): after a write, `value` is
  // the stored value and `old` what was there; for a read both are the value
  // read. The host may call Core::request_stop().
  virtual void on_watch(uint32_t /*address*/, unsigned /*width*/, bool /*write*/, uint32_t /*value*/, uint32_t /*old*/,
                        const AccessContext&) {}
  // A taken branch to an address at or below the branch (a loop), after it
  // executed: the core is at `target`, between instructions. Used for
  // fast-forward; the host may move time on with Core::advance().
  virtual void on_backward_branch(uint32_t /*target*/) {}
  // PRIMASK changed (CPSID/CPSIE/MSR) at the instruction `at`.
  virtual void on_primask(bool /*masked*/, const AccessContext&) {}
};

// Everything the core itself holds besides memory: two snapshots compare equal
// exactly when the core would go on in the same way.
struct CoreState {
  std::array<uint32_t, kCoreRegCount> regs{};
  uint32_t internal = 0;  // implementation state that affects timing (the prefetch buffer)
  bool operator==(const CoreState&) const = default;
};

class Core {
 public:
  virtual ~Core() = default;
  virtual const char* name() const = 0;  // "m0", "unicorn"

  // Memory regions; called before the first reset. Regions may share a host
  // buffer (the flash alias at 0).
  virtual void map(const MemoryRegion& region) = 0;
  // Address ranges (4 KiB pages) that the host serves through bus_read/bus_write.
  // A core that hands every unmapped address to the host may ignore this.
  virtual void map_io(uint32_t /*base*/, uint32_t /*size*/) {}
  // The flash wait states and prefetch, as FLASH ACR sets them.
  virtual void set_flash_timing(unsigned wait_states, bool prefetch) = 0;
  // Drops decoded instructions in a range whose bytes the host has changed.
  virtual void invalidate(uint32_t address, uint32_t size) = 0;

  // The reset sequence: registers cleared, thread mode, MSP from the word at 0,
  // PC from the word at 4 (and LR 0xFFFFFFFF). The cycle count is kept.
  virtual void reset() = 0;

  // Runs until the cycle count reaches `deadline` (checked between
  // instructions) or another stop. A run that starts on a breakpoint first
  // executes the instruction there.
  virtual RunResult run(uint64_t deadline) = 0;
  // Executes one instruction (a breakpoint at the PC does not stop it).
  virtual RunResult step() = 0;
  // From a host callback: end the run after the current instruction.
  virtual void request_stop() = 0;

  virtual uint32_t reg(CoreReg r) const = 0;
  virtual void set_reg(CoreReg r, uint32_t value) = 0;
  virtual CoreState state() const = 0;
  uint32_t pc() const { return reg(CoreReg::PC); }

  // The cycle count (the instruction about to run starts at this cycle; inside
  // a host callback, the cycle of the access), and moving it on without
  // executing (time that passes while the core is parked or skipped).
  virtual uint64_t cycle() const = 0;
  virtual void advance(uint64_t cycles) = 0;
  // Where the core keeps that count, for a clock that follows it (the board's:
  // Clock::follow()); valid while the core lives.
  virtual const uint64_t* cycle_counter() const = 0;

  // Stop before executing the instruction at an address; several may be set.
  virtual void add_breakpoint(uint32_t address) = 0;
  virtual void remove_breakpoint(uint32_t address) = 0;
  // Call CoreHost::on_hook() before executing the instruction at an address.
  virtual void set_hook(uint32_t address, bool on) = 0;
  // Report RAM accesses in [address, address + size) to CoreHost::on_watch()
  // (reads, writes or both). Several ranges may be watched.
  virtual void watch(uint32_t address, uint32_t size, bool reads, bool writes) = 0;
  virtual void unwatch(uint32_t address, uint32_t size) = 0;
  // Stop with Returned when the PC becomes this address (for host calls).
  virtual void set_return_address(std::optional<uint32_t> address) = 0;
  // Faults: false (the default) stops the run with CoreStop::Fault before the
  // core enters HardFault; true lets the firmware's HardFault handler run (a
  // fault in HardFault, a lockup, always stops).
  virtual void set_fault_to_handler(bool on) = 0;
  // Whether CoreHost::on_backward_branch() is called (it is by default). A host
  // with no use for the calls turns them off, and a loop's branch costs no more
  // than any other branch.
  virtual void set_backward_branch_calls(bool on) { (void)on; }
  // A pause at a loop head: the next `visits` taken backward branches to
  // `target` make no call of CoreHost::on_backward_branch(); 0 ends it. The
  // core keeps one pause for each of kBackwardPauseSlots slots (target / 2
  // modulo their count): a pause set for a target ends the one of any other
  // target in its slot. A core without pauses makes every call.
  static constexpr uint32_t kBackwardPauseSlots = 256;
  virtual void pause_backward_calls(uint32_t target, uint32_t visits) {
    (void)target;
    (void)visits;
  }
  virtual void clear_backward_pauses() {}

  // Counters for fast-forward: RAM stores that changed memory, and
  // instructions executed, since the core was made.
  virtual uint64_t ram_changes() const = 0;
  virtual uint64_t instructions() const = 0;
  // Where they were: the writable region at `base` in chunks of kRamChunk
  // bytes, for each the ram_changes() count just after the last store that
  // changed a byte of it (0: none), kept up to date in place for as long as
  // the core lives. Empty when the core keeps none.
  static constexpr uint32_t kRamChunk = 256;
  virtual std::span<const uint64_t> ram_chunk_stamps(uint32_t /*base*/) const { return {}; }
};

enum class CoreKind : uint8_t { M0, Unicorn };
std::unique_ptr<Core> make_core(CoreKind kind, CoreHost& host);

}  // namespace vb
