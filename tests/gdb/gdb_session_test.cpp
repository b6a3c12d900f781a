// The GDB server with the real client: gdb-multiarch in batch mode against the
// board serving the firmware image, each session a thing a user does with a
// debugger, checked on what GDB prints.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vboard/models/electrodes.h"

namespace {

using Clock = std::chrono::steady_clock;

// A child process with its stdout and stderr on one pipe.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 1);
      dup2(fds[1], 2);
      const int null = open("/dev/null", O_RDONLY);
      dup2(null, 0);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      std::fprintf(stderr, "cannot run %s\n", args[0]);
      _exit(127);
    }
    close(fds[1]);
    fd_ = fds[0];
  }
  ~Child() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(fd_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Reads until `done(output)` holds, the output ends, or the time is up; true when it held.
  bool read_until(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (!done(out_)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0 || eof_) return false;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buf[4096];
      const ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) {
        eof_ = true;
      } else {
        out_.append(buf, static_cast<size_t>(n));
      }
    }
    return true;
  }
  // Reads to the end of the output and waits for the exit; false when the time ran out (killed).
  bool finish(std::chrono::milliseconds limit) {
    const bool ended = read_until([this](const std::string&) { return eof_; }, limit);
    if (!ended) kill(pid_, SIGKILL);
    waitpid(pid_, &status_, 0);
    exited_ = true;
    return ended;
  }
  void signal(int sig) { kill(pid_, sig); }
  const std::string& output() const { return out_; }
  int exit_code() const { return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1; }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  bool eof_ = false;
  bool exited_ = false;
  int status_ = 0;
  std::string out_;
};

// What the server plays: a scenario that only names the demo's LEDs, none
// (no --scenario: a quiet board), or the default scenario named on the command line.
enum class Play { LedsOnly, Nothing, DefaultScenario };

// The board's GDB server on a free loopback port, as the test server prints it.
class Server {
 public:
  explicit Server(const std::string& image, bool once = true, Play play = Play::LedsOnly)
      : child_(args(image, once, play)) {
    const std::regex line(R"(target remote :(\d+)')");
    const bool up = child_.read_until([&](const std::string& o) { return std::regex_search(o, line); },
                                      std::chrono::seconds(20));
    std::smatch m;
    if (!up || !std::regex_search(child_.output(), m, line)) {
      throw std::runtime_error("the GDB server did not start: " + child_.output());
    }
    port_ = std::stoi(m[1]);
  }
  int port() const { return port_; }
  Child& child() { return child_; }

 private:
  // tk-vboard as a user runs it, with a scenario that only names the demo's LEDs
  // (no touches of its own: the sessions make theirs with monitor commands).
  static std::vector<std::string> args(const std::string& image, bool once, Play play) {
    const std::string scenario = ::testing::TempDir() + fmt::format("gdb-quiet-scenario-{}.json", getpid());
    std::ofstream(scenario) << R"({"description": "the demo's LEDs, no events", "duration_ms": 1000, "events": [],
      "outputs": [{"pin": "PC15", "label": "key 9", "active": "low", "key": 9}, {"pin": "PF1", "label": "key 10", "active": "low", "key": 10},
                  {"pin": "PC13", "label": "key 11", "active": "low", "key": 11}, {"pin": "PC14", "label": "key 12", "active": "low", "key": 12},
                  {"pin": "PB9", "label": "key 13", "active": "low", "key": 13}, {"pin": "PB8", "label": "key 14", "active": "low", "key": 14},
                  {"pin": "PB7", "label": "key 15", "active": "low", "key": 15}, {"pin": "PB6", "label": "key 16", "active": "low", "key": 16}]})";
    std::vector<std::string> a{TK_VBOARD, "--image", image, "--gdb", "0"};
    if (play == Play::LedsOnly) a.insert(a.end(), {"--scenario", scenario});
    if (play == Play::DefaultScenario) a.insert(a.end(), {"--scenario", TOUCHKEY_DEFAULT_SCENARIO_FILE});
    if (once) a.push_back("--gdb-once");
    return a;
  }
  Child child_;
  int port_ = 0;
};

std::vector<std::string> gdb_args(int port, const std::string& image, const std::vector<std::string>& commands) {
  std::vector<std::string> a{GDB_MULTIARCH, "-batch", "-nx", "-ex", "set pagination off", "-ex", "set confirm off",
                             "-ex", fmt::format("target remote :{}", port)};
  for (const auto& c : commands) {
    a.push_back("-ex");
    a.push_back(c);
  }
  a.push_back(image);
  return a;
}

// A batch session running a script file, as `gdb -batch -x FILE` does: unlike
// -ex commands, an error in a script stops it.
std::string run_gdb_script(int port, const std::string& script, const std::string& name) {
  const std::string path = ::testing::TempDir() + fmt::format("{}-{}.gdb", name, getpid());
  std::string text = script;
  const std::regex remote(R"(target remote :\d+)");
  text = std::regex_replace(text, remote, fmt::format("target remote :{}", port));
  if (text.find("target remote") == std::string::npos) text = fmt::format("target remote :{}\n", port) + text;
  std::ofstream(path) << text;
  Child gdb({GDB_MULTIARCH, "-batch", "-nx", "-ex", "set pagination off", "-x", path, TOUCHKEY_IMAGE});
  EXPECT_TRUE(gdb.finish(std::chrono::seconds(150))) << "GDB did not finish:\n" << gdb.output();
  return gdb.output();
}

// A batch session; with `interrupt_after`, Ctrl-C (SIGINT to GDB, which sends the
// interrupt byte) once that text has shown and the target has run a while.
std::string run_gdb(int port, const std::vector<std::string>& commands, const std::string& image = TOUCHKEY_IMAGE,
                    const std::optional<std::string>& interrupt_after = std::nullopt) {
  Child gdb(gdb_args(port, image, commands));
  if (interrupt_after) {
    const bool seen = gdb.read_until([&](const std::string& o) { return o.find(*interrupt_after) != std::string::npos; },
                                     std::chrono::seconds(60));
    EXPECT_TRUE(seen) << gdb.output();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    gdb.signal(SIGINT);
  }
  EXPECT_TRUE(gdb.finish(std::chrono::seconds(150))) << "GDB did not finish:\n" << gdb.output();
  return gdb.output();
}

// The first match of `pattern`'s group 1 (the test fails when there is none).
std::string find(const std::string& text, const std::string& pattern) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(pattern))) {
    ADD_FAILURE() << "no '" << pattern << "' in:\n" << text;
    return {};
  }
  return m[1];
}

std::vector<std::string> find_all(const std::string& text, const std::string& pattern) {
  std::vector<std::string> r;
  const std::regex re(pattern);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it) {
    r.push_back((*it)[1]);
  }
  return r;
}

// "simulated time X ms, N cycles" of `monitor time`: every (ms, cycles) in order.
std::vector<std::pair<double, uint64_t>> times(const std::string& out) {
  std::vector<std::pair<double, uint64_t>> r;
  const std::regex re(R"(simulated time ([0-9.]+) ms, (\d+) cycles)");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), re); it != std::sregex_iterator(); ++it) {
    r.emplace_back(std::stod((*it)[1]), std::stoull((*it)[2]));
  }
  return r;
}

// The line of a source file that holds `text` (1-based), 0 when none does.
int source_line(const std::string& path, const std::string& text) {
  std::ifstream in(path);
  std::string l;
  for (int n = 1; std::getline(in, l); ++n) {
    if (l.find(text) != std::string::npos) return n;
  }
  return 0;
}

struct Session {
  const char* name;
  std::vector<std::string> commands;
  std::function<void(const std::string& output)> check;
  std::optional<std::string> interrupt_after = std::nullopt;  // Ctrl-C once this has been printed
  std::string image = TOUCHKEY_IMAGE;
};

void PrintTo(const Session& s, std::ostream* os) { *os << s.name; }

class GdbSessions : public testing::TestWithParam<Session> {};

TEST_P(GdbSessions, BehaveAsWithAProbe) {
  const auto& s = GetParam();
  Server server(s.image);
  const std::string out = run_gdb(server.port(), s.commands, s.image, s.interrupt_after);
  EXPECT_EQ(out.find("Remote communication error"), std::string::npos) << out;
  EXPECT_EQ(out.find("Protocol error"), std::string::npos) << out;
  s.check(out);
  // With --once the server ends when GDB has gone.
  EXPECT_TRUE(server.child().finish(std::chrono::seconds(20))) << server.child().output();
  EXPECT_EQ(server.child().exit_code(), 0) << server.child().output();
}

void check_break_print_finish(const std::string& out) {
  // The reading of key 12 after a full scan pass is the electrodes' untouched count.
  const int untouched = static_cast<int>(vb::ElectrodeOptions{}.untouched_count);
  EXPECT_NE(out.find("Breakpoint 1, TSC_DataProcessing () at"), std::string::npos) << out;
  EXPECT_EQ(find(out, R"(\$1 = (\d+))"), std::to_string(untouched));
  // finish: back in main, on the line after the call, with the caller's registers.
  EXPECT_NE(find(out, R"(main \(\) at \S+main\.cpp:\d+\n\d+\s+(.*)\n)").find("TSC_GetStrongest()"), std::string::npos);
  for (const char* r : {"r0", "r7", "r12", "sp", "lr", "pc", "xpsr", "msp", "psp", "primask", "control"}) {
    EXPECT_NE(find(out, fmt::format(R"(\n({}) +0x[0-9a-f]+ )", r)), "") << r;
  }
  EXPECT_NE(find(out, R"(\npc +0x[0-9a-f]+ +0x[0-9a-f]+ <(main)\(\)\+\d+>)"), "");
  // Thread mode on the main stack: sp is msp.
  EXPECT_EQ(find(out, R"(\nsp +(0x[0-9a-f]+))"), find(out, R"(\nmsp +(0x[0-9a-f]+))"));
  EXPECT_EQ(find(out, R"(\nxpsr +0x[0-9a-f]*([0-9a-f]{2}) )"), "00");  // no exception active
}

void check_touch_watch_led(const std::string& out) {
  // TK_OUT_SINGLE gets the key's bit (key 12: channel 11) once the touch is detected.
  EXPECT_NE(out.find("Hardware watchpoint 2: TK_OUT_SINGLE\n\nOld value = 0\nNew value = " + std::to_string(1u << 11)),
            std::string::npos)
      << out;
  // Then the LED lights: the watch on GPIOC BRR stops at the write, PC14 is low.
  EXPECT_NE(out.find("Value = 0"), std::string::npos) << out;
  // (GDB steps one instruction past the store: in the driver or back in its caller.)
  EXPECT_NE(find(out, R"(in [^\n]*(GPIO_ResetBits|LED_Drive) \((?:GPIOx|port)=(?:port@entry=)?0x48000800, )"
                      R"((?:GPIO_Pin|pin)=(?:pin@entry=)?16384)"),
            "")
      << out;
  EXPECT_NE(find(out, R"((key 12 +PC14 +lit) +\(output low\))"), "");
  EXPECT_EQ(find_all(out, R"(key \d+ +P\w+ +(dark))").size(), 7u) << out;
  // In simulated time, the LED follows the touch within a few scan passes.
  const double touched = std::stod(find(out, R"(key 12 touched: .* at ([0-9.]+) ms)"));
  const auto t = times(out);
  ASSERT_EQ(t.size(), 1u) << out;
  EXPECT_GT(touched, 100.0);  // after the warm-up passes
  EXPECT_GT(t[0].first - touched, 0.0);
  EXPECT_LT(t[0].first - touched, 300.0);
}

// The text of a source line (1-based).
std::string source_text(const std::string& path, int line) {
  std::ifstream in(path);
  std::string l;
  for (int n = 1; std::getline(in, l); ++n) {
    if (n == line) return l;
  }
  return {};
}

void check_step_next(const std::string& out) {
  const std::string file = find(out, R"(TSC_Start \(\) at (\S+TK_LIB\.cpp):\d+)");
  // The stop at the function is on its first statement, just after the opening line.
  const int opening = source_line(file, "void TSC_Start(void) {");
  ASSERT_GT(opening, 0) << file;
  const int first = std::stoi(find(out, R"(TSC_Start \(\) at \S+TK_LIB\.cpp:(\d+))"));
  EXPECT_EQ(first, opening + 1);
  // Each next moves on to a later line of TSC_Start; GDB shows it with its source.
  const std::string after = out.substr(out.find("Breakpoint 1, TSC_Start"));
  const auto lines = find_all(after, R"(\n(\d+)\t)");
  ASSERT_GE(lines.size(), 6u) << out;
  EXPECT_EQ(std::stoi(lines[0]), first);
  for (size_t i = 1; i < 5; ++i) EXPECT_GT(std::stoi(lines[i]), std::stoi(lines[i - 1])) << out;
  // step enters the function that the line it was given on calls.
  const std::string callee = find(after, R"(\n([A-Za-z_]\w*) \(\) at \S+:\d+\n)");
  ASSERT_FALSE(callee.empty());
  EXPECT_NE(source_text(file, std::stoi(lines[4])).find(callee + "("), std::string::npos)
      << "line " << lines[4] << " does not call " << callee;
  // And the backtrace shows where it came from.
  EXPECT_NE(find(out, R"(#1  0x[0-9a-f]+ in (TSC_Start) \(\))"), "");
}

void check_fault(const std::string& out) {
  const std::string bp = find(out, R"(Breakpoint 1 at 0x([0-9a-f]+))");
  EXPECT_NE(out.find("Program received signal SIGSEGV"), std::string::npos) << out;
  // The cause on the console, with the faulting instruction's PC: the push at the
  // function entry, on a stack pointer that points at nothing.
  const std::string fault_pc = find(out, R"(HardFault: bus error at PC 0x([0-9A-F]+) \(TSC_DataProcessing\))");
  EXPECT_NE(out.find("unmapped address 0x2FFFFFEC"), std::string::npos) << out;
  EXPECT_EQ(std::stoul(fault_pc, nullptr, 16), std::stoul(bp, nullptr, 16));
  EXPECT_EQ(find(out, R"(\$1 = 0x([0-9a-f]+))"), bp);
}

void check_interrupt_time(const std::string& out) {
  EXPECT_NE(out.find("Program received signal SIGINT, Interrupt."), std::string::npos) << out;
  const auto t = times(out);
  ASSERT_EQ(t.size(), 3u) << out;
  EXPECT_EQ(t[0].second, 0u);  // halted at the reset entry
  EXPECT_GT(t[1].second, 0u);
  EXPECT_GT(t[1].first, 0.0);
  EXPECT_EQ(t[2], t[1]);  // while halted, simulated time stands still
}

void check_exit(const std::string& out) {
  EXPECT_NE(out.find("the firmware made the semihosting exit request (reason 0x20026)"), std::string::npos) << out;
  EXPECT_NE(out.find("[Inferior 1 (Remote target) exited normally]"), std::string::npos) << out;
}

int tk_lib_line(const char* text) {
  // The library's source, next to the header that the test includes through the image.
  return source_line(std::string(TOUCHKEY_SOURCE_DIR) + "/Tk_Lib/TK_LIB.cpp", text);
}

INSTANTIATE_TEST_SUITE_P(
    Client, GdbSessions,
    testing::Values(
        Session{"BreakPrintFinishRegisters",
                {"break TSC_DataProcessing if TOUCH_READ_OK != 0", "continue", "print TK_DATA[11]", "finish",
                 "info registers"},
                check_break_print_finish, std::nullopt},
        Session{"TouchWatchTheOutputThenTheLed",
                {fmt::format("break TK_LIB.cpp:{}", tk_lib_line("TK_TIMER = static_cast<uint8_t>(TK_TIMER + 1u);")),
                 "ignore 1 24", "continue", "delete", "monitor touch 12 10", "watch TK_OUT_SINGLE", "continue",
                 "delete", "awatch *(unsigned short *)0x48000828", "continue", "monitor pins", "monitor time"},
                check_touch_watch_led, std::nullopt},
        Session{"StepAndNextThroughTscStart",
                {"break TSC_Start", "continue", "next", "next", "next", "next", "step", "bt"},
                check_step_next, std::nullopt},
        Session{"FaultStopsAtTheFaultingInstruction",
                {"break TSC_DataProcessing", "continue", "set $sp = 0x30000000", "continue", "p/x $pc"},
                check_fault, std::nullopt},
        Session{"InterruptARunningTargetThenReadTheTime",
                {"monitor time", "continue", "monitor time", "shell sleep 0.3", "monitor time"},
                check_interrupt_time, std::string("simulated time")},
        Session{"SemihostingExit", {"continue"}, check_exit, std::nullopt, TOUCHKEY_RETURNING_IMAGE}),
    [](const testing::TestParamInfo<Session>& i) { return std::string(i.param.name); });

TEST(GdbServer, AClientThatLeavesLeavesTheBoardHaltedForTheNext) {
  Server server(TOUCHKEY_IMAGE, /*once=*/false);
  const std::string first = run_gdb(server.port(), {"break TSC_Start", "continue", "monitor time", "p/x $pc"});
  // The second client finds the board where the first left it, the breakpoint gone.
  const std::string second = run_gdb(server.port(), {"monitor time", "p/x $pc", "info breakpoints"});
  const auto t1 = times(first);
  const auto t2 = times(second);
  ASSERT_EQ(t1.size(), 1u) << first;
  ASSERT_EQ(t2.size(), 1u) << second;
  EXPECT_GT(t1[0].second, 0u);
  EXPECT_EQ(t2[0], t1[0]);
  EXPECT_EQ(find(second, R"(\$1 = (0x[0-9a-f]+))"), find(first, R"(\$1 = (0x[0-9a-f]+))"));
  EXPECT_NE(second.find("No breakpoints or watchpoints."), std::string::npos) << second;
  // Still listening after both.
  const std::string third = run_gdb(server.port(), {"monitor time"});
  EXPECT_EQ(times(third).size(), 1u) << third;
}

TEST(GdbServer, MonitorRejectsBadCommandsWithTheReason) {
  Server server(TOUCHKEY_IMAGE);
  const std::string out =
      run_gdb(server.port(), {"monitor help", "monitor touch 25 10", "monitor touch 12 95", "monitor fault 3 melted",
                              "monitor frobnicate", "monitor release 12", "monitor fault 3 shorted"});
  EXPECT_NE(out.find("touch KEY STRENGTH"), std::string::npos) << out;
  EXPECT_NE(out.find("monitor: '25' is not a key: keys are 1 to 24"), std::string::npos) << out;
  EXPECT_NE(out.find("monitor: '95' is not a touch strength"), std::string::npos) << out;
  EXPECT_NE(out.find("monitor: 'melted' is not a fault"), std::string::npos) << out;
  EXPECT_NE(out.find("monitor: unknown monitor command 'frobnicate'"), std::string::npos) << out;
  EXPECT_NE(out.find("key 12 released"), std::string::npos) << out;
  EXPECT_NE(out.find("key 3: fault shorted"), std::string::npos) << out;
}

}  // namespace

namespace {

// The README's GDB script (its ```gdb block), as a user copies it.
std::string readme_gdb_block() {
  std::ifstream in(std::string(TOUCHKEY_SOURCE_DIR) + "/README.md");
  std::string line, block;
  bool inside = false;
  while (std::getline(in, line)) {
    if (!inside && line == "```gdb") {
      inside = true;
    } else if (inside && line == "```") {
      return block;
    } else if (inside) {
      block += line + "\n";
    }
  }
  ADD_FAILURE() << "no ```gdb block in README.md";
  return block;
}

}  // namespace

// The README's way to stop once per evaluation pass: five stops, one per pass
// (TK_TIMER counts the warm-up passes: 4 before the fifth stop).
TEST(GdbServer, TheReadmeScriptStopsOncePerEvaluationPass) {
  Server server(TOUCHKEY_IMAGE);
  const std::string out = run_gdb_script(server.port(), readme_gdb_block() + "p TK_TIMER\n", "passes");
  const auto passes = find_all(out, R"(pass (\d+): key 12 baseline \d+, working value \d+, TK_OUT_SINGLE 0x)");
  EXPECT_EQ(passes, (std::vector<std::string>{"1", "2", "3", "4", "5"})) << out;
  EXPECT_EQ(find(out, R"(\$1 = (\d+))"), "4") << out;
  EXPECT_EQ(times(out).size(), 1u) << out;
}

// A mistyped monitor command in a script prints its reason and the script goes
// on (an error reply would make GDB print "Protocol error with Rcmd" and stop).
TEST(GdbServer, AMistypedMonitorCommandDoesNotStopAScript) {
  Server server(TOUCHKEY_IMAGE);
  const std::string out = run_gdb_script(
      server.port(), "monitor tuoch 12 10\nmonitor touch 12 200\nmonitor touch 12 10\nmonitor time\n", "typo");
  EXPECT_NE(out.find("monitor: unknown monitor command 'tuoch'"), std::string::npos) << out;
  EXPECT_NE(out.find("monitor: '200' is not a touch strength"), std::string::npos) << out;
  EXPECT_NE(out.find("key 12 touched"), std::string::npos) << out;
  EXPECT_EQ(times(out).size(), 1u) << out;
  EXPECT_EQ(out.find("Protocol error"), std::string::npos) << out;
}

// Without --scenario the board is quiet: at pass 50 (about 650 ms) no key is
// touched and no LED lit; with the default scenario named, key 9 (touched from
// 500 to 800 ms) is on then.
TEST(GdbServer, WithoutAScenarioTheBoardIsQuiet) {
  // (the evaluation clears TOUCH_READ_OK as it starts; start-up's clearing of RAM counts once too)
  const std::vector<std::string> at_pass_50{"set $n = 0", "watch TOUCH_READ_OK if TOUCH_READ_OK == 0 && ($n = $n + 1) >= 50",
                                            "continue", "monitor time",
                                            "p/x TK_OUT_SINGLE", "monitor pins"};
  Server quiet(TOUCHKEY_IMAGE, true, Play::Nothing);
  EXPECT_NE(quiet.child().output().find("a quiet board: no scenario events"), std::string::npos) << quiet.child().output();
  std::vector<std::string> then_touch = at_pass_50;
  then_touch.push_back("monitor touch 12 10");
  const std::string q = run_gdb(quiet.port(), then_touch);
  const auto tq = times(q);
  ASSERT_EQ(tq.size(), 1u) << q;
  EXPECT_GT(tq[0].first, 600.0) << q;
  EXPECT_EQ(find(q, R"(\$1 = (0x[0-9a-f]+))"), "0x0") << q;
  EXPECT_EQ(find_all(q, R"(LED (\d+) +P\w+ +lit)").size(), 0u) << q;
  EXPECT_EQ(find_all(q, R"(LED (\d+) +P\w+ +dark)").size(), 8u) << q;

  Server played(TOUCHKEY_IMAGE, true, Play::DefaultScenario);
  const std::string p = run_gdb(played.port(), at_pass_50);
  EXPECT_EQ(find(p, R"(\$1 = (0x[0-9a-f]+))"), "0x100") << p;
  EXPECT_EQ(find_all(p, R"(LED (\d+) +P\w+ +lit)"), std::vector<std::string>{"9"}) << p;

  // The server's console shows each event as it reaches the electrodes, with its source.
  ASSERT_TRUE(quiet.child().finish(std::chrono::seconds(20)));
  ASSERT_TRUE(played.child().finish(std::chrono::seconds(20)));
  EXPECT_THAT(quiet.child().output(), testing::ContainsRegex(R"(ms  touch key 12 \(10% lower pulse count\) \(monitor\))"));
  EXPECT_EQ(quiet.child().output().find("(scenario)"), std::string::npos) << quiet.child().output();
  EXPECT_THAT(played.child().output(), testing::HasSubstr("   500.000 ms  touch key 9 (10% lower pulse count) (scenario)\n"));
}
