// The GDB server's session on the board itself (no socket, no client): what a
// debugger sees of the firmware, the peripherals and the electrodes.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "vboard/board.h"
#include "vboard/gdb/board_target.h"
#include "vboard/gdb/packet.h"
#include "vboard/gdb/session.h"
#include "vboard/models/map.h"
#include "vboard/models/timer.h"
#include "vboard/library_settings.h"
#include "vboard/player.h"

namespace {

using vb::gdb::Incoming;

// Drives a vb::gdb::Session wired to a BoardTarget and a simulated board, with packets fed in as
// text and the answers collected in a string. The fixture frames a request, feeds it and decodes
// what the session sent. Resuming takes a "c" packet followed by repeated run_slice calls, so the
// test itself decides how far the target runs. Tests then compare the protocol replies with the
// board's own state, read directly. Derived fixtures swap in another firmware image or a callback
// that applies timed events between slices.
constexpr uint32_t kTim3Sr = vb::map::kTim3Base + vb::Timer::kSR;
constexpr uint32_t kTim3Ccr1 = vb::map::kTim3Base + vb::Timer::kCCR1;

class GdbBoard : public testing::Test {
 protected:
  // The no-ack request ends the acknowledgement of packets, and the call to replies() throws away
  // its answer. A test therefore starts with `sent` empty and the board freshly reset.
  explicit GdbBoard(vb::gdb::BoardTargetOptions options = {}, const char* image = TOUCHKEY_IMAGE)
      : board(image, vb::powered_up()),
        target(board, demo_pins(std::move(options))),
        session(target, [this](std::string_view b) { sent.append(b); }) {
    board.reset();
    session.feed(vb::gdb::frame("QStartNoAckMode"));
    replies();
  }

  static vb::gdb::BoardTargetOptions demo_pins(vb::gdb::BoardTargetOptions o) {
    if (o.pins.empty()) o.pins = {{"key 12", 'C', 14, true}, {"key 13", 'B', 9, true}};
    return o;
  }
  std::vector<std::string> replies() {
    vb::gdb::Framer f;
    std::vector<Incoming> in;
    f.feed(sent, in);
    sent.clear();
    std::vector<std::string> r;
    for (auto& e : in) {
      if (e.kind == Incoming::Kind::Packet) r.push_back(e.payload);
    }
    return r;
  }
  std::string ask(const std::string& p) {
    session.feed(vb::gdb::frame(p));
    auto r = replies();
    EXPECT_EQ(r.size(), 1u) << p;
    return r.empty() ? "" : r.back();
  }
  // Continues and runs slices until the stop (at most `limit`); all replies.
  std::vector<std::string> cont(int limit = 100'000) {
    session.feed(vb::gdb::frame("c"));
    for (int i = 0; i < limit && session.running(); ++i) session.run_slice();
    EXPECT_FALSE(session.running());
    return replies();
  }
  // The console text of the O packets among replies.
  static std::string console(const std::vector<std::string>& r) {
    std::string s;
    for (const auto& p : r) {
      if (p.size() > 1 && p[0] == 'O' && p != "OK") s += vb::gdb::from_hex(p.substr(1)).value_or("?");
    }
    return s;
  }
  // A command that fails says "monitor: WHY" and is answered OK all the same
  // (an error reply would stop the client's script).
  std::string monitor(const std::string& command, bool ok = true) {
    session.feed(vb::gdb::frame("qRcmd," + vb::gdb::to_hex(command)));
    const auto r = replies();
    EXPECT_FALSE(r.empty());
    if (!r.empty()) {
      EXPECT_EQ(r.back(), "OK") << command << ": " << console(r);
    }
    EXPECT_EQ(console(r).rfind("monitor: ", 0) == 0, !ok) << command << ": " << console(r);
    return console(r);
  }
  uint32_t pc() { return *vb::gdb::parse_le_hex(ask("pf")); }
  uint32_t address(const char* function) { return board.symbol(function).address & ~1u; }

  vb::Board board;
  vb::gdb::BoardTarget target;
  // Members are built in declaration order: the target needs the board, and the session needs the
  // target and writes into `sent` through its callback. Keep `session` last.
  std::string sent;
  vb::gdb::Session session;
};

TEST_F(GdbBoard, BreakpointStopsAtTheFunctionAndAStepIsOneInstruction) {
  const uint32_t at = address("TSC_DataProcessing");
  EXPECT_EQ(ask(fmt::format("Z0,{:x},2", at)), "OK");
  const auto r = cont();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].substr(0, 3), "T05");
  EXPECT_EQ(pc(), at);
  // Stepping off the breakpoint as GDB does (remove, step, insert): the push there, and no further.
  EXPECT_EQ(ask(fmt::format("z0,{:x},2", at)), "OK");
  const uint32_t sp = *vb::gdb::parse_le_hex(ask("pd"));
  EXPECT_EQ(ask("s").substr(0, 3), "T05");
  EXPECT_EQ(pc(), at + 2);
  // Five registers of 4 bytes each make the 20 bytes. The pc moved by 2 because this push is a
  // 16-bit instruction.
  EXPECT_EQ(*vb::gdb::parse_le_hex(ask("pd")), sp - 20);  // push {r4-r7, lr}
  EXPECT_EQ(ask(fmt::format("Z0,{:x},2", at)), "OK");
  // The next turn of the main loop stops there again.
  cont();
  EXPECT_EQ(pc(), at);
}

TEST_F(GdbBoard, ReadingCaptureRegistersHasNoSideEffect) {
  // Run until a measurement has been captured and not yet collected.
  ASSERT_TRUE(board.run_until([&] { return (board.peek_memory(kTim3Sr, 1)[0] & 0x02) != 0; }, 50'000'000, 200));
  board.models().sync();
  const auto* m = board.models().electrodes().current();
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(m->outcome, vb::MeasurementOutcome::Captured);
  const uint32_t capture = m->capture;
  EXPECT_GT(capture, 0u);
  // The order of reads matters: the capture register is read first, so if that read cleared the
  // flag, the status read that follows would show it.
  EXPECT_EQ(*vb::gdb::parse_le_hex(ask(fmt::format("m{:x},4", kTim3Ccr1))), capture);
  EXPECT_EQ(*vb::gdb::parse_le_hex(ask(fmt::format("m{:x},4", kTim3Sr))) & 0x02, 0x02u);
  // A read by the core clears CC1IF; the debugger's did not.
  EXPECT_EQ(board.peek_memory(kTim3Sr, 1)[0] & 0x02, 0x02);
  EXPECT_EQ(*vb::gdb::parse_le_hex(ask(fmt::format("m{:x},4", kTim3Ccr1))), capture);
}

TEST_F(GdbBoard, ReadWatchOnTim3StatusStopsWhereTheFirmwareReadsIt) {
  EXPECT_EQ(ask(fmt::format("Z3,{:x},2", kTim3Sr)), "OK");
  const auto r = cont();
  ASSERT_EQ(r.size(), 1u);
  const std::string stop = fmt::format("T05rwatch:{:x};", kTim3Sr);
  EXPECT_EQ(r[0].substr(0, stop.size()), stop);
  // rfind with position 0 tests for a prefix, so an offset into the function may follow the name.
  EXPECT_EQ(board.where(pc()).rfind("TSC_Start", 0), 0u) << board.where(pc());
  EXPECT_EQ(ask(fmt::format("z3,{:x},2", kTim3Sr)), "OK");
  EXPECT_EQ(ask(fmt::format("z3,{:x},2", kTim3Sr)), "E05");  // gone
}

TEST_F(GdbBoard, WriteWatchOnAGlobalReportsItsAddress) {
  const auto& s = board.symbol("TOUCH_READ_OK");
  EXPECT_EQ(ask(fmt::format("Z2,{:x},{:x}", s.address, s.size)), "OK");
  const auto r = cont();
  ASSERT_EQ(r.size(), 1u);
  const std::string stop = fmt::format("T05watch:{:x};", s.address);
  EXPECT_EQ(r[0].substr(0, stop.size()), stop);
}

TEST_F(GdbBoard, MemoryWritesReachRamAndPeripheralRegisters) {
  const auto& s = board.symbol("TK_OUT_SINGLE");
  // Memory bytes go in address order, so 78 56 34 12 is the little-endian word 0x12345678.
  EXPECT_EQ(ask(fmt::format("M{:x},4:78563412", s.address)), "OK");
  EXPECT_EQ(board.get<uint32_t>("TK_OUT_SINGLE"), 0x12345678u);
  // GPIOC MODER: written through the bus, as the core would (its clock on first).
  ASSERT_TRUE(board.run_until([&] { return board.models().gpio('C').mode(14) == vb::PinMode::Output; }, 50'000'000));
  // The two bytes form 0x4000, bit 14, which drives PC14 low through the reset register. The
  // explicit length 2 is needed because the first byte is zero and would end a C string.
  EXPECT_EQ(ask(fmt::format("X{:x},2:{}", vb::map::kGpioCBase + vb::Gpio::kBRR, vb::gdb::escape_binary(std::string("\x00\x40", 2)))),
            "OK");
  EXPECT_TRUE(board.models().gpio('C').drives_low(14));
  EXPECT_EQ(ask("m30000000,4"), "E02");
  EXPECT_EQ(ask("M30000000,1:00"), "E02");
}

TEST_F(GdbBoard, MonitorCommandsDriveTheElectrodesAndReportTheBoard) {
  auto& el = board.models().electrodes();
  EXPECT_NE(monitor("help").find("fault KEY shorted|stuck_high|lost_capture|none"), std::string::npos);
  EXPECT_NE(monitor("touch 12 10").find("key 12 touched"), std::string::npos);
  // Monitor commands number keys from 1 and the electrode model from 0, so key 12 is electrode 11
  // here and key 24 is electrode 23 below. Strength 10 is a percentage of the untouched count.
  EXPECT_DOUBLE_EQ(el.touch_drop(11), 0.1 * el.untouched_count(11));
  monitor("release 12");
  EXPECT_FALSE(el.touched(11));
  const std::pair<const char*, vb::ElectrodeFault> faults[] = {{"shorted", vb::ElectrodeFault::Shorted},
                                                               {"stuck_high", vb::ElectrodeFault::StuckHigh},
                                                               {"lost_capture", vb::ElectrodeFault::LostCapture},
                                                               {"none", vb::ElectrodeFault::None}};
  for (const auto& [name, fault] : faults) {
    monitor(fmt::format("fault 24 {}", name));
    EXPECT_EQ(el.fault(23), fault) << name;
  }
  // This must come before anything runs: the exact zeros and the 8 MHz clock hold just after
  // reset, and 2 ms later the firmware has switched to 48 MHz.
  EXPECT_EQ(monitor("time"), "simulated time 0.000000 ms, 0 cycles since reset, core clock 8 MHz\n");
  board.run_for_ms(2);
  EXPECT_EQ(monitor("time"), fmt::format("simulated time {:.6f} ms, {} cycles since reset, core clock 48 MHz\n",
                                         board.ms(), board.cycles()));
  // The LEDs once the firmware has set them up: dark, then lit by a debugger write.
  ASSERT_TRUE(board.run_until([&] { return board.models().gpio('C').mode(14) == vb::PinMode::Output; }, 50'000'000));
  board.run_for_ms(1);
  EXPECT_EQ(monitor("pins"), "key 12   PC14  dark  (output high)\nkey 13   PB9   dark  (output high)\n");
  ask(fmt::format("M{:x},2:0040", vb::map::kGpioCBase + vb::Gpio::kBRR));
  // The 35 characters are the whole first line with its newline, plus the first letter of the next
  // line.
  EXPECT_EQ(monitor("pins").substr(0, 35), "key 12   PC14  lit   (output low)\nk");
  monitor("reset");
  EXPECT_EQ(board.cycles(), 0u);
  // The second word of the vector table holds the reset handler's address, with the Thumb bit set;
  // after a reset the pc stands there.
  EXPECT_EQ(pc(), board.read_u32(vb::kFlashBase + 4) & ~1u);
}

struct BadMonitor {
  const char* command;
  const char* says;
};

TEST_F(GdbBoard, BadMonitorCommandsFailWithTheReason) {
  const BadMonitor cases[] = {
      {"touch 0 10", "'0' is not a key: keys are 1 to 24"},
      {"touch 25 10", "'25' is not a key"},
      {"touch twelve 10", "'twelve' is not a key"},
      {"touch 12 0", "'0' is not a touch strength"},
      {"touch 12 91", "'91' is not a touch strength"},
      {"touch 12 1e", "'1e' is not a touch strength"},
      {"touch 12", "usage: monitor touch KEY STRENGTH"},
      {"release", "usage: monitor release KEY"},
      {"fault 3 melted", "'melted' is not a fault"},
      {"time now", "usage: monitor time"},
      {"trace", "usage: monitor trace on FILE | monitor trace off"},
      {"trace on /nonexistent/dir/t.csv", "cannot write the trace file"},
      {"frobnicate", "unknown monitor command 'frobnicate'"},
  };
  for (const auto& c : cases) {
    const std::string out = monitor(c.command, false);
    EXPECT_NE(out.find(c.says), std::string::npos) << c.command << " said: " << out;
    EXPECT_EQ(out.rfind("monitor: ", 0), 0u) << out;
  }
  // Several of the refused commands name key 12, so this shows that a bad strength leaves the
  // electrode as it was.
  EXPECT_FALSE(board.models().electrodes().touched(11));
}

TEST_F(GdbBoard, TraceWritesThePeripheralAccessesWhileRunning) {
  const std::string path = testing::TempDir() + "gdb_trace.csv";
  EXPECT_NE(monitor("trace on " + path).find(path), std::string::npos);
  const uint32_t at = address("TSC_Start");
  ask(fmt::format("Z0,{:x},2", at));
  // The first run ends on entry to TSC_Start, before its body has executed. The second goes round
  // to the same point and so puts the function's register accesses in the trace.
  cont();
  cont();  // one turn of the main loop: TSC_Start's reads and writes
  EXPECT_NE(monitor("trace off").find("written to " + path), std::string::npos);
  const size_t lines_then = [&] {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    EXPECT_EQ(text.rfind("cycle,time_ms,pc,access,register,value\n", 0), 0u);
    EXPECT_NE(text.find(",write,RCC."), std::string::npos) << text.substr(0, 500);
    EXPECT_NE(text.find(",TIM3.CR1,"), std::string::npos);
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  }();
  EXPECT_GT(lines_then, 20u);
  // The breakpoint is still set, so this runs another turn like the one traced before. Its
  // accesses would raise the line count if tracing were still on.
  cont();
  std::ifstream in(path);
  const size_t lines_now = static_cast<size_t>(std::count(std::istreambuf_iterator<char>(in), {}, '\n'));
  EXPECT_EQ(lines_now, lines_then);  // off: nothing more
  std::remove(path.c_str());
}

TEST_F(GdbBoard, FaultStopsWithSigsegvAndItsCause) {
  const uint32_t at = address("TSC_DataProcessing");
  ask(fmt::format("Z0,{:x},2", at));
  cont();
  ask(fmt::format("z0,{:x},2", at));
  // The function begins with a push, so a stack pointer in unmapped memory makes its very first
  // instruction fault. The breakpoint was removed above so that continuing executes that push.
  EXPECT_EQ(ask("Pd=" + vb::gdb::le_hex(0x30000000)), "OK");
  const auto r = cont();
  ASSERT_EQ(r.size(), 2u);
  // 47 characters reach as far as "(TSC_Data", which covers the full address and the start of the
  // function name and leaves the rest of the message open.
  EXPECT_EQ(console(r).substr(0, 47), fmt::format("HardFault: bus error at PC 0x{:08X} (TSC_DataProcessing)", at).substr(0, 47));
  // Stop signals are hex: 0b is 11, SIGSEGV.
  EXPECT_EQ(r[1].substr(0, 3), "T0b");
  EXPECT_EQ(pc(), at);
}

TEST_F(GdbBoard, InterruptStopsBetweenSlicesAndTimeStandsStillWhileHalted) {
  session.feed(vb::gdb::frame("c"));
  for (int i = 0; i < 10; ++i) session.run_slice();
  const double ran = board.ms();
  EXPECT_NEAR(ran, 10 * 0.5, 0.5);  // ten slices of 0.5 ms (the first ones at the reset clock)
  // The interrupt is a bare byte outside packet framing. The next run_slice answers it with T02,
  // SIGINT, and the equal times below show that this slice advances nothing.
  session.feed("\x03");
  session.run_slice();
  const auto r = replies();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].substr(0, 3), "T02");
  EXPECT_EQ(board.ms(), ran);
  session.run_slice();
  ask("g");
  EXPECT_EQ(board.ms(), ran);
}

class GdbBoardExit : public GdbBoard {
 protected:
  // Uses a firmware image that ends by itself, so cont() returns without a breakpoint.
  GdbBoardExit() : GdbBoard({}, TOUCHKEY_RETURNING_IMAGE) {}
};

TEST_F(GdbBoardExit, SemihostingExitIsTheExitReply) {
  const auto r = cont();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(console(r), "the firmware made the semihosting exit request (reason 0x20026)\n");
  // W is the process-exit reply, here with status 0, in place of a T stop reply.
  EXPECT_EQ(r[1], "W00");
}

// A scenario's events land at their simulated times while the target runs: the
// slices end at each event, and nothing is called while halted.
class GdbBoardScenario : public GdbBoard {
 protected:
  GdbBoardScenario() : GdbBoard(with_events()) {}
  vb::gdb::BoardTargetOptions with_events() {
    vb::gdb::BoardTargetOptions o;
    // Applies the events that are due and returns the time of the next one in ms, or nullopt when
    // none is left. At 0.3 ms it applies the first event and returns 1.25. The 1e-9 allows for
    // rounding in the clock.
    o.between_slices = [this](vb::Board& b) -> std::optional<double> {
      calls.push_back(b.ms());
      while (next < events.size() && events[next] <= b.ms() + 1e-9) applied.push_back({events[next++], b.ms()});
      if (next < events.size()) return events[next];
      return std::nullopt;
    };
    return o;
  }
  // Must be in ascending order, because the callback looks no further than events[next].
  std::vector<double> events{0.3, 1.25, 2.0};
  size_t next = 0;
  std::vector<double> calls;
  std::vector<std::pair<double, double>> applied;  // (due, applied at)
};

TEST_F(GdbBoardScenario, EventsApplyAtTheirSimulatedTimes) {
  session.feed(vb::gdb::frame("c"));
  while (board.ms() < 3.0) session.run_slice();
  session.feed("\x03");
  session.run_slice();
  EXPECT_EQ(replies().size(), 1u);
  ASSERT_EQ(applied.size(), events.size());
  for (const auto& [due, at] : applied) {
    EXPECT_GE(at, due - 1e-9);
    // A slice is normally 0.5 ms, so the event due at 0.3 would come about 0.2 ms late if slices
    // were not cut short at the returned time.
    EXPECT_LT(at - due, 0.001) << due;  // within a microsecond of simulated time
  }
  // The target is halted from here on, so answering requests must leave the number of callback
  // calls unchanged.
  const size_t n = calls.size();
  ask("g");
  monitor("time");
  EXPECT_EQ(calls.size(), n);
}

}  // namespace

namespace {

// Key 12's baseline against key 13's (both untouched at the same count) once
// the warm-up is over: how far a finger left on at the reset moved it. The
// baseline is of the working value, which is inversely proportional to the
// count: a finger that lowers the count by 10 % raises it by 1/0.9.
double baseline_ratio(vb::Board& board) {
  const uint32_t base = board.symbol("TK_STRUCT").address;
  const auto baseline = [&](int key) {
    // TK_BASE_L: the first field of the key's 12-byte record
    const auto b = board.peek_memory(base + static_cast<uint32_t>(key - 1) * 12, 2);
    return static_cast<double>(b[0] | (b[1] << 8));
  };
  return baseline(12) / baseline(13);
}

}  // namespace

// A reset lifts the fingers and clears the faults that monitor commands left,
// so the warm-up takes the untouched counts as the baselines; `reset keep`
// leaves them on, and the baseline is the touched count.
TEST_F(GdbBoard, MonitorResetLiftsFingersAndClearsFaultsUnlessKeep) {
  auto& el = board.models().electrodes();
  monitor("touch 12 10");
  monitor("fault 9 shorted");
  board.run_for_ms(50);
  EXPECT_NE(monitor("reset").find("every finger lifted, every fault cleared"), std::string::npos);
  EXPECT_FALSE(el.touched(11));
  EXPECT_EQ(el.fault(8), vb::ElectrodeFault::None);
  board.run_for_ms(400);
  EXPECT_NEAR(baseline_ratio(board), 1.0, 0.02);

  monitor("touch 12 10");
  EXPECT_NE(monitor("reset keep").find("fingers and faults kept"), std::string::npos);
  EXPECT_TRUE(el.touched(11));
  board.run_for_ms(400);
  EXPECT_NEAR(baseline_ratio(board), 1 / 0.9, 0.02);
  // (a shorted key holds the scan: kept only now, after the baselines)
  monitor("fault 9 shorted");
  monitor("reset keep");
  EXPECT_EQ(el.fault(8), vb::ElectrodeFault::Shorted);
  EXPECT_NE(monitor("reset now", false).find("usage: monitor reset [keep]"), std::string::npos);
}

// The target's events go through the scenario player: the scenario's at their
// times, the monitor's at once, each seen by the player's listeners with its
// source; a reset starts the scenario again from its first event.
TEST(GdbBoardPlayer, ScenarioAndMonitorEventsGoThroughThePlayer) {
  vb::Board board(TOUCHKEY_IMAGE, vb::powered_up());
  vb::ScenarioPlayer player(
      board, vb::Scenario::parse(R"({"duration_ms": 10, "events": [{"at_ms": 1.5, "touch": 9, "strength": 20}]})", "s"));
  std::vector<std::tuple<vb::EventSource, vb::ScenarioEvent::Kind, int, double>> seen;
  player.add_listener([&](const vb::PlayedEvent& e) { seen.emplace_back(e.source, e.event.kind, e.event.keys.at(0), e.ms); });
  player.prepare();
  vb::gdb::BoardTarget target(board, {{}, &player, {}, 0.5});
  board.reset();
  std::string out;
  while (board.ms() < 2.0) ASSERT_FALSE(target.run_slice());
  ASSERT_TRUE(target.monitor("touch 12 10", out)) << out;
  ASSERT_TRUE(target.monitor("fault 3 lost_capture", out)) << out;
  EXPECT_FALSE(target.monitor("release 30", out));
  using K = vb::ScenarioEvent::Kind;
  using S = vb::EventSource;
  const auto scenario_touch = [&](const auto& e) {
    EXPECT_EQ(std::get<0>(e), S::Scenario);
    EXPECT_EQ(std::get<1>(e), K::Touch);
    EXPECT_EQ(std::get<2>(e), 9);
    EXPECT_NEAR(std::get<3>(e), 1.5, 0.001);  // the slice ends at the event
  };
  ASSERT_EQ(seen.size(), 3u) << out;
  scenario_touch(seen[0]);
  EXPECT_EQ(std::get<0>(seen[1]), S::Monitor);
  EXPECT_EQ(std::get<2>(seen[1]), 12);
  EXPECT_GE(std::get<3>(seen[1]), 2.0);
  EXPECT_EQ(std::get<1>(seen[2]), K::Fault);
  EXPECT_TRUE(board.models().electrodes().touched(8));
  EXPECT_EQ(player.played().size(), 3u);

  ASSERT_TRUE(target.monitor("reset", out)) << out;
  EXPECT_TRUE(player.played().empty());
  EXPECT_FALSE(board.models().electrodes().touched(8));
  while (board.ms() < 2.0) ASSERT_FALSE(target.run_slice());
  ASSERT_EQ(seen.size(), 4u);
  scenario_touch(seen[3]);
  EXPECT_TRUE(board.models().electrodes().touched(8));
}

// A scenario's threshold event under the debugger: the board writes it at the
// next TSC_Start and the target runs on, with no stop for the debugger.
TEST(GdbBoardPlayer, AScenariosThresholdIsWrittenWithoutAStop) {
  vb::Board board(TOUCHKEY_IMAGE, vb::powered_up());
  vb::ScenarioPlayer player(
      board, vb::Scenario::parse(R"({"duration_ms": 100, "events": [{"at_ms": 20, "threshold": 33, "key": 12}]})", "s"));
  player.prepare();
  vb::gdb::BoardTarget target(board, {{}, &player, {}, 0.5});
  board.reset();
  while (board.ms() < 60) ASSERT_FALSE(target.run_slice()) << "at " << board.ms() << " ms";
  EXPECT_EQ(vb::key_thresholds(board)[11], 33);
  EXPECT_FALSE(player.writes().pending());
}
