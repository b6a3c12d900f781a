/*
 * Turns core enums into printable text and builds the core chosen at run time. Both text functions
 * return string literals, so nobody frees them, and give "?" for a value outside the enum.
 * make_core() has no such fallback and throws instead.
 */
#include "vboard/core.h"

#include "m0_core.h"
#include "unicorn_core.h"
#include "vboard/error.h"

namespace vb {

const char* core_reg_name(CoreReg r) {
  static constexpr const char* kNames[kCoreRegCount] = {"r0", "r1", "r2",  "r3",  "r4",  "r5",   "r6",  "r7",
                                                        "r8", "r9", "r10", "r11", "r12", "sp",   "lr",  "pc",
                                                        "xpsr", "msp", "psp", "primask", "control"};
  // The enumerator's value indexes kNames directly, so the table must keep the order of CoreReg.
  const auto i = static_cast<size_t>(r);
  return i < kCoreRegCount ? kNames[i] : "?";
}

const char* fault_cause_text(FaultCause c) {
  switch (c) {
    case FaultCause::None: return "no fault";
    case FaultCause::UndefinedInstruction: return "undefined instruction";
    case FaultCause::UnalignedAccess: return "unaligned access";
    case FaultCause::BusError: return "bus error";
    case FaultCause::FetchError: return "instruction fetch from non-executable memory";
    case FaultCause::BadExceptionReturn: return "bad exception return";
    case FaultCause::Lockup: return "lockup (a fault in HardFault)";
  }
  return "?";
}

std::unique_ptr<Core> make_core(CoreKind kind, CoreHost& host) {
  switch (kind) {
    case CoreKind::Unicorn: return make_unicorn_core(host);
    case CoreKind::M0: return make_m0_core(host);
  }
  throw Error("unknown core kind");
}

}  // namespace vb
