/*
 * Runs Thumb code on the Unicorn engine behind the Core interface and adds the cycle count, which
 * the engine does not supply. go() starts the engine; on_code() is then called before an
 * instruction, settles the one before it through complete_previous() and checks for deadline,
 * breakpoints and hooks. The memory and interrupt callbacks pass accesses to the host or record a
 * fault. A stop is left in stop_ and stopping_ by the callbacks, and go() turns it into a
 * RunResult once the engine has returned.
 */
#include "unicorn_core.h"

#include <unicorn/unicorn.h>

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "thumb_timing.h"
#include "vboard/error.h"

namespace vb {

namespace {

// Turns an engine error into an exception; "what" names the step that failed.
void check(uc_err e, const char* what) {
  if (e != UC_ERR_OK) throw Error(fmt::format("emulator: {}: {}", what, uc_strerror(e)));
}

int uc_reg_of(CoreReg r) {
  switch (r) {
    case CoreReg::SP: return UC_ARM_REG_SP;
    case CoreReg::LR: return UC_ARM_REG_LR;
    case CoreReg::PC: return UC_ARM_REG_PC;
    case CoreReg::MSP: return UC_ARM_REG_MSP;
    case CoreReg::PSP: return UC_ARM_REG_PSP;
    case CoreReg::PRIMASK: return UC_ARM_REG_PRIMASK;
    case CoreReg::CONTROL: return UC_ARM_REG_CONTROL;
    case CoreReg::XPSR: return UC_ARM_REG_CPSR;
    // Relies on R0 to R12 being numbered from 0 in CoreReg and in sequence in Unicorn.
    default: return UC_ARM_REG_R0 + static_cast<int>(r);
  }
}

bool is_primask_writer(uint16_t hw1) {
  // The mask 0xFFEF ignores bit 4, which separates CPSIE (0xB662) from CPSID (0xB672). The second
  // test matches MSR to whichever special register, so complete_previous() still compares PRIMASK
  // before reporting.
  return (hw1 & 0xFFEF) == 0xB662 || (hw1 & 0xFFF0) == 0xF380;  // CPSID/CPSIE i, MSR
}

// Owns the engine and hands it its own address as callback data, so the object must stay where it
// was created.
class UnicornCore final : public Core {
 public:
  explicit UnicornCore(CoreHost& host) : host_(host) {
    check(uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc_), "open");
    check(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M0), "select the Cortex-M0");
    // The handles are not kept, as the hooks stay until uc_close(). A range of 1 to 0 (begin above
    // end) means the whole address space.
    uc_hook h;
    // Hooks before the first translation: they apply to code translated after them.
    check(uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(&UnicornCore::on_code), this, 1, 0), "code hook");
    check(uc_hook_add(uc_, &h, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(&UnicornCore::on_invalid), this, 1, 0), "memory hook");
    check(uc_hook_add(uc_, &h, UC_HOOK_INTR, reinterpret_cast<void*>(&UnicornCore::on_interrupt), this, 1, 0), "interrupt hook");
  }
  ~UnicornCore() override { uc_close(uc_); }

  const char* name() const override { return "unicorn"; }

  void map(const MemoryRegion& r) override {
    uint32_t prot = UC_PROT_READ;
    if (r.writable) prot |= UC_PROT_WRITE;
    if (r.executable) prot |= UC_PROT_EXEC;
    // The engine works directly on the host's bytes, so r.host must stay valid as long as the
    // core. The region is remembered for watch(), which has to drop its translations.
    check(uc_mem_map_ptr(uc_, r.base, r.size, prot, r.host), "map memory");
    regions_.push_back(r);
  }

  void map_io(uint32_t base, uint32_t size) override {
    // Held by pointer because Unicorn keeps the Page's address while pages_ grows. The callbacks
    // receive an offset into the mapping, and base turns it back into an address.
    pages_.push_back(std::make_unique<Page>(Page{this, base}));
    check(uc_mmio_map(uc_, base, size, &UnicornCore::on_mmio_read, pages_.back().get(), &UnicornCore::on_mmio_write,
                      pages_.back().get()),
          "map a peripheral page");
  }

  void set_flash_timing(unsigned, bool) override {}  // no wait states in the reference

  // Must follow a change of code: both the engine's translations and the cached costs would
  // otherwise describe the old instructions.
  void invalidate(uint32_t address, uint32_t size) override {
    uc_ctl_remove_cache(uc_, address, address + size);
    for (auto it = costs_.begin(); it != costs_.end();) {
      it = (it->first >= address && it->first < address + size) ? costs_.erase(it) : std::next(it);
    }
  }

  // Loads the state from the vector table: word 0 is the stack pointer, word 4 the entry point.
  // cycle_ runs on.
  void reset() override {
    for (int r = UC_ARM_REG_R0; r <= UC_ARM_REG_R12; ++r) write(r, 0);
    write(UC_ARM_REG_PRIMASK, 0);
    // Cleared before SP is written, so that SP stands for the main stack.
    write(UC_ARM_REG_CONTROL, 0);
    write(UC_ARM_REG_LR, 0xFFFFFFFFu);
    const uint32_t sp = load32(0) & ~3u;
    write(UC_ARM_REG_MSP, sp);
    write(UC_ARM_REG_SP, sp);
    uint32_t cpsr = read(UC_ARM_REG_CPSR);
    write(UC_ARM_REG_CPSR, cpsr & 0x0FFFFFFFu);
    // Bit 0 of a vector marks Thumb state and is not part of the address: 0x080000C1 starts at
    // 0x080000C0.
    write(UC_ARM_REG_PC, load32(4) & ~1u);
    have_prev_ = false;
  }

  RunResult run(uint64_t deadline) override {
    // The deadline is an absolute cycle. on_code() skips its check for the first instruction of a
    // run, so one would still execute without this test.
    if (cycle_ >= deadline) return {CoreStop::Deadline, 0, {}};
    return go(deadline, 0);
  }

  RunResult step() override {
    // The engine may hold the instructions from the PC on as one translated
    // block, which a count-limited run would still run to its end: drop it.
    const uint32_t pc = read(UC_ARM_REG_PC);
    uc_ctl_remove_cache(uc_, pc, pc + 2);
    // One instruction and no deadline.
    return go(UINT64_MAX, 1);
  }

  // Meant to be called from the host's callbacks too: stopping_ makes the remaining callbacks
  // return early, and go() still counts an instruction that was under way.
  void request_stop() override {
    stop_ = CoreStop::Requested;
    stopping_ = true;
    uc_emu_stop(uc_);
  }

  uint32_t reg(CoreReg r) const override {
    // Built from the four condition flags and the Thumb bit (24), which reads as 1; the other bits
    // read as 0.
    if (r == CoreReg::XPSR) return (read(UC_ARM_REG_CPSR) & 0xF0000000u) | (1u << 24);
    return read(uc_reg_of(r));
  }
  void set_reg(CoreReg r, uint32_t v) override {
    if (r == CoreReg::XPSR) {
      const uint32_t cpsr = read(UC_ARM_REG_CPSR);
      // Replaces just the flags; the engine's mode bits must survive.
      write(UC_ARM_REG_CPSR, (cpsr & 0x0FFFFFFFu) | (v & 0xF0000000u));
      return;
    }
    if (r == CoreReg::PC) v &= ~1u;
    write(uc_reg_of(r), v);
    // An instruction still waiting to be counted would otherwise be judged against the new PC,
    // where a conditional branch could look taken.
    if (r == CoreReg::PC) have_prev_ = false;
  }
  CoreState state() const override {
    CoreState s;
    for (size_t i = 0; i < kCoreRegCount; ++i) s.regs[i] = reg(static_cast<CoreReg>(i));
    return s;
  }

  uint64_t cycle() const override { return cycle_; }
  const uint64_t* cycle_counter() const override { return &cycle_; }
  void advance(uint64_t cycles) override { cycle_ += cycles; }

  // Bit 0 is dropped, since on_code() compares plain instruction addresses.
  void add_breakpoint(uint32_t a) override { breakpoints_.insert(a & ~1u); }
  void remove_breakpoint(uint32_t a) override { breakpoints_.erase(a & ~1u); }
  void set_hook(uint32_t a, bool on) override {
    if (on) {
      hooks_.insert(a & ~1u);
    } else {
      hooks_.erase(a & ~1u);
    }
  }
  void watch(uint32_t address, uint32_t size, bool reads, bool writes) override {
    if (!ram_hook_) {
      // Added with the first watch, so that runs without watches don't pay for it;
      // code translated before it would not call it.
      uc_hook h;
      check(uc_hook_add(uc_, &h, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(&UnicornCore::on_ram), this, 1, 0),
            "RAM hook");
      ram_hook_ = true;
      for (const auto& r : regions_) uc_ctl_remove_cache(uc_, r.base, r.base + r.size);
    }
    watches_.push_back({address, size, reads, writes});
  }
  void unwatch(uint32_t address, uint32_t size) override {
    // Removes the entries with exactly this address and size, whatever they watch for. The RAM
    // hook stays and returns at once when the list is empty.
    std::erase_if(watches_, [&](const Watch& w) { return w.address == address && w.size == size; });
  }
  void set_return_address(std::optional<uint32_t> a) override { return_address_ = a; }
  void set_fault_to_handler(bool) override {}  // no exception entry: faults always stop

  uint64_t ram_changes() const override { return 0; }  // not tracked: the reference does not fast-forward
  uint64_t instructions() const override { return instructions_; }

 private:
  struct Page {
    UnicornCore* core;
    uint32_t base;
  };
  struct Watch {
    uint32_t address, size;
    bool reads, writes;
  };
  // An access waiting to be reported. It is held until its instruction completes, so the host is
  // told after the store has landed; "at" keeps the PC and cycle of the access itself.
  struct PendingWatch {
    uint32_t address;
    unsigned width;
    bool write;
    uint32_t value, old;
    AccessContext at;
  };

  uint32_t read(int r) const {
    uint32_t v = 0;
    uc_reg_read(uc_, r, &v);
    return v;
  }
  void write(int r, uint32_t v) { uc_reg_write(uc_, r, &v); }
  uint32_t load32(uint32_t address) const {
    uint32_t v = 0;
    uc_mem_read(uc_, address, &v, 4);
    return v;
  }

  // Decodes an address once and keeps the cost, so invalidate() has to be called when the code
  // there changes.
  const thumb::Cost& cost_at(uint32_t address) {
    auto it = costs_.find(address);
    if (it != costs_.end()) return it->second;
    uint16_t hw[2] = {0, 0};
    uc_mem_read(uc_, address, hw, 4);
    return costs_[address] = thumb::cost(hw[0], hw[1]);
  }

  // The instruction before the one at `next` has completed: its cycles count
  // (a conditional branch 2 more when it was taken).
  void complete_previous(uint32_t next) {
    if (!have_prev_) return;
    // Cleared before the callbacks: if one of them asks for a stop, go() calls this again and must
    // not count the instruction twice.
    have_prev_ = false;
    cycle_ += prev_cost_.cycles;
    // A branch at 0x100 followed by 0x102 costs 1 cycle; followed by 0x110 it was taken and costs
    // 3.
    if (prev_cost_.cond_branch && next != prev_pc_ + prev_cost_.length) cycle_ += 2;
    ++instructions_;
    if (is_primask_writer(prev_hw1_)) {
      const bool masked = (read(UC_ARM_REG_PRIMASK) & 1u) != 0;
      // Writing the value that is already there is not reported.
      if (masked != primask_) {
        primask_ = masked;
        host_.on_primask(masked, {prev_pc_, prev_cycle_});
      }
    }
    for (const auto& w : pending_watches_) host_.on_watch(w.address, w.width, w.write, w.value, w.old, w.at);
    pending_watches_.clear();
  }

  // The common part of run() and step(). A count of 0 means no limit on instructions.
  RunResult go(uint64_t deadline, size_t count) {
    deadline_ = deadline;
    stop_ = count ? CoreStop::Step : CoreStop::Deadline;
    stopping_ = false;
    first_ = true;
    fault_ = {};
    // Read afresh, because set_reg() or reset() may have changed PRIMASK between runs.
    primask_ = (read(UC_ARM_REG_PRIMASK) & 1u) != 0;
    const uint32_t start = read(UC_ARM_REG_PC);
    // The set bit 0 selects Thumb. The engine ends by itself on reaching the given address, which
    // is how a return is noticed.
    const uc_err e = uc_emu_start(uc_, start | 1u, return_address_.value_or(0xFFFFFFF0u), 0, count);
    const uint32_t pc = read(UC_ARM_REG_PC);
    // No further on_code() comes after the last instruction in these cases, so it is settled here.
    // At a deadline or breakpoint on_code() has already done it, and faults and BKPT drop it.
    if (!stopping_ || stop_ == CoreStop::Requested || stop_ == CoreStop::Returned) complete_previous(pc);
    RunResult r;
    r.stop = stop_;
    if (e == UC_ERR_INSN_INVALID && !stopping_) {
      r.stop = CoreStop::Fault;
      r.fault.cause = FaultCause::UndefinedInstruction;
      r.fault.pc = pc;
      uint16_t hw = 0;
      uc_mem_read(uc_, pc, &hw, 2);
      r.fault.instruction = hw;
      have_prev_ = false;
      return r;
    }
    if (stop_ == CoreStop::Fault) {
      r.fault = fault_;
      // Puts the PC back on the faulting instruction, wherever the engine left it.
      write(UC_ARM_REG_PC, fault_.pc);
      have_prev_ = false;
    }
    if (stop_ == CoreStop::Bkpt) r.bkpt_imm = bkpt_imm_;
    // A return shows in two ways: as a failed fetch when the address is unmapped, or as a normal
    // end of the engine when it is mapped (next line).
    if (e == UC_ERR_FETCH_UNMAPPED && return_address_ && pc == *return_address_) r.stop = CoreStop::Returned;
    if (!stopping_ && return_address_ && pc == *return_address_) r.stop = CoreStop::Returned;
    // Engine errors that no callback has explained become a bus error with Unicorn's own text.
    if (e != UC_ERR_OK && r.stop != CoreStop::Fault && r.stop != CoreStop::Returned && r.stop != CoreStop::Bkpt) {
      r.stop = CoreStop::Fault;
      r.fault.cause = FaultCause::BusError;
      r.fault.pc = pc;
      r.fault.detail = fmt::format("core stopped: {}", uc_strerror(e));
    }
    return r;
  }

  void stop_with(CoreStop s) {
    stop_ = s;
    stopping_ = true;
    uc_emu_stop(uc_);
  }

  void fault(FaultCause cause, uint32_t address, unsigned width, bool is_write, uint32_t value, std::string detail) {
    // The first stop wins: a later fault of the same instruction must not replace it.
    if (stopping_) return;
    fault_.cause = cause;
    fault_.pc = cur_pc_;
    uint16_t hw[2] = {0, 0};
    uc_mem_read(uc_, cur_pc_, hw, 4);
    const thumb::Cost c = thumb::cost(hw[0], hw[1]);
    // A 32-bit instruction is shown with its first halfword on top: 0xF000 and 0xF801 give
    // 0xF000F801.
    fault_.instruction = c.length == 4 ? (static_cast<uint32_t>(hw[0]) << 16 | hw[1]) : hw[0];
    fault_.address = address;
    fault_.width = static_cast<uint8_t>(width);
    fault_.write = is_write;
    fault_.value = value;
    fault_.detail = std::move(detail);
    // The instruction did not complete, so its cycles are not counted.
    have_prev_ = false;
    stop_with(CoreStop::Fault);
  }

  // Called before the instruction at this address runs, which is the first moment the previous one
  // is known to be done and, for a branch, where it went.
  static void on_code(uc_engine*, uint64_t address64, uint32_t, void* user) {
    auto& c = *static_cast<UnicornCore*>(user);
    const uint32_t address = static_cast<uint32_t>(address64);
    if (c.stopping_) return;
    c.complete_previous(address);
    if (c.stopping_) return;  // a watch callback asked for a stop
    // The first instruction is exempt, so a run can leave the breakpoint at which the last one
    // stopped.
    if (!c.first_) {
      if (c.cycle_ >= c.deadline_) return c.stop_with(CoreStop::Deadline);
      if (c.breakpoints_.count(address) != 0) return c.stop_with(CoreStop::Breakpoint);
    }
    c.first_ = false;
    if (c.hooks_.count(address) != 0) {
      c.host_.on_hook(address);
      // The instruction has not run and is not noted as previous, so it is not counted.
      if (c.stopping_) return;
    }
    c.cur_pc_ = address;
    c.prev_pc_ = address;
    // The cycle at which this instruction starts; a PRIMASK change is reported with it.
    c.prev_cycle_ = c.cycle_;
    c.prev_cost_ = c.cost_at(address);
    uint16_t hw1 = 0;
    uc_mem_read(c.uc_, address, &hw1, 2);
    c.prev_hw1_ = hw1;
    c.have_prev_ = true;
  }

  static uint64_t on_mmio_read(uc_engine*, uint64_t offset, unsigned size, void* user) {
    auto* page = static_cast<Page*>(user);
    UnicornCore& c = *page->core;
    const uint32_t address = page->base + static_cast<uint32_t>(offset);
    const BusAnswer a = c.host_.bus_read(address, size, {c.cur_pc_, c.cycle_});
    // The engine needs a value even here, but the run ends with the fault.
    if (!a.ok()) c.fault(FaultCause::BusError, address, size, false, 0, *a.error);
    return a.value;
  }

  static void on_mmio_write(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* user) {
    auto* page = static_cast<Page*>(user);
    UnicornCore& c = *page->core;
    const uint32_t address = page->base + static_cast<uint32_t>(offset);
    const BusAnswer a = c.host_.bus_write(address, size, static_cast<uint32_t>(value), {c.cur_pc_, c.cycle_});
    if (!a.ok()) c.fault(FaultCause::BusError, address, size, true, static_cast<uint32_t>(value), *a.error);
  }

  static void on_ram(uc_engine*, uc_mem_type type, uint64_t address64, int size, int64_t value, void* user) {
    auto& c = *static_cast<UnicornCore*>(user);
    if (c.watches_.empty()) return;
    const uint32_t address = static_cast<uint32_t>(address64);
    const bool is_write = type == UC_MEM_WRITE;
    // One report per access: the loop ends at the first matching watch, even if several overlap.
    for (const auto& w : c.watches_) {
      // Compares ranges, so partial overlap counts: for a 4-byte watch at 0x20000004, a halfword
      // at 0x20000006 matches and a word at 0x20000000 does not.
      if (address + static_cast<uint32_t>(size) <= w.address || address >= w.address + w.size) continue;
      if (is_write ? !w.writes : !w.reads) continue;
      uint32_t old = 0;
      // Unicorn calls this hook before a store reaches memory, so for a write this is still the
      // old content.
      uc_mem_read(c.uc_, address, &old, static_cast<size_t>(size));
      // A shift by 32 would be undefined, so the full mask is spelled out; size 2 gives 0xFFFF.
      const uint32_t mask = size >= 4 ? 0xFFFFFFFFu : ((1u << (8 * size)) - 1u);
      const uint32_t v = is_write ? static_cast<uint32_t>(value) & mask : old;
      c.pending_watches_.push_back({address, static_cast<unsigned>(size), is_write, v, old, {c.cur_pc_, c.cycle_}});
      break;
    }
  }

  // Returning false tells Unicorn that the access was not repaired, and the engine stops.
  static bool on_invalid(uc_engine*, uc_mem_type type, uint64_t address64, int size, int64_t value, void* user) {
    auto& c = *static_cast<UnicornCore*>(user);
    const uint32_t address = static_cast<uint32_t>(address64);
    const uint32_t v = static_cast<uint32_t>(value);
    if (type == UC_MEM_FETCH_UNMAPPED && c.return_address_ && address == *c.return_address_) {
      // stopping_ stays false on purpose of the flow in go(), which then settles the returning
      // instruction.
      c.stop_ = CoreStop::Returned;
      return false;
    }
    switch (type) {
      case UC_MEM_READ_UNMAPPED: {
        // The host is asked for its error text. An access that it answers still ends as a fault
        // here, with an empty detail.
        const BusAnswer a = c.host_.bus_read(address, static_cast<unsigned>(size), {c.cur_pc_, c.cycle_});
        c.fault(FaultCause::BusError, address, static_cast<unsigned>(size), false, 0, a.ok() ? std::string() : *a.error);
        break;
      }
      case UC_MEM_WRITE_UNMAPPED: {
        const BusAnswer a = c.host_.bus_write(address, static_cast<unsigned>(size), v, {c.cur_pc_, c.cycle_});
        c.fault(FaultCause::BusError, address, static_cast<unsigned>(size), true, v, a.ok() ? std::string() : *a.error);
        break;
      }
      case UC_MEM_WRITE_PROT: c.fault(FaultCause::BusError, address, static_cast<unsigned>(size), true, v, {}); break;
      default:
        // The fetch itself failed, so the fault is placed at the target and not at the instruction
        // that jumped there.
        c.cur_pc_ = address;
        c.fault(FaultCause::FetchError, address, 2, false, 0, {});
        break;
    }
    return false;
  }

  static void on_interrupt(uc_engine*, uint32_t intno, void* user) {
    auto& c = *static_cast<UnicornCore*>(user);
    const uint32_t pc = c.read(UC_ARM_REG_PC);
    c.cur_pc_ = pc;
    switch (intno) {
      case 7: {  // BKPT: the PC points at it, it has not run
        uint16_t insn = 0;
        uc_mem_read(c.uc_, pc, &insn, 2);
        c.bkpt_imm_ = static_cast<uint8_t>(insn & 0xFF);
        // BKPT is not counted and the PC stays on it, so a caller has to move the PC to get past
        // it.
        c.have_prev_ = false;
        c.stop_with(CoreStop::Bkpt);
        return;
      }
      case 2: {  // SVC: the PC is past it
        // SVC is 2 bytes long; stepping back makes the fault name the SVC itself.
        c.cur_pc_ = pc - 2;
        c.fault(FaultCause::UndefinedInstruction, 0, 0, false, 0, "SVC: the reference core has no exception entry");
        return;
      }
      case 4: c.fault(FaultCause::UnalignedAccess, 0, 0, false, 0, {}); return;
      default: c.fault(FaultCause::UndefinedInstruction, 0, 0, false, 0, fmt::format("exception {}", intno)); return;
    }
  }

  CoreHost& host_;
  uc_engine* uc_ = nullptr;
  std::vector<MemoryRegion> regions_;
  std::vector<std::unique_ptr<Page>> pages_;
  std::unordered_map<uint32_t, thumb::Cost> costs_;
  std::unordered_set<uint32_t> breakpoints_;
  std::unordered_set<uint32_t> hooks_;
  std::vector<Watch> watches_;
  bool ram_hook_ = false;
  std::vector<PendingWatch> pending_watches_;
  std::optional<uint32_t> return_address_;

  uint64_t cycle_ = 0;
  uint64_t deadline_ = 0;
  uint64_t instructions_ = 0;
  CoreStop stop_ = CoreStop::Deadline;
  // Set when a callback ended the run, and clear when the engine stopped by itself; go() depends
  // on the difference.
  bool stopping_ = false;
  bool first_ = true;
  FaultInfo fault_;
  uint8_t bkpt_imm_ = 0;
  bool primask_ = false;

  // The instruction that runs now (or ran last).
  uint32_t cur_pc_ = 0;
  // True from on_code() until the instruction has been counted or dropped; the prev_ fields mean
  // something only while it is set.
  bool have_prev_ = false;
  uint32_t prev_pc_ = 0;
  uint64_t prev_cycle_ = 0;
  uint16_t prev_hw1_ = 0;
  thumb::Cost prev_cost_{};
};

}  // namespace

// The core keeps a reference to the host, which must outlive it.
std::unique_ptr<Core> make_unicorn_core(CoreHost& host) { return std::make_unique<UnicornCore>(host); }

}  // namespace vb
