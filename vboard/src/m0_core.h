// M0Core: the board's own ARMv6-M (Cortex-M0) core, an interpreter with a cache
// of decoded instructions.
//
// Instructions. The whole ARMv6-M set: every 16-bit Thumb encoding and the
// 32-bit BL, MSR, MRS, DMB, DSB and ISB. Every other encoding (the rest of the
// 32-bit space, CBZ/CBNZ, IT, SETEND, UDF, ...) is UNDEFINED and takes HardFault.
// For encodings the architecture calls UNPREDICTABLE the core does something
// plain: it ignores should-be bits, reads PC as the instruction address + 4,
// stores the register value for an STM base that is not the lowest register,
// treats an empty register list as a list without registers, reads 0 from an
// MRS of a reserved special register, and MRS to SP or PC is UNDEFINED.
//
// Cycle costs (the Cortex-M0 timing table, single-cycle multiplier, zero-wait
// memory; vboard/src/thumb_timing.h holds the same table):
//   ALU, MOV/CMP/ADD/SUB immediate and register, MULS, extend, REV, ADR,
//   ADD/SUB SP, CPS, hints (NOP YIELD WFE WFI SEV)             1
//   ADD Rd, Rm and MOV Rd, Rm with Rd = PC                       3
//   LDR/STR of every form (word, halfword, byte, literal)       2
//   LDM, STM, PUSH                                              1 + N (N registers, LR included)
//   POP                                                         1 + N, with PC 4 + N (N without PC)
//   B<cond>                                                     1 not taken, 3 taken
//   B 3, BX 3, BLX 3, BL 4, MSR 4, MRS 4, DMB/DSB/ISB 4
//   SVC: exception entry, 16 in all
//   Exception entry (SVC, or a fault taken to the HardFault handler): 16
//   cycles in place of the instruction that takes it. Exception return (the
//   BX or POP that loads EXC_RETURN): 16 cycles in place of its own cost.
//   WFI and WFE do not wait (nothing raises interrupts): 1 cycle, like NOP.
//
// Flash interface (set_flash_timing(W, prefetch)); it applies only to regions
// with MemoryRegion::flash set, RAM and peripherals have no wait states:
//   - Instructions are fetched as aligned 32-bit words. The core keeps the word
//     it is executing from (the fetch word). An instruction needs the words
//     holding its halfwords (two for a 32-bit instruction at an address that is
//     2 mod 4); each needed word that is not the fetch word is fetched before
//     the instruction starts, and becomes the fetch word.
//   - Without prefetch, every such word fetch stalls the core W cycles.
//   - With prefetch, when a word becomes the fetch word at cycle t, the flash
//     interface starts reading the next sequential word, which is ready at
//     t + 1 + W. A fetch of exactly that word at cycle u (u - t cycles of
//     instructions later) stalls min(W, max(0, W + 1 - (u - t))) cycles. So
//     sequential code stalls only when a word's instructions take fewer than
//     1 + W cycles. Any other word (a branch target, or any word without
//     prefetch) stalls W cycles.
//   - Every taken branch, exception entry or return, and every PC written from
//     outside drops the fetch word and the prefetched word (pipeline refill):
//     the first word at the target pays its W wait states. The table costs above
//     already include the zero-wait refill.
//   - A data read from flash (LDR literal, a const table, LDM from flash; each
//     word or narrower read) costs W extra cycles; it does not disturb the
//     prefetch. The vector read and the stacking of an exception entry are part
//     of its 16 cycles.
//   - The stall comes before the instruction starts: the cycle an instruction
//     "starts at" (the cycle of its bus accesses, and cycle() inside host
//     callbacks it causes) is after its fetch stall.
//   - With W = 0 no stall ever happens and the timing is the table above.
//   CoreState::internal encodes the fetch word and the stall its sequential
//   successor would take now; 0 when there is no fetch word or W = 0.
//
// Exceptions. HardFault (3) for an unaligned access, an undefined instruction,
// execution with the Thumb bit clear (a branch to an even address; reported as
// an undefined instruction), a bus error (the host answers not ok, a write to a
// region that is not writable), an instruction fetch outside executable memory
// (the return address set by set_return_address() stops the run instead), and
// a bad exception return (an EXC_RETURN other than 0xFFFFFFF1/F9/FD, or a frame
// whose IPSR does not match the mode returned to). An SVC in the SVC handler
// escalates to HardFault (reported as an undefined instruction). A fault in the
// HardFault handler (or SVC there) is a lockup and always stops the run.
// Exception entry stacks r0-r3, r12, lr, the return address and xPSR (bit 9
// set when the stack was realigned to 8 bytes) on the stack in use, sets LR to
// EXC_RETURN, IPSR, CONTROL.SPSEL = 0, and branches to the vector read from the
// table at address 0. Any value with the top four bits set loaded into the PC
// by BX or POP in handler mode is an exception return. Faults are detected
// before an instruction changes registers: a faulting LDM/POP loads nothing,
// a faulting STM/PUSH may have stored the words before the failing one.
//
// Execution. run() executes straight-line runs of decoded instructions (see
// build_run()) with only an event check between their instructions when the
// deadline lies beyond a run's worst-case cycles, and one instruction at a time
// otherwise; step() always executes one. Either way every instruction is
// timed, and every callback made, as described here: the stop points, cycle
// counts and callbacks do not depend on how the instructions were grouped.
// An ALU instruction whose flags an instruction shortly after it writes again
// without reading them (the next one, or the one after one or two that neither
// read nor write flags nor access memory) computes only its result when a run
// goes on through that one (never when the run may end before it): wherever
// execution can stop, the flags are the architecture's.
//
// Host callbacks, breakpoints and hooks. Every access outside the memory
// regions goes to CoreHost::bus_read/bus_write with the PC of the instruction
// and the cycle it starts at. on_hook() is called before a hooked instruction
// (also when a run starts on it, except right after a stop the hook itself
// requested there), in step() too. A run started on a breakpoint executes it
// first. on_backward_branch() (unless set_backward_branch_calls(false) turned
// it off) follows every taken B, B<cond>, BL, BX, BLX,
// POP {pc}, MOV pc and ADD pc whose target is at or below its own address;
// exception entry and return are not branches for it. on_primask() is called
// when CPSID, CPSIE or MSR changes PRIMASK (not for set_reg()). A stop
// requested in step() makes it return Requested. ram_changes() counts stores
// to writable regions (the stacking of exception entry included) that changed
// at least one byte.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include "vboard/core.h"

namespace vb {

std::unique_ptr<Core> make_m0_core(CoreHost& host);

class M0Core final : public Core {
 public:
  explicit M0Core(CoreHost& host);
  ~M0Core() override;

  const char* name() const override { return "m0"; }
  void map(const MemoryRegion& region) override;
  void set_flash_timing(unsigned wait_states, bool prefetch) override;
  void invalidate(uint32_t address, uint32_t size) override;
  void reset() override;
  RunResult run(uint64_t deadline) override;
  RunResult step() override;
  void request_stop() override { events_ |= kEvStop; }
  uint32_t reg(CoreReg r) const override;
  void set_reg(CoreReg r, uint32_t value) override;
  CoreState state() const override;
  uint64_t cycle() const override { return cycle_; }
  const uint64_t* cycle_counter() const override { return &cycle_; }
  void advance(uint64_t cycles) override {
    cycle_ += cycles;
    events_ |= kEvSync;
  }
  void add_breakpoint(uint32_t address) override;
  void remove_breakpoint(uint32_t address) override;
  void set_hook(uint32_t address, bool on) override;
  void watch(uint32_t address, uint32_t size, bool reads, bool writes) override;
  void unwatch(uint32_t address, uint32_t size) override;
  void set_return_address(std::optional<uint32_t> address) override;
  void set_fault_to_handler(bool on) override { fault_to_handler_ = on; }
  void set_backward_branch_calls(bool on) override { backward_calls_ = on; }
  void pause_backward_calls(uint32_t target, uint32_t visits) override {
    backward_pauses_[(target >> 1) % kBackwardPauseSlots] = {target, visits};
  }
  void clear_backward_pauses() override { backward_pauses_.fill({}); }
  uint64_t ram_changes() const override { return ram_changes_; }
  std::span<const uint64_t> ram_chunk_stamps(uint32_t base) const override;
  uint64_t instructions() const override { return instructions_; }

  // A decoded instruction: one per halfword of an executable region.
  struct Insn;
  // An instruction's work: returns the cycles it took.
  using Handler = uint32_t (*)(M0Core&, const Insn&);
  // What an entry calls: its instruction and then, while `left` (of the
  // straight-line run under way) says so, the next ones. Returns the count of
  // the run's instructions that did not execute.
  using Entry = uint32_t (*)(M0Core&, const Insn&, uint32_t left);
  struct Insn {
    Entry fn;
    uint32_t imm;    // pre-extracted immediate (inverted for SUBS and CMP), target or literal address
    // The straight-line run that starts here (build_run()); valid while
    // run_gen equals code_gen_, or code_gen_ | kFlaggedRun for an entry with
    // flags (built, but the loop takes the checks first).
    uint32_t run_gen;
    uint32_t run_bound;  // the most cycles the run's instructions but its last can take
    uint8_t d, n, m;  // registers (or register list in imm)
    uint8_t cycles;   // table cost
    uint8_t flags;    // kBreak, kHook, kReturn (kept when the entry is dropped)
    uint8_t size;     // 2 or 4
    uint8_t words;    // LDM, STM, PUSH, POP: registers in the list
    uint8_t new_word;  // sequential flow into it fetches one new word (the next one)
    // new_word in code with wait states: set for the timing in force by every
    // run built through it (only runs flow into an entry from the one before).
    uint8_t timed_word;
    uint8_t run_len;   // instructions in the run, this one included
    // Words fetched for it without a fetch word: 2 for a 32-bit one at 2 mod 4,
    // else 1 (kept in the entry: the loop reads it after every branch).
    uint8_t fresh_words;
    // A timed_word whose stall some run built through it cannot show to be 0
    // from the table costs alone (kept while the entry stays decoded: the
    // runs built through it before count too). Clear, the word is ready when
    // fetched in every such run: the instructions since the fetch word became
    // it (or since the run's start, which is no earlier) take 1 + W cycles or
    // more, and data wait states only add to them.
    uint8_t may_stall;
  };
  static_assert(sizeof(Insn) == 32);

  // The instruction handlers and their entries (m0_core.cpp, m0/*.inc): a
  // member, so that they reach the state below; defined only where they are
  // compiled.
  struct Ops;
  static constexpr uint32_t kFlaggedRun = 0x80000000u;
  // How many halfwords after a flag-writing instruction the decoder looks for
  // the one that writes its flags again (flag_free_entry() in m0_core.cpp).
  static constexpr unsigned kFlagReach = 3;

 private:
  friend class M0CoreTestAccess;  // tests that look at the run generations
  // The entry of an instruction not decoded yet.
  static const Entry kUndecoded;
  struct Region {
    MemoryRegion r;
    std::vector<Insn> code;  // per halfword, executable regions only
    bool code_used = false;  // an instruction in it was decoded
    uint32_t wait = 0;       // data read wait states (flash)
    bool watch_reads = false, watch_writes = false;
    bool shared_code = false;  // some region shows decoded code on its bytes
    bool store_slow = true;    // read-only, or shared_code
    // With write watches, every watched byte of the region lies at offsets
    // [watched_lo, watched_hi); without, the range is empty.
    uint32_t watched_lo = 0, watched_hi = 0;
    // A store of `bytes` at `off` needs nothing but a plain store (and a change
    // stamp): writable, no decoded code, no watched byte in it.
    bool plain_store(uint32_t off, uint32_t bytes) const {
      return !store_slow && (off >= watched_hi || off + bytes <= watched_lo);
    }
    std::vector<uint64_t> stamps;  // writable regions: per kRamChunk bytes, ram_changes_ at its last change
  };
  // A store changed bytes at `off` in the region.
  void changed(Region& r, uint32_t off) {
    ++ram_changes_;
    r.stamps[off / kRamChunk] = ram_changes_;  // a writable region: it has stamps (map())
  }
  struct Watch {
    uint32_t address, size;
    bool reads, writes;
  };

  static constexpr uint32_t kHardFault = 3, kSvCall = 11;  // exception numbers
  enum : uint8_t { kBreak = 1, kHook = 2, kReturn = 4 };  // kReturn: at the return address
  // kEvSync: something outside the instruction changed state a run relies on
  // (code, breakpoints, the clock, the flash timing, the PC); the loop goes on
  // with its full checks.
  enum : uint32_t { kEvStop = 1, kEvFault = 2, kEvBackward = 4, kEvBkpt = 8, kEvSync = 16 };
  static constexpr unsigned kRunMax = 32;
  static constexpr uint32_t kNoWord = 0xFFFFFFFFu;

  template <bool kStep>
  RunResult loop(uint64_t deadline);
  // Straight-line runs. From an instruction, the run is it and the
  // instructions that follow it, in sequence or at the target of a B or BL, up
  // to the first that may change the PC in another way (BX, BLX, a POP of the
  // PC, a MOV or ADD to the PC, SVC, BKPT, an undefined encoding), at most
  // kRunMax of them, without an instruction not decoded yet, one with a
  // breakpoint or hook, or at the return address, in its code region. A
  // B<cond> inside a run ends it when taken. With its worst case (the table
  // costs plus W for every word fetch and every data word read of all its
  // instructions but the last; a B<cond> counts as not taken, since taken it
  // is the last), a run that cannot reach the deadline before its last
  // instruction executes without the checks between its instructions, which
  // could not stop it; any event ends it (a backward B or BL with the calls on,
  // unless a pause at its target passes over it).
  // Runs are built for the flash timing in force (set_flash_timing() drops them
  // when the wait states or the prefetch change): a sequential word whose
  // fetch the table costs of the run's instructions since its word before
  // became the fetch word already put 1 + W cycles or more after it is ready,
  // and the entry before it makes it the fetch word without working out a
  // stall (Insn::may_stall; Ops::Next in m0_core.cpp).
  // A run executes as a chain: the loop calls its first entry, and each entry
  // (chained() in m0_core.cpp) calls the next one while `left` says the run
  // goes on, so that every kind of instruction has an indirect branch of its
  // own (the host predicts those far better than one shared call site). The
  // last entry of a run that ends at a jump (a return, a taken B<cond>) goes
  // on into the run at the target when the loop would take it there and then
  // (next_run(), enter_run(); the decoder picks entries for PUSH and POP by
  // register count, and for B, BL and B<cond> by where their target lies, so
  // that these take only the tests their case needs): the loop itself sees
  // only the runs that need its checks.
  void build_run(Insn& e, uint32_t pc);
  // Sets or clears a flag of the entries at an address in every region.
  void mark(uint32_t address, uint8_t flag, bool on);
  // Code, breakpoints, hooks, the return address or the wait states changed:
  // every run is built again when next used, and a run under way ends.
  void code_changed() {
    if (++code_gen_ == kFlaggedRun) restart_gens();
    events_ |= kEvSync;
  }
  // The generation count went round: no entry may look built.
  [[gnu::cold]] void restart_gens();
  Insn* fetch_slow(uint32_t pc);
  // The fetch stall before an instruction of `size` bytes at pc starts (the
  // flash interface above), added to the cycle count; makes its words the fetch
  // word. Within the fetch word (most sequential code) nothing happens.
  void fetch(uint32_t pc, unsigned size) {
    const uint32_t w = pc & ~3u;
    if (w != fetch_word_) cycle_ += fetch_word(w, cycle_);
    if (size == 4 && (pc & 2)) cycle_ += fetch_word(w + 4, cycle_);
  }
  // The stall of fetching `word` at cycle `at`; it becomes the fetch word.
  // (No fetch word, kNoWord, is never word - 4: word is aligned.)
  uint32_t fetch_word(uint32_t word, uint64_t at) {
    const uint32_t stall = word == fetch_word_ + 4 ? next_stall(at) : wait_states_;
    fetch_word_ = word;
    word_start_ = at + stall;
    return stall;
  }
  // The stall of fetching the word after the fetch word at cycle `at`: with
  // the fetch word current since cycle t (word_start_), min(W, max(0, W + 1 -
  // (at - t))) with prefetch (the word is ready at t + 1 + W), W without (it
  // is ready far ahead).
  uint32_t next_stall(uint64_t at) const {
    const uint64_t ready = word_start_ + ready_after_;
    if (ready <= at) return 0;
    const uint64_t left = ready - at;
    return left < wait_states_ ? static_cast<uint32_t>(left) : wait_states_;
  }
  // With no fetch word (after a branch), the `words` words of the instruction
  // at pc pay W each, one after the other (what fetch() does then); the last
  // becomes the fetch word.
  void fetch_fresh(uint32_t pc, uint32_t words) {
    cycle_ += wait_states_ * words;
    fetch_word_ = (pc & ~3u) + 4 * (words - 1u);
    word_start_ = cycle_;
  }
  // The fetch stall of the instruction a run starts with.
  [[gnu::always_inline]] void fetch_start(uint32_t pc, const Insn& e) {
    if (fetch_word_ == kNoWord) {
      fetch_fresh(pc, e.fresh_words);
    } else {
      fetch(pc, e.size);
    }
  }
  // The next sequential word becomes the fetch word (its stall added).
  void fetch_next_word() {
    const uint32_t stall = next_stall(cycle_);
    cycle_ += stall;
    fetch_word_ += 4;
    word_start_ = cycle_;
  }
  // The next sequential word becomes the fetch word without a stall: the
  // instructions since the fetch word became it took at least 1 + W cycles
  // (an entry without may_stall).
  void fetch_ready_word() {
    fetch_word_ += 4;
    word_start_ = cycle_;
  }
  void decode_into(Insn& e, uint32_t pc, const Region& region);
  bool handle_events(RunResult& result);
  bool take_fault(RunResult& result);

  // Memory: the direct path for regions, the host for the rest. They return
  // false after recording a fault (fault()).
  Region* region_of(uint32_t address) const {
    Region* r = top_[address >> 24];
    if (r != nullptr && address - r->r.base < r->r.size) return r;
    return region_slow(address);
  }
  // The first region mapped that holds the address (region_slow()), through top_
  // when no region wraps past the end of the address space: then the region in
  // a slot is the first mapped over any address of it, and a slot holding the
  // sentinel has no region.
  Region* first_region(uint32_t address) const {
    if (wrapping_region_) return region_slow(address);
    Region* r = top_[address >> 24];
    if (address - r->r.base < r->r.size) return r;
    return r == &sentinel_ ? nullptr : region_slow(address);
  }
  Region* region_slow(uint32_t address) const;
  // The region of the fast lookup when [address, address + bytes) lies in it
  // and needs nothing but a plain load (or store): word-aligned, no watch,
  // (writable, no decoded code); `off` is the address's offset in it.
  // Otherwise nullptr.
  Region* direct(uint32_t address, uint32_t bytes, bool store, uint32_t& off) const {
    Region* r = top_[address >> 24];
    off = address - r->r.base;
    if ((address & 3) != 0 || off >= r->r.size || r->r.size - off < bytes) return nullptr;
    if (store ? !r->plain_store(off, bytes) : r->watch_reads) return nullptr;
    return r;
  }
  template <unsigned W>
  bool read(uint32_t address, uint32_t& value, uint32_t& cost);
  template <unsigned W>
  bool write(uint32_t address, uint32_t value);
  template <unsigned W>
  bool read_slow(uint32_t address, uint32_t& value, uint32_t& cost);
  template <unsigned W>
  bool write_slow(uint32_t address, uint32_t value);
  // An access outside every region: the host's.
  template <unsigned W>
  [[gnu::noinline]] bool read_io(uint32_t address, uint32_t& value);
  template <unsigned W>
  [[gnu::noinline]] bool write_io(uint32_t address, uint32_t value);
  void drop_code_host(const uint8_t* from, const uint8_t* to);
  void update_region_flags();

  void fault(FaultCause cause, uint32_t address = 0, unsigned width = 0, bool write = false, std::string detail = {});
  // The fault of an unaligned access (out of line: it keeps the memory paths
  // of the handlers small).
  [[gnu::cold]] [[gnu::noinline]] void unaligned(uint32_t address, unsigned width, bool write, uint32_t value);
  // The fault of an access the host did not answer, with its words (out of
  // line, like unaligned()).
  [[gnu::cold]] [[gnu::noinline]] void bus_error(uint32_t address, unsigned width, bool write, uint32_t value,
                                                 const std::string& detail);
  void branch(uint32_t target) {  // a taken branch within Thumb state (bit 0 already clear)
    if (target <= pc_ && backward_calls_) backward(target);
    pc_ = target;
    fetch_word_ = kNoWord;
  }
  // A taken backward branch: the call, unless a pause at its target passes over it.
  void backward(uint32_t target) {
    Pause& p = backward_pauses_[(target >> 1) % kBackwardPauseSlots];
    if (p.visits != 0 && p.target == target) {
      --p.visits;
      return;
    }
    events_ |= kEvBackward;
  }
  // An interworking branch (not an exception return): bit 0 is the Thumb bit;
  // clear, the next fetch faults (no code region matches).
  void interwork(uint32_t value) {
    t_ = (value & 1) != 0;
    branch(value & ~1u);
    if (!t_) code_size_ = 0;
  }
  // BXWritePC: interworking branch and exception return. Returns the cost.
  uint32_t bx_write_pc(uint32_t value, uint32_t cost, uint32_t msp_after);
  bool exception_entry(uint32_t number, uint32_t return_address);
  bool exception_return(uint32_t exc_return, uint32_t msp_after);
  void set_primask(bool on);
  bool handler_mode() const { return ipsr_ != 0; }
  bool psp_active() const { return !handler_mode() && spsel_; }
  void set_spsel(bool on);
  uint32_t xpsr() const;
  void set_nzcv(uint32_t psr) {  // the flags from PSR bits 31..28
    const uint32_t n = psr & 0x80000000u, z = (psr >> 30) & 1;
    nz_ = z != 0 ? uint64_t{n} << 32 : (n != 0 ? n : 1u);
    const uint32_t cw = psr << 2, vw = psr << 3;  // C and V in bit 31
    set_cv(cw, cw, cw ^ vw);  // a = b = C and r = C ^ V: the carry C and overflow V
  }
  // The flags, worked out from what the instructions that set them left (see
  // nz_ and cv_p_ below).
  uint32_t n_word() const { return static_cast<uint32_t>(nz_) | static_cast<uint32_t>(nz_ >> 32); }
  bool flag_n() const { return static_cast<int32_t>(n_word()) < 0; }
  bool flag_z() const { return static_cast<uint32_t>(nz_) == 0; }
  uint32_t c_word() const { return (cv_p_ | cv_q_) ^ cv_r_; }  // C in bit 31
  uint32_t flag_c() const { return c_word() >> 31; }
  uint32_t v_word() const { return cv_p_ & cv_q_; }  // V in bit 31
  bool flag_v() const { return static_cast<int32_t>(v_word()) < 0; }
  bool n_equals_v() const { return static_cast<int32_t>(n_word() ^ v_word()) >= 0; }
  // C and V of r = a + b + carry in, for any carry in (for a subtraction b is
  // the inverted operand).
  void set_cv(uint32_t a, uint32_t b, uint32_t r) {
    cv_p_ = a ^ r;
    cv_q_ = b ^ r;
    cv_r_ = r;
  }
  // C from bit 31 of cw, V as it was.
  void set_c(uint32_t cw) { cv_r_ = (cv_p_ | cv_q_) ^ cw; }
  uint32_t read_special(unsigned sysm) const;
  void write_special(unsigned sysm, uint32_t value);
  uint32_t hi(unsigned r) const { return r == 15 ? pc_ + 4 : r_[r]; }
  AccessContext here() const { return {pc_, cycle_}; }

  CoreHost& host_;
  uint32_t r_[16] = {};  // r_[13] is the SP in use; r_[15] unused (pc_)
  uint32_t pc_ = 0;
  // The flags, kept as what sets them and worked out when read (a conditional
  // branch, ADCS and SBCS, MRS, an exception's stacking, reg(), state()).
  // N and Z: the last result that set them, zero-extended: Z is "its low word
  // is 0", N bit 31 of its low word | its high word (MSR and exception return
  // may set N and Z together: then the low word is 0 and the high word has N).
  // C and V, for an add or subtract r = a + b + carry in: bit 31 of p = a ^ r,
  // q = b ^ r and r. The carry into bit 31 is a ^ b ^ r, the carry out the
  // majority of a, b and that carry in, which is (p | q) ^ r in bit 31; V, a and
  // b alike in sign and r not, is p & q in bit 31. A logical instruction leaves
  // them; a shift sets C by r alone (set_c()), which leaves V.
  uint64_t nz_ = 1;
  uint32_t cv_p_ = 0, cv_q_ = 0, cv_r_ = 0;
  uint32_t events_ = 0;
  bool backward_calls_ = true;  // set_backward_branch_calls()
  struct Pause {
    uint32_t target = 0, visits = 0;
  };
  std::array<Pause, kBackwardPauseSlots> backward_pauses_{};
  uint64_t cycle_ = 0;
  uint64_t deadline_ = 0;  // of the run under way; 0 in step()
  uint64_t instructions_ = 0;
  uint64_t ram_changes_ = 0;
  uint32_t code_gen_ = 1;  // Insn::run_gen of the runs built for the code as it is

  // The code region being executed: fetches inside it take the fast path.
  uint32_t code_base_ = 0, code_size_ = 0;
  Insn* code_ = nullptr;
  Region* code_region_ = nullptr;
  bool code_timed_ = false;  // flash with wait states: the fetch model runs

  uint32_t other_sp_ = 0;  // the stack pointer not in use
  uint32_t ipsr_ = 0;
  bool t_ = true;
  bool primask_ = false;
  bool spsel_ = false;

  uint32_t wait_states_ = 0;
  uint32_t fetch_word_ = kNoWord;
  // The cycle the fetch word became it; the word after it is ready
  // ready_after_ cycles later (1 + W with prefetch, kFar without).
  uint64_t word_start_ = 0;
  uint64_t ready_after_ = kFar;
  static constexpr uint64_t kFar = uint64_t{1} << 62;

  uint32_t return_address_ = 1;  // odd: never a PC
  bool fault_to_handler_ = false;
  FaultInfo pending_;
  std::optional<uint32_t> hook_done_;  // a hook at this PC requested the last stop
  uint8_t bkpt_imm_ = 0;

  std::vector<std::unique_ptr<Region>> regions_;
  Region sentinel_;  // an empty region: lookups through it go the slow way
  std::array<Region*, 256> top_{};  // per 16 MiB: the first region mapped there, or &sentinel_
  bool wrapping_region_ = false;    // a region runs past 0xFFFFFFFF
  std::set<uint32_t> breakpoints_, hooks_;
  std::vector<Watch> watches_;
};

}  // namespace vb
