// Fuzz target: the live tuning page's request parser (tune::parse_command,
// tune::check_origin) on any request; see tune_request_check.h.
#include <cstdio>
#include <cstdlib>

#include "tune_request_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string broken = tk_fuzz::check_tune_request(std::string(reinterpret_cast<const char*>(data), size));
  if (!broken.empty()) {
    std::fprintf(stderr, "tune request parser: %s\n", broken.c_str());
    std::abort();
  }
  return 0;
}
