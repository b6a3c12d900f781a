// The board's own ARMv6-M core: the one translation unit that compiles the
// instruction handlers (vboard/src/m0/*.inc, by instruction class) with the
// entries that chain them, the decoder and the run loop. The memory paths are
// in m0/memory.h, exceptions and faults in m0_exceptions.cpp, the Core
// interface in m0_interface.cpp. The model (costs, flash interface, faults) is
// described in m0_core.h.
#include "m0_core.h"
#include "m0/memory.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <utility>
#include <unordered_map>

namespace vb {

// The instruction handlers and the entries that chain them: members of
// M0Core (a nested struct) so that they reach its state, defined here only.
struct M0Core::Ops {


static uint32_t sext(uint32_t value, unsigned bits) {
  const uint32_t m = 1u << (bits - 1);
  return (value ^ m) - m;
}

static void nz(M0Core& c, uint32_t r) { c.nz_ = r; }

// AddWithCarry with the flags: only what they are worked out from is kept.
static uint32_t awc(M0Core& c, uint32_t a, uint32_t b, uint32_t carry) {
  const uint64_t r64 = static_cast<uint32_t>(a + b + carry);
  const uint32_t r = static_cast<uint32_t>(r64);
  c.nz_ = r64;
  c.set_cv(a, b, r);
  return r;
}

// The handler's instruction completed: the PC to the next one (every handler
// serves encodings of one size: 2 bytes, or 4 for MSR, MRS and the barriers).
template <unsigned kSize = 2>
static uint32_t next(M0Core& c, const Insn& i) {
  c.pc_ += kSize;
  return i.cycles;
}


// ---- Instruction handlers. Each returns the cycles it took (0 after a fault
// or a BKPT, which do not complete). They are always inlined into their
// entries (chained() below), which GCC stops doing on its own in a unit this
// large. ----

#include "m0/alu.inc"
#include "m0/load_store.inc"
#include "m0/branch.inc"
#include "m0/system.inc"

// The entries: the instruction, then, within a straight-line run (left > 0)
// and without an event, the next one, after its fetch. The cycles go straight
// to the count. A pure handler (no memory access, no callback, no PC write)
// cannot raise an event: the test after it is left out.
//
// The fetch before the next one: kAnyWord looks at the next entry
// (timed_word, may_stall); the other forms know it, chosen by build_run() for
// the next entry as the runs built through it find it: kSameWord (no new word,
// or no wait states), kReadyWord (a new word without a stall), kTimedWord (a
// new word that may stall). The decoder gives every entry its kAnyWord form.
enum Next : uint8_t { kAnyWord, kSameWord, kReadyWord, kTimedWord };
// (`rest`: the run's instructions after the next one.)
template <unsigned kSize = 2, Next kN = kAnyWord>
[[gnu::always_inline]] static uint32_t go_on(M0Core& c, const Insn& i, uint32_t rest) {
  const Insn& nx = (&i)[kSize / 2];  // one entry per halfword
  if constexpr (kN == kAnyWord) {
    if (nx.timed_word) {
      if (nx.may_stall) {
        c.fetch_next_word();
      } else {
        c.fetch_ready_word();
      }
    }
  } else if constexpr (kN == kReadyWord) {
    c.fetch_ready_word();
  } else if constexpr (kN == kTimedWord) {
    c.fetch_next_word();
  }
  return nx.fn(c, nx, rest);
}
template <unsigned kSize = 2, Next kN = kAnyWord>
[[gnu::always_inline]] static uint32_t next_entry(M0Core& c, const Insn& i, uint32_t left) {
  return go_on<kSize, kN>(c, i, left - 1);
}
// The end of an entry that raised no event: the run's last instruction
// (left == 0, found as the borrow of left - 1, one host instruction with its
// branch) returns, any other goes on.
template <unsigned kSize = 2, Next kN = kAnyWord>
[[gnu::always_inline]] static uint32_t then_next(M0Core& c, const Insn& i, uint32_t left) {
  uint32_t rest;
  if (__builtin_sub_overflow(left, 1u, &rest)) return 0;
  return go_on<kSize, kN>(c, i, rest);
}
template <M0Core::Handler H, bool kPure, unsigned kSize = 2, Next kN = kAnyWord>
static uint32_t chained(M0Core& c, const Insn& i, uint32_t left) {
  c.cycle_ += H(c, i);
  if (!kPure && c.events_ != 0) return left;
  return then_next<kSize, kN>(c, i, left);
}
// B and BL go on at their target, which build_run() made the next instruction
// of the run when it lies in the same code region (a backward one raises an
// event when the calls are on and no pause passes over it, which ends the
// run). The target's first words are fetched afresh, as after every taken
// branch. kForward: a forward one (h_b_to<false>, h_bl_to<false>), which
// raises no event, and none is pending (as for cond_near_entry()).
template <M0Core::Handler H, bool kForward = false>
static uint32_t linked_entry(M0Core& c, const Insn& i, uint32_t left) {
  c.cycle_ += H(c, i);
  if (left == 0 || (!kForward && c.events_ != 0)) return left;
  const Insn& nx = c.code_[(i.imm - c.code_base_) >> 1];
  if (c.code_timed_) c.fetch_fresh(i.imm, nx.fresh_words);
  return nx.fn(c, nx, left - 1);
}
// The run at `nx`, the entry of pc (the target of a taken branch, in the code
// region), follows when the loop would take it now: built (so without flags),
// and short of the deadline (never in step(), whose deadline is 0), after its
// fetch (the branch left no fetch word: its first words are fetched afresh).
// Its instructions count in place of the `left` that did not run.
[[gnu::always_inline]] static uint32_t enter_run(M0Core& c, const Insn& nx, uint32_t pc, uint32_t left) {
  if (nx.run_gen != c.code_gen_ || c.cycle_ + nx.run_bound >= c.deadline_) return left;
  if (c.code_timed_) c.fetch_start(pc, nx);
  c.instructions_ += nx.run_len;
  c.instructions_ -= left;
  return nx.fn(c, nx, nx.run_len - 1u);
}
// After an instruction that set the PC to a target known only as it ran (the
// run ends there; `left` of its instructions did not run), the run at the
// target follows (enter_run()) when no event came up and it is in the code
// region.
[[gnu::always_inline]] static uint32_t next_run(M0Core& c, uint32_t left) {
  const uint32_t pc = c.pc_;
  const uint32_t off = pc - c.code_base_;
  if (c.events_ != 0 || off >= c.code_size_) return left;
  return enter_run(c, c.code_[off >> 1], pc, left);
}
// BX, BLX, MOV pc and ADD pc.
template <M0Core::Handler H>
static uint32_t jump_entry(M0Core& c, const Insn& i, uint32_t left) {
  c.cycle_ += H(c, i);
  return next_run(c, left);
}
// BX Rm with Rm not the PC: the plain case (a branch to a Thumb address that
// is not an exception return) here, every other one in the general entry,
// entered as a tail call, so that the plain one keeps no stack frame.
[[gnu::noinline]] static uint32_t bx_any_entry(M0Core& c, const Insn& i, uint32_t left) {
  return jump_entry<h_bx>(c, i, left);
}
static uint32_t bx_entry(M0Core& c, const Insn& i, uint32_t left) {
  const uint32_t target = c.r_[i.m];
  if ((target & 1) == 0 || (c.handler_mode() && (target >> 28) == 0xF)) [[unlikely]] {
    return bx_any_entry(c, i, left);
  }
  c.branch(target & ~1u);  // in Thumb state still
  c.cycle_ += i.cycles;
  return next_run(c, left);
}
// POP: with the PC in its list, it ends the run. The plain cases
// (pop_plain(), which raise no event) here, every other one in pop_any_entry()
// entered as a tail call, so that the plain ones keep no stack frame. kWords
// and kPc as in pop_plain(): the decoder picks the entry by the list.
[[gnu::noinline]] static uint32_t pop_any_entry(M0Core& c, const Insn& i, uint32_t left) {
  c.cycle_ += pop_any(c, i);
  if (i.imm & 0x8000) return next_run(c, left);
  if (left == 0 || c.events_ != 0) return left;
  return next_entry(c, i, left);
}
template <unsigned kWords = 0, bool kPc = false>
static uint32_t pop_entry(M0Core& c, const Insn& i, uint32_t left) {
  const uint32_t a = c.r_[13];
  uint32_t off;
  const Region* r = c.direct(a, 4u * (kWords != 0 ? kWords : i.words), false, off);
  if (r == nullptr) [[unlikely]] return pop_any_entry(c, i, left);
  uint32_t cost;
  if (!pop_plain<kWords, kPc>(c, i, *r, off, a, cost)) [[unlikely]] return pop_any_entry(c, i, left);
  c.cycle_ += cost;
  if (kWords != 0 ? kPc : (i.imm & 0x8000) != 0) return next_run(c, left);
  if (left == 0) return left;
  return next_entry(c, i, left);
}
// PUSH: the plain case (push_plain(), which raises no event) here, every
// other one in push_any_entry() entered as a tail call, so that the plain one
// keeps no stack frame. kWords as in push_plain().
[[gnu::noinline]] static uint32_t push_any_entry(M0Core& c, const Insn& i, uint32_t left) {
  return chained<push_any, false>(c, i, left);
}
template <unsigned kWords = 0>
static uint32_t push_entry(M0Core& c, const Insn& i, uint32_t left) {
  const uint32_t bytes = 4u * (kWords != 0 ? kWords : i.words);
  const uint32_t base = c.r_[13] - bytes;
  uint32_t off;
  Region* r = c.direct(base, bytes, true, off);
  if (r == nullptr) [[unlikely]] return push_any_entry(c, i, left);
  push_plain<kWords>(c, i, *r, off, base);
  c.cycle_ += i.cycles;
  if (left == 0) return left;
  return next_entry(c, i, left);
}
// Loads and stores: the direct path (an aligned access to the region of the
// fast lookup, without a read watch, or for a store a plain store) here, with
// no stack frame and no event test (it raises none); every other case (an
// unaligned address, the host's registers, watches, stores over decoded code,
// faults) in the handler's own entry, entered as a tail call, which executes
// the whole instruction again.
enum class Addr { Imm, Reg, Lit };  // r[n] + imm, r[n] + r[m], imm
template <M0Core::Handler H>
[[gnu::noinline]] static uint32_t access_any_entry(M0Core& c, const Insn& i, uint32_t left) {
  return chained<H, false>(c, i, left);
}
// An aligned access to no region goes to the host's registers without the
// address looked up again (what read() and write() would do with it); any
// other the general entry takes.
template <unsigned W, bool kSigned, Next kN>
[[gnu::always_inline]] static uint32_t io_load_entry(M0Core& c, const Insn& i, uint32_t left, uint32_t a) {
  uint32_t v;
  if (!c.read_io<W>(a, v)) return left;  // a fault: its event ends the run
  if constexpr (kSigned) v = sext(v, 8 * W);
  c.r_[i.d] = v;
  c.pc_ += 2;
  c.cycle_ += i.cycles;
  if (c.events_ != 0) return left;
  return then_next<2, kN>(c, i, left);
}
template <unsigned W, Next kN>
[[gnu::always_inline]] static uint32_t io_store_entry(M0Core& c, const Insn& i, uint32_t left, uint32_t a) {
  if (!c.write_io<W>(a, c.r_[i.d])) return left;
  c.pc_ += 2;
  c.cycle_ += i.cycles;
  if (c.events_ != 0) return left;
  return then_next<2, kN>(c, i, left);
}
// Whether an access that missed the direct path goes to the host's registers
// as it is (aligned, to no region).
template <unsigned W>
[[gnu::always_inline]] static bool to_io(const M0Core& c, const M0Core::Region& r, uint32_t a) {
  return &r == &c.sentinel_ && !c.wrapping_region_ && (W == 1 || (a & (W - 1)) == 0);
}
template <Addr A>
[[gnu::always_inline]] static uint32_t address(const M0Core& c, const Insn& i) {
  if constexpr (A == Addr::Lit) return i.imm;
  if constexpr (A == Addr::Imm) return c.r_[i.n] + i.imm;
  return c.r_[i.n] + c.r_[i.m];
}
// (The address is worked out again: kept for the call, it would cost the
// direct path a register.)
template <unsigned W, bool kSigned, Addr A, M0Core::Handler H, Next kN>
[[gnu::noinline]] static uint32_t load_slow_entry(M0Core& c, const Insn& i, uint32_t left) {
  const uint32_t a = address<A>(c, i);
  if (to_io<W>(c, *c.top_[a >> 24], a)) return io_load_entry<W, kSigned, kN>(c, i, left, a);
  return access_any_entry<H>(c, i, left);
}
template <unsigned W, Addr A, M0Core::Handler H, Next kN>
[[gnu::noinline]] static uint32_t store_slow_entry(M0Core& c, const Insn& i, uint32_t left) {
  const uint32_t a = address<A>(c, i);
  if (to_io<W>(c, *c.top_[a >> 24], a)) return io_store_entry<W, kN>(c, i, left, a);
  return access_any_entry<H>(c, i, left);
}
template <unsigned W, bool kSigned, Addr A, M0Core::Handler H, Next kN = kAnyWord>
static uint32_t load_entry(M0Core& c, const Insn& i, uint32_t left) {
  const uint32_t a = address<A>(c, i);
  const M0Core::Region& r = *c.top_[a >> 24];
  const uint32_t off = a - r.r.base;
  if ((W > 1 && (a & (W - 1)) != 0) || off >= r.r.size || r.watch_reads) [[unlikely]] {
    return load_slow_entry<W, kSigned, A, H, kN>(c, i, left);
  }
  const uint8_t* p = r.r.host + off;
  uint32_t v;
  if constexpr (W == 4) {
    std::memcpy(&v, p, 4);
  } else if constexpr (W == 2) {
    uint16_t h;
    std::memcpy(&h, p, 2);
    v = kSigned ? static_cast<uint32_t>(static_cast<int16_t>(h)) : h;
  } else {
    v = kSigned ? static_cast<uint32_t>(static_cast<int8_t>(*p)) : *p;
  }
  c.r_[i.d] = v;
  c.pc_ += 2;
  c.cycle_ += i.cycles + r.wait;
  return then_next<2, kN>(c, i, left);
}
template <unsigned W, Addr A, M0Core::Handler H, Next kN = kAnyWord>
static uint32_t store_entry(M0Core& c, const Insn& i, uint32_t left) {
  const uint32_t a = address<A>(c, i);
  M0Core::Region& r = *c.top_[a >> 24];
  const uint32_t off = a - r.r.base;
  if ((W > 1 && (a & (W - 1)) != 0) || off >= r.r.size || !r.plain_store(off, W)) [[unlikely]] {
    return store_slow_entry<W, A, H, kN>(c, i, left);
  }
  uint8_t* p = r.r.host + off;
  using T = std::conditional_t<W == 4, uint32_t, std::conditional_t<W == 2, uint16_t, uint8_t>>;
  const T v = static_cast<T>(c.r_[i.d]);
  T old;
  std::memcpy(&old, p, W);
  if (old != v) {
    std::memcpy(p, &v, W);
    c.changed(r, off);
  }
  c.pc_ += 2;
  c.cycle_ += i.cycles;
  return then_next<2, kN>(c, i, left);
}

// LDM and STM likewise: all their words in the region of the fast lookup,
// aligned, without a watch (and for STM plain stores), here; every other case
// in h_ldm()'s and h_stm()'s entries.
template <Next kN = kAnyWord>
static uint32_t ldm_entry(M0Core& c, const Insn& i, uint32_t left) {
  const uint32_t base = c.r_[i.n], bytes = 4u * i.words;
  const M0Core::Region& r = *c.top_[base >> 24];
  const uint32_t off = base - r.r.base;
  if ((base & 3) != 0 || off >= r.r.size || r.r.size - off < bytes || r.watch_reads) [[unlikely]] {
    return access_any_entry<h_ldm>(c, i, left);
  }
  const uint8_t* p = r.r.host + off;
  for (uint32_t l = i.imm & 0xFF; l != 0; l &= l - 1, p += 4) std::memcpy(&c.r_[__builtin_ctz(l)], p, 4);
  if (((i.imm >> i.n) & 1) == 0) c.r_[i.n] = base + bytes;
  c.pc_ += 2;
  c.cycle_ += i.cycles + r.wait * i.words;
  return then_next<2, kN>(c, i, left);
}
template <Next kN = kAnyWord>
static uint32_t stm_entry(M0Core& c, const Insn& i, uint32_t left) {
  const uint32_t base = c.r_[i.n], bytes = 4u * i.words;
  M0Core::Region& r = *c.top_[base >> 24];
  const uint32_t off = base - r.r.base;
  if ((base & 3) != 0 || off >= r.r.size || r.r.size - off < bytes || !r.plain_store(off, bytes)) [[unlikely]] {
    return access_any_entry<h_stm>(c, i, left);
  }
  uint8_t* p = r.r.host + off;
  uint32_t o = off;
  for (uint32_t l = i.imm & 0xFF; l != 0; l &= l - 1, p += 4, o += 4) {
    const uint32_t v = c.r_[__builtin_ctz(l)];
    uint32_t old;
    std::memcpy(&old, p, 4);
    if (old != v) {
      std::memcpy(p, &v, 4);
      c.changed(r, o);
    }
  }
  c.r_[i.n] = base + bytes;
  c.pc_ += 2;
  c.cycle_ += i.cycles;
  return then_next<2, kN>(c, i, left);
}

// A conditional branch may sit inside a run: taken, it ends the run there.
// (Not taken, it raises no event.)
template <unsigned kCond, Next kN = kAnyWord>
static uint32_t cond_entry(M0Core& c, const Insn& i, uint32_t left) {
  const uint32_t cost = h_bcond<kCond>(c, i);
  c.cycle_ += cost;
  if (cost != i.cycles) return next_run(c, left);
  return then_next<2, kN>(c, i, left);
}

// A conditional branch whose target lies in its own code region (the decoder
// saw it there): taken, the run at the target follows on enter_run()'s checks
// alone. No event is pending when it starts (an instruction before it that
// raised one ended the run; the loop handled those before the run began, but
// for a kEvSync left by a hook at its start, which asks only for the checks
// the loop made after the hook), and only a backward one can raise one (its
// backward-branch call).
template <unsigned kCond, bool kBackward>
static uint32_t cond_near_entry(M0Core& c, const Insn& i, uint32_t left) {
  const uint32_t cost = h_bcond<kCond>(c, i);
  c.cycle_ += cost;
  if (cost == i.cycles) {
    if (left == 0) return left;
    return next_entry(c, i, left);
  }
  if (kBackward && c.events_ != 0) return left;
  return enter_run(c, c.code_[(i.imm - c.code_base_) >> 1], i.imm, left);
}
// An instruction whose flags are dead (the decoder found that the K-th
// instruction after it writes every flag it writes and reads none, and those
// between, if any, neither read nor write flags and are pure): when the run goes
// on through that one (left >= K), the instructions up to it run straight
// after this one, without a check, a stop or a callback between them, and it
// writes those flags again; so only the result is computed. Where the run may
// end before it (step(), a deadline near, the end of a run) the loop, which may
// stop there, follows: then the flags too.
// (The flags' case is the plain entry's, out of line and entered as a tail
// call, so that the common case does not carry what that one needs.)
template <M0Core::Handler H>
[[gnu::noinline]] static uint32_t flags_kept_entry(M0Core& c, const Insn& i, uint32_t left) {
  return chained<H, true>(c, i, left);
}
template <M0Core::Handler H, M0Core::Handler NF, unsigned K, Next kN = kAnyWord>
static uint32_t flag_free_entry(M0Core& c, const Insn& i, uint32_t left) {
  if (left < K) [[unlikely]] return flags_kept_entry<H>(c, i, left);
  c.cycle_ += NF(c, i);
  return next_entry<2, kN>(c, i, left);
}

// An entry not decoded yet has size 2: the run loop has taken the fetch stall of
// its first halfword. A 32-bit instruction at an address that is 2 mod 4 needs
// the next word too, fetched before it starts (as fetch() would have).
static uint32_t h_decode(M0Core& c, const Insn& i, uint32_t left) {
  Insn& e = const_cast<Insn&>(i);
  const uint32_t pc = c.pc_;
  c.decode_into(e, pc, *c.code_region_);
  if (c.code_timed_ && e.size == 4 && (pc & 2) != 0) c.cycle_ += c.fetch_word((pc & ~3u) + 4, c.cycle_);
  return e.fn(c, e, left);
}
};

namespace {

using O = M0Core::Ops;
using Insn = M0Core::Insn;
// The forms of an entry that know the fetch before the next instruction
// (O::Next), where it has them.
struct Forms {
  M0Core::Entry same, ready, timed;
};
struct Chained {
  M0Core::Handler plain;
  M0Core::Entry entry;
  Forms forms;
};
template <M0Core::Handler H, bool kPure, unsigned kSize>
constexpr Chained chained() {
  return {H, &O::chained<H, kPure, kSize>,
          {&O::chained<H, kPure, kSize, O::kSameWord>, &O::chained<H, kPure, kSize, O::kReadyWord>,
           &O::chained<H, kPure, kSize, O::kTimedWord>}};
}
template <M0Core::Handler H, unsigned kSize = 2>
constexpr Chained pure() {
  return chained<H, true, kSize>();
}
template <M0Core::Handler H, unsigned kSize = 2>
constexpr Chained impure() {
  return chained<H, false, kSize>();
}
template <unsigned W, bool kSigned, O::Addr A, M0Core::Handler H>
constexpr Chained load() {
  return {H, &O::load_entry<W, kSigned, A, H>,
          {&O::load_entry<W, kSigned, A, H, O::kSameWord>, &O::load_entry<W, kSigned, A, H, O::kReadyWord>,
           &O::load_entry<W, kSigned, A, H, O::kTimedWord>}};
}
template <unsigned W, O::Addr A, M0Core::Handler H>
constexpr Chained store() {
  return {H, &O::store_entry<W, A, H>,
          {&O::store_entry<W, A, H, O::kSameWord>, &O::store_entry<W, A, H, O::kReadyWord>,
           &O::store_entry<W, A, H, O::kTimedWord>}};
}
template <M0Core::Handler H>
constexpr Chained linked() {
  return {H, &O::linked_entry<H>, {}};
}
template <M0Core::Handler H>
constexpr Chained jump() {
  return {H, &O::jump_entry<H>, {}};
}
template <unsigned kCond>
constexpr Chained cond() {
  return {O::h_bcond<kCond>, &O::cond_entry<kCond>,
          {&O::cond_entry<kCond, O::kSameWord>, &O::cond_entry<kCond, O::kReadyWord>, &O::cond_entry<kCond, O::kTimedWord>}};
}
constexpr Chained kChained[] = {
    // Pure.
    pure<O::h_movs>(), pure<O::h_lsl_imm>(), pure<O::h_lsr_imm>(), pure<O::h_lsr32>(), pure<O::h_asr_imm>(), pure<O::h_asr32>(),
    pure<O::h_add_reg>(), pure<O::h_sub_reg>(), pure<O::h_add_imm>(), pure<O::h_sub_imm>(), pure<O::h_mov_imm>(),
    pure<O::h_cmp_imm>(), pure<O::h_and>(), pure<O::h_eor>(), pure<O::h_orr>(), pure<O::h_bic>(), pure<O::h_mvn>(), pure<O::h_tst>(),
    pure<O::h_shift_reg<O::Shift::Lsl>>(), pure<O::h_shift_reg<O::Shift::Lsr>>(), pure<O::h_shift_reg<O::Shift::Asr>>(),
    pure<O::h_shift_reg<O::Shift::Ror>>(), pure<O::h_adc>(), pure<O::h_sbc>(), pure<O::h_rsb>(), pure<O::h_cmp_reg>(), pure<O::h_cmn>(),
    pure<O::h_mul>(), pure<O::h_add_hi>(), pure<O::h_add_sp>(), pure<O::h_mov_hi>(), pure<O::h_mov_sp>(), pure<O::h_cmp_hi>(),
    pure<O::h_mov_const>(), pure<O::h_add_nf>(), pure<O::h_sxth>(), pure<O::h_sxtb>(), pure<O::h_uxth>(), pure<O::h_uxtb>(),
    pure<O::h_rev>(), pure<O::h_rev16>(), pure<O::h_revsh>(), pure<O::h_nop>(), pure<O::h_barrier, 4>(), pure<O::h_mrs, 4>(),
    // Memory accesses, callbacks (PRIMASK), exceptions.
    load<1, false, O::Addr::Imm, O::h_load_imm<1, false>>(), load<2, false, O::Addr::Imm, O::h_load_imm<2, false>>(),
    load<4, false, O::Addr::Imm, O::h_load_imm<4, false>>(), load<1, false, O::Addr::Reg, O::h_load_reg<1, false>>(),
    load<1, true, O::Addr::Reg, O::h_load_reg<1, true>>(), load<2, false, O::Addr::Reg, O::h_load_reg<2, false>>(),
    load<2, true, O::Addr::Reg, O::h_load_reg<2, true>>(), load<4, false, O::Addr::Reg, O::h_load_reg<4, false>>(),
    load<4, false, O::Addr::Lit, O::h_ldr_lit>(), store<1, O::Addr::Imm, O::h_store_imm<1>>(),
    store<2, O::Addr::Imm, O::h_store_imm<2>>(), store<4, O::Addr::Imm, O::h_store_imm<4>>(),
    store<1, O::Addr::Reg, O::h_store_reg<1>>(), store<2, O::Addr::Reg, O::h_store_reg<2>>(),
    store<4, O::Addr::Reg, O::h_store_reg<4>>(),
    {O::h_push, &O::push_entry<>, {}},
    {O::h_stm, &O::stm_entry<>, {&O::stm_entry<O::kSameWord>, &O::stm_entry<O::kReadyWord>, &O::stm_entry<O::kTimedWord>}},
    {O::h_ldm, &O::ldm_entry<>, {&O::ldm_entry<O::kSameWord>, &O::ldm_entry<O::kReadyWord>, &O::ldm_entry<O::kTimedWord>}},
    impure<O::h_cps>(), impure<O::h_msr, 4>(),
    impure<O::h_svc>(), impure<O::h_undef>(), impure<O::h_fetch2>(), impure<O::h_bkpt>(),
    // Those that may write the PC end a run (B<cond> only when taken).
    {O::h_pop, &O::pop_entry<>, {}}, jump<O::h_add_pc>(), jump<O::h_mov_pc>(), jump<O::h_bx>(), jump<O::h_blx>(), linked<O::h_b>(),
    linked<O::h_bl>(), cond<0>(), cond<1>(), cond<2>(), cond<3>(), cond<4>(), cond<5>(), cond<6>(), cond<7>(),
    cond<8>(), cond<9>(), cond<10>(), cond<11>(), cond<12>(), cond<13>(),
};

// The entry of a handler (every handler the decoder uses has one). Not
// constexpr: a comparison of function addresses is not a constant expression
// in every build (the sanitizers' one among them).
M0Core::Entry entry_of(M0Core::Handler h) {
  for (const Chained& k : kChained) {
    if (k.plain == h) return k.entry;
  }
  return &O::chained<O::h_undef, false>;  // not reached: the decoder uses only handlers listed above
}
// The flags (N 1, Z 2, C 4, V 8) that the pure handlers which read none write
// whatever their operands, and the entry of their flag-free form where they
// have one (flag_free_entry()). Not listed: those that read C (ADCS, SBCS)
// or may leave it (a shift by register), and every other one: none of them
// overwrites flags for the instruction before it.
enum : uint8_t { kN = 1, kZ = 2, kC = 4, kV = 8, kNZ = kN | kZ, kNZC = kNZ | kC, kNZCV = kNZC | kV };
// The flag-free entries of a handler, by the distance K of the instruction
// that writes its flags again (1: the next one).
struct FlagFree {
  M0Core::Entry at[M0Core::kFlagReach];
  Forms forms[M0Core::kFlagReach];  // of each
};
struct FlagWriter {
  M0Core::Handler h;
  uint8_t writes;
  FlagFree flag_free;
};
template <M0Core::Handler H, M0Core::Handler NF, unsigned K>
constexpr Forms forms_ff() {
  return {&O::flag_free_entry<H, NF, K, O::kSameWord>, &O::flag_free_entry<H, NF, K, O::kReadyWord>,
          &O::flag_free_entry<H, NF, K, O::kTimedWord>};
}
template <M0Core::Handler H, M0Core::Handler NF>
constexpr FlagFree ff() {
  static_assert(M0Core::kFlagReach == 3);
  return {{&O::flag_free_entry<H, NF, 1>, &O::flag_free_entry<H, NF, 2>, &O::flag_free_entry<H, NF, 3>},
          {forms_ff<H, NF, 1>(), forms_ff<H, NF, 2>(), forms_ff<H, NF, 3>()}};
}
constexpr FlagWriter kFlagWriters[] = {
    {O::h_movs, kNZ, ff<O::h_movs, O::nf_mov>()},
    {O::h_lsl_imm, kNZC, ff<O::h_lsl_imm, O::nf_lsl_imm>()},
    {O::h_lsr_imm, kNZC, ff<O::h_lsr_imm, O::nf_lsr_imm>()},
    {O::h_asr_imm, kNZC, ff<O::h_asr_imm, O::nf_asr_imm>()},
    {O::h_lsr32, kNZC, {}},
    {O::h_asr32, kNZC, {}},
    {O::h_add_reg, kNZCV, ff<O::h_add_reg, O::nf_add_reg>()},
    {O::h_sub_reg, kNZCV, ff<O::h_sub_reg, O::nf_sub_reg>()},
    {O::h_add_imm, kNZCV, ff<O::h_add_imm, O::h_add_nf>()},
    {O::h_sub_imm, kNZCV, ff<O::h_sub_imm, O::nf_sub_imm>()},
    {O::h_mov_imm, kNZ, ff<O::h_mov_imm, O::h_mov_const>()},
    {O::h_cmp_imm, kNZCV, ff<O::h_cmp_imm, O::h_nop>()},
    {O::h_and, kNZ, ff<O::h_and, O::nf_and>()},
    {O::h_eor, kNZ, ff<O::h_eor, O::nf_eor>()},
    {O::h_orr, kNZ, ff<O::h_orr, O::nf_orr>()},
    {O::h_bic, kNZ, ff<O::h_bic, O::nf_bic>()},
    {O::h_mvn, kNZ, ff<O::h_mvn, O::nf_mvn>()},
    {O::h_tst, kNZ, ff<O::h_tst, O::h_nop>()},
    {O::h_shift_reg<O::Shift::Lsl>, kNZ, {}},
    {O::h_shift_reg<O::Shift::Lsr>, kNZ, {}},
    {O::h_shift_reg<O::Shift::Asr>, kNZ, {}},
    {O::h_shift_reg<O::Shift::Ror>, kNZ, {}},
    {O::h_rsb, kNZCV, ff<O::h_rsb, O::nf_rsb>()},
    {O::h_cmp_reg, kNZCV, ff<O::h_cmp_reg, O::h_nop>()},
    {O::h_cmn, kNZCV, ff<O::h_cmn, O::h_nop>()},
    {O::h_mul, kNZ, ff<O::h_mul, O::nf_mul>()},
    {O::h_cmp_hi, kNZCV, ff<O::h_cmp_hi, O::h_nop>()},
};
const FlagWriter* flag_writer(M0Core::Handler h) {
  for (const FlagWriter& w : kFlagWriters) {
    if (w.h == h) return &w;
  }
  return nullptr;
}
// Pure handlers that neither read nor write the flags: the decoder looks past
// them for the instruction that writes the flags again.
constexpr M0Core::Handler kFlagless[] = {
    O::h_add_hi, O::h_add_sp, O::h_mov_hi, O::h_mov_sp, O::h_mov_const, O::h_add_nf, O::h_sxth,
    O::h_sxtb,   O::h_uxth,   O::h_uxtb,   O::h_rev,    O::h_rev16,     O::h_revsh,  O::h_nop,
};
bool flagless(M0Core::Handler h) {
  for (M0Core::Handler f : kFlagless) {
    if (f == h) return true;
  }
  return false;
}

// The entries of the instructions after which a run cannot go on: those that
// write the PC with a target known only when they execute (POP only with the
// PC in its list; B<cond> ends a run only when taken, cond_entry()) and those
// that raise an exception. B and BL go on at their target (linked_entry()).
const M0Core::Entry kRunEnds[] = {
    entry_of(O::h_add_pc), entry_of(O::h_mov_pc), entry_of(O::h_bx),    entry_of(O::h_blx), entry_of(O::h_svc),
    entry_of(O::h_undef),  entry_of(O::h_fetch2), entry_of(O::h_bkpt), &O::h_decode, &O::bx_entry,
};
// The forms of an entry (any of them) that knows the fetch before the next
// instruction, or nullptr.
const Forms* forms_of(M0Core::Entry e) {
  static const std::unordered_map<uintptr_t, Forms> kForms = [] {
    std::unordered_map<uintptr_t, Forms> m;
    auto add = [&m](M0Core::Entry any, const Forms& f) {
      if (f.same == nullptr) return;
      for (M0Core::Entry k : {any, f.same, f.ready, f.timed}) m[reinterpret_cast<uintptr_t>(k)] = f;
    };
    for (const Chained& k : kChained) add(k.entry, k.forms);
    for (const FlagWriter& w : kFlagWriters) {
      for (unsigned k = 0; k < M0Core::kFlagReach; ++k) add(w.flag_free.at[k], w.flag_free.forms[k]);
    }
    return m;
  }();
  const auto it = kForms.find(reinterpret_cast<uintptr_t>(e));
  return it == kForms.end() ? nullptr : &it->second;
}

const M0Core::Entry kPop = entry_of(O::h_pop), kPush = entry_of(O::h_push), kBx = entry_of(O::h_bx);
// PUSH and POP by the count of registers listed (push_entry(), pop_entry()):
// index the count, 1 to 9 (0: the entry that reads it).
template <unsigned... kN>
constexpr std::array<M0Core::Entry, sizeof...(kN) + 1> push_entries(std::integer_sequence<unsigned, kN...>) {
  return {kPush, &O::push_entry<kN + 1>...};
}
template <bool kPc, unsigned... kN>
constexpr std::array<M0Core::Entry, sizeof...(kN) + 1> pop_entries(std::integer_sequence<unsigned, kN...>) {
  return {kPop, &O::pop_entry<kN + 1, kPc>...};
}
const auto kPushByCount = push_entries(std::make_integer_sequence<unsigned, 9>{});
const auto kPopByCount = pop_entries<false>(std::make_integer_sequence<unsigned, 8>{});
const auto kPopPcByCount = pop_entries<true>(std::make_integer_sequence<unsigned, 9>{});
bool pops(M0Core::Entry f) {
  return std::find(kPopByCount.begin(), kPopByCount.end(), f) != kPopByCount.end() ||
         std::find(kPopPcByCount.begin(), kPopPcByCount.end(), f) != kPopPcByCount.end();
}
const M0Core::Entry kB = entry_of(O::h_b), kBl = entry_of(O::h_bl);
// B and BL by the direction of their target (h_b_to(), h_bl_to()):
// backward, forward.
constexpr M0Core::Entry kLinks[][2] = {
    {&O::linked_entry<O::h_b_to<true>>, &O::linked_entry<O::h_b_to<false>, true>},
    {&O::linked_entry<O::h_bl_to<true>>, &O::linked_entry<O::h_bl_to<false>, true>},
};
bool links(const Insn& i) {
  if (i.fn == kB || i.fn == kBl) return true;
  for (const auto& k : kLinks) {
    if (i.fn == k[0] || i.fn == k[1]) return true;
  }
  return false;
}
// B<cond> by condition: the general entries and those for a target in the
// branch's own code region, later and not (cond_near_entry()).
template <unsigned... kC>
constexpr std::array<std::array<M0Core::Entry, 3>, sizeof...(kC)> cond_entries(std::integer_sequence<unsigned, kC...>) {
  return {{{&O::cond_entry<kC>, &O::cond_near_entry<kC, false>, &O::cond_near_entry<kC, true>}...}};
}
constexpr auto kCondEntries = cond_entries(std::make_integer_sequence<unsigned, 14>{});
// The entry for the operands of `x` (decoded at `pc` in a region of `size`
// bytes at `base`, `fn` its handler's entry): PUSH and POP by their lists, BX
// by its register, B, BL and B<cond> by where their targets lie; else `fn`.
M0Core::Entry operand_entry(M0Core::Entry fn, const Insn& x, uint32_t pc, uint32_t base, uint32_t size) {
  if (fn == kBx && x.m != 15) return &O::bx_entry;
  if (fn == kB || fn == kBl) return kLinks[fn == kB ? 0 : 1][x.imm <= pc ? 0 : 1];
  for (const auto& k : kCondEntries) {
    if (fn == k[0]) return x.imm - base < size ? k[x.imm > pc ? 1 : 2] : fn;
  }
  if (fn == kPush && x.words < kPushByCount.size()) return kPushByCount[x.words];
  if (fn != kPop) return fn;
  if (x.imm & 0x8000) return x.words < kPopPcByCount.size() ? kPopPcByCount[x.words] : fn;
  return x.words < kPopByCount.size() ? kPopByCount[x.words] : fn;
}
bool keeps_sequence(const Insn& i) {
  const M0Core::Entry f = i.fn;
  if (pops(f)) return (i.imm & 0x8000) == 0;
  for (M0Core::Entry end : kRunEnds) {
    if (f == end) return false;
  }
  return true;
}
}  // namespace

const M0Core::Entry M0Core::kUndecoded = &O::h_decode;

// ---- Decoder ----

namespace {
#include "m0/decode.inc"
}  // namespace

void M0Core::decode_into(Insn& e, uint32_t pc, const Region& rg) {
  const uint32_t off = pc - rg.r.base;
  const uint8_t* p = rg.r.host + off;
  const uint32_t h = static_cast<uint32_t>(p[0] | (p[1] << 8));
  Insn x{};
  x.flags = e.flags;
  x.size = 2;
  x.cycles = 1;
  Handler work = O::h_undef;
  const Decoding* d = nullptr;
  uint32_t bits = h;
  if (!starts_32bit(h)) {
    d = look_up(kThumb16, h);
  } else if (x.size = 4; off + 2 >= rg.r.size) {
    work = O::h_fetch2;  // its second halfword lies past the region
  } else {
    bits = (h << 16) | static_cast<uint32_t>(p[2] | (p[3] << 8));
    d = look_up(kThumb32, bits);
  }
  if (d != nullptr) {
    x.cycles = d->cycles;
    if (operands(d->form, bits, pc, x)) {
      work = d->fn;
    } else {
      x = Insn{};  // UNDEFINED after all: no operands
      x.flags = e.flags;
      x.size = 4;
      x.cycles = 1;
    }
  }
  // SUBS and CMP with an immediate keep it inverted: they are the add
  // n + ~imm + 1, which then needs no NOT.
  if (work == O::h_sub_imm || work == O::h_cmp_imm) x.imm = ~x.imm;
  x.new_word = (pc & 3) == 0 || x.size == 4;
  x.fresh_words = x.size == 4 && (pc & 2) ? 2 : 1;
  x.fn = operand_entry(entry_of(work), x, pc, rg.r.base, rg.r.size);
  // Dead flags: one of the next kFlagReach halfwords, in the same region, is a
  // 16-bit instruction that writes every flag this one writes and reads none,
  // and those before it are 16-bit flagless ones (a store over any of them
  // drops this entry too, drop_code_host()).
  if (const FlagWriter* w = flag_writer(work); w != nullptr && w->flag_free.at[0] != nullptr) {
    for (uint32_t k = 0, at = off + 2; k < kFlagReach && at + 2 <= rg.r.size; ++k, at += 2) {
      const uint32_t h2 = static_cast<uint32_t>(rg.r.host[at] | (rg.r.host[at + 1] << 8));
      const Decoding* d2 = starts_32bit(h2) ? nullptr : look_up(kThumb16, h2);
      if (d2 == nullptr) break;
      if (const FlagWriter* w2 = flag_writer(d2->fn); w2 != nullptr) {
        if ((w->writes & ~w2->writes) == 0) x.fn = w->flag_free.at[k];
        break;
      }
      if (!flagless(d2->fn)) break;
    }
  }
  e = x;
}

void M0Core::build_run(Insn& e, uint32_t pc) {
  e.run_len = 1;
  e.run_bound = 0;
  if (e.fn == kUndecoded) return;  // built again once decoded
  unsigned len = 1, cycles = 0, waits = 0;
  Insn* x = &e;
  uint32_t a = pc;
  bool fresh = true;  // x is entered from elsewhere: the run's first, or a B or BL target
  // The table cycles from the cycle the fetch word became it (or from the
  // run's start, which is no earlier) to x's start: a lower bound, since data
  // wait states only add to them. A new word fetched after 1 + W of them (or
  // more) is ready: no stall, whatever the run found at its start.
  uint64_t since = 0;
  while (len < kRunMax) {
    const bool link = links(*x);
    if (!link && !keeps_sequence(*x)) break;
    // The worst case of x (not the last): its fetches (two for a 32-bit
    // instruction at 2 mod 4 entered from elsewhere), table cost, and a data
    // read for every cycle past the first (loads read at most that many words).
    const unsigned fetches = fresh ? 1u + ((x->size == 4 && (a & 2)) ? 1u : 0u) : x->new_word;
    const unsigned w = waits + fetches + x->cycles - 1u;
    const uint32_t na = link ? x->imm : a + x->size;
    if (na - code_base_ >= code_size_) break;
    Insn* nx = link ? code_ + ((na - code_base_) >> 1) : x + x->size / 2;
    // What follows is decoded ahead (a cache: it reads the bytes as they are),
    // so that a run first built before all of it ran is not cut short.
    if (nx->fn == kUndecoded) decode_into(*nx, na, *code_region_);
    if (nx->flags != 0) break;
    since += x->cycles;
    if (link) {
      since = 0;  // fetched afresh (linked_entry())
    } else {
      nx->timed_word = code_timed_ && nx->new_word;
      if (nx->timed_word) {
        if (since < ready_after_) nx->may_stall = 1;
        since = 0;
      }
      // x's form for the fetch before nx, as every run built through the two
      // finds it (may_stall is never cleared while they stay decoded).
      if (const Forms* f = forms_of(x->fn)) x->fn = !nx->timed_word ? f->same : nx->may_stall ? f->timed : f->ready;
    }
    cycles += x->cycles;
    waits = w;
    a = na;
    x = nx;
    fresh = link;
    ++len;
  }
  e.run_len = static_cast<uint8_t>(len);
  e.run_bound = cycles + wait_states_ * waits;
  e.run_gen = e.flags == 0 ? code_gen_ : code_gen_ | kFlaggedRun;
}

// ---- Run loop ----

template <bool kStep>
RunResult M0Core::loop(uint64_t deadline) {
  RunResult result;
  events_ = 0;
  deadline_ = kStep ? 0 : deadline;
  // When the last run was stopped by a hook, resuming at the same PC must not call that hook
  // again. This holds for the first instruction only; coming back to the address later calls it as
  // usual.
  const std::optional<uint32_t> skip_hook = hook_done_;
  hook_done_.reset();
  bool first = true;
  for (;;) {
    const uint32_t pc = pc_;
    Insn* e;
    unsigned n;
    // Whoever sets code_size_ to 0 makes this offset fail, which forces fetch_slow() to look up
    // the region and check the Thumb bit again.
    const uint32_t off = pc - code_base_;
    // The common case: in the code region, no breakpoint, hook or return
    // address, a run built and no deadline within it (so none now either).
    // (Flags set or cleared rebuild every run, so a current run_gen means none.)
    if (!kStep && off < code_size_ && (e = &code_[off >> 1])->run_gen == code_gen_ &&
        cycle_ + e->run_bound < deadline) {
      n = e->run_len;
    } else {
      // The deadline is tested before the return address, breakpoints and hooks, so it is the
      // reported reason when several apply.
      if (!kStep && cycle_ >= deadline) {
        result.stop = CoreStop::Deadline;
        return result;
      }
      if (pc == return_address_) {
        result.stop = CoreStop::Returned;
        return result;
      }
      if (off < code_size_) {
        e = &code_[off >> 1];
      } else {
        e = fetch_slow(pc);
        if (e == nullptr) {
          // No instruction was counted yet, so the fault goes directly to take_fault() and not
          // through handle_events(), which would take one off.
          if (take_fault(result)) return result;
          first = false;
          // Entering HardFault counts as the whole step.
          if (kStep) {
            result.stop = CoreStop::Step;
            return result;
          }
          continue;
        }
      }
      if (e->flags & (kBreak | kHook)) {
        // A breakpoint at the first instruction is passed over, so that a run resumed from a
        // breakpoint can leave it.
        if ((e->flags & kBreak) && !first && !kStep) {
          result.stop = CoreStop::Breakpoint;
          return result;
        }
        if ((e->flags & kHook) && !(first && skip_hook == pc)) {
          host_.on_hook(pc);
          if (events_ & kEvStop) {
            events_ &= ~kEvStop;
            // The instruction has not executed and the PC has not moved. Remembering the address
            // lets the next run go on from here without a second call.
            hook_done_ = pc;
            result.stop = CoreStop::Requested;
            return result;
          }
        }
      }
      n = 1;
      if (!kStep) {
        // The flag bit is masked out, so the run of a marked entry is not built again on each
        // visit.
        if ((e->run_gen & ~kFlaggedRun) != code_gen_) build_run(*e, pc);
        // If the whole run might pass the deadline, instructions go one at a time from here, and
        // the loop can stop at the first one not allowed to start.
        if (cycle_ + e->run_bound < deadline) n = e->run_len;
      }
    }
    if (code_timed_) fetch_start(pc, *e);
    // (A run that went on into others counted theirs: what did not run may
    // be more than n.)
    const uint32_t not_run = e->fn(*this, *e, n - 1);
    instructions_ += n;
    instructions_ -= not_run;
    first = false;
    if (events_ != 0) {
      // The common event alone (a taken backward branch): handle_events() would
      // make the same call; a stop the host requests in it is handled there.
      if (events_ == kEvBackward) {
        events_ = 0;
        host_.on_backward_branch(pc_);
      }
      if (events_ != 0 && handle_events(result)) return result;
    }
    if (kStep) {
      result.stop = CoreStop::Step;
      return result;
    }
  }
}

RunResult M0Core::run(uint64_t deadline) { return loop<false>(deadline); }
RunResult M0Core::step() { return loop<true>(0); }

// Handles the events in order of weight and returns true when the run has to end. A fault or BKPT
// did not complete, so its instruction is taken off the count. After a HardFault entry the
// remaining events are still looked at.
bool M0Core::handle_events(RunResult& result) {
  if (events_ & kEvFault) {
    --instructions_;
    // A faulting instruction took no branch that the host should hear of.
    events_ &= ~(kEvFault | kEvBackward);
    if (take_fault(result)) return true;
  }
  if (events_ & kEvBkpt) {
    --instructions_;
    events_ &= ~kEvBkpt;
    result.stop = CoreStop::Bkpt;
    result.bkpt_imm = bkpt_imm_;
    return true;
  }
  // The callback may itself request a stop, so kEvStop is tested after it.
  if (events_ & kEvBackward) {
    events_ &= ~kEvBackward;
    host_.on_backward_branch(pc_);
  }
  if (events_ & kEvStop) {
    events_ &= ~kEvStop;
    result.stop = CoreStop::Requested;
    return true;
  }
  // This event needs no action: its purpose was to end the run, so that loop() starts over with
  // the changed state.
  events_ &= ~kEvSync;
  return false;
}

// Finds the code region for pc and makes it the current one, so that further instructions there
// skip this lookup. Null means that a fault is pending.
M0Core::Insn* M0Core::fetch_slow(uint32_t pc) {
  if (!t_) {
    fault(FaultCause::UndefinedInstruction, 0, 0, false, "execution with the Thumb bit clear (a branch to an even address)");
    return nullptr;
  }
  Region* r = region_of(pc);
  if (r == nullptr || !r->r.executable) {
    fault(FaultCause::FetchError, pc, 0, false,
          fmt::format("instruction fetch from {} address 0x{:08X}", r == nullptr ? "unmapped" : "non-executable", pc));
    return nullptr;
  }
  // The first execution in a region makes stores to its bytes take the slow path, where decoded
  // code is dropped. RAM that has not been executed keeps its fast stores.
  if (!r->code_used) {
    r->code_used = true;
    update_region_flags();
  }
  code_base_ = r->r.base;
  code_size_ = r->r.size;
  code_ = r->code.data();
  code_region_ = r;
  code_timed_ = r->r.flash && wait_states_ > 0;
  return &code_[(pc - code_base_) >> 1];
}

}  // namespace vb
