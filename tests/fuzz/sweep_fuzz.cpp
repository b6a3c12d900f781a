// Fuzz target: tk-vboard's sweep plan parser (tk::parse_sweep) on any text.
#include <cstdio>
#include <cstdlib>

#include "tool_input_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string broken = tk_fuzz::check_sweep_text(text, "fuzz.json");
  if (!broken.empty()) {
    std::fprintf(stderr, "sweep parser: %s\n", broken.c_str());
    std::abort();
  }
  return 0;
}
