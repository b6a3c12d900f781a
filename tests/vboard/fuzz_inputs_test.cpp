// The fuzz targets' seeds and the inputs that once broke a parser (tests/fuzz), run
// through the same checks in every build: each gives a result that keeps the
// format's rules or a one-line error naming the input, never a crash.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "input_checks.h"

namespace {

namespace fs = std::filesystem;

// Runs stored input files through the parsers for scenarios and ELF images. A table pairs each
// parser's folder name with two functions, and both tests run once per table row. Seeds from the
// corpus folder must parse without an exception and also pass the check; regression inputs need to
// pass the check alone, so a parser may refuse them.
struct Target {
  const char* name;  // tests/fuzz/{corpus,regressions}/<name>/
  // Returns an empty string when the input passes, otherwise a text that the failing test prints.
  std::function<std::string(const std::vector<uint8_t>&, const std::string&)> check;
  std::function<void(const std::vector<uint8_t>&, const std::string&)> parse;  // throws vb::Error
};

const Target kTargets[] = {
    {"scenario",
     [](const std::vector<uint8_t>& b, const std::string& n) { return tk_fuzz::check_scenario_text(std::string(b.begin(), b.end()), n); },
     [](const std::vector<uint8_t>& b, const std::string& n) { vb::Scenario::parse(std::string(b.begin(), b.end()), n); }},
    {"elf_image", [](const std::vector<uint8_t>& b, const std::string& n) { return tk_fuzz::check_elf_image(b, n); },
     [](const std::vector<uint8_t>& b, const std::string& n) { vb::ElfImage::parse(b, n); }},
};

void PrintTo(const Target& t, std::ostream* os) { *os << t.name; }

std::vector<uint8_t> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A missing folder gives an empty list, not an exception. The regression test then passes with
// nothing to do, while the seed test insists on at least one file.
std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> out;
  if (!fs::is_directory(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.is_regular_file()) out.push_back(e.path());
  }
  return out;
}

class FuzzInputs : public ::testing::TestWithParam<Target> {};

TEST_P(FuzzInputs, SeedsAreAcceptedWhole) {
  const auto seeds = files_in(fs::path(TOUCHKEY_FUZZ_DIR) / "corpus" / GetParam().name);
  ASSERT_FALSE(seeds.empty()) << "no seed for " << GetParam().name;
  for (const auto& p : seeds) {
    const auto bytes = read_file(p);
    // The check alone is not enough for a seed, because it also accepts an input that is refused
    // with a proper error.
    EXPECT_NO_THROW(GetParam().parse(bytes, p.filename().string())) << p;
    EXPECT_EQ(GetParam().check(bytes, p.filename().string()), "") << p;
  }
}

TEST_P(FuzzInputs, RegressionInputsGetAResultOrAOneLineError) {
  for (const auto& p : files_in(fs::path(TOUCHKEY_FUZZ_DIR) / "regressions" / GetParam().name)) {
    EXPECT_EQ(GetParam().check(read_file(p), p.filename().string()), "") << p;
  }
}

INSTANTIATE_TEST_SUITE_P(Parsers, FuzzInputs, ::testing::ValuesIn(kTargets),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
