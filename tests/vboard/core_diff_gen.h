// Seeded random Thumb instruction streams for the differential test of the two
// cores: every instruction is one whose ARMv6-M behaviour is fully defined, the
// accesses go to a RAM scratch area, the peripheral block or the stack, and
// control flow only goes forward, so a stream runs straight to its final BKPT.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "m0_fixture.h"

namespace m0test {

// Where streams put their data: a RAM scratch area below the stack.
constexpr uint32_t kScratch = kRam;           // 0x20000000 .. +0x180 used by loads and stores
constexpr uint32_t kStackTop = kRam + 0x1800;  // SP at the start; SP-relative loads reach +1020

class StreamGen {
 public:
  explicit StreamGen(uint32_t seed) : rng_(seed) {}

  // Random initial register values, biased to the edges that matter for flags.
  uint32_t value() {
    static constexpr uint32_t kEdges[] = {0, 1, 2, 31, 32, 33, 0x7F, 0x80, 0xFF, 0x100, 0x7FFF, 0x8000, 0xFFFF,
                                          0x7FFFFFFF, 0x80000000, 0x80000001, 0xFFFFFFFE, 0xFFFFFFFF};
    switch (pick(4)) {
      case 0: return kEdges[pick(sizeof kEdges / sizeof kEdges[0])];
      case 1: return pick(64);
      default: return static_cast<uint32_t>(rng_());
    }
  }

  // A stream of about `count` instructions ending with BKPT.
  std::vector<uint16_t> stream(unsigned count) {
    out_.clear();
    depth_ = 0;
    sp_off_ = 0;
    while (out_.size() < count) item();
    // Unwind the stack so that the final SP is in range either way.
    while (depth_ > 0) {
      const unsigned n = std::min(depth_, 4u);
      h(t::pop((1u << n) - 1));
      depth_ -= n;
    }
    h(t::bkpt(0));
    // Literal loads may read a little beyond the end.
    for (int k = 0; k < 40; ++k) h(t::kNop);
    return out_;
  }

  unsigned pick(unsigned n) { return static_cast<unsigned>(rng_() % n); }

 private:
  void h(uint16_t v) { out_.push_back(v); }
  void w(uint32_t v) {
    h(static_cast<uint16_t>(v >> 16));
    h(static_cast<uint16_t>(v));
  }
  unsigned lo() { return pick(8); }
  // A high-register operand for ADD/MOV/CMP: r0-r12 or lr.
  unsigned any() {
    const unsigned r = pick(14);
    return r == 13 ? 14 : r;
  }
  // Rn = a data address: RAM scratch (aligned to `align`) or the peripheral block.
  void base(unsigned rn, unsigned align, bool device) {
    h(t::movs(rn, device ? 0x40 : 0x20));
    h(t::lsls(rn, rn, 24));
    const unsigned k = (pick(256) / align) * align;
    if (k != 0) h(t::addsi(rn, k));
  }
  unsigned other(unsigned not_this) {
    unsigned r = lo();
    while (r == not_this) r = lo();
    return r;
  }

  void item() {
    switch (pick(24)) {
      case 0: {
        const unsigned kind = pick(3);
        const unsigned imm = pick(32);
        h(kind == 0 ? t::lsls(lo(), lo(), imm) : kind == 1 ? t::lsrs(lo(), lo(), imm == 0 ? 32 : imm)
                                                            : t::asrs(lo(), lo(), imm == 0 ? 32 : imm));
        break;
      }
      case 1:
        switch (pick(4)) {
          case 0: h(t::adds(lo(), lo(), lo())); break;
          case 1: h(t::subs(lo(), lo(), lo())); break;
          case 2: h(t::adds3(lo(), lo(), pick(8))); break;
          default: h(t::subs3(lo(), lo(), pick(8))); break;
        }
        break;
      case 2:
        switch (pick(4)) {
          case 0: h(t::movs(lo(), pick(256))); break;
          case 1: h(t::cmpi(lo(), pick(256))); break;
          case 2: h(t::addsi(lo(), pick(256))); break;
          default: h(t::subsi(lo(), pick(256))); break;
        }
        break;
      case 3:
      case 4:
      case 5: h(t::dp(static_cast<t::Dp>(pick(16)), lo(), lo())); break;
      case 6: {  // high registers
        const unsigned k = pick(3);
        if (k == 0) {
          // ADD Rd, Rm: Rm may be SP or PC; Rd not SP or PC.
          const unsigned m = pick(8) == 0 ? (pick(2) ? 13 : 15) : any();
          h(t::add_hi(any(), m));
        } else if (k == 1) {
          const unsigned m = pick(8) == 0 ? (pick(2) ? 13 : 15) : any();
          h(t::mov_hi(any(), m));
        } else {
          // CMP: not both low, neither PC.
          unsigned n = any(), m = any();
          if (n < 8 && m < 8) n = 8 + pick(5);
          h(t::cmp_hi(n, m));
        }
        break;
      }
      case 7: {
        static constexpr uint16_t (*kExt[])(unsigned, unsigned) = {t::sxth, t::sxtb, t::uxth, t::uxtb,
                                                                    t::rev,  t::rev16, t::revsh};
        h(kExt[pick(7)](lo(), lo()));
        break;
      }
      case 8:
      case 9: {  // load or store, immediate offset
        const unsigned op = pick(6);  // str ldr strb ldrb strh ldrh
        const unsigned width = op < 2 ? 4 : op < 4 ? 1 : 2;
        const unsigned rn = lo();
        base(rn, width == 1 ? 1 : 4, pick(3) == 0);
        // The offset field is scaled by the width: any value stays aligned.
        static constexpr uint16_t (*kOps[])(unsigned, unsigned, unsigned) = {t::str, t::ldr, t::strb, t::ldrb, t::strh, t::ldrh};
        h(kOps[op](lo(), rn, pick(32)));
        break;
      }
      case 10: {  // load or store, register offset
        const unsigned op = pick(8);
        const unsigned width = (op == 0 || op == 4) ? 4 : (op == 1 || op == 5 || op == 7) ? 2 : 1;
        const unsigned rn = lo(), rm = other(rn);
        base(rn, 4, pick(3) == 0);
        h(t::movs(rm, (pick(64) / width) * width));
        h(t::ls_reg(static_cast<t::Ls>(op), lo(), rn, rm));
        break;
      }
      case 11: {  // SP-relative
        const unsigned imm = pick(256);
        h(pick(2) ? t::ldr_sp(lo(), imm) : t::str_sp(lo(), imm));
        break;
      }
      case 12:  // literal load (reads the code that follows), ADR
        h(pick(2) ? t::ldr_lit(lo(), pick(16)) : t::adr(lo(), pick(256)));
        break;
      case 13: {  // SP arithmetic, within the stack area
        const unsigned k = pick(3);
        if (k == 0) {
          h(t::add_rd_sp(lo(), pick(256)));
        } else if (k == 1 && sp_off_ >= -0x200) {
          const unsigned imm = 1 + pick(16);
          h(t::sub_sp(imm));
          sp_off_ -= static_cast<int>(imm * 4);
          pushes_.push_back(-static_cast<int>(imm));
        } else if (!pushes_.empty() && pushes_.back() < 0) {
          h(t::add_sp(static_cast<unsigned>(-pushes_.back())));
          sp_off_ += -pushes_.back() * 4;
          pushes_.pop_back();
        } else {
          h(t::kNop);
        }
        break;
      }
      case 14:
      case 15: {  // push and pop, balanced
        if (depth_ < 48 && (depth_ == 0 || pick(2) == 0)) {
          const unsigned list = 1 + pick(255);
          const bool lr = pick(2) == 0;
          h(t::push(list, lr));
          depth_ += static_cast<unsigned>(__builtin_popcount(list)) + (lr ? 1 : 0);
        } else {
          const unsigned n = 1 + pick(std::min(depth_, 8u));
          unsigned list = 0;
          while (static_cast<unsigned>(__builtin_popcount(list)) < n) list |= 1u << pick(8);
          h(t::pop(list));
          depth_ -= n;
        }
        break;
      }
      case 16: {  // LDM / STM
        const unsigned rn = lo();
        const bool device = pick(3) == 0;
        base(rn, 4, device);
        unsigned list = 1 + pick(255);
        if (pick(2)) {
          h(t::ldm(rn, list));
        } else {
          list &= ~(1u << rn);  // STM of a base that is not the lowest register is UNPREDICTABLE
          if (list == 0) list = 1u << other(rn);
          h(t::stm(rn, list));
        }
        break;
      }
      case 17: {  // forward branches over a few instructions
        const unsigned skip = pick(4);
        const unsigned kind = pick(3);
        // B and B<cond> at a reach a + 4 + 2 * imm: imm + 1 halfwords later.
        if (kind == 0) h(static_cast<uint16_t>(0xE000 | skip));
        else if (kind == 1) h(static_cast<uint16_t>(0xD000 | pick(14) << 8 | skip));
        else w(t::bl(0, 4 + 2 * (skip + 1)));  // the offset does not depend on the address
        for (unsigned k = 0; k <= skip; ++k) h(t::movs(lo(), pick(256)));
        break;
      }
      case 18: {
        static constexpr unsigned kRead[] = {t::APSR, t::IAPSR, t::EAPSR, t::XPSR, t::IPSR, t::EPSR, t::IEPSR,
                                             t::MSP,  t::PSP,   t::PRIMASK, t::CONTROL};
        unsigned d = any();
        w(t::mrs(d, kRead[pick(11)]));
        break;
      }
      case 19:
        if (pick(2)) {
          // Unicorn 2.0.1 keeps bit 27 (the Q flag of ARMv7-M) of an MSR to APSR;
          // ARMv6-M has no Q: the source has bits 27..0 cleared here.
          const unsigned n = lo();
          h(t::lsrs(n, n, 28));
          h(t::lsls(n, n, 28));
          w(t::msr(t::APSR, n));
        } else {
          w(t::msr(t::PRIMASK, any()));
        }
        break;
      case 20: {
        static constexpr uint16_t kHints[] = {t::kCpsid, t::kCpsie, t::kNop};
        h(kHints[pick(3)]);
        break;
      }
      case 21: {
        static constexpr uint32_t kBarriers[] = {t::kDsb, t::kDmb, t::kIsb};
        w(kBarriers[pick(3)]);
        break;
      }
      case 22: h(t::dp(t::MUL, lo(), lo())); break;
      default: h(t::dp(pick(2) ? t::ADC : t::SBC, lo(), lo())); break;
    }
  }

  std::mt19937 rng_;
  std::vector<uint16_t> out_;
  unsigned depth_ = 0;
  int sp_off_ = 0;
  std::vector<int> pushes_;
};

}  // namespace m0test
