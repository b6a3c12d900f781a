// The fuzz targets' seed and regression inputs of tk-vboard's own parsers
// (tests/fuzz/corpus/{replay,sweep}, regressions/...), each through the same
// check as the fuzz target, in the ordinary test run.
#include <gtest/gtest.h>

#include <filesystem>

#include "cli_helpers.h"
#include "tool_input_checks.h"

namespace {

using namespace tk_cli;

std::filesystem::path fuzz_dir() { return source_dir() / "tests" / "fuzz"; }

std::vector<std::filesystem::path> inputs(const std::string& target) {
  std::vector<std::filesystem::path> out;
  for (const char* kind : {"corpus", "regressions"}) {
    const auto dir = fuzz_dir() / kind / target;
    if (!std::filesystem::exists(dir)) continue;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path());
  }
  return out;
}

TEST(FuzzInputs, ReplayParserKeepsItsPromises) {
  const auto files = inputs("replay");
  ASSERT_GE(files.size(), 3u);
  for (const auto& f : files) EXPECT_EQ(tk_fuzz::check_replay_text(slurp(f.string()), f.string()), "") << f;
}

TEST(FuzzInputs, SweepParserKeepsItsPromises) {
  const auto files = inputs("sweep");
  ASSERT_GE(files.size(), 3u);
  for (const auto& f : files) EXPECT_EQ(tk_fuzz::check_sweep_text(slurp(f.string()), f.string()), "") << f;
}

// The checks themselves catch a broken promise.
TEST(FuzzInputs, TheChecksSeeABrokenPromise) {
  EXPECT_NE(tk_fuzz::check_error(vb::Error("other: x"), "mine"), "");
  EXPECT_NE(tk_fuzz::check_error(vb::Error("mine: two\nlines"), "mine"), "");
  EXPECT_EQ(tk_fuzz::check_error(vb::Error("mine: line 2, column 1: bad"), "mine"), "");
}

}  // namespace
