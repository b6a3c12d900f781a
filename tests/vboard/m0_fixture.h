// A small machine for core tests: flash (with its alias at 0) and RAM as host
// buffers, a block of peripheral registers behind the CoreHost that logs every
// access and callback, and an encoder for the Thumb instructions the tests run.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vboard/core.h"

namespace m0test {

// Programs are built from halfwords made by the encoders in t, laid by Code into the flash or RAM
// vector that Machine also hands to the core as mapped memory. A test writes its code, calls start
// for PC, SP and LR, then run, and afterwards reads registers, RAM or the logs. Device accesses
// come back through bus_read and bus_write, which log the event before calling an optional action,
// so that action can inspect the log or act on the core in the middle of an instruction.
constexpr uint32_t kFlash = 0x08000000;
constexpr uint32_t kFlashSize = 64 * 1024;
constexpr uint32_t kRam = 0x20000000;
constexpr uint32_t kRamSize = 8 * 1024;
constexpr uint32_t kDevice = 0x40000000;  // 4 KiB of peripheral registers behind the host
constexpr uint32_t kDeviceSize = 0x1000;
constexpr uint32_t kReturn = 0x1FFF0000;  // the return address of host calls (unmapped)

// ---- Thumb encodings ----
namespace t {
// The encoders do not range-check, so an operand too large for its field spills into its
// neighbour: lsls with imm 32 sets bit 11 and becomes the LSRS opcode. An imm of 0 is the
// flag-setting register move.
inline uint16_t lsls(unsigned d, unsigned m, unsigned imm) { return static_cast<uint16_t>(0x0000 | imm << 6 | m << 3 | d); }
// Right shifts encode an amount of 32 as 0, hence the mask: lsrs(2, 0, 32) gives 0x0802. Passing 0
// therefore means 32 as well, here and in asrs.
inline uint16_t lsrs(unsigned d, unsigned m, unsigned imm) { return static_cast<uint16_t>(0x0800 | (imm & 31) << 6 | m << 3 | d); }
inline uint16_t asrs(unsigned d, unsigned m, unsigned imm) { return static_cast<uint16_t>(0x1000 | (imm & 31) << 6 | m << 3 | d); }
inline uint16_t adds(unsigned d, unsigned n, unsigned m) { return static_cast<uint16_t>(0x1800 | m << 6 | n << 3 | d); }
inline uint16_t subs(unsigned d, unsigned n, unsigned m) { return static_cast<uint16_t>(0x1A00 | m << 6 | n << 3 | d); }
inline uint16_t adds3(unsigned d, unsigned n, unsigned imm) { return static_cast<uint16_t>(0x1C00 | imm << 6 | n << 3 | d); }
inline uint16_t subs3(unsigned d, unsigned n, unsigned imm) { return static_cast<uint16_t>(0x1E00 | imm << 6 | n << 3 | d); }
inline uint16_t movs(unsigned d, unsigned imm) { return static_cast<uint16_t>(0x2000 | d << 8 | imm); }
inline uint16_t cmpi(unsigned n, unsigned imm) { return static_cast<uint16_t>(0x2800 | n << 8 | imm); }
inline uint16_t addsi(unsigned d, unsigned imm) { return static_cast<uint16_t>(0x3000 | d << 8 | imm); }
inline uint16_t subsi(unsigned d, unsigned imm) { return static_cast<uint16_t>(0x3800 | d << 8 | imm); }
// The enumerators' positions are the opcode field in bits 9..6, so their order must not change.
// ADC is 5, and dp(ADC, 6, 7) gives 0x417E.
enum Dp : unsigned { AND, EOR, LSL, LSR, ASR, ADC, SBC, ROR, TST, RSB, CMP, CMN, ORR, MUL, BIC, MVN };
inline uint16_t dp(Dp op, unsigned dn, unsigned m) { return static_cast<uint16_t>(0x4000 | op << 6 | m << 3 | dn); }
// The destination is split: its bit 3 moves to bit 7 of the halfword while the low three bits stay
// at the bottom. The source keeps all four bits together in bits 6..3. For example, mov_hi(8, 1)
// gives 0x4688.
inline uint16_t add_hi(unsigned d, unsigned m) { return static_cast<uint16_t>(0x4400 | (d & 8) << 4 | m << 3 | (d & 7)); }
inline uint16_t cmp_hi(unsigned n, unsigned m) { return static_cast<uint16_t>(0x4500 | (n & 8) << 4 | m << 3 | (n & 7)); }
inline uint16_t mov_hi(unsigned d, unsigned m) { return static_cast<uint16_t>(0x4600 | (d & 8) << 4 | m << 3 | (d & 7)); }
inline uint16_t bx(unsigned m) { return static_cast<uint16_t>(0x4700 | m << 3); }
inline uint16_t blx(unsigned m) { return static_cast<uint16_t>(0x4780 | m << 3); }
// imm8 counts words from the instruction's address plus 4, rounded down to a multiple of 4.
inline uint16_t ldr_lit(unsigned d, unsigned imm8) { return static_cast<uint16_t>(0x4800 | d << 8 | imm8); }
// As with Dp, the order is the encoding, here bits 11..9.
enum Ls : unsigned { STR, STRH, STRB, LDRSB, LDR, LDRH, LDRB, LDRSH };
inline uint16_t ls_reg(Ls op, unsigned t, unsigned n, unsigned m) { return static_cast<uint16_t>(0x5000 | op << 9 | m << 6 | n << 3 | t); }
// Immediate offsets are in units of the access size: imm5 = 1 means 4 bytes for str and ldr, 2 for
// strh and ldrh, 1 for strb and ldrb. The SP forms below count words too.
inline uint16_t str(unsigned t, unsigned n, unsigned imm5) { return static_cast<uint16_t>(0x6000 | imm5 << 6 | n << 3 | t); }
inline uint16_t ldr(unsigned t, unsigned n, unsigned imm5) { return static_cast<uint16_t>(0x6800 | imm5 << 6 | n << 3 | t); }
inline uint16_t strb(unsigned t, unsigned n, unsigned imm5) { return static_cast<uint16_t>(0x7000 | imm5 << 6 | n << 3 | t); }
inline uint16_t ldrb(unsigned t, unsigned n, unsigned imm5) { return static_cast<uint16_t>(0x7800 | imm5 << 6 | n << 3 | t); }
inline uint16_t strh(unsigned t, unsigned n, unsigned imm5) { return static_cast<uint16_t>(0x8000 | imm5 << 6 | n << 3 | t); }
inline uint16_t ldrh(unsigned t, unsigned n, unsigned imm5) { return static_cast<uint16_t>(0x8800 | imm5 << 6 | n << 3 | t); }
inline uint16_t str_sp(unsigned t, unsigned imm8) { return static_cast<uint16_t>(0x9000 | t << 8 | imm8); }
inline uint16_t ldr_sp(unsigned t, unsigned imm8) { return static_cast<uint16_t>(0x9800 | t << 8 | imm8); }
inline uint16_t adr(unsigned d, unsigned imm8) { return static_cast<uint16_t>(0xA000 | d << 8 | imm8); }
inline uint16_t add_rd_sp(unsigned d, unsigned imm8) { return static_cast<uint16_t>(0xA800 | d << 8 | imm8); }
inline uint16_t add_sp(unsigned imm7) { return static_cast<uint16_t>(0xB000 | imm7); }
inline uint16_t sub_sp(unsigned imm7) { return static_cast<uint16_t>(0xB080 | imm7); }
inline uint16_t sxth(unsigned d, unsigned m) { return static_cast<uint16_t>(0xB200 | m << 3 | d); }
inline uint16_t sxtb(unsigned d, unsigned m) { return static_cast<uint16_t>(0xB240 | m << 3 | d); }
inline uint16_t uxth(unsigned d, unsigned m) { return static_cast<uint16_t>(0xB280 | m << 3 | d); }
inline uint16_t uxtb(unsigned d, unsigned m) { return static_cast<uint16_t>(0xB2C0 | m << 3 | d); }
// list has one bit per register r0 to r7, and bit 8 adds LR here or PC in pop. push(0x10, true)
// gives 0xB510.
inline uint16_t push(unsigned list, bool lr = false) { return static_cast<uint16_t>(0xB400 | (lr ? 0x100 : 0) | list); }
inline uint16_t pop(unsigned list, bool pc = false) { return static_cast<uint16_t>(0xBC00 | (pc ? 0x100 : 0) | list); }
inline uint16_t rev(unsigned d, unsigned m) { return static_cast<uint16_t>(0xBA00 | m << 3 | d); }
inline uint16_t rev16(unsigned d, unsigned m) { return static_cast<uint16_t>(0xBA40 | m << 3 | d); }
inline uint16_t revsh(unsigned d, unsigned m) { return static_cast<uint16_t>(0xBAC0 | m << 3 | d); }
constexpr uint16_t kCpsie = 0xB662, kCpsid = 0xB672;
constexpr uint16_t kNop = 0xBF00, kYield = 0xBF10, kWfe = 0xBF20, kWfi = 0xBF30, kSev = 0xBF40;
inline uint16_t bkpt(unsigned imm) { return static_cast<uint16_t>(0xBE00 | imm); }
inline uint16_t stm(unsigned n, unsigned list) { return static_cast<uint16_t>(0xC000 | n << 8 | list); }
inline uint16_t ldm(unsigned n, unsigned list) { return static_cast<uint16_t>(0xC800 | n << 8 | list); }
inline uint16_t udf(unsigned imm) { return static_cast<uint16_t>(0xDE00 | imm); }
inline uint16_t svc(unsigned imm) { return static_cast<uint16_t>(0xDF00 | imm); }
// Branches from the instruction at `at` to `target`.
inline uint16_t bcond(unsigned cond, uint32_t at, uint32_t target) {
  // Offsets count halfwords from at + 4, the PC value the instruction sees. From 0x08000100 to
  // 0x08000108 the field is (8 - 4) >> 1 = 2. Backward targets wrap in unsigned arithmetic and the
  // mask keeps the right low bits, so a branch to itself gives 0xFE. The reach is -256 to +254
  // bytes from at + 4; a farther target is silently truncated. cond must stay below 14, since 14
  // and 15 are the UDF and SVC encodings.
  return static_cast<uint16_t>(0xD000 | cond << 8 | (((target - at - 4) >> 1) & 0xFF));
}
inline uint16_t b(uint32_t at, uint32_t target) { return static_cast<uint16_t>(0xE000 | (((target - at - 4) >> 1) & 0x7FF)); }
inline uint32_t bl(uint32_t at, uint32_t target) {
  const uint32_t off = target - at - 4;
  const uint32_t s = (off >> 24) & 1, i1 = (off >> 23) & 1, i2 = (off >> 22) & 1;
  // The two bits below the sign are stored inverted and XORed with it, so a short forward call has
  // j1 = j2 = 1. From 0x08000100 to 0x08000200, off is 0xFC and the result is 0xF000F87E.
  const uint32_t j1 = (~i1 ^ s) & 1, j2 = (~i2 ^ s) & 1;
  const uint32_t hw1 = 0xF000 | s << 10 | ((off >> 12) & 0x3FF);
  const uint32_t hw2 = 0xD000 | j1 << 13 | j2 << 11 | ((off >> 1) & 0x7FF);
  return hw1 << 16 | hw2;
}
inline uint32_t msr(unsigned sysm, unsigned n) { return (0xF380u | n) << 16 | 0x8800u | sysm; }
inline uint32_t mrs(unsigned d, unsigned sysm) { return 0xF3EFu << 16 | 0x8000u | d << 8 | sysm; }
constexpr uint32_t kDsb = 0xF3BF8F4F, kDmb = 0xF3BF8F5F, kIsb = 0xF3BF8F6F;
enum Sysm : unsigned { APSR = 0, IAPSR = 1, EAPSR = 2, XPSR = 3, IPSR = 5, EPSR = 6, IEPSR = 7, MSP = 8, PSP = 9, PRIMASK = 16, CONTROL = 20 };
}  // namespace t

// Code being written at an address.
class Code {
 public:
  // Keeps a reference to the vector, which must outlive this object. `at` is a machine address,
  // not an index; memory_base is subtracted on each store.
  Code(std::vector<uint8_t>& memory, uint32_t memory_base, uint32_t at) : mem_(memory), base_(memory_base), at_(at) {}
  uint32_t here() const { return at_; }
  Code& h(uint16_t hw) {
    put16(at_, hw);
    at_ += 2;
    return *this;
  }
  Code& w(uint32_t insn32) {  // a 32-bit instruction, first halfword in bits 31..16
    // The leading halfword goes to the lower address, the order in which Thumb is fetched. This is
    // the reverse of word(), which stores the low half first because it writes little-endian data.
    h(static_cast<uint16_t>(insn32 >> 16));
    return h(static_cast<uint16_t>(insn32));
  }
  Code& insn(uint32_t insn) {  // either: a 32-bit one has its first halfword in bits 31..16
    // The size test is enough because the first halfword of a 32-bit Thumb instruction is never
    // zero.
    return insn > 0xFFFF ? w(insn) : h(static_cast<uint16_t>(insn));
  }
  Code& word(uint32_t v) {
    // No alignment is added here, so call align4() first when the word is a literal for ldr_lit.
    put16(at_, static_cast<uint16_t>(v));
    put16(at_ + 2, static_cast<uint16_t>(v >> 16));
    at_ += 4;
    return *this;
  }
  Code& align4() {
    // Instructions keep at_ even, so bit 1 alone tells whether it is word-aligned. The filler is a
    // NOP, so execution can run through it.
    if (at_ & 2) h(t::kNop);
    return *this;
  }
  // at_ is read before h() advances it, so the offset is measured from the branch's own address.
  Code& b(uint32_t target) { return h(t::b(at_, target)); }
  Code& bcond(unsigned cond, uint32_t target) { return h(t::bcond(cond, at_, target)); }
  Code& bl(uint32_t target) { return w(t::bl(at_, target)); }

 private:
  // An address below base_ wraps to a huge index, so at() throws for it as it does for one past
  // the end.
  void put16(uint32_t a, uint16_t v) { std::memcpy(&mem_.at(a - base_), &v, 2); }
  std::vector<uint8_t>& mem_;
  uint32_t base_;
  uint32_t at_;
};

struct BusEvent {
  uint32_t address = 0;
  unsigned width = 0;
  bool write = false;
  uint32_t value = 0;
  uint32_t pc = 0;
  uint64_t cycle = 0;       // from the access context
  uint64_t core_cycle = 0;  // Core::cycle() inside the callback
  // Compares both cycle fields too, so two equal logs also agree in timing.
  bool operator==(const BusEvent&) const = default;
};

struct WatchEvent {
  uint32_t address;
  unsigned width;
  bool write;
  uint32_t value, old, pc;
  uint64_t cycle;
};

// The host: flash and RAM buffers, the peripheral registers, logs.
class Machine : public vb::CoreHost {
 public:
  // The core receives data() pointers to these vectors, so they must not be resized after
  // construction.
  std::vector<uint8_t> flash = std::vector<uint8_t>(kFlashSize, 0xFF);
  std::vector<uint8_t> ram = std::vector<uint8_t>(kRamSize, 0);
  std::vector<uint32_t> device = std::vector<uint32_t>(kDeviceSize / 4, 0);
  std::vector<BusEvent> bus;
  std::vector<uint32_t> hooks, backward;
  std::vector<WatchEvent> watches;
  std::vector<std::pair<bool, vb::AccessContext>> primask;
  std::function<void()> on_hook_action, on_watch_action, on_backward_action, on_bus_action;
  std::string error;
  // Declared last so that it is destroyed first, while the buffers and logs it can reach still
  // exist.
  std::unique_ptr<vb::Core> core;

  // Makes the core with `make` and maps the memory.
  template <typename Make>
  explicit Machine(Make make) {
    // core is still null while make runs, so make must not trigger a device access: the bus
    // callbacks use core->cycle().
    core = make(*this);
    core->map({kFlash, kFlashSize, flash.data(), false, true, true, "flash"});
    // The same buffer as above, so vectors written with set_vector also appear at address 0.
    core->map({0, kFlashSize, flash.data(), false, true, true, "flash alias"});
    core->map({kRam, kRamSize, ram.data(), true, true, false, "ram"});
    core->map_io(kDevice, kDeviceSize);
  }

  // Flash code must be addressed from kFlash; an address in the alias at 0 falls outside the
  // buffer's index range and throws on the first write.
  Code code(uint32_t at = kFlash + 0x100) { return at >= kRam ? Code(ram, kRam, at) : Code(flash, kFlash, at); }
  // Entry n lies at byte 4 * n, so vector 11 is at 0x2C. A handler address needs bit 0 set to mark
  // Thumb code.
  void set_vector(unsigned n, uint32_t value) { std::memcpy(&flash[4 * n], &value, 4); }
  uint32_t ram32(uint32_t a) const {
    uint32_t v;
    std::memcpy(&v, &ram.at(a - kRam), 4);
    return v;
  }
  void set_ram32(uint32_t a, uint32_t v) { std::memcpy(&ram.at(a - kRam), &v, 4); }
  void set_flash32(uint32_t a, uint32_t v) { std::memcpy(&flash.at(a - kFlash), &v, 4); }

  // The registers for a run from `pc`: SP at the top of RAM, LR the return address.
  void start(uint32_t pc) {
    core->set_reg(vb::CoreReg::PC, pc);
    // One past the last RAM byte: the stack is full-descending, so the first push lands at
    // 0x20001FFC.
    core->set_reg(vb::CoreReg::SP, kRam + kRamSize);
    // Bit 0 keeps BX LR in Thumb state, while set_return_address takes the address without it.
    // General registers, flags and the cycle count are not reset here.
    core->set_reg(vb::CoreReg::LR, kReturn | 1);
    core->set_return_address(kReturn);
  }
  // The core takes an absolute deadline, so the current cycle is added to give repeated runs a
  // full budget each.
  vb::RunResult run(uint64_t cycles = 100000) { return core->run(core->cycle() + cycles); }
  uint32_t r(unsigned n) const { return core->reg(static_cast<vb::CoreReg>(n)); }
  uint32_t reg(vb::CoreReg x) const { return core->reg(x); }

  vb::BusAnswer bus_read(uint32_t address, unsigned width, const vb::AccessContext& at) override {
    // One unsigned comparison covers both bounds, since an address below kDevice wraps to a large
    // value. A refused access is not logged, and the answer points at the member string so the
    // text outlives the call.
    if (address - kDevice >= kDeviceSize) {
      error = "read of unserved address";
      return {0, &error};
    }
    uint32_t word = device[(address - kDevice) / 4];
    const unsigned shift = 8 * (address & 3);
    // Width 4 is handled apart because shifting 1u by 32 is undefined. A byte read at offset 2 of
    // 0x11223344 shifts by 16 and yields 0x22.
    const uint32_t v = width == 4 ? word : (word >> shift) & ((1u << (8 * width)) - 1);
    bus.push_back({address, width, false, v, at.pc, at.cycle, core->cycle()});
    if (on_bus_action) on_bus_action();
    return {v, nullptr};
  }
  vb::BusAnswer bus_write(uint32_t address, unsigned width, uint32_t value, const vb::AccessContext& at) override {
    if (address - kDevice >= kDeviceSize) {
      error = "write of unserved address";
      return {0, &error};
    }
    uint32_t& word = device[(address - kDevice) / 4];
    const unsigned shift = 8 * (address & 3);
    const uint32_t mask = width == 4 ? 0xFFFFFFFFu : ((1u << (8 * width)) - 1) << shift;
    // Only the addressed lanes change: writing halfword 0xABCD at offset 2 of 0x11223344 leaves
    // 0xABCD3344. The log keeps the value as passed, unshifted.
    word = (word & ~mask) | ((value << shift) & mask);
    bus.push_back({address, width, true, value, at.pc, at.cycle, core->cycle()});
    if (on_bus_action) on_bus_action();
    return {};
  }
  void on_hook(uint32_t pc) override {
    hooks.push_back(pc);
    if (on_hook_action) on_hook_action();
  }
  void on_watch(uint32_t address, unsigned width, bool write, uint32_t value, uint32_t old,
                const vb::AccessContext& at) override {
    watches.push_back({address, width, write, value, old, at.pc, at.cycle});
    if (on_watch_action) on_watch_action();
  }
  void on_backward_branch(uint32_t target) override {
    backward.push_back(target);
    if (on_backward_action) on_backward_action();
  }
  void on_primask(bool masked, const vb::AccessContext& at) override { primask.emplace_back(masked, at); }
};

// Where the tests put their code.
constexpr uint32_t kCode = kFlash + 0x100;

// A machine on the board's own core, with its flags N Z C V as bits 3..0.
struct M0Machine : Machine {
  M0Machine() : Machine([](vb::CoreHost& h) { return vb::make_core(vb::CoreKind::M0, h); }) {}
  uint32_t flags() const { return core->reg(vb::CoreReg::XPSR) >> 28; }
  // Bit 24 is the Thumb bit, which must stay set for this core to execute. set_flags(0xC) passes
  // 0xC1000000, so the exception number field is passed as zero.
  void set_flags(uint32_t nzcv) { core->set_reg(vb::CoreReg::XPSR, nzcv << 28 | 1u << 24); }
};

}  // namespace m0test
