// What users take away, used as they use it: the README's commands that install
// the library and build the C application against the package, and those that
// install the tools; the C application on the installed tk-vboard; the Debian
// package unpacked and run from wherever it lands; the interface reference.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "cli_helpers.h"

namespace {

namespace fs = std::filesystem;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;
using tk_cli::Result;
using tk_cli::shell;
using tk_cli::slurp;

const std::string kSource = TK_SOURCE_DIR;
const std::string kBuild = TK_BUILD_DIR;

// A fresh folder of the current test's own.
std::string scratch() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const fs::path dir = fs::current_path() / "install-output" / (std::string(info->test_suite_name()) + "." + info->name());
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir.string();
}

// The shell commands of the README's ```sh block number `nth` (0: the first) under
// the heading, up to the next heading of a section.
std::vector<std::string> readme_commands(const std::string& heading, int nth = 0) {
  std::ifstream in(kSource + "/README.md");
  std::string line;
  while (std::getline(in, line) && line != heading) {
  }
  std::vector<std::string> commands;
  bool in_block = false;
  while (std::getline(in, line)) {
    if (!in_block && line.rfind("## ", 0) == 0) break;
    if (!in_block && line == "```sh") {
      in_block = true;
    } else if (in_block && line == "```") {
      if (nth-- == 0) break;
      in_block = false;
      commands.clear();
    } else if (in_block) {
      commands.push_back(line);
    }
  }
  return commands;
}

// A README command as this test runs it: $HOME/touchkey is the test's prefix,
// build/c-app and build/package are folders of the test's own, build/ the build
// folder the test belongs to; run from the top of the source tree.
std::string as_run(std::string command, const std::string& dir) {
  const auto replace = [&](const std::string& from, const std::string& to) {
    for (size_t at = 0; (at = command.find(from, at)) != std::string::npos; at += to.size()) command.replace(at, from.size(), to);
  };
  replace("$HOME/touchkey", dir + "/prefix");
  replace(" build/c-app", " " + dir + "/c-app");
  replace(" ./build/package/", " " + dir + "/package/");
  replace(" build/package", " " + dir + "/package");
  replace(" build/", " " + kBuild + "/");
  command += " ";
  replace(" build ", " " + kBuild + " ");
  return "cd '" + kSource + "' && " + command;
}

Result run_readme(const std::string& command, const std::string& dir) { return shell(as_run(command, dir)); }

// The summary row of a touch: key, state (its output), strength, touch time, then
// the times to on and to off, each within 100 ms.
std::string touch_row(int key, const std::string& state, int strength, const std::string& at) {
  return "\n +" + std::to_string(key) + "  " + state + " +" + std::to_string(strength) + "% +" + at +
         " +[0-9]{1,2}\\.[0-9] +[0-9.]+ +[0-9]{1,2}\\.[0-9]\n";
}

const std::string kLibraryHeading = "### Using the library in your own firmware";
const std::string kToolsHeading = "### Installing the tools";

TEST(Readme, EachSectionIsThreeCommands) {
  for (const auto& heading : {kLibraryHeading, kToolsHeading}) {
    const auto commands = readme_commands(heading);
    EXPECT_EQ(commands.size(), 3u) << heading;
  }
}

// The library's section as written: install the package, configure and build the
// C application against it. Then the application runs on the installed board.
TEST(Readme, TheCApplicationBuildsAgainstTheInstalledPackageAndRuns) {
  if (std::string(TK_FIRMWARE_BUILD_DIR).empty()) GTEST_SKIP() << "prebuilt images: no firmware build to install";
  const std::string dir = scratch();
  const auto commands = readme_commands(kLibraryHeading);
  ASSERT_EQ(commands.size(), 3u);
  for (const auto& c : commands) {
    const Result r = run_readme(c, dir);
    ASSERT_EQ(r.status, 0) << as_run(c, dir) << "\n" << r.out;
    // The headers compile as C11 under -Wall -Wextra -Wpedantic without a word.
    EXPECT_THAT(r.out, Not(HasSubstr("warning"))) << r.out;
  }
  const fs::path image = dir + "/c-app/c-app.elf";
  ASSERT_TRUE(fs::exists(image));
  const Result size = shell("arm-none-eabi-size " + image.string());
  std::printf("%s", size.out.c_str());

  // The package's own start-up: the vector table first in flash, the reset entry
  // the library's reset routine.
  const Result syms = shell("arm-none-eabi-nm " + image.string());
  EXPECT_THAT(syms.out, ContainsRegex("08000000 R __vector_table"));
  EXPECT_THAT(syms.out, ContainsRegex(" T Reset_Handler\n"));
  EXPECT_THAT(syms.out, ContainsRegex(" T TSC_EnableKey1\n"));

  const Result tools = run_readme(readme_commands(kToolsHeading).front(), dir);
  ASSERT_EQ(tools.status, 0) << tools.out;
  const Result r = shell(dir + "/prefix/bin/tk-vboard --image " + image.string() + " --scenario " + kSource +
                         "/examples/c-app/keys.json");
  ASSERT_EQ(r.status, 0) << r.out;
  // Every touch of keys 1 to 4 turns its own output on and, after the release,
  // off; keys 1 and 3 touched at once are both on.
  EXPECT_THAT(r.out, ContainsRegex(touch_row(1, "OUT 1 \\(PC0\\)", 10, "500\\.0"))) << r.out;
  EXPECT_THAT(r.out, ContainsRegex(touch_row(2, "OUT 2 \\(PC1\\)", 10, "1000\\.0"))) << r.out;
  EXPECT_THAT(r.out, ContainsRegex(touch_row(3, "OUT 3 \\(PC2\\)", 10, "1500\\.0"))) << r.out;
  EXPECT_THAT(r.out, ContainsRegex(touch_row(4, "OUT 4 \\(PC3\\)", 10, "2000\\.0"))) << r.out;
  EXPECT_THAT(r.out, ContainsRegex(touch_row(1, "OUT 1 \\(PC0\\)", 10, "2600\\.0"))) << r.out;
  EXPECT_THAT(r.out, ContainsRegex(touch_row(3, "OUT 3 \\(PC2\\)", 10, "2600\\.0"))) << r.out;
  // PC4 follows TSC_GetStrongest: on only while key 1 alone is touched.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex("\n +([0-9.]+) [ .*]+KEY 1 STRONGEST \\(PC4\\) on\n"))) << r.out;
  EXPECT_GT(std::stod(m[1]), 500.0);
  EXPECT_LT(std::stod(m[1]), 600.0);
  EXPECT_EQ(r.out.find("KEY 1 STRONGEST (PC4) on"), r.out.rfind("KEY 1 STRONGEST (PC4) on")) << r.out;
  EXPECT_THAT(r.out, Not(HasSubstr("never on")));
}

TEST(Package, HasTheLibraryTheStartUpAndTheLinkerScript) {
  if (std::string(TK_FIRMWARE_BUILD_DIR).empty()) GTEST_SKIP() << "prebuilt images: no firmware build to install";
  const std::string dir = scratch();
  const Result r = run_readme(readme_commands(kLibraryHeading).front(), dir);
  ASSERT_EQ(r.status, 0) << r.out;
  for (const char* f :
       {"include/touchkey/TK_LIB.h", "include/touchkey/touch.h", "include/touchkey/gpio.h", "include/touchkey/rcc.h",
        "include/touchkey/byte_enum.h", "include/touchkey/registers.h", "include/touchkey/reg.h",
        "include/touchkey/system_clock.h", "lib/touchkey/libtk_lib.a", "lib/touchkey/libtk_drivers.a",
        "lib/touchkey/libtk_system.a", "lib/touchkey/libtk_startup.a", "lib/touchkey/touchkey.ld",
        "lib/cmake/touchkey/touchkeyConfig.cmake", "lib/cmake/touchkey/touchkeyConfigVersion.cmake",
        "lib/cmake/touchkey/touchkeyTargets.cmake", "lib/cmake/touchkey/arm-none-eabi.cmake"}) {
    EXPECT_TRUE(fs::is_regular_file(dir + "/prefix/" + f)) << f;
  }
  // The start-up archive holds the objects the shipped image links.
  const Result members = shell("arm-none-eabi-ar t " + dir + "/prefix/lib/touchkey/libtk_startup.a");
  EXPECT_THAT(members.out, HasSubstr("startup.cpp.obj"));
  EXPECT_THAT(members.out, HasSubstr("reset.S.obj"));
  EXPECT_THAT(members.out, HasSubstr("handlers.cpp.obj"));
  // Nothing in the package points back into this tree.
  const Result refs = shell("grep -rl '" + kSource + "' " + dir + "/prefix/lib/cmake");
  EXPECT_EQ(refs.out, "");
}

// find_package(touchkey) from a host build says what is wrong instead of
// linking Arm archives into a host program.
TEST(Package, RefusesAProjectThatIsNotBuiltForTheCortexM0) {
  if (std::string(TK_FIRMWARE_BUILD_DIR).empty()) GTEST_SKIP() << "prebuilt images: no firmware build to install";
  const std::string dir = scratch();
  ASSERT_EQ(run_readme(readme_commands(kLibraryHeading).front(), dir).status, 0);
  const Result r = shell(std::string(TK_CMAKE) + " -S " + kSource + "/examples/c-app -B " + dir +
                         "/host -DCMAKE_PREFIX_PATH=" + dir + "/prefix");
  EXPECT_NE(r.status, 0);
  // CMake wraps the message at spaces.
  EXPECT_THAT(r.out, ContainsRegex("touchkey is firmware for the Cortex-M0\\s+\\(arm-none-eabi\\)"));
  EXPECT_THAT(r.out, ContainsRegex("cross toolchain,\\s+--toolchain\\s+" + dir + "/prefix/lib/cmake/touchkey/arm-none-eabi.cmake"));
}

// TOUCHKEY_LINKER_SCRIPT: an application links with a layout of its own (here a
// 2 KiB stack instead of 1 KiB, so its top moves 1 KiB up); a script that is not
// there stops the configure naming it.
TEST(Package, LinksWithTheLinkerScriptTheProjectGives) {
  if (std::string(TK_FIRMWARE_BUILD_DIR).empty()) GTEST_SKIP() << "prebuilt images: no firmware build to install";
  const std::string dir = scratch();
  ASSERT_EQ(run_readme(readme_commands(kLibraryHeading).front(), dir).status, 0);
  std::string script = slurp(dir + "/prefix/lib/touchkey/touchkey.ld");
  for (const auto& [from, to] : {std::pair<std::string, std::string>{". += 1024;", ". += 2048;"},
                                 {"ASSERT(__initial_sp == 0x20000598", "ASSERT(__initial_sp == 0x20000998"}}) {
    const auto at = script.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    script.replace(at, from.size(), to);
  }
  std::ofstream(dir + "/big-stack.ld") << script;
  const std::string configure = std::string(TK_CMAKE) + " -S " + kSource + "/examples/c-app --toolchain " + dir +
                                "/prefix/lib/cmake/touchkey/arm-none-eabi.cmake -DCMAKE_PREFIX_PATH=" + dir + "/prefix";
  const Result own = shell(configure + " -B " + dir + "/own -DTOUCHKEY_LINKER_SCRIPT=" + dir + "/big-stack.ld && " +
                           TK_CMAKE + " --build " + dir + "/own");
  ASSERT_EQ(own.status, 0) << own.out;
  // Word 0 of the vector table, the initial stack pointer, is the new top.
  const Result table = shell("arm-none-eabi-objdump -s -j .isr_vector " + dir + "/own/c-app.elf");
  EXPECT_THAT(table.out, HasSubstr("\n 8000000 98090020 ")) << table.out;

  const Result missing = shell(configure + " -B " + dir + "/missing -DTOUCHKEY_LINKER_SCRIPT=" + dir + "/none.ld");
  EXPECT_NE(missing.status, 0);
  EXPECT_THAT(missing.out, ContainsRegex("TOUCHKEY_LINKER_SCRIPT\\s+" + dir + "/none.ld:\\s+no\\s+such\\s+file"));
}

// The tools' section as written: install, the version, the demo with the default
// scenario, all from the prefix.
TEST(Readme, TheInstalledToolsRunTheDemo) {
  const std::string dir = scratch();
  const auto commands = readme_commands(kToolsHeading);
  ASSERT_EQ(commands.size(), 3u);
  const Result install = run_readme(commands[0], dir);
  ASSERT_EQ(install.status, 0) << install.out;
  for (const char* f : {"bin/tk-vboard", "bin/tk-cycles", "bin/tk-bench", "share/touchkey/touchkey.elf",
                        "share/touchkey/scenarios/default.json", "share/touchkey/report/report.js",
                        "share/touchkey/report/report.css"}) {
    EXPECT_TRUE(fs::is_regular_file(dir + "/prefix/" + f)) << f;
  }
  const Result version = run_readme(commands[1], dir);
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "tk-vboard " TK_VERSION "\n");
  const Result demo = run_readme(commands[2], dir);
  ASSERT_EQ(demo.status, 0) << demo.out;
  EXPECT_THAT(demo.out, HasSubstr(dir + "/prefix/share/touchkey/touchkey.elf with scenario " + dir +
                                  "/prefix/share/touchkey/scenarios/default.json"));
  EXPECT_THAT(demo.out, ContainsRegex(touch_row(9, "LED 9 \\(PC15\\)", 10, "500\\.0")));
  EXPECT_THAT(demo.out, ContainsRegex(touch_row(16, "LED 16 \\(PB6\\)", 10, "4000\\.0")));
  // tk-cycles finds the installed demo image too.
  const Result cycles = shell(dir + "/prefix/bin/tk-cycles");
  EXPECT_EQ(cycles.status, 0) << cycles.out;
  EXPECT_THAT(cycles.out, HasSubstr(dir + "/prefix/share/touchkey/touchkey.elf, core clock after SystemInit"));
}

// A tool copied away from its data says which file it misses, and where it looks.
TEST(Installed, AToolWithoutItsDataNamesTheFileItMisses) {
  const std::string dir = scratch();
  fs::create_directories(dir + "/bin");
  fs::copy_file(TK_VBOARD, dir + "/bin/tk-vboard");
  fs::permissions(dir + "/bin/tk-vboard", fs::perms::owner_all);
  const Result r = shell(dir + "/bin/tk-vboard --quiet");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "tk-vboard: " + dir + "/share/touchkey/touchkey.elf: no such file; the tools find their data in " +
                       "../share/touchkey from their own folder (" + dir + "/bin)\n");
  // Given an image, the next thing it misses is the default scenario.
  const Result s = shell(dir + "/bin/tk-vboard --quiet --image " + std::string(TK_BUILD_DIR) + "/share/touchkey/touchkey.elf");
  EXPECT_EQ(s.status, 1);
  EXPECT_THAT(s.out, HasSubstr(dir + "/share/touchkey/scenarios/default.json: no such file"));
}

// The Debian package as the README makes it: its control data, then unpacked
// into a folder of its own and run from there, the report page included. (The
// README's second command, apt install, is left to the user: the test checks
// that it names the package the first one made.)
TEST(DebianPackage, UnpackedRunsTheDefaultScenarioFromWhereverItLands) {
  const std::string dir = scratch();
  const auto commands = readme_commands(kToolsHeading, 1);
  ASSERT_EQ(commands.size(), 2u);
  ASSERT_THAT(commands[0], ::testing::StartsWith("cpack -G DEB "));
  const std::string cpack = std::string(TK_CPACK) + commands[0].substr(5);
  const Result pack = run_readme(cpack, dir);
  ASSERT_EQ(pack.status, 0) << as_run(cpack, dir) << "\n" << pack.out;
  const std::string apt = "sudo apt install ./build/package/";
  ASSERT_EQ(commands[1].rfind(apt, 0), 0u) << commands[1];
  const std::string deb = dir + "/package/" + commands[1].substr(apt.size());
  ASSERT_TRUE(fs::is_regular_file(deb)) << deb << " is not what the README's cpack made:\n" << pack.out;
  EXPECT_EQ(fs::path(deb).filename().string().rfind("touchkey-tools_" TK_VERSION "_", 0), 0u) << deb;

  const Result fields = shell("dpkg-deb -f " + deb + " Package Version Depends");
  ASSERT_EQ(fields.status, 0) << fields.out;
  EXPECT_THAT(fields.out, HasSubstr("Package: touchkey-tools\n"));
  EXPECT_THAT(fields.out, HasSubstr("Version: " TK_VERSION "\n"));
  // What the programs link (found by dpkg-shlibdeps) and the report's charts.
  for (const char* dep : {"libunicorn2", "libelf1", "libfmt9", "libstdc\\+\\+6", "libc6", "libjs-dygraphs"}) {
    EXPECT_THAT(fields.out, ContainsRegex(std::string("Depends: (.*, )?") + dep + "[ ,\n]")) << dep;
  }
  // Everything under /usr/bin and /usr/share/touchkey.
  const Result contents = shell("dpkg-deb -c " + deb);
  std::istringstream lines(contents.out);
  std::string line;
  std::set<std::string> files;
  while (std::getline(lines, line)) {
    if (line[0] == 'd') continue;
    const std::string path = line.substr(line.find("./"));
    files.insert(path);
    EXPECT_TRUE(path.rfind("./usr/bin/", 0) == 0 || path.rfind("./usr/share/touchkey/", 0) == 0) << path;
  }
  for (const char* f : {"./usr/bin/tk-vboard", "./usr/bin/tk-cycles", "./usr/bin/tk-bench",
                        "./usr/share/touchkey/touchkey.elf", "./usr/share/touchkey/scenarios/default.json",
                        "./usr/share/touchkey/report/report.js", "./usr/share/touchkey/report/report.css"}) {
    EXPECT_EQ(files.count(f), 1u) << f;
  }

  const std::string root = dir + "/unpacked";
  ASSERT_EQ(shell("dpkg-deb -x " + deb + " " + root).status, 0);
  const Result version = shell(root + "/usr/bin/tk-vboard --version");
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "tk-vboard " TK_VERSION "\n");
  const std::string report = dir + "/report.html";
  const Result demo = shell("cd / && " + root + "/usr/bin/tk-vboard --report " + report);
  ASSERT_EQ(demo.status, 0) << demo.out;
  EXPECT_THAT(demo.out, HasSubstr(root + "/usr/share/touchkey/touchkey.elf with scenario " + root +
                                  "/usr/share/touchkey/scenarios/default.json"));
  EXPECT_THAT(demo.out, ContainsRegex(touch_row(9, "LED 9 \\(PC15\\)", 10, "500\\.0")));
  EXPECT_THAT(demo.out, ContainsRegex(touch_row(12, "LED 12 \\(PC14\\)", 25, "4600\\.0")));
  // The page carries the unpacked report.js and the system's dygraphs.
  const std::string page = slurp(report);
  EXPECT_THAT(page, HasSubstr(slurp(root + "/usr/share/touchkey/report/report.js").substr(0, 200)));
  EXPECT_THAT(page, HasSubstr("Dygraph"));
}

// The README's reference of the library's interface names every function,
// global and type that the headers declare.
TEST(Readme, TheInterfaceReferenceNamesEveryDeclaration) {
  const std::string readme = slurp(kSource + "/README.md");
  const auto start = readme.find("## The library's interface");
  ASSERT_NE(start, std::string::npos);
  const std::string reference = readme.substr(start, readme.find("\n## ", start + 1) - start);
  const std::regex declaration(
      "^(?:extern [A-Za-z0-9_]+ |(?:void|uint8_t|uint16_t) |\\} )([A-Za-z_][A-Za-z0-9_]*)(?:\\(|\\[|;)");
  std::set<std::string> names;
  for (const char* header : {"Tk_Lib/TK_LIB.h", "Tk_Lib/touch.h", "drivers/gpio.h", "drivers/rcc.h"}) {
    std::ifstream in(kSource + "/" + header);
    std::string line;
    while (std::getline(in, line)) {
      std::smatch m;
      if (!std::regex_search(line, m, declaration)) continue;
      const std::string name = m[1];
      names.insert(name);
      // TSC_EnableKey1 to 24 are one entry.
      if (name.rfind("TSC_EnableKey", 0) == 0) {
        EXPECT_NE(reference.find("`TSC_EnableKey1` to `TSC_EnableKey24`"), std::string::npos) << header;
        continue;
      }
      // `name` or a signature, `uint8_t name(...)`.
      const std::regex entry("`([A-Za-z0-9_]+\\*? )?" + name + "[`(]");
      EXPECT_TRUE(std::regex_search(reference, entry)) << header << ": " << name << " is not in the reference";
    }
  }
  // The reading of the headers found what they declare.
  for (const char* n : {"TSC_Init", "TSC_EnableKey24", "TK_OUT_SINGLE", "TK_STRUCT", "TSC_ParaDef", "JudgeGroupCharge",
                        "GPIO_InitTypeDef", "GPIO_Init", "RCC_AHBPeriphClockCmd"}) {
    EXPECT_EQ(names.count(n), 1u) << n;
  }
}

}  // namespace
