// The tune_request fuzz target's seed and regression inputs
// (tests/fuzz/corpus/tune_request, regressions/...) through the same check as
// the fuzz target, in the ordinary test run.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "tune_request_check.h"

namespace {

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(TuneFuzzInputs, RequestParserKeepsItsPromises) {
  const auto fuzz = std::filesystem::path(TK_TUNE_TESTS).parent_path() / "fuzz";
  size_t n = 0;
  for (const char* kind : {"corpus", "regressions"}) {
    const auto dir = fuzz / kind / "tune_request";
    if (!std::filesystem::exists(dir)) continue;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      EXPECT_EQ(tk_fuzz::check_tune_request(slurp(e.path())), "") << e.path();
      ++n;
    }
  }
  EXPECT_GE(n, 10u);
}

// The seeds are accepted or refused as they should be: the check is not blind.
TEST(TuneFuzzInputs, SeedsParseAsTheirNamesSay) {
  EXPECT_TRUE(std::holds_alternative<tune::Command>(tune::parse_command("/api/touch", R"({"key": 12, "strength": 10})")));
  const auto foreign = tune::check_origin({"127.0.0.1", 8765}, "evil.example:80", std::nullopt);
  ASSERT_TRUE(foreign.has_value());
  EXPECT_EQ(foreign->status, 403);
  EXPECT_EQ(tk_fuzz::check_refusal({500, "x"}), "status 500 is not a 4xx: x");
  EXPECT_NE(tk_fuzz::check_refusal({400, "two\nlines"}), "");
  EXPECT_NE(tk_fuzz::check_command(tune::TouchCmd{25, 10}), "");
}

}  // namespace
