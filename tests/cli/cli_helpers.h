// Running tk-vboard as a user runs it, and files for it.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace tk_cli {

struct Result {
  int status;
  std::string out;  // stdout and stderr
};

// Runs a shell command line; its output is stdout and stderr together unless
// the command redirects them.
inline Result shell(const std::string& command) {
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return {-1, "popen failed"};
  std::string out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  const int rc = pclose(p);
  return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, out};
}

inline Result run(const std::string& args) { return shell(std::string(TK_VBOARD) + " " + args); }

// The current test's own directory in the build tree (build/tests/cli-output/
// SUITE.NAME/), made anew for each run and kept afterwards for a look at the
// files (screenshots among them).
inline std::string temp_dir() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = info == nullptr ? "none" : std::string(info->test_suite_name()) + "." + info->name();
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  static std::string made;
  const std::filesystem::path dir = std::filesystem::current_path() / "cli-output" / name;
  if (made != dir.string()) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    made = dir.string();
  }
  return dir.string() + "/";
}

inline std::string temp_path(const std::string& name) { return temp_dir() + name; }

inline std::string file(const std::string& name, const std::string& text) {
  const std::string path = temp_path(name);
  std::ofstream(path) << text;
  return path;
}

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The rows of a pass log (--log), in order.
struct LogRow {
  double ms;
  int pass, key, working, baseline, difference;
};

inline std::vector<LogRow> pass_log(const std::string& path) {
  std::istringstream in(slurp(path));
  std::string line;
  std::getline(in, line);
  std::vector<LogRow> rows;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::stringstream ss(line);
    for (std::string x; std::getline(ss, x, ',');) f.push_back(x);
    rows.push_back({std::stod(f[0]), std::stoi(f[1]), std::stoi(f[2]), std::stoi(f[4]), std::stoi(f[5]), std::stoi(f[6])});
  }
  return rows;
}

// Files shipped with the tests (tests/cli/data) and the default scenario.
inline std::filesystem::path data_dir() { return std::filesystem::path(__FILE__).parent_path() / "data"; }
inline std::filesystem::path source_dir() { return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path(); }
inline std::string default_scenario() { return (source_dir() / "vboard/scenarios/default.json").string(); }

// Two of the demo's outputs, for short scenarios.
inline const char* kOutputs = R"("outputs": [
    {"pin": "PC13", "label": "LED 11", "active": "low", "key": 11},
    {"pin": "PC14", "label": "LED 12", "active": "low", "key": 12}])";

// The directory's entries whose names contain `part`.
inline int count_entries(const std::string& dir, const std::string& part) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename().string().find(part) != std::string::npos) ++n;
  }
  return n;
}

}  // namespace tk_cli
