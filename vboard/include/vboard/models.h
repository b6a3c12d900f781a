// The peripheral models of the board and the options that shape them.
#pragma once

#include <cstdint>
#include <optional>

#include "vboard/bus.h"
#include "vboard/clock.h"

namespace vb {

struct ModelOptions {};

class Models {
 public:
  Models(Clock& clock, const ModelOptions& options);
  ~Models();
  Models(const Models&) = delete;
  Models& operator=(const Models&) = delete;

  // Serves every block at its address, with its clock gate.
  void attach(Bus& bus);
  // The RCC's clock enables, which the bus consults (nullptr: everything clocked).
  const ClockEnables* clock_enables() const;
  // The earliest next_event() of all blocks.
  std::optional<uint64_t> next_event() const;
  void reset();

 private:
  Clock& clock_;
  ModelOptions options_;
};

}  // namespace vb
