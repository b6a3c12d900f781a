// FLASH interface: ACR, the access control register (wait states in bits 2..0,
// prefetch enable in bit 4). The core needs one wait state above 24 MHz; Models
// records when the core clock ran faster than the wait states allow.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "vboard/registers.h"

namespace vb {

class Flash : public RegisterBlock {
 public:
  static constexpr uint32_t kACR = 0x00;
  static constexpr uint32_t kAcrReset = 0x00000010;  // prefetch on, zero wait states
  static constexpr uint64_t kZeroWaitMaxHz = 24'000'000;

  Flash() : RegisterBlock("FLASH") {
    acr_ = add("ACR", kACR, 4, kAcrReset).only(0x00000017).after_write<&Flash::acr_written>();
  }

  uint32_t latency() const { return acr_->value & 7u; }
  bool prefetch() const { return (acr_->value & 0x10u) != 0; }
  // Whether the wait states suffice for a core clock of `hz`.
  bool fast_enough_for(uint64_t hz) const { return hz <= kZeroWaitMaxHz || latency() >= 1; }
  // Called after every ACR write; several listeners may be added.
  void on_change(std::function<void()> f) { on_change_.push_back(std::move(f)); }

 private:
  void acr_written(const Write&) {
    for (auto& f : on_change_) f();
  }
  Register* acr_;
  std::vector<std::function<void()>> on_change_;
};

}  // namespace vb
