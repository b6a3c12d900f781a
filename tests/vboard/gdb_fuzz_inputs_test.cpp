// The GDB session fuzz target's seeds and the inputs that once broke it
// (tests/fuzz/{corpus,regressions}/gdb_packet), replayed in every build.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "gdb_session_check.h"

namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(GdbFuzzInputs, SeedsAndRegressionsKeepTheSessionsPromise) {
  size_t seeds = 0;
  for (const char* dir : {"corpus", "regressions"}) {
    const fs::path folder = fs::path(TOUCHKEY_FUZZ_DIR) / dir / "gdb_packet";
    if (!fs::is_directory(folder)) continue;
    for (const auto& e : fs::directory_iterator(folder)) {
      const auto bytes = read_file(e.path());
      EXPECT_EQ(tk_fuzz::check_gdb_session(bytes.data(), bytes.size()), "") << e.path();
      if (std::string(dir) == "corpus") ++seeds;
    }
  }
  EXPECT_GE(seeds, 1u);
}

}  // namespace
