// Fuzz target: tk-vboard's replay CSV parser (tk::parse_replay) on any text.
#include <cstdio>
#include <cstdlib>

#include "tool_input_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string broken = tk_fuzz::check_replay_text(text, "fuzz.csv");
  if (!broken.empty()) {
    std::fprintf(stderr, "replay parser: %s\n", broken.c_str());
    std::abort();
  }
  return 0;
}
