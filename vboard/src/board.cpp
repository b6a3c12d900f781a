/*
 * Loads an ELF image into simulated flash and RAM, joins a processor core to a bus of peripheral
 * models, and runs the firmware under host control. While running, the core calls Host for
 * peripheral accesses, hooks, watched memory and backward branches; Host passes them to the bus or
 * to callbacks and asks for a stop when one throws or a watchpoint is hit. The run functions then
 * hand the core's result to finish(), which rethrows a kept exception or translates the stop. The
 * core's cycle count is the shared time base. Host changes to registers, memory, hooks or watches
 * must also call ff_->forget(), or fast-forward would compare against stale state.
 */
#include "vboard/board.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <unordered_map>

#include "fast_forward.h"
#include "vboard/error.h"
#include "vboard/state_hash.h"

namespace vb {

namespace {

// Code of the system-memory image: jumps to the reset entry of the firmware in flash.
//   0x100  ldr r0, [pc, #4]   ; r0 = 0x08000000
//   0x102  ldr r1, [r0, #4]   ; the firmware's reset entry
//   0x104  bx  r1
//   0x106  nop
//   0x108  .word 0x08000000
constexpr uint32_t kSystemMemoryCode = 0x100;
// The literal is stored low halfword first, so 0x0000, 0x0800 reads as 0x08000000. The first ldr
// sits at 0x100, where the PC reads as 0x104; adding 4 gives 0x108, and the nop keeps the literal
// there, word aligned.
constexpr uint16_t kSystemMemoryStub[] = {0x4801, 0x6841, 0x4708, 0xBF00, 0x0000, 0x0800};

// The immediate that marks a Thumb bkpt as a semihosting request; the operation number is then in
// R0 and its argument in R1.
constexpr uint32_t kSemihostingBkpt = 0xAB;
constexpr uint32_t kSysExit = 0x18;

}  // namespace

// Gives the text that call_address() puts in its error message. The switch has no default, so a
// compiler can warn about an enumerator left out; "?" is for a value outside the enum.
const char* stop_name(Stop s) {
  switch (s) {
    case Stop::Deadline: return "deadline";
    case Stop::Returned: return "returned";
    case Stop::Exit: return "exit";
    case Stop::Condition: return "condition";
    case Stop::Breakpoint: return "breakpoint";
    case Stop::Watchpoint: return "watchpoint";
    case Stop::Bkpt: return "bkpt";
    case Stop::Fault: return "fault";
    case Stop::Requested: return "requested";
  }
  return "?";
}

// The board as the core sees it: the bus for peripheral addresses, entry
// callbacks, watches, and fast-forward at loop heads. (Time needs no pushing:
// the clock follows the core's cycle count.)
// Nothing thrown here may cross the core (the reference core is C): the first
// exception is kept, the run stopped, and the exception rethrown after it.
struct Board::Host final : CoreHost {
  Board& b;
  // It is a member because BusAnswer carries its address: the text has to outlive the call that
  // wrote it, and it holds until the next refused access overwrites it.
  std::string error;  // of the last access the bus refused
  std::exception_ptr exception;
  // Keyed by instruction address with the Thumb bit cleared, as on_entry() stores it. Callbacks of
  // one function run in the order they were added.
  std::unordered_map<uint32_t, std::vector<std::function<void()>>> entries;

  explicit Host(Board& board) : b(board) {}

  // Later exceptions are dropped because they may only follow from the first. The stop is merely
  // requested here; finish() does the rethrowing once the core has returned.
  void keep(std::exception_ptr e) {
    if (!exception) exception = std::move(e);
    b.core_->request_stop();
  }

  // Ranges are half open, so an access that merely touches the end of a watch is no hit. A 4-byte
  // access at 0x20000000 with a one-byte watch at 0x20000002 reports 0x20000002. The first
  // matching watch in the list wins, and finish() reads watch_hit_ to tell this stop from a plain
  // request.
  void watchpoint(uint32_t address, unsigned width, bool write) {
    for (const auto& w : b.watches_) {
      if (address + width <= w.address || address >= w.address + w.size) continue;
      if (w.kind == WatchKind::Write && !write) continue;
      if (w.kind == WatchKind::Read && write) continue;
      b.watch_hit_ = std::max(address, w.address);  // the first watched byte the access touched
      b.core_->request_stop();
      return;
    }
  }

  // The common case first (a declared register of a clocked block, no trace,
  // no watchpoint), then any access with its errors, its trace entry and its
  // watchpoints, out of line.
  BusAnswer bus_read(uint32_t address, unsigned width, const AccessContext& a) override {
    const Bus::Direct d = b.bus_.direct(address, width);
    if (d.reg != nullptr && b.watches_.empty()) [[likely]] {
      try {
        const uint32_t v = d.block->read(*d.reg);
        // A value that moves with time may differ on the next pass of a loop, so the read counts
        // as dirt just like a callback. The block-wide test comes first and spares the
        // per-register one for blocks that don't depend on time.
        if (d.block->may_vary_with_time() && d.block->varies_with_time(d.reg->offset)) ++b.ff_->dirt;
        return {v, nullptr};
      } catch (...) {
        keep(std::current_exception());
        return {};
      }
    }
    return bus_read_slow(address, width, a);
  }

  // The page test comes first so that an address no block serves gets its own message, with the
  // width in bits. A refused access returns before the watch test, so only a read that succeeded
  // can hit a watchpoint.
  [[gnu::noinline]] BusAnswer bus_read_slow(uint32_t address, unsigned width, const AccessContext& a) {
    try {
      if (!b.bus_.serves_page(address)) {
        error = fmt::format("read of unmapped address 0x{:08X} (width {}) at PC 0x{:08X} ({})", address, 8 * width, a.pc,
                            b.where(a.pc));
        return {0, &error};
      }
      Bus::Result r = b.bus_.read_result(address, width, a.pc);
      if (!r.ok()) {
        error = std::move(r.error);
        return {0, &error};
      }
      if (b.bus_.last_read_varies()) ++b.ff_->dirt;
      if (!b.watches_.empty()) watchpoint(address, width, false);
      return {r.value, nullptr};
    } catch (...) {
      keep(std::current_exception());
      return {};
    }
  }

  BusAnswer bus_write(uint32_t address, unsigned width, uint32_t value, const AccessContext& a) override {
    const Bus::Direct d = b.bus_.direct(address, width);
    if (d.reg != nullptr && b.watches_.empty()) [[likely]] {
      try {
        d.block->write(*d.reg, value);
      } catch (...) {
        keep(std::current_exception());
      }
      return {};
    }
    return bus_write_slow(address, width, value, a);
  }

  // Mirrors bus_read_slow(). The watchpoint is tested after the write has gone through, so when
  // the run stops the register has already taken it.
  [[gnu::noinline]] BusAnswer bus_write_slow(uint32_t address, unsigned width, uint32_t value, const AccessContext& a) {
    try {
      if (!b.bus_.serves_page(address)) {
        error = fmt::format("write of 0x{:X} to unmapped address 0x{:08X} (width {}) at PC 0x{:08X} ({})", value, address,
                            8 * width, a.pc, b.where(a.pc));
        return {0, &error};
      }
      Bus::Result r = b.bus_.write_result(address, width, value, a.pc);
      if (!r.ok()) {
        error = std::move(r.error);
        return {0, &error};
      }
      if (!b.watches_.empty()) watchpoint(address, width, true);
    } catch (...) {
      keep(std::current_exception());
    }
    return {};
  }

  // Called with the address about to run. An address without callbacks is ignored, and an
  // exception from one callback skips the remaining ones for that address.
  void on_hook(uint32_t pc) override {
    auto it = entries.find(pc);
    if (it == entries.end()) return;
    ++b.ff_->dirt;  // a callback could count its calls: never skipped
    try {
      for (auto& callback : it->second) callback();
    } catch (...) {
      keep(std::current_exception());
    }
  }

  // Covers the memory the core was told to watch. Change callbacks need a write that alters the
  // value, so storing the same value again is silent, while a watchpoint also reacts to reads and
  // unchanged writes. The callbacks run before the watchpoint asks for its stop.
  void on_watch(uint32_t address, unsigned width, bool write, uint32_t value, uint32_t old, const AccessContext&) override {
    try {
      if (write && value != old) {
        for (auto& w : b.change_watches_) {
          if (address + width > w.address && address < w.address + w.size) w.callback();
        }
      }
      if (!b.watches_.empty()) watchpoint(address, width, write);
    } catch (...) {
      keep(std::current_exception());
    }
  }

  void on_backward_branch(uint32_t target) override {
    if (!b.ff_->enabled) return;
    try {
      b.fast_forward_at(target);
    } catch (...) {
      keep(std::current_exception());
    }
  }

  // Puts interrupt masking into the same trace as the bus accesses, as a one-byte write of 1 or 0.
  // Cycles count from the last reset: with epoch_ at 5000, a change at core cycle 5120 is recorded
  // as 120.
  void on_primask(bool masked, const AccessContext& a) override {
    if (!b.bus_.tracing()) return;
    Access m;
    m.kind = Access::Kind::Primask;
    m.cycle = a.cycle - b.epoch_;
    m.pc = a.pc;
    m.write = true;
    m.width = 1;
    m.value = masked ? 1 : 0;
    b.bus_.mark(m);
  }
};

// The order matters: the host exists before the core that is given a reference to it, the clock is
// tied to the core's counter before anything runs, memory is filled and mapped before the models
// are attached, and reset() comes last, when all parts are in place. An image that does not fit
// throws Error, so no half-loaded board results.
Board::Board(const std::string& elf_path, BoardOptions options)
    : options_(std::move(options)), image_(ElfImage::load(elf_path)), bus_(clock_) {
  models_ = std::make_unique<Models>(clock_, options_.models);
  host_ = std::make_unique<Host>(*this);
  core_ = make_core(options_.core, *host_);
  clock_.follow(core_->cycle_counter(), core_->cycle());  // the core owns time
  ff_ = std::make_unique<FastForward>();
  ff_->core = core_.get();

  // Image into flash, from the program headers' load addresses.
  for (const auto& s : image_.segments()) {
    // A segment with no file bytes, such as one holding only zeroed variables, has nothing to put
    // in flash, so its load address isn't checked either.
    if (s.bytes.empty()) continue;
    if (s.paddr < kFlashBase || s.paddr + s.bytes.size() > kFlashBase + kFlashSize) {
      throw Error(fmt::format("{}: segment of {} bytes at 0x{:08X} does not fit flash (0x{:08X}, {} KiB)", elf_path,
                              s.bytes.size(), s.paddr, kFlashBase, kFlashSize / 1024));
    }
    std::copy(s.bytes.begin(), s.bytes.end(), flash_.begin() + (s.paddr - kFlashBase));
  }
  std::fill(ram_.begin(), ram_.end(), options_.ram_fill);
  // Here bytes go to vaddr, the run address, whereas the flash copy used paddr, the load address.
  // RAM is zeroed first, so the part of a segment beyond its file bytes reads as 0.
  if (options_.prepare_ram) {
    std::fill(ram_.begin(), ram_.end(), 0);
    for (const auto& s : image_.segments()) {
      if (s.vaddr < kRamBase || s.vaddr >= kRamBase + kRamSize) continue;
      // The check uses memsz, not the number of file bytes, so the zeroed tail has to fit as well.
      if (s.vaddr + s.memsz > kRamBase + kRamSize) {
        throw Error(fmt::format("{}: RAM segment at 0x{:08X} ({} bytes) does not fit RAM", elf_path, s.vaddr, s.memsz));
      }
      std::copy(s.bytes.begin(), s.bytes.end(), ram_.begin() + (s.vaddr - kRamBase));
    }
  }
  // System memory: a vector table whose reset entry points into this region.
  const uint32_t sys_table[2] = {kRamBase + kRamSize, kSystemMemoryBase + kSystemMemoryCode + 1};
  // Word 0 is the initial stack pointer, the end of RAM; word 1 is the entry address 0x100 into
  // the region, plus 1 because a Cortex-M vector needs bit 0 set for Thumb state.
  std::memcpy(sysmem_.data(), sys_table, sizeof sys_table);
  std::memcpy(sysmem_.data() + kSystemMemoryCode, kSystemMemoryStub, sizeof kSystemMemoryStub);

  // The map is kept as well as given to the core, since memory_at() searches it. Both use the same
  // host bytes, so host and firmware see each other's writes.
  memory_map_ = make_memory_map();
  for (const MemoryRegion& r : memory_map_) core_->map(r);
  // Fast-forward compares RAM by the chunks the core's stamps say changed: a
  // core that keeps none (the reference) does not fast-forward.
  ff_->stamps = core_->ram_chunk_stamps(kRamBase);
  // The stamps must cover the whole of RAM, or a change could go unnoticed. A core without stamps
  // covers 0 bytes and fails the test, and more than 64 chunks also turns fast-forward off.
  ff_->enabled = options_.fast_forward && ff_->stamps.size() * Core::kRamChunk >= kRamSize && ff_->stamps.size() <= 64;
  core_->set_backward_branch_calls(ff_->enabled);  // only fast-forward uses them

  // The models are attached before the loop below asks the bus for its pages; each page is then
  // mapped in the core as 4 KiB of I/O, whose accesses arrive at Host.
  models_->attach(bus_);
  bus_.set_clock_enables(models_->clock_enables());
  bus_.set_strict(options_.strict);
  bus_.set_recording(options_.trace);
  for (uint32_t page : bus_.pages()) core_->map_io(page, 0x1000);
  // call_address() places this address in LR, so a function's return to it ends the run as
  // Returned, and parked() recognises the core resting there.
  core_->set_return_address(kReturnAddress);
  core_->set_fault_to_handler(options_.fault_to_handler);
  apply_flash_timing();
  // Firmware can change the flash settings while it runs, so the core's timing is refreshed on
  // each change the flash model reports, not just at reset.
  models_->flash().on_change([this] { apply_flash_timing(); });

  reset();
  // After loading, RAM holds what it was prepared with; reset() leaves RAM alone.
}

// Defined here because the owned Host and FastForward must be complete types where they are
// destroyed.
Board::~Board() = default;

// The reference points into the image's symbol table, so nothing is copied. An unknown name
// throws; has_symbol() is the way to ask without an exception.
const Symbol& Board::symbol(const std::string& name) const {
  auto it = image_.symbols().find(name);
  if (it == image_.symbols().end()) throw Error(fmt::format("{}: no symbol '{}'", image_.path(), name));
  return it->second;
}

bool Board::has_symbol(const std::string& name) const { return image_.symbols().count(name) != 0; }

// Function symbols carry the Thumb bit, which is cleared before the distance is taken. For a
// function symbol at 0x08000101 and a pc of 0x08000104 the result is the name followed by +0x4.
std::string Board::where(uint32_t pc) const {
  auto s = image_.symbol_at(pc);
  if (!s) return "no symbol";
  const uint32_t start = s->function ? (s->address & ~1u) : s->address;
  return pc == start ? s->name : fmt::format("{}+0x{:X}", s->name, pc - start);
}

// Unless system memory is booted, the region at 0 and the flash region have the same host pointer,
// so one store shows at both addresses. With boot_from_system_memory the vector table at 0 comes
// from sysmem_ instead, and its stub jumps on to the firmware.
std::vector<MemoryRegion> Board::make_memory_map() {
  uint8_t* flash = flash_.data();
  uint8_t* sysmem = sysmem_.data();
  uint8_t* ram = ram_.data();
  const bool sys_at_0 = options_.boot_from_system_memory;
  return {
      {kFlashBase, kFlashSize, flash, false, true, true, "flash"},
      {0, kFlashSize, sys_at_0 ? sysmem : flash, false, true, true, sys_at_0 ? "system memory at 0" : "flash at 0"},
      {kSystemMemoryBase, kSystemMemorySize, sysmem, false, true, true, "system memory"},
      {kRamBase, kRamSize, ram, true, true, false, "RAM"},
  };
}

// The host bytes behind a memory address, and how many follow it in its region;
// null where no memory is.
Board::Span Board::memory_at(uint32_t address) const {
  for (const MemoryRegion& r : memory_map_) {
    // Subtracting after the >= test avoids computing the region's end, which could wrap past 32
    // bits. The size returned is what is left from the address, not the whole region.
    if (address >= r.base && address - r.base < r.size) return {r.host + (address - r.base), r.size - (address - r.base)};
  }
  return {nullptr, 0};
}

// Copies region by region, so a range may run on into an adjoining one. A gap throws, and the
// message names the start of the request, not the gap. Peripherals aren't in the map;
// peek_memory() handles those.
std::vector<uint8_t> Board::read_memory(uint32_t address, uint32_t size) const {
  std::vector<uint8_t> bytes(size);
  for (uint32_t done = 0; done < size;) {
    const Span m = memory_at(address + done);
    if (m.host == nullptr) throw Error(fmt::format("host read of {} bytes at unmapped address 0x{:08X}", size, address));
    const uint32_t n = std::min(m.size, size - done);
    std::memcpy(bytes.data() + done, m.host, n);
    done += n;
  }
  return bytes;
}

// Stores straight through the host pointers whatever the region's flags say, so flash can be
// patched too. Because the core does not see such a store, its decoded instructions and the
// fast-forward state have to be dropped afterwards.
void Board::write_memory(uint32_t address, const std::vector<uint8_t>& bytes) {
  const uint32_t size = static_cast<uint32_t>(bytes.size());
  for (uint32_t done = 0; done < size;) {
    const Span m = memory_at(address + done);
    if (m.host == nullptr) throw Error(fmt::format("host write of {} bytes at unmapped address 0x{:08X}", size, address));
    const uint32_t n = std::min(m.size, size - done);
    std::memcpy(m.host, bytes.data() + done, n);
    done += n;
  }
  // Code may have changed: drop what the core decoded from the range (and its alias).
  if (size == 0) return;
  ff_->forget();  // the core did not see this store: what the detector knows of RAM is stale
  core_->invalidate(address, size);
  // Flash is visible at 0 and at kFlashBase, so code may have been decoded through either address.
  // A write at 0x40 also invalidates 0x08000040, and the next line does the reverse.
  if (address < kFlashSize) core_->invalidate(kFlashBase + address, size);
  if (address >= kFlashBase && address - kFlashBase < kFlashSize) core_->invalidate(address - kFlashBase, size);
}

uint32_t Board::read_u32(uint32_t address) const {
  auto b = read_memory(address, 4);
  uint32_t v;
  std::memcpy(&v, b.data(), 4);
  return v;
}

// Serves ranges that mix memory and peripherals. Stretches of memory are copied whole, while
// peripheral bytes are found one at a time through the block's peek() rather than by a bus read.
std::vector<uint8_t> Board::peek_memory(uint32_t address, uint32_t size) const {
  std::vector<uint8_t> out(size);
  for (uint32_t i = 0; i < size;) {
    const uint32_t a = address + i;
    const Peripheral* block = bus_.block_at(a);
    if (block == nullptr) {
      // Memory, up to the next peripheral byte.
      uint32_t n = 1;
      while (i + n < size && bus_.block_at(a + n) == nullptr) ++n;
      const auto bytes = read_memory(a, n);
      std::copy(bytes.begin(), bytes.end(), out.begin() + i);
      i += n;
      continue;
    }
    const auto base = bus_.base_of(*block);
    const uint32_t offset = a - *base;
    // The register holding this byte: try the aligned word, halfword, byte.
    uint32_t value = 0;
    unsigned got = 0;
    for (unsigned width : {4u, 2u, 1u}) {
      // Rounds down to where a register of this width would start. For the byte at offset 0x06, a
      // 4-byte register at 0x04 answers and is shifted right by 16 bits; if only a halfword at
      // 0x06 exists, the second try finds it and the shift is 0.
      const uint32_t reg_offset = offset & ~(width - 1);
      if (block->peek(reg_offset, width, value)) {
        out[i] = static_cast<uint8_t>(value >> (8 * (offset - reg_offset)));
        got = width;
        break;
      }
    }
    if (got == 0) out[i] = 0;  // no register there: reads as nothing, shown as 0
    ++i;
  }
  return out;
}

// Unlike peek_memory(), this makes real bus writes to peripherals, with their effects, at the
// widest aligned width that fits. Seven bytes starting at an address ending in 2 go out as a
// halfword, a word and a byte. A refused write throws, and those before it stand.
void Board::poke_memory(uint32_t address, const std::vector<uint8_t>& bytes) {
  const uint32_t size = static_cast<uint32_t>(bytes.size());
  for (uint32_t i = 0; i < size;) {
    const uint32_t a = address + i;
    if (!bus_.serves(a)) {
      uint32_t n = 1;
      while (i + n < size && !bus_.serves(a + n)) ++n;
      write_memory(a, std::vector<uint8_t>(bytes.begin() + i, bytes.begin() + i + n));
      i += n;
      continue;
    }
    unsigned width = 1;
    if ((a & 3u) == 0 && size - i >= 4) {
      width = 4;
    } else if ((a & 1u) == 0 && size - i >= 2) {
      width = 2;
    }
    uint32_t v = 0;
    // The lowest address supplies the lowest bits: bytes 0x34, 0x12 become 0x1234.
    for (unsigned k = 0; k < width; ++k) v |= static_cast<uint32_t>(bytes[i + k]) << (8 * k);
    const Bus::Result r = bus_.write_result(a, width, v, pc());
    if (!r.ok()) throw Error(r.error);
    i += width;
  }
}

// Resolves a variable to an address and size, checking the caller's idea of its type against the
// symbol. With whole set the sizes must match exactly; otherwise the symbol is taken as an array.
// A 12-byte symbol with 4-byte elements accepts indices 0 to 2, and index 2 lies 8 bytes in.
Board::Object Board::object(const std::string& name, size_t element, uint32_t index, int whole) const {
  const Symbol& s = symbol(name);
  if (s.function) throw Error(fmt::format("'{}' is a function, not a variable", name));
  if (whole) {
    if (s.size != element) throw Error(fmt::format("'{}' is {} bytes, accessed as {} bytes", name, s.size, element));
    return {s.address, s.size};
  }
  // Testing for 0 first keeps the remainder from dividing by zero.
  if (element == 0 || s.size % element != 0) {
    throw Error(fmt::format("'{}' is {} bytes, not an array of {}-byte elements", name, s.size, element));
  }
  const uint32_t count = static_cast<uint32_t>(s.size / element);
  if (index >= count) throw Error(fmt::format("'{}'[{}] is out of range: it has {} elements", name, index, count));
  return {static_cast<uint32_t>(s.address + index * element), static_cast<uint32_t>(element)};
}

uint32_t Board::pc() const { return core_->pc(); }
uint32_t Board::reg(CoreReg r) const { return core_->reg(r); }
// A register set from outside breaks the link between two visits to a loop head, so the detector
// has to start again.
void Board::set_reg(CoreReg r, uint32_t value) {
  ff_->forget();
  core_->set_reg(r, value);
}
bool Board::primask() const { return (core_->reg(CoreReg::PRIMASK) & 1u) != 0; }
uint64_t Board::instructions() const { return core_->instructions(); }

// The PC is compared without bit 0, although LR is loaded with that bit set for Thumb state.
bool Board::parked() const { return core_->pc() == kReturnAddress; }

// Takes the current core cycle as the new epoch, from which on_primask() counts its trace cycles.
// Flash timing is applied again at the end because the model reset may have changed the latency
// and prefetch settings. Hooks, breakpoints and watches in the board's lists are kept.
void Board::reset() {
  epoch_ = core_->cycle();
  clock_.reset(epoch_);
  last_deadline_.reset();
  models_->reset();
  bus_.clear_trace();
  exit_reason_.reset();
  watch_hit_.reset();
  last_fault_.reset();
  ff_->forget();
  core_->reset();
  apply_flash_timing();
}

void Board::apply_flash_timing() {
  if (options_.flash_timing) {
    core_->set_flash_timing(models_->flash().latency(), models_->flash().prefetch());
  } else {
    core_->set_flash_timing(0, false);
  }
}

// The Thumb bit is cleared so the hook address equals the PC the core reports. Forgetting is
// needed because a loop already seen may contain this entry, which must not be skipped from now
// on.
void Board::on_entry(const std::string& function, std::function<void()> callback) {
  const Symbol& s = symbol(function);
  if (!s.function) throw Error(fmt::format("'{}' is a variable, not a function", function));
  const uint32_t address = s.address & ~1u;
  host_->entries[address].push_back(std::move(callback));
  core_->set_hook(address, true);
  ff_->forget();
}

void Board::on_change(uint32_t address, uint32_t size, std::function<void()> callback) {
  if (size == 0 || address < kRamBase || address + size > kRamBase + kRamSize) {
    throw Error(fmt::format("on_change: [0x{:08X}, +{}) is not in RAM", address, size));
  }
  change_watches_.push_back({address, size, std::move(callback)});
  // The two flags select reads and writes; here only writes matter, and on_watch() then filters
  // out those that leave the value unchanged.
  core_->watch(address, size, false, true);
  ff_->forget();
}

void Board::on_change(const std::string& global, std::function<void()> callback) {
  const Symbol& s = symbol(global);
  if (s.function) throw Error(fmt::format("'{}' is a function, not a variable", global));
  on_change(s.address, s.size, std::move(callback));
}

// A loop head seen before a breakpoint or watchpoint was set may hold one: the
// detector starts afresh after every change of them.
void Board::add_breakpoint(uint32_t address) {
  ff_->forget();
  core_->add_breakpoint(address & ~1u);
}
void Board::remove_breakpoint(uint32_t address) {
  ff_->forget();
  core_->remove_breakpoint(address & ~1u);
}

void Board::add_watchpoint(uint32_t address, uint32_t size, WatchKind kind) {
  if (size == 0) throw Error("a watchpoint needs a size of at least one byte");
  ff_->forget();
  watches_.push_back({address, size, kind});
  // Only the part of memory that is RAM needs the core's help. Peripheral accesses come through
  // Host anyway, and a non-empty watches_ sends them down the slow path, where watchpoint() is
  // tested.
  if (address < kRamBase + kRamSize && address + size > kRamBase) {
    core_->watch(address, size, kind != WatchKind::Write, kind != WatchKind::Read);
  }
}

void Board::remove_watchpoint(uint32_t address, uint32_t size, WatchKind kind) {
  auto it = std::find_if(watches_.begin(), watches_.end(),
                         [&](const Watch& w) { return w.address == address && w.size == size && w.kind == kind; });
  if (it == watches_.end()) return;
  ff_->forget();
  watches_.erase(it);
  if (address < kRamBase + kRamSize && address + size > kRamBase) {
    // unwatch() names a range but no kind, so it could also remove what other watches on that
    // range rely on. Both lists are therefore searched and their matches set again.
    core_->unwatch(address, size);
    // Other watches of the same range stay.
    for (const auto& w : watches_) {
      if (w.address == address && w.size == size) core_->watch(address, size, w.kind != WatchKind::Write, w.kind != WatchKind::Read);
    }
    for (const auto& w : change_watches_) {
      if (w.address == address && w.size == size) core_->watch(address, size, false, true);
    }
  }
}

void Board::request_stop() { core_->request_stop(); }

std::string Board::fault_message(const FaultInfo& f) const {
  const std::string at = fmt::format("at PC 0x{:08X} ({})", f.pc, where(f.pc));
  const std::string insn = f.instruction > 0xFFFF ? fmt::format("0x{:08X}", f.instruction) : fmt::format("0x{:04X}", f.instruction);
  switch (f.cause) {
    case FaultCause::BusError:
      // Messages built by Host already name the PC, so the position is added only when the detail
      // lacks it.
      if (!f.detail.empty()) return f.detail.find(" at PC ") != std::string::npos ? f.detail : f.detail + " " + at;
      if (f.write) {
        return fmt::format("write of 0x{:X} to read-only address 0x{:08X} (width {}) {}", f.value, f.address, 8 * f.width, at);
      }
      return fmt::format("HardFault: bus error reading 0x{:08X} (width {}) {}, instruction {}", f.address, 8 * f.width, at, insn);
    case FaultCause::FetchError:
      // The PC is itself the bad address here, so the place is given from LR, with its Thumb bit
      // cleared.
      return fmt::format("HardFault: instruction fetch from unmapped address 0x{:08X} (from {})", f.address,
                         where(core_->reg(CoreReg::LR) & ~1u));
    default: {
      std::string m = fmt::format("HardFault: {} {}, instruction {}", fault_cause_text(f.cause), at, insn);
      if (!f.detail.empty()) m += ": " + f.detail;
      return m;
    }
  }
}

// After the core stopped: a callback's exception rethrown, and the stop turned
// into the board's.
Stop Board::finish(const RunResult& r) {
  // A kept exception outranks the core's stop reason, since the stop was only the means to get out
  // of the core. The slot is emptied before rethrowing, so it can't surface again.
  if (host_->exception) {
    auto e = host_->exception;
    host_->exception = nullptr;
    std::rethrow_exception(e);
  }
  switch (r.stop) {
    case CoreStop::Deadline: return Stop::Deadline;
    case CoreStop::Step: return Stop::Deadline;
    case CoreStop::Breakpoint: return Stop::Breakpoint;
    case CoreStop::Returned: return Stop::Returned;
    case CoreStop::Requested: return watch_hit_ ? Stop::Watchpoint : Stop::Requested;
    case CoreStop::Bkpt: {
      const uint32_t r0 = core_->reg(CoreReg::R0);
      const uint32_t at = core_->pc();
      // Tested before debugger_, so an exit request ends the run with or without a debugger. The
      // reason stays set until reset(), and until then step() and run_for_cycles() return Exit at
      // once.
      if (r.bkpt_imm == kSemihostingBkpt && r0 == kSysExit) {
        exit_reason_ = core_->reg(CoreReg::R1);
        return Stop::Exit;
      }
      if (debugger_) return Stop::Bkpt;
      if (r.bkpt_imm == kSemihostingBkpt) {
        throw Error(fmt::format("unsupported semihosting operation 0x{:X} at PC 0x{:08X} ({})", r0, at, where(at)));
      }
      throw Error(fmt::format("breakpoint (bkpt 0x{:02X}) at PC 0x{:08X} ({})", r.bkpt_imm, at, where(at)));
    }
    case CoreStop::Fault:
      // Stored before the throw, so the details remain available to whoever catches the error.
      last_fault_ = r.fault;
      if (debugger_) return Stop::Fault;
      throw Error(fault_message(r.fault));
  }
  return Stop::Deadline;
}

// The limit is relative to the current cycle. Results of the previous run are cleared first, since
// finish() would take an old watch_hit_ for a new hit. Fast-forward gets the same deadline as the
// core.
Stop Board::run(uint64_t max_cycles) {
  watch_hit_.reset();
  last_fault_.reset();
  host_->exception = nullptr;
  ff_->deadline = core_->cycle() + max_cycles;
  const RunResult r = core_->run(ff_->deadline);
  return finish(r);
}

Stop Board::step() {
  if (exit_reason_) return Stop::Exit;
  if (parked()) return Stop::Returned;
  watch_hit_.reset();
  last_fault_.reset();
  host_->exception = nullptr;
  ff_->deadline = core_->cycle();
  const RunResult r = core_->step();
  const Stop s = finish(r);
  // A plain stop request means nothing more once the single instruction is done, so it counts as a
  // normal end; a watchpoint hit is still reported as such.
  return s == Stop::Requested ? Stop::Deadline : s;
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

// Follows the Arm calling convention: up to four arguments in R0 to R3, the result in R0. The
// stack pointer is reloaded from the first word of flash, so each call starts with an empty stack.
// Anything but a return to kReturnAddress within the limit throws.
uint32_t Board::call_address(uint32_t address, std::vector<uint32_t> args, uint64_t max_cycles) {
  last_deadline_.reset();
  if (args.size() > 4) throw Error(fmt::format("a call takes at most 4 arguments, not {}", args.size()));
  // The host starts the core afresh: from a loop head's visit in one call to
  // its visit in the next, the core returned here, which it would not do again
  // by itself. However alike the two visits, that stretch is no loop to skip.
  ff_->forget();
  for (size_t i = 0; i < args.size(); ++i) core_->set_reg(static_cast<CoreReg>(i), args[i]);
  const uint32_t sp = read_u32(kFlashBase);  // initial stack pointer of the image
  core_->set_reg(CoreReg::SP, sp);
  core_->set_reg(CoreReg::LR, kReturnAddress | 1u);
  core_->set_reg(CoreReg::PC, address & ~1u);
  const Stop stop = run(max_cycles);
  if (stop == Stop::Exit) throw Error(fmt::format("the firmware made the semihosting exit request (reason 0x{:X})", *exit_reason_));
  if (stop != Stop::Returned) {
    const uint32_t pc_now = core_->pc();
    if (stop == Stop::Deadline) {
      throw Error(fmt::format("did not return within {} cycles (PC 0x{:08X}, {})", max_cycles, pc_now, where(pc_now)));
    }
    throw Error(fmt::format("stopped ({}) at PC 0x{:08X} ({}) before returning", stop_name(stop), pc_now, where(pc_now)));
  }
  return core_->reg(CoreReg::R0);
}

Stop Board::run_for_cycles(uint64_t cycles) {
  if (exit_reason_) return Stop::Exit;
  if (parked()) {
    // Parked after a host call: no code to run, but time passes for the models.
    core_->advance(cycles);
    return Stop::Deadline;
  }
  // A run stops at the first instruction boundary at or after its deadline. Runs
  // that follow one another count from the previous deadline, so that many short
  // runs add up to the same time as one long one.
  const uint64_t now = clock_.now();
  // Example with 100 cycles each: a first run from 0 has deadline 100 but stops at 103. The next
  // counts from 100, so its span is 97 and its deadline 200. If the overshoot is as large as the
  // new request, counting starts from now, which keeps the span from going below zero.
  const uint64_t base = (last_deadline_ && *last_deadline_ <= now && now - *last_deadline_ < cycles) ? *last_deadline_ : now;
  const uint64_t span = base + cycles - now;
  last_deadline_ = base + cycles;
  const Stop stop = run(span);
  if (stop != Stop::Deadline) last_deadline_.reset();
  return stop;
}

Stop Board::run_for_ms(double ms) {
  // Written as a negation so that NaN is refused too.
  if (!(ms >= 0)) throw Error("run_for_ms: the duration must be 0 or more milliseconds");
  // In simulated time, whatever clock switches happen on the way.
  uint64_t end_ps = clock_.ps() + static_cast<uint64_t>(ms * 1e9);
  if (ms > 0 && end_ps == clock_.ps()) ++end_ps;  // any time at all: one cycle at least, so a run always moves on
  Stop stop = Stop::Deadline;
  while (clock_.ps() < end_ps) {
    // The cycle count assumes the present clock rate. If firmware switches to a faster clock, time
    // is left over and the loop runs again at the new rate. The minimum of 1 keeps a remainder
    // shorter than a cycle from looping forever.
    stop = run_for_cycles(std::max<uint64_t>(1, clock_.cycles_in_ps(end_ps - clock_.ps())));
    if (stop != Stop::Deadline) break;
  }
  return stop;
}

// All three kinds fill the same six comma-separated fields; primask leaves the register field
// empty, and a repeat row uses the last two for its pattern and its count.
std::string Board::trace_row(const Access& a) const {
  const double ms = static_cast<double>(clock_.ps_at(a.cycle)) / 1e9;
  switch (a.kind) {
    case Access::Kind::Bus:
      return fmt::format("{},{:.6f},0x{:08X},{},{},0x{:X}\n", a.cycle, ms, a.pc, a.write ? "write" : "read",
                         bus_.register_name(a.address), a.value);
    case Access::Kind::Primask: return fmt::format("{},{:.6f},0x{:08X},primask,,0x{:X}\n", a.cycle, ms, a.pc, a.value);
    case Access::Kind::Repeat:
      return fmt::format("{},{:.6f},0x{:08X},repeat,{} rows every {} cycles,{}\n", a.cycle, ms, a.pc, a.span, a.period,
                         a.repeat);
  }
  return {};
}

// The condition is checked only between slices, so it may be noticed up to about a slice late; a
// smaller slice is more exact but slower. It is tested before the limit, so becoming true in the
// final slice still counts. An early stop gets one last check.
bool Board::run_until(const std::function<bool()>& condition, uint64_t max_cycles, uint64_t slice) {
  const uint64_t end = clock_.now() + max_cycles;
  if (slice == 0) slice = 1;
  while (!condition()) {
    if (clock_.now() >= end) return false;
    const uint64_t before = clock_.now();
    const Stop s = run_for_cycles(std::min(slice, end - clock_.now()));
    if (s != Stop::Deadline) return condition();
    if (clock_.now() == before) throw Error(fmt::format("run_until: no progress at PC 0x{:08X} ({})", pc(), where(pc())));
  }
  return true;
}

// Starts at row index from, so a caller can print just what was added since; an index past the end
// gives an empty string.
std::string Board::trace_text(size_t from) const {
  std::string out;
  const auto& t = bus_.trace();
  for (size_t i = from; i < t.size(); ++i) {
    out += fmt::format("{:>10}  {:<28} {}\n", t[i].cycle, where(t[i].pc), bus_.describe(t[i]));
  }
  return out;
}

}  // namespace vb
