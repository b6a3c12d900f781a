// Fuzz target: any bytes from a GDB client, into a session on a fake target
// (the promise is in gdb_session_check.h).
#include <cstdio>
#include <cstdlib>

#include "gdb_session_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string broken = tk_fuzz::check_gdb_session(data, size);
  if (!broken.empty()) {
    std::fprintf(stderr, "gdb session: %s\n", broken.c_str());
    std::abort();
  }
  return 0;
}
