// The README's commands run as written. The commands are taken from README.md
// itself (every code span that starts with a program of the tree or a tool the
// README tells the user to run), so the test follows the README: a new command
// is run, or skipped here with its reason, or the test fails naming it. They run
// from a folder laid out as the top of a clone (build/, vboard/, tests/ linked
// to the real ones), so that the files they write land in the test's folder.
// The README's ```sh blocks (installing the library and the tools, the Debian
// package) are run by tests/install, its ```gdb script by tests/gdb.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli_helpers.h"

namespace {

using namespace tk_cli;
using ::testing::HasSubstr;

std::string readme() { return slurp((source_dir() / "README.md").string()); }

// The README without its fenced blocks, and the blocks of one kind ("" for
// plain blocks, "json", "gdb", ...), in order.
std::string without_blocks(const std::string& text) {
  return std::regex_replace(text, std::regex("```[^\\n]*\\n[\\s\\S]*?```"), "");
}
std::vector<std::string> blocks(const std::string& text, const std::string& kind) {
  std::vector<std::string> out;
  const std::regex fence("```([^\\n]*)\\n([\\s\\S]*?)```");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), fence); it != std::sregex_iterator(); ++it) {
    if ((*it)[1] == kind) out.push_back((*it)[2]);
  }
  return out;
}

// Code spans that are commands: they start with a program of the tree or a
// tool the user runs; plain paths (no arguments, not a program) are not.
std::vector<std::string> commands(const std::string& text) {
  std::vector<std::string> out;
  const std::regex span("`([^`\\n]+)`");
  const std::regex command(
      R"(^(build/|build-fuzz/|tools/setup\.sh|cmake |ctest |gdb-multiarch |xdg-open |gtkwave |parallel |[A-Z_]+=\S+ build))");
  const std::string body = without_blocks(text);
  for (auto it = std::sregex_iterator(body.begin(), body.end(), span); it != std::sregex_iterator(); ++it) {
    const std::string c = (*it)[1];
    if (!std::regex_search(c, command)) continue;
    const bool program = (c.rfind("build/vboard/", 0) == 0 || c.rfind("tools/", 0) == 0) && c.back() != '/';
    const bool is_path = c.find(' ') == std::string::npos && !program;
    if (is_path) continue;
    if (std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
  }
  return out;
}

// Why a command is not run here, or nothing when it is.
std::optional<std::string> skipped(const std::string& c) {
  struct Rule {
    const char* pattern;
    const char* why;
  };
  static const Rule rules[] = {
      {"^tools/setup\\.sh", "installs packages and builds the tree this test runs in"},
      {"^cmake ", "configures or builds a tree (this test runs in the built one)"},
      {"^ctest ", "runs test suites (this is one of them)"},
      {"^xdg-open ", "opens a page on a screen"},
      {"^gtkwave ", "opens a window (tests/cli/vcd_test.cpp opens the save file in GTKWave under Xvfb)"},
      {"^parallel ", "a placeholder FILE, and other machines"},
      {"^TK_SOAK_SECONDS=", "a long soak run (label soak)"},
      {"^build-fuzz/", "needs the fuzz preset's build"},
      {"--gdb|target remote|gdb-multiarch -batch -x",
       "a debugging session: tests/gdb runs tk-vboard --gdb with gdb-multiarch, the README's script among them"},
      {"^build/vboard/tk-vboard tune", "a server that runs until stopped"},
      {"\\[", "a synopsis with optional parts (run in its shortest form below where it is a program)"},
  };
  for (const auto& r : rules) {
    if (std::regex_search(c, std::regex(r.pattern))) return std::string(r.why);
  }
  return std::nullopt;
}

// A folder laid out as the top of a clone: the commands run from it.
std::string clone_top() {
  const std::string dir = temp_dir();
  const std::filesystem::path build = std::filesystem::path(TK_VBOARD).parent_path().parent_path();
  for (const auto& [name, target] : {std::pair{"build", build}, {"vboard", source_dir() / "vboard"},
                                     {"tests", source_dir() / "tests"}, {"tools", source_dir() / "tools"}}) {
    std::error_code ec;
    std::filesystem::create_directory_symlink(target, std::filesystem::path(dir) / name, ec);
  }
  return dir;
}

Result run_here(const std::string& dir, const std::string& command) {
  return shell("cd " + dir + " && timeout 300 " + command + " </dev/null");
}

// The "wrote FILE (WHAT)" lines at the end of an output.
std::vector<std::string> written(const std::string& out) {
  std::vector<std::string> files;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("wrote ", 0) == 0) {
      files.push_back(line.substr(6, line.find(" (") - 6));
    } else {
      files.clear();  // only those at the end
    }
  }
  return files;
}

// Every command the README shows is run (or has a reason not to be), exits 0,
// and writes the files it names on its last lines.
TEST(Readme, ItsCommandsRunAsWritten) {
  const std::string text = readme();
  const std::string top = clone_top();
  // "write a plan such as the one above": the README's sweep plan, beside the command.
  const auto json = blocks(text, "json");
  const auto plan = std::find_if(json.begin(), json.end(), [](const std::string& b) {
    return b.find("\"scenario\"") != std::string::npos && b.find("\"threshold\"") != std::string::npos;
  });
  ASSERT_NE(plan, json.end()) << "no sweep plan in the README";
  std::ofstream(top + "plan.json") << *plan;

  const auto all = commands(text);
  std::set<std::string> ran;
  for (const std::string& whole : all) {
    // A chain runs from its first command that runs here ("setup && build && run").
    std::vector<std::string> parts;
    for (size_t at = 0; at != std::string::npos;) {
      const size_t next = whole.find(" && ", at);
      parts.push_back(whole.substr(at, next == std::string::npos ? std::string::npos : next - at));
      at = next == std::string::npos ? next : next + 4;
    }
    for (const std::string& c : parts) {
      if (const auto why = skipped(c)) {
        std::printf("not run: %s (%s)\n", c.c_str(), why->c_str());
        continue;
      }
      if (!ran.insert(c).second) continue;
      SCOPED_TRACE(c);
      const Result r = run_here(top, c);
      EXPECT_EQ(r.status, 0) << c << "\n" << r.out;
      std::printf("ran: %s (exit %d)\n", c.c_str(), r.status);
      // Every file named on an option is written and named on the last lines.
      const std::regex option(R"(--(report|vcd|log|record|trace) (\S+))");
      std::vector<std::string> files;
      for (auto it = std::sregex_iterator(c.begin(), c.end(), option); it != std::sregex_iterator(); ++it) {
        files.push_back((*it)[2]);
        if ((*it)[1] == "vcd") files.push_back(std::filesystem::path((*it)[2].str()).replace_extension(".gtkw").string());
      }
      if (r.status == 0 && c.rfind("build/vboard/tk-vboard", 0) == 0 && c.find(" sweep ") == std::string::npos) {
        EXPECT_EQ(written(r.out), files) << r.out;
        for (const auto& f : files) EXPECT_TRUE(std::filesystem::is_regular_file(top + f)) << f;
      }
    }
  }
  // The demo, the tutorial's runs and the sweep are among them.
  for (const char* c : {"build/vboard/tk-vboard", "build/vboard/tk-cycles", "build/vboard/tk-vboard --report tuning.html",
                        "build/vboard/tk-vboard --vcd tuning.vcd", "build/vboard/tk-vboard sweep plan.json"}) {
    EXPECT_EQ(ran.count(c), 1u) << c << " is no longer in the README";
  }
  // tk-bench's synopsis, in its shortest form that ends soon.
  const Result bench = run_here(top, "build/vboard/tk-bench --runs 1 --no-unicorn");
  EXPECT_EQ(bench.status, 0) << bench.out;
}

// The demo prints what the README shows of it.
TEST(Readme, TheDemoPrintsTheLinesItShows) {
  const auto plain = blocks(readme(), "");
  const auto sample = std::find_if(plain.begin(), plain.end(), [](const std::string& b) { return b.find(" time (ms)") == 0; });
  ASSERT_NE(sample, plain.end()) << "no demo output in the README";
  const Result demo = run_here(clone_top(), "build/vboard/tk-vboard");
  ASSERT_EQ(demo.status, 0) << demo.out;
  std::istringstream in(*sample);
  int lines = 0;
  for (std::string line; std::getline(in, line); ++lines) EXPECT_THAT(demo.out, HasSubstr(line + "\n"));
  EXPECT_GE(lines, 3);
}

// The programs the first section names are built by the demo preset, so they
// exist after its command.
TEST(Readme, TheDemoPresetBuildsTheProgramsItsSectionNames) {
  const std::string text = readme();
  const size_t from = text.find("## The two commands");
  ASSERT_NE(from, std::string::npos);
  const std::string section = text.substr(from, text.find("\n## ", from + 3) - from);
  const nlohmann::json presets = nlohmann::json::parse(slurp((source_dir() / "CMakePresets.json").string()));
  std::set<std::string> targets;
  for (const auto& p : presets.at("buildPresets")) {
    if (p.at("name") == "demo") {
      for (const auto& t : p.at("targets")) targets.insert(t.get<std::string>());
    }
  }
  const std::regex program(R"(build/vboard/([\w-]+))");
  int named = 0;
  for (auto it = std::sregex_iterator(section.begin(), section.end(), program); it != std::sregex_iterator(); ++it, ++named) {
    EXPECT_EQ(targets.count((*it)[1]), 1u) << (*it)[1] << " is named but not built by the demo preset";
  }
  EXPECT_GE(named, 2);
}

// Every file a run writes is named on its last lines, in the order of the
// options, with what it is.
TEST(Readme, EveryFileARunWritesIsNamedOnItsLastLines) {
  const std::string d = temp_dir();
  const Result r = run("--quiet --scenario " + (data_dir() / "replay_scenario.json").string() + " --log " + d + "p.csv --report " +
                       d + "r.html --record " + d + "c.csv --vcd " + d + "w.vcd --trace " + d + "t.csv");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, testing::EndsWith("wrote " + d + "t.csv (bus trace)\nwrote " + d + "p.csv (pass log)\nwrote " + d +
                                       "r.html (report)\nwrote " + d + "c.csv (recorded counts)\nwrote " + d +
                                       "w.vcd (waveforms)\nwrote " + d + "w.gtkw (GTKWave save file: gtkwave " + d +
                                       "w.gtkw opens the waveforms, grouped per key)\n"));
  for (const char* f : {"t.csv", "p.csv", "r.html", "c.csv", "w.vcd", "w.gtkw"}) {
    EXPECT_GT(std::filesystem::file_size(d + f), 0u) << f;
  }
  // A run that writes nothing names nothing.
  const Result plain = run("--quiet --scenario " + (data_dir() / "replay_scenario.json").string());
  EXPECT_EQ(plain.out.find("wrote "), std::string::npos) << plain.out;
}

}  // namespace
