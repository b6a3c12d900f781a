#include "vboard/board.h"

#include <unicorn/unicorn.h>

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

#include "thumb_timing.h"

namespace vb {

namespace {

// Code of the system-memory image: jumps to the reset entry of the firmware in flash.
//   0x100  ldr r0, [pc, #4]   ; r0 = 0x08000000
//   0x102  ldr r1, [r0, #4]   ; the firmware's reset entry
//   0x104  bx  r1
//   0x106  nop
//   0x108  .word 0x08000000
constexpr uint32_t kSystemMemoryCode = 0x100;
constexpr uint16_t kSystemMemoryStub[] = {0x4801, 0x6841, 0x4708, 0xBF00, 0x0000, 0x0800};

std::string uc_message(uc_err e) { return uc_strerror(e); }

void check(uc_err e, const char* what) {
  if (e != UC_ERR_OK) throw Error(fmt::format("emulator: {}: {}", what, uc_message(e)));
}

}  // namespace

struct Board::Core {
  struct BlockInfo {
    uint32_t cost = 0;
    uint32_t end = 0;
    bool cond_branch = false;
    std::vector<std::pair<uint32_t, uint32_t>> prefix;  // (instruction address, cycles before it)
  };
  struct Page {
    Core* core;
    uint32_t base;
  };

  Board& board;
  uc_engine* uc = nullptr;
  std::vector<uint8_t> flash = std::vector<uint8_t>(kFlashSize, 0xFF);
  std::vector<uint8_t> ram = std::vector<uint8_t>(kRamSize, 0);
  // System memory, sized like flash so that it can stand in the flash-sized window at 0.
  std::vector<uint8_t> sysmem = std::vector<uint8_t>(kFlashSize, 0xFF);
  std::vector<std::unique_ptr<Page>> pages;
  std::unordered_map<uint32_t, BlockInfo> blocks;

  // Time of the block being executed, and the deadline of the run.
  uint64_t block_start = 0;
  const BlockInfo* current = nullptr;
  uint32_t last_end = 0;           // end address of the last completed block
  bool last_cond_branch = false;   // it ended in a conditional branch
  uint64_t deadline = 0;
  bool deadline_hit = false;
  bool exited = false;  // the run ended with the semihosting exit request
  std::optional<uint32_t> resume_pc;  // where a run stopped at its deadline
  std::optional<std::string> pending;

  explicit Core(Board& b) : board(b) {}
  ~Core() {
    if (uc != nullptr) uc_close(uc);
  }

  uint32_t pc() const {
    uint32_t v = 0;
    uc_reg_read(uc, UC_ARM_REG_PC, &v);
    return v;
  }

  void fail(std::string message) {
    if (!pending) pending = std::move(message);
    uc_emu_stop(uc);
  }

  const BlockInfo& info(uint32_t address, uint32_t size) {
    auto it = blocks.find(address);
    if (it != blocks.end() && it->second.end == address + size) return it->second;
    BlockInfo b;
    b.end = address + size;
    std::vector<uint8_t> code(size + 2, 0);
    uc_mem_read(uc, address, code.data(), size);
    uint32_t at = 0;
    while (at + 1 < size) {
      const uint16_t hw1 = static_cast<uint16_t>(code[at] | (code[at + 1] << 8));
      const uint16_t hw2 = static_cast<uint16_t>(code[at + 2] | (code[at + 3] << 8));
      const thumb::Cost c = thumb::cost(hw1, hw2);
      b.prefix.emplace_back(address + at, b.cost);
      b.cost += c.cycles;
      b.cond_branch = c.cond_branch;
      at += c.length;
    }
    return blocks[address] = std::move(b);
  }

  // Cycle at which the instruction at pc in the current block executes.
  uint64_t cycle_of(uint32_t pc_now) const {
    if (current == nullptr) return block_start;
    for (const auto& [addr, before] : current->prefix) {
      if (addr == pc_now) return block_start + before;
    }
    return block_start;
  }


  // The block that ran before has completed: its cost is added, and a conditional
  // branch that ended it was taken when this block is not its fall-through. The
  // taken-branch cycles are added once, also when a run stops here and resumes.
  void complete_block() {
    if (current == nullptr) return;
    block_start += current->cost;
    last_end = current->end;
    last_cond_branch = current->cond_branch;
    current = nullptr;
  }

  static void on_block(uc_engine*, uint64_t address, uint32_t size, void* user) {
    auto* core = static_cast<Core*>(user);
    core->complete_block();
    if (core->last_cond_branch) {
      if (core->last_end != address) core->block_start += 2;
      core->last_cond_branch = false;
    }
    const uint64_t t = core->block_start;
    core->board.clock_.set_now(t);
    if (t >= core->deadline) {
      // The block has not run: the next run starts with it. (Without a code hook
      // the PC register is not brought up to date when a block hook stops the run.)
      core->deadline_hit = true;
      core->resume_pc = static_cast<uint32_t>(address);
      uc_emu_stop(core->uc);
      return;
    }
    core->current = &core->info(static_cast<uint32_t>(address), size);
  }

  static void on_code(uc_engine*, uint64_t, uint32_t, void*) {}

  struct Entry {
    Core* core;
    std::function<void()> callback;
  };
  std::vector<std::unique_ptr<Entry>> entries;
  static void on_entry(uc_engine*, uint64_t, uint32_t, void* user) {
    auto* e = static_cast<Entry*>(user);
    e->callback();
  }

  static uint64_t on_mmio_read(uc_engine*, uint64_t offset, unsigned size, void* user) {
    auto* page = static_cast<Page*>(user);
    Core& core = *page->core;
    const uint32_t pc_now = core.pc();
    core.board.clock_.set_now(core.cycle_of(pc_now));
    return core.board.bus_.read(page->base + static_cast<uint32_t>(offset), size, pc_now);
  }

  static void on_mmio_write(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* user) {
    auto* page = static_cast<Page*>(user);
    Core& core = *page->core;
    const uint32_t pc_now = core.pc();
    core.board.clock_.set_now(core.cycle_of(pc_now));
    core.board.bus_.write(page->base + static_cast<uint32_t>(offset), size, static_cast<uint32_t>(value), pc_now);
  }

  static bool on_invalid(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t value, void* user) {
    auto* core = static_cast<Core*>(user);
    const uint32_t pc_now = core->pc();
    const uint32_t a = static_cast<uint32_t>(address);
    if (type == UC_MEM_FETCH_UNMAPPED && a == kReturnAddress) return false;  // end of a host call
    std::string what;
    switch (type) {
      case UC_MEM_READ_UNMAPPED: what = fmt::format("read of unmapped address 0x{:08X} (width {})", a, 8 * size); break;
      case UC_MEM_WRITE_UNMAPPED:
        what = fmt::format("write of 0x{:X} to unmapped address 0x{:08X} (width {})", static_cast<uint32_t>(value), a, 8 * size);
        break;
      case UC_MEM_FETCH_UNMAPPED: what = fmt::format("instruction fetch from unmapped address 0x{:08X}", a); break;
      case UC_MEM_WRITE_PROT: what = fmt::format("write of 0x{:X} to read-only address 0x{:08X} (width {})", static_cast<uint32_t>(value), a, 8 * size); break;
      case UC_MEM_FETCH_PROT: what = fmt::format("instruction fetch from non-executable address 0x{:08X}", a); break;
      default: what = fmt::format("invalid access to 0x{:08X} (width {})", a, 8 * size); break;
    }
    core->fail(fmt::format("{} at PC 0x{:08X} ({})", what, pc_now, core->board.where(pc_now)));
    return false;
  }

  static void on_interrupt(uc_engine*, uint32_t intno, void* user) {
    auto* core = static_cast<Core*>(user);
    const uint32_t pc_now = core->pc();
    const std::string at = fmt::format("at PC 0x{:08X} ({})", pc_now, core->board.where(pc_now));
    switch (intno) {
      case 7: {  // BKPT
        uint16_t insn = 0;
        uc_mem_read(core->uc, pc_now, &insn, 2);
        uint32_t r0 = 0, r1 = 0;
        uc_reg_read(core->uc, UC_ARM_REG_R0, &r0);
        uc_reg_read(core->uc, UC_ARM_REG_R1, &r1);
        if ((insn & 0xFF) == 0xAB && r0 == 0x18) {  // semihosting exit
          core->board.exit_reason_ = r1;
          core->exited = true;
          uc_emu_stop(core->uc);
          return;
        }
        if ((insn & 0xFF) == 0xAB) {
          core->fail(fmt::format("unsupported semihosting operation 0x{:X} {}", r0, at));
        } else {
          core->fail(fmt::format("breakpoint (bkpt 0x{:02X}) {}", insn & 0xFF, at));
        }
        return;
      }
      case 2: core->fail("SVC exception " + at + ": the board has no exception entry"); return;
      case 4: core->fail("HardFault: unaligned access " + at); return;
      default: core->fail(fmt::format("exception {} {}", intno, at)); return;
    }
  }
};

Board::Board(const std::string& elf_path, BoardOptions options)
    : options_(std::move(options)), image_(ElfImage::load(elf_path)), bus_(clock_) {
  models_ = std::make_unique<Models>(clock_, options_.models);
  core_ = std::make_unique<Core>(*this);
  Core& c = *core_;

  check(uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &c.uc), "open");
  check(uc_ctl_set_cpu_model(c.uc, UC_CPU_ARM_CORTEX_M0), "select the Cortex-M0");

  // Image into flash, from the program headers' load addresses.
  for (const auto& s : image_.segments()) {
    if (s.bytes.empty()) continue;
    if (s.paddr < kFlashBase || s.paddr + s.bytes.size() > kFlashBase + kFlashSize) {
      throw Error(fmt::format("{}: segment of {} bytes at 0x{:08X} does not fit flash (0x{:08X}, {} KiB)", elf_path,
                              s.bytes.size(), s.paddr, kFlashBase, kFlashSize / 1024));
    }
    std::copy(s.bytes.begin(), s.bytes.end(), c.flash.begin() + (s.paddr - kFlashBase));
  }
  std::fill(c.ram.begin(), c.ram.end(), options_.ram_fill);
  if (options_.prepare_ram) {
    std::fill(c.ram.begin(), c.ram.end(), 0);
    for (const auto& s : image_.segments()) {
      if (s.vaddr < kRamBase || s.vaddr >= kRamBase + kRamSize) continue;
      if (s.vaddr + s.memsz > kRamBase + kRamSize) {
        throw Error(fmt::format("{}: RAM segment at 0x{:08X} ({} bytes) does not fit RAM", elf_path, s.vaddr, s.memsz));
      }
      std::copy(s.bytes.begin(), s.bytes.end(), c.ram.begin() + (s.vaddr - kRamBase));
    }
  }
  // System memory: a vector table whose reset entry points into this region.
  const uint32_t sys_table[2] = {kRamBase + kRamSize, kSystemMemoryBase + kSystemMemoryCode + 1};
  std::memcpy(c.sysmem.data(), sys_table, sizeof sys_table);
  std::memcpy(c.sysmem.data() + kSystemMemoryCode, kSystemMemoryStub, sizeof kSystemMemoryStub);

  check(uc_mem_map_ptr(c.uc, kFlashBase, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, c.flash.data()), "map flash");
  check(uc_mem_map_ptr(c.uc, 0, kFlashSize, UC_PROT_READ | UC_PROT_EXEC,
                       options_.boot_from_system_memory ? c.sysmem.data() : c.flash.data()),
        "map the memory at address 0");
  check(uc_mem_map_ptr(c.uc, kSystemMemoryBase, kSystemMemorySize, UC_PROT_READ | UC_PROT_EXEC, c.sysmem.data()),
        "map system memory");
  check(uc_mem_map_ptr(c.uc, kRamBase, kRamSize, UC_PROT_ALL, c.ram.data()), "map RAM");

  models_->attach(bus_);
  bus_.set_clock_enables(models_->clock_enables());
  bus_.set_strict(options_.strict);
  bus_.on_fault([&c](const std::string& message) { c.fail(message); });
  for (uint32_t page : bus_.pages()) {
    c.pages.push_back(std::make_unique<Core::Page>(Core::Page{&c, page}));
    check(uc_mmio_map(c.uc, page, 0x1000, &Core::on_mmio_read, c.pages.back().get(), &Core::on_mmio_write, c.pages.back().get()),
          "map a peripheral page");
  }

  // Hooks before the first run: they apply to code translated after they exist.
  uc_hook h;
  check(uc_hook_add(c.uc, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(&Core::on_block), &c, 1, 0), "block hook");
  if (options_.exact_pc) {
    check(uc_hook_add(c.uc, &h, UC_HOOK_CODE, reinterpret_cast<void*>(&Core::on_code), &c, 1, 0), "code hook");
  }
  check(uc_hook_add(c.uc, &h, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(&Core::on_invalid), &c, 1, 0), "memory hook");
  check(uc_hook_add(c.uc, &h, UC_HOOK_INTR, reinterpret_cast<void*>(&Core::on_interrupt), &c, 1, 0), "interrupt hook");

  reset();
  // After loading, RAM holds what it was prepared with; reset() leaves RAM alone.
}

Board::~Board() = default;

const Symbol& Board::symbol(const std::string& name) const {
  auto it = image_.symbols().find(name);
  if (it == image_.symbols().end()) throw Error(fmt::format("{}: no symbol '{}'", image_.path(), name));
  return it->second;
}

bool Board::has_symbol(const std::string& name) const { return image_.symbols().count(name) != 0; }

std::string Board::where(uint32_t pc) const {
  auto s = image_.symbol_at(pc);
  if (!s) return "no symbol";
  const uint32_t start = s->function ? (s->address & ~1u) : s->address;
  return pc == start ? s->name : fmt::format("{}+0x{:X}", s->name, pc - start);
}

std::vector<uint8_t> Board::read_memory(uint32_t address, uint32_t size) const {
  std::vector<uint8_t> bytes(size);
  if (size != 0 && uc_mem_read(core_->uc, address, bytes.data(), size) != UC_ERR_OK) {
    throw Error(fmt::format("host read of {} bytes at unmapped address 0x{:08X}", size, address));
  }
  return bytes;
}

void Board::write_memory(uint32_t address, const std::vector<uint8_t>& bytes) {
  if (bytes.empty()) return;
  if (uc_mem_write(core_->uc, address, bytes.data(), bytes.size()) != UC_ERR_OK) {
    throw Error(fmt::format("host write of {} bytes at unmapped address 0x{:08X}", bytes.size(), address));
  }
  // Code may have changed: drop translated blocks and cached costs of the range.
  uc_ctl_remove_cache(core_->uc, address, address + static_cast<uint32_t>(bytes.size()));
  for (auto it = core_->blocks.begin(); it != core_->blocks.end();) {
    if (it->first < address + bytes.size() && address < it->second.end) {
      it = core_->blocks.erase(it);
    } else {
      ++it;
    }
  }
}

uint32_t Board::read_u32(uint32_t address) const {
  auto b = read_memory(address, 4);
  uint32_t v;
  std::memcpy(&v, b.data(), 4);
  return v;
}

Board::Object Board::object(const std::string& name, size_t element, uint32_t index, int whole) const {
  const Symbol& s = symbol(name);
  if (s.function) throw Error(fmt::format("'{}' is a function, not a variable", name));
  if (whole) {
    if (s.size != element) throw Error(fmt::format("'{}' is {} bytes, accessed as {} bytes", name, s.size, element));
    return {s.address, s.size};
  }
  if (element == 0 || s.size % element != 0) {
    throw Error(fmt::format("'{}' is {} bytes, not an array of {}-byte elements", name, s.size, element));
  }
  const uint32_t count = static_cast<uint32_t>(s.size / element);
  if (index >= count) throw Error(fmt::format("'{}'[{}] is out of range: it has {} elements", name, index, count));
  return {static_cast<uint32_t>(s.address + index * element), static_cast<uint32_t>(element)};
}

uint32_t Board::pc() const { return core_->pc(); }

uint32_t Board::reg(int uc_reg) const {
  uint32_t v = 0;
  uc_reg_read(core_->uc, uc_reg, &v);
  return v;
}

bool Board::primask() const { return (reg(UC_ARM_REG_PRIMASK) & 1u) != 0; }

void Board::reset() {
  Core& c = *core_;
  clock_.reset();
  last_deadline_.reset();
  c.block_start = 0;
  c.current = nullptr;
  models_->reset();
  bus_.clear_trace();
  exit_reason_.reset();
  for (int r = UC_ARM_REG_R0; r <= UC_ARM_REG_R12; ++r) {
    uint32_t zero = 0;
    uc_reg_write(c.uc, r, &zero);
  }
  uint32_t zero = 0, lr = 0xFFFFFFFF;
  uc_reg_write(c.uc, UC_ARM_REG_PRIMASK, &zero);
  uc_reg_write(c.uc, UC_ARM_REG_LR, &lr);
  // The core loads SP and PC from the table mapped at address 0.
  const uint32_t sp = read_u32(0);
  const uint32_t pc = read_u32(4);
  uc_reg_write(c.uc, UC_ARM_REG_MSP, &sp);
  uc_reg_write(c.uc, UC_ARM_REG_SP, &sp);
  const uint32_t pc_even = pc & ~1u;
  uc_reg_write(c.uc, UC_ARM_REG_PC, &pc_even);
}

void Board::on_entry(const std::string& function, std::function<void()> callback) {
  const Symbol& s = symbol(function);
  if (!s.function) throw Error(fmt::format("'{}' is a variable, not a function", function));
  Core& c = *core_;
  const uint32_t address = s.address & ~1u;
  c.entries.push_back(std::make_unique<Core::Entry>(Core::Entry{&c, std::move(callback)}));
  uc_hook h;
  check(uc_hook_add(c.uc, &h, UC_HOOK_CODE, reinterpret_cast<void*>(&Core::on_entry), c.entries.back().get(), address, address),
        "entry hook");
  // Code translated before the hook existed would not call it.
  uc_ctl_remove_cache(c.uc, address, address + 2);
}

uint64_t Board::skip_idle_turns(uint64_t period, uint64_t until) {
  Core& c = *core_;
  const uint64_t now = clock_.now();
  const uint64_t limit = std::min(until, c.deadline);
  if (period == 0 || limit <= now + period) return 0;
  const uint64_t span = ((limit - now - 1) / period) * period;  // now + span < limit
  clock_.advance(span);
  c.block_start += span;
  return span;
}

void Board::raise_pending(const std::string& context) {
  std::string message = std::move(*core_->pending);
  core_->pending.reset();
  throw Error(context.empty() ? message : context + ": " + message);
}

Stop Board::run(uint32_t start_pc, std::optional<uint32_t> until, uint64_t max_cycles) {
  Core& c = *core_;
  c.deadline = clock_.now() + max_cycles;
  c.deadline_hit = false;
  c.resume_pc.reset();
  c.pending.reset();
  c.current = nullptr;
  c.block_start = clock_.now();
  if (until) c.last_cond_branch = false;  // a host call starts afresh
  c.exited = false;

  const uc_err e = uc_emu_start(c.uc, start_pc | 1u, until.value_or(kReturnAddress), 0, 0);
  // The last block that ran has completed.
  c.complete_block();
  clock_.set_now(c.block_start);
  c.block_start = clock_.now();

  if (c.pending) raise_pending("");
  if (c.deadline_hit && c.resume_pc) uc_reg_write(c.uc, UC_ARM_REG_PC, &*c.resume_pc);
  const uint32_t pc_now = c.pc();
  if (e != UC_ERR_OK) {
    const std::string at = fmt::format("at PC 0x{:08X} ({})", pc_now, where(pc_now));
    if (e == UC_ERR_INSN_INVALID) throw Error("HardFault: undefined instruction " + at);
    if (e == UC_ERR_FETCH_UNMAPPED && pc_now == kReturnAddress) return Stop::Returned;
    throw Error(fmt::format("core stopped: {} {}", uc_message(e), at));
  }
  if (c.exited) return Stop::Exit;
  if (pc_now == kReturnAddress) return Stop::Returned;
  return Stop::Deadline;
}

uint32_t Board::call(const std::string& function, std::vector<uint32_t> args, uint64_t max_cycles) {
  const Symbol& s = symbol(function);
  if (!s.function) throw Error(fmt::format("'{}' is a variable, not a function", function));
  try {
    return call_address(s.address, std::move(args), max_cycles);
  } catch (const Error& e) {
    throw Error(fmt::format("{}(): {}", function, e.what()));
  }
}

uint32_t Board::call_address(uint32_t address, std::vector<uint32_t> args, uint64_t max_cycles) {
  last_deadline_.reset();
  if (args.size() > 4) throw Error(fmt::format("a call takes at most 4 arguments, not {}", args.size()));
  Core& c = *core_;
  const int regs[4] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3};
  for (size_t i = 0; i < args.size(); ++i) uc_reg_write(c.uc, regs[i], &args[i]);
  const uint32_t sp = read_u32(kFlashBase);  // initial stack pointer of the image
  const uint32_t lr = kReturnAddress | 1u;
  uc_reg_write(c.uc, UC_ARM_REG_SP, &sp);
  uc_reg_write(c.uc, UC_ARM_REG_LR, &lr);
  const Stop stop = run(address, kReturnAddress, max_cycles);
  if (stop == Stop::Exit) throw Error(fmt::format("the firmware made the semihosting exit request (reason 0x{:X})", *exit_reason_));
  if (stop != Stop::Returned) {
    const uint32_t pc_now = c.pc();
    throw Error(fmt::format("did not return within {} cycles (PC 0x{:08X}, {})", max_cycles, pc_now, where(pc_now)));
  }
  return reg(UC_ARM_REG_R0);
}

Stop Board::run_for_cycles(uint64_t cycles) {
  if (exit_reason_) return Stop::Exit;
  if (core_->pc() == kReturnAddress) {
    // Parked after a host call: no code to run, but time passes for the models.
    clock_.advance(cycles);
    return Stop::Deadline;
  }
  // A run stops at the first block boundary at or after its deadline. Runs that
  // follow one another count from the previous deadline, so that many short runs
  // add up to the same time as one long one.
  const uint64_t now = clock_.now();
  const uint64_t base = (last_deadline_ && *last_deadline_ <= now && now - *last_deadline_ < cycles) ? *last_deadline_ : now;
  const uint64_t span = base + cycles - now;
  last_deadline_ = base + cycles;
  const Stop stop = run(core_->pc(), std::nullopt, span);
  if (stop != Stop::Deadline) last_deadline_.reset();
  return stop;
}

Stop Board::run_for_ms(double ms) {
  if (!(ms >= 0)) throw Error("run_for_ms: the duration must be 0 or more milliseconds");
  // In simulated time, whatever clock switches happen on the way.
  const uint64_t end_ps = clock_.ps() + static_cast<uint64_t>(ms * 1e9);
  Stop stop = Stop::Deadline;
  while (clock_.ps() < end_ps) {
    stop = run_for_cycles(std::max<uint64_t>(1, clock_.cycles_in_ps(end_ps - clock_.ps())));
    if (stop == Stop::Exit) break;
  }
  return stop;
}

bool Board::run_until(const std::function<bool()>& condition, uint64_t max_cycles, uint64_t slice) {
  const uint64_t end = clock_.now() + max_cycles;
  if (slice == 0) slice = 1;
  while (!condition()) {
    if (clock_.now() >= end) return false;
    const uint64_t before = clock_.now();
    const Stop s = run_for_cycles(std::min(slice, end - clock_.now()));
    if (s == Stop::Exit) return condition();
    if (clock_.now() == before) throw Error(fmt::format("run_until: no progress at PC 0x{:08X} ({})", pc(), where(pc())));
  }
  return true;
}

std::string Board::trace_text(size_t from) const {
  std::string out;
  const auto& t = bus_.trace();
  for (size_t i = from; i < t.size(); ++i) {
    out += fmt::format("{:>10}  {:<28} {}\n", t[i].cycle, where(t[i].pc), bus_.describe(t[i]));
  }
  return out;
}

}  // namespace vb
