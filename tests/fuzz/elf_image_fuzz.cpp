// Fuzz target: the firmware image loader and its symbol table (vb::ElfImage::parse)
// on any bytes.
#include <cstdio>
#include <cstdlib>

#include "input_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string broken = tk_fuzz::check_elf_image(std::span<const uint8_t>(data, size), "fuzz.elf");
  if (!broken.empty()) {
    std::fprintf(stderr, "ELF loader: %s\n", broken.c_str());
    std::abort();
  }
  return 0;
}
