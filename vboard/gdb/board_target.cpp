/*
 * Puts a simulated board behind the interface that a GDB session drives. Register, memory,
 * breakpoint and watchpoint requests go to the board, and stopped() turns the way the board halted
 * into the event the client is told. The target keeps its own list of the breakpoints and
 * watchpoints it set, so that on_detach() can take them out again. Scenario events and the monitor
 * commands for fingers and faults share one player, which run_slice() serves before each stretch
 * of simulated time. serve() joins board, target and server and blocks until the server returns.
 */
#include "vboard/gdb/board_target.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <sstream>

#include "vboard/error.h"
#include "vboard/gdb/server.h"

namespace vb::gdb {

namespace {

constexpr uint32_t kExitApplication = 0x20026;  // ADP_Stopped_ApplicationExit

vb::WatchKind board_kind(WatchType t) {
  switch (t) {
    case WatchType::Write: return vb::WatchKind::Write;
    case WatchType::Read: return vb::WatchKind::Read;
    case WatchType::Access: return vb::WatchKind::Access;
  }
  return vb::WatchKind::Access;
}

// Runs of blanks give no empty words, and quotes have no meaning, so an argument cannot contain a
// blank.
std::vector<std::string> words(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> w;
  for (std::string x; in >> x;) w.push_back(x);
  return w;
}

// A whole token as a number, or nothing.
template <typename T>
std::optional<T> number(const std::string& s) {
  T v{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Both tests are needed: from_chars stops without an error at the first character it cannot use,
  // so "12x" would otherwise pass as 12. An empty string fails with an error code.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// "KEY" of a monitor command: 1..24, the channel is KEY - 1.
int key_channel(const std::string& s) {
  const auto k = number<int>(s);
  if (!k || *k < 1 || *k > Electrodes::kChannels) {
    throw Error(fmt::format("'{}' is not a key: keys are 1 to {}", s, Electrodes::kChannels));
  }
  return *k - 1;
}

}  // namespace

const char* BoardTarget::help() {
  return "monitor commands of the virtual board:\n"
         "  help                     this list\n"
         "  reset [keep]             reset the board; halted at the reset entry (then: flushregs);\n"
         "                           fingers lifted, faults cleared, the scenario from its start\n"
         "                           (keep: fingers and faults stay)\n"
         "  time                     simulated time and cycles since reset, core clock\n"
         "  pins                     the watched outputs (LEDs), lit or dark\n"
         "  touch KEY STRENGTH       finger on key 1..24, pulse count STRENGTH % lower (above 0, at most 90)\n"
         "  release KEY              finger off the key\n"
         "  fault KEY shorted|stuck_high|lost_capture|none\n"
         "                           an electrode fault on the key, or none\n"
         "  trace on FILE            every peripheral access as CSV, from now on\n"
         "  trace off                stop tracing\n"
         "Time is simulated: it passes only while the target runs.\n";
}

// The player is read from options_, as the parameter has been moved from by then. Without a player
// from the caller, the target makes one with an empty scenario, so the other methods use player_
// without a null check.
BoardTarget::BoardTarget(Board& board, BoardTargetOptions options)
    : board_(board), options_(std::move(options)), player_(options_.player) {
  if (player_ == nullptr) {
    own_player_ = std::make_unique<ScenarioPlayer>(board_, Scenario{});
    player_ = own_player_.get();
  }
  // Written as a negated comparison so that NaN is refused too. The throw comes before the board
  // is marked as attached, which matters because no destructor runs after a failed constructor.
  if (!(options_.slice_ms > 0)) throw Error(fmt::format("GDB server: a slice of {} ms: it must be above 0", options_.slice_ms));
  board_.set_debugger_attached(true);
}

// The trace has to stop here: its sink captures this object and would outlive it on the board's
// bus.
BoardTarget::~BoardTarget() {
  on_detach();
  trace_off();
  board_.set_debugger_attached(false);
}

// The board holds one breakpoint per address whatever the count, so each address is removed once.
// Both lists end up empty, which makes a second call, for example from the destructor, do nothing.
void BoardTarget::on_detach() {
  // A client that went away without removing its breakpoints leaves none behind.
  for (const auto& [address, count] : breakpoints_) board_.remove_breakpoint(address);
  breakpoints_.clear();
  for (const auto& w : watches_) board_.remove_watchpoint(w.address, w.size, board_kind(w.type));
  watches_.clear();
}

// GDB's register numbers (the target description) are the core's CoreReg values.
static_assert(kRegisterCount == static_cast<int>(kCoreRegCount));
// read_register and write_register cast GDB's number straight to CoreReg, so a different order in
// either would hand out the wrong register; these checks stop the build instead.
static_assert(kRegSp == static_cast<int>(CoreReg::SP) && kRegLr == static_cast<int>(CoreReg::LR) &&
              kRegPc == static_cast<int>(CoreReg::PC) && kRegXpsr == static_cast<int>(CoreReg::XPSR));
static_assert(static_cast<int>(CoreReg::MSP) == kRegXpsr + 1 && static_cast<int>(CoreReg::PSP) == kRegXpsr + 2 &&
              static_cast<int>(CoreReg::PRIMASK) == kRegXpsr + 3 && static_cast<int>(CoreReg::CONTROL) == kRegXpsr + 4);

// n is not checked here; the session refuses numbers outside the register table before it calls.
uint32_t BoardTarget::read_register(int n) { return board_.reg(static_cast<CoreReg>(n)); }

void BoardTarget::write_register(int n, uint32_t value) { board_.set_reg(static_cast<CoreReg>(n), value); }

// Tries the whole range at once and falls back to single bytes only when that throws. With 8 bytes
// asked and the sixth unreadable, the result has 5 bytes; an empty one means that the first byte
// failed, which the session answers with an error.
std::vector<uint8_t> BoardTarget::read_memory(uint32_t address, uint32_t size) {
  try {
    return board_.peek_memory(address, size);
  } catch (const Error&) {
  }
  // Something in the range cannot be read: as much as can, from the start.
  std::vector<uint8_t> out;
  for (uint32_t i = 0; i < size; ++i) {
    try {
      out.push_back(board_.peek_memory(address + i, 1).at(0));
    } catch (const Error&) {
      break;
    }
  }
  return out;
}

bool BoardTarget::write_memory(uint32_t address, const std::vector<uint8_t>& bytes) {
  try {
    board_.poke_memory(address, bytes);
    return true;
  } catch (const Error&) {
    return false;
  }
}

bool BoardTarget::insert_breakpoint(BreakType, uint32_t address) {
  // Kept by the core, flash untouched; Z0 and Z1 are the same thing here.
  address &= ~1u;
  // Counts insertions per address, since Z0 and Z1 share one entry: the board is told at the
  // first, and remove_breakpoint tells it again when the count is back at 0. Bit 0, the Thumb bit,
  // is cleared in both, so 0x08000101 and 0x08000100 are one breakpoint.
  if (breakpoints_[address]++ == 0) board_.add_breakpoint(address);
  return true;
}

bool BoardTarget::remove_breakpoint(BreakType, uint32_t address) {
  address &= ~1u;
  auto it = breakpoints_.find(address);
  if (it == breakpoints_.end()) return false;
  if (--it->second == 0) {
    board_.remove_breakpoint(address);
    breakpoints_.erase(it);
  }
  return true;
}

bool BoardTarget::insert_watchpoint(WatchType type, uint32_t address, uint32_t size) {
  try {
    board_.add_watchpoint(address, size, board_kind(type));
  } catch (const Error&) {
    return false;
  }
  // Recorded only after the board has accepted it, so a refused watchpoint is not removed later by
  // on_detach().
  watches_.push_back({type, address, size});
  return true;
}

// Type, address and size all have to match an earlier insertion. Inserting the same watchpoint
// twice makes two entries, and each removal takes one.
bool BoardTarget::remove_watchpoint(WatchType type, uint32_t address, uint32_t size) {
  auto it = std::find_if(watches_.begin(), watches_.end(),
                         [&](const Watch& w) { return w.type == type && w.address == address && w.size == size; });
  if (it == watches_.end()) return false;
  board_.remove_watchpoint(address, size, board_kind(type));
  watches_.erase(it);
  return true;
}

StopEvent BoardTarget::step() { return stopped(board_.step()); }

// Runs the board up to the next moment at which something outside it has to act, at most one
// slice. Returning nothing means that the target is still running and the session should call
// again; between calls the session can see an interrupt.
std::optional<StopEvent> BoardTarget::run_slice() {
  player_->apply_due();
  std::optional<double> next = player_->next_event_ms();
  if (options_.between_slices) {
    const std::optional<double> theirs = options_.between_slices(board_);
    // The earlier of the two times wins, and a missing one does not count.
    if (theirs) next = std::min(next.value_or(*theirs), *theirs);
  }
  const double now = board_.ms();
  double end = now + options_.slice_ms;
  // With now at 10 ms, a slice of 5 ms and an event at 12.5 ms, the board runs 2.5 ms. An event
  // that is not later than now is passed over, as it would give a run of no or negative length.
  if (next && *next > now) end = std::min(end, *next);
  const Stop s = board_.run_for_ms(end - now);
  if (s == Stop::Deadline) return std::nullopt;
  // The player's breakpoint on TSC_Start, for a scenario's threshold or
  // setting: written, and the target runs on.
  if (s == Stop::Breakpoint && player_->apply_writes()) return std::nullopt;
  return stopped(s);
}

StopEvent BoardTarget::stopped(Stop stop) {
  switch (stop) {
    case Stop::Watchpoint: {
      const uint32_t hit = board_.watch_hit().value_or(0);
      // The access may start below the watched range (a word store over a watched
      // byte): report the watched address it covers, as GDB matches the range.
      for (const auto& w : watches_) {
        // The first test keeps the unsigned subtraction from wrapping. This loop goes through the
        // whole list before the next one starts, so a watchpoint that contains the address wins
        // over one that merely lies close above it.
        if (hit >= w.address && hit - w.address < w.size) return StopEvent::watched(w.type, hit);
      }
      for (const auto& w : watches_) {
        // A word store at 0x20000000 with a byte watched at 0x20000002 lands here: the distance 2
        // is below 4, the widest access considered, and 0x20000002 is reported.
        if (w.address > hit && w.address - hit < 4) return StopEvent::watched(w.type, w.address);
      }
      return StopEvent::trap();
    }
    case Stop::Fault:
      return StopEvent::signalled(kSigSegv, fault_text());
    case Stop::Bkpt: {
      const uint32_t pc = board_.pc();
      return StopEvent::signalled(kSigTrap, fmt::format("BKPT instruction at PC 0x{:08X} ({})\n", pc, board_.where(pc)));
    }
    case Stop::Exit: {
      const uint32_t reason = board_.exit_reason().value_or(0);
      // The client sees exit code 0 for the normal application exit and 1 for another reason, a
      // missing one included.
      StopEvent e = StopEvent::exited(reason == kExitApplication ? 0 : 1);
      e.console = fmt::format("the firmware made the semihosting exit request (reason 0x{:X})\n", reason);
      return e;
    }
    default:
      return StopEvent::trap();
  }
}

std::string BoardTarget::fault_text() const {
  const auto f = board_.last_fault();
  if (!f) return "HardFault\n";
  std::string m = fmt::format("HardFault: {} at PC 0x{:08X} ({})", fault_cause_text(f->cause), f->pc, board_.where(f->pc));
  // A bus error's detail takes the place of the access description. Without a detail the access
  // itself is spelled out, as in ", write of 4 bytes at 0x20000001"; for the other causes a detail
  // is added at the end.
  if (f->cause == FaultCause::BusError && !f->detail.empty()) return m + ": " + f->detail + "\n";
  if (f->cause == FaultCause::BusError || f->cause == FaultCause::UnalignedAccess) {
    m += fmt::format(", {} of {} bytes at 0x{:08X}", f->write ? "write" : "read", f->width, f->address);
  } else if (f->cause == FaultCause::FetchError) {
    m += fmt::format(", fetch from 0x{:08X}", f->address);
  }
  if (!f->detail.empty()) m += ": " + f->detail;
  return m + "\n";
}

std::string BoardTarget::time_text() const {
  return fmt::format("simulated time {:.6f} ms, {} cycles since reset, core clock {} MHz\n", board_.ms(),
                     board_.cycles(), static_cast<double>(board_.clock().hz()) / 1e6);
}

std::string BoardTarget::pins_text() const {
  if (options_.pins.empty()) return "no outputs are watched\n";
  std::string s;
  for (const auto& p : options_.pins) {
    const Gpio& g = board_.models().gpio(p.port);
    const auto level = g.level(p.pin);
    // An active-low output is lit when its level is low. A pin that is not driven as an output has
    // no level and counts as dark.
    const bool lit = level && *level == !p.active_low;
    s += fmt::format("{:<8} P{}{:<3} {}  ({})\n", p.label, p.port, p.pin, lit ? "lit " : "dark",
                     level ? (*level ? "output high" : "output low") : "not an output");
  }
  return s;
}

// A trace already running is closed first, so a second call changes the file. If the new file
// cannot be opened, tracing is left off. The header goes out before the sink is set, which keeps
// it the first row.
void BoardTarget::trace_on(const std::string& path) {
  trace_off();
  trace_.open(path);
  if (!trace_) throw Error(fmt::format("trace: {}: cannot write the trace file", path));
  trace_path_ = path;
  trace_ << Board::kTraceHeader;
  board_.bus().set_sink([this](const Access& a) { trace_ << board_.trace_row(a); });
}

void BoardTarget::trace_off() {
  // Leaves the bus alone when no trace is open, so a sink set by someone else stays.
  if (!trace_.is_open()) return;
  // Detached before the file is closed, so no access is written to a closed stream.
  board_.bus().set_sink(nullptr);
  trace_.close();
  trace_path_.clear();
}

// Appends its answer or its error text to out. Only Error is caught here; another exception
// travels on to the session, which answers it as a failed request.
bool BoardTarget::monitor(const std::string& command, std::string& out) {
  const auto w = words(command);
  try {
    if (w.empty() || (w[0] == "help" && w.size() == 1)) {
      out += help();
      return true;
    }
    const std::string& c = w[0];
    // n counts the command word too: "touch 3 40" has three.
    auto arity = [&](size_t n, const char* usage) {
      if (w.size() != n) throw Error(fmt::format("usage: monitor {}", usage));
    };
    auto& el = board_.models().electrodes();
    if (c == "reset") {
      const bool keep = w.size() == 2 && w[1] == "keep";
      // A misspelt keep ends in the usage text, not in a reset that lifts the fingers.
      if (w.size() > 2 || (w.size() == 2 && !keep)) throw Error("usage: monitor reset [keep]");
      board_.reset();
      player_->restart(keep);
      const uint32_t pc = board_.pc();
      // GDB gets no stop reply for a monitor command and goes on showing the registers it has
      // cached, hence the hint about flushregs.
      out += fmt::format("reset: halted at the reset entry, PC 0x{:08X} ({}); {}; 'flushregs' shows the new registers\n",
                         pc, board_.where(pc),
                         keep ? "fingers and faults kept" : "every finger lifted, every fault cleared");
    } else if (c == "time") {
      arity(1, "time");
      out += time_text();
    } else if (c == "pins") {
      arity(1, "pins");
      out += pins_text();
    } else if (c == "touch") {
      arity(3, "touch KEY STRENGTH");
      const int channel = key_channel(w[1]);
      const auto strength = number<double>(w[2]);
      // The negated comparison also refuses "nan", which from_chars accepts as a number.
      if (!strength || !(*strength > 0) || *strength > 90) {
        throw Error(fmt::format("'{}' is not a touch strength: above 0, at most 90 (percent)", w[2]));
      }
      // Events number keys from 1, the electrode model numbers channels from 0; channel + 1 goes
      // back to the user's number.
      player_->inject({0, ScenarioEvent::Kind::Touch, {channel + 1}, {*strength}, {}}, EventSource::Monitor);
      out += fmt::format("key {} touched: pulse count {}% lower ({:.0f} instead of {:.0f}) at {:.3f} ms\n",
                         channel + 1, *strength, el.modelled_count(channel), el.untouched_count(channel), board_.ms());
    } else if (c == "release") {
      arity(2, "release KEY");
      const int channel = key_channel(w[1]);
      player_->inject({0, ScenarioEvent::Kind::Release, {channel + 1}, {}, {}}, EventSource::Monitor);
      out += fmt::format("key {} released at {:.3f} ms\n", channel + 1, board_.ms());
    } else if (c == "fault") {
      arity(3, "fault KEY shorted|stuck_high|lost_capture|none");
      const int channel = key_channel(w[1]);
      const std::optional<ElectrodeFault> f = fault_from_name(w[2]);
      // The lookup only checks the word; the event carries the word itself.
      if (!f) throw Error(fmt::format("'{}' is not a fault: shorted, stuck_high, lost_capture or none", w[2]));
      player_->inject({0, ScenarioEvent::Kind::Fault, {channel + 1}, {}, w[2]}, EventSource::Monitor);
      out += fmt::format("key {}: fault {}\n", channel + 1, w[2]);
    } else if (c == "trace") {
      if (w.size() == 3 && w[1] == "on") {
        trace_on(w[2]);
        out += fmt::format("trace: every peripheral access to {}\n", w[2]);
      } else if (w.size() == 2 && w[1] == "off") {
        // Copied first, because trace_off() clears the path.
        const std::string was = trace_path_;
        trace_off();
        out += was.empty() ? "trace: was off\n" : fmt::format("trace: off, written to {}\n", was);
      } else {
        throw Error("usage: monitor trace on FILE | monitor trace off");
      }
    } else {
      throw Error(fmt::format("unknown monitor command '{}' ('monitor help' lists them)", c));
    }
    return true;
  } catch (const Error& e) {
    out += fmt::format("monitor: {}\n", e.what());
    return false;
  }
}

int serve(Board& board, const ServeOptions& options) {
  // A slice that is not above 0 throws here, before the server is built.
  BoardTarget target(board, {options.pins, options.player, options.between_slices, options.slice_ms});
  ServerOptions so;
  so.host = options.host;
  so.port = options.port;
  so.once = options.once;
  so.log = options.out;
  Server server(so);
  if (options.out != nullptr) {
    const std::string elf = options.elf_hint.empty() ? board.image().path() : options.elf_hint;
    // For a loopback host the short form ":PORT" is enough, as GDB takes a missing host for the
    // local machine. The port is asked of the server, so this text has to come after it is built.
    const std::string where = is_loopback(options.host) ? fmt::format(":{}", server.port())
                                                        : fmt::format("{}:{}", options.host, server.port());
    *options.out << fmt::format("GDB server on {}:{}, the board halted; debug with: gdb-multiarch {} -ex 'target remote {}'\n",
                                options.host, server.port(), elf, where)
                 << std::flush;
  }
  server.run(target);
  return 0;
}

}  // namespace vb::gdb
