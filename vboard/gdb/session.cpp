/*
 * Speaks GDB's remote serial protocol with one client and turns its packets into calls on a
 * Target. Bytes enter through feed(), the framer makes events of them, and on_packet() sends
 * whatever dispatch() returns; an empty optional there means that the reply is sent elsewhere or
 * not at all. A continue only sets running_, after which the owner has to call run_slice() until a
 * stop is reported. Packets that arrive meanwhile wait in a queue that stopped() works off.
 * finished_ ends the session after a kill, a detach or a lost client.
 */
#include "vboard/gdb/session.h"

#include <fmt/format.h>

#include <array>
#include <exception>

namespace vb::gdb {

namespace {

// The position is GDB's register number, used by the target description and by the g, G, p and P
// packets, so the order must stay that of the core's registers.
constexpr std::array<const char*, kRegisterCount> kRegisterNames{
    "r0", "r1", "r2",  "r3", "r4", "r5", "r6",   "r7",   "r8",      "r9",     "r10",
    "r11", "r12", "sp", "lr", "pc", "xpsr", "msp", "psp", "primask", "control"};

// GDB takes each of these as a failure; the number tells the causes apart. E05 is a break or watch
// request the target turned down, E06 an exception while a packet was handled, and E07 an attempt
// to resume after the program has exited.
const std::string kErrMalformed = "E01";
const std::string kErrMemory = "E02";
const std::string kErrTooLong = "E03";
const std::string kErrNoSuch = "E04";
const std::string kErrRefused = "E05";
const std::string kErrFailed = "E06";
const std::string kErrExited = "E07";

// "a,b" into two hex numbers.
bool split_pair(std::string_view s, uint32_t& a, uint32_t& b) {
  const size_t comma = s.find(',');
  if (comma == std::string_view::npos) return false;
  const auto x = parse_hex_u32(s.substr(0, comma));
  const auto y = parse_hex_u32(s.substr(comma + 1));
  if (!x || !y) return false;
  a = *x;
  b = *y;
  return true;
}

// A range that wraps past the top of the address space is malformed.
bool fits(uint32_t address, uint32_t size) { return size == 0 || address + (size - 1) >= address; }

}  // namespace

const char* register_name(int n) {
  return n >= 0 && n < kRegisterCount ? kRegisterNames[static_cast<size_t>(n)] : "?";
}

// Built at the first call and kept, so xfer_features can hand it out in pieces that belong
// together. Registers 0 to 16 go into the core feature and 17 to 20 into the system one, with the
// numbers written out to match the register packets.
const std::string& target_xml() {
  static const std::string xml = [] {
    std::string s =
        "<?xml version=\"1.0\"?>\n"
        "<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n"
        "<target version=\"1.0\">\n"
        "  <architecture>arm</architecture>\n"
        "  <feature name=\"org.gnu.gdb.arm.m-profile\">\n";
    for (int n = 0; n <= kRegXpsr; ++n) {
      const char* type = n == kRegSp ? "data_ptr" : n == kRegPc ? "code_ptr" : "int";
      s += fmt::format("    <reg name=\"{}\" bitsize=\"32\" regnum=\"{}\" type=\"{}\"{}/>\n", register_name(n), n,
                       type, n == kRegXpsr ? "" : " group=\"general\"");
    }
    s += "  </feature>\n  <feature name=\"org.gnu.gdb.arm.m-system\">\n";
    for (int n = kRegXpsr + 1; n < kRegisterCount; ++n) {
      const char* type = n <= kRegXpsr + 2 ? "data_ptr" : "int";
      s += fmt::format("    <reg name=\"{}\" bitsize=\"32\" regnum=\"{}\" type=\"{}\" group=\"system\"/>\n",
                       register_name(n), n, type);
    }
    s += "  </feature>\n</target>\n";
    return s;
  }();
  return xml;
}

// The framer gets the same limit that qSupported announces to the client.
Session::Session(Target& target, Send send, size_t packet_size)
    : target_(target), send_(std::move(send)), packet_size_(packet_size), framer_(packet_size) {}

void Session::feed(const uint8_t* data, size_t size) {
  std::vector<Incoming> in;
  framer_.feed(data, size, in);
  for (auto& e : in) {
    // Tested for each event, as an earlier packet in the same buffer may have been a kill or a
    // detach; what follows it is dropped.
    if (finished_) return;
    switch (e.kind) {
      case Incoming::Kind::Packet:
        // The ack goes out before the packet is handled, because the client expects it ahead of
        // the reply.
        if (ack_mode_) send_("+");
        if (running_) {
          // All-stop: nothing but the interrupt byte is expected while running.
          // Bounded, so a client cannot fill memory.
          if (waiting_.size() < 64) waiting_.push_back(std::move(e.payload));
        } else {
          on_packet(e.payload);
        }
        break;
      case Incoming::Kind::BadChecksum:
        if (ack_mode_) send_("-");
        break;
      case Incoming::Kind::Oversized:
        // Acknowledged although it is unusable, since a resend would be just as long. While the
        // target runs no error is sent, as the client is then waiting for a stop reply.
        if (ack_mode_) send_("+");
        if (!running_) send_packet(kErrTooLong);
        break;
      case Incoming::Kind::Ack:
        last_sent_.clear();
        resends_ = 0;
        break;
      case Incoming::Kind::Nack:
        // At most three resends for one packet; after that a further "-" is ignored. send_packet()
        // starts the count again.
        if (ack_mode_ && !last_sent_.empty() && resends_ < 3) {
          ++resends_;
          send_(last_sent_);
        }
        break;
      case Incoming::Kind::Interrupt:
        // An interrupt byte while halted is dropped; kept, it would stop the next run at once.
        if (running_) interrupt_ = true;
        break;
    }
  }
}

// An exception does not leave the session: its text goes to the client's console, and the client
// still gets an answer instead of waiting for one.
void Session::on_packet(const std::string& payload) {
  std::optional<std::string> reply;
  try {
    reply = dispatch(payload);
  } catch (const std::exception& ex) {
    console(fmt::format("error: {}\n", ex.what()));
    reply = kErrFailed;
  }
  if (reply) send_packet(*reply);
}

void Session::run_slice() {
  if (!running_) return;
  // Looked at before each slice, so an interrupt takes effect after the slice in progress.
  if (interrupt_) {
    interrupt_ = false;
    stopped(StopEvent::signalled(kSigInt));
    return;
  }
  std::optional<StopEvent> stop;
  try {
    stop = target_.run_slice();
  } catch (const std::exception& ex) {
    // Reported as a stop, because a client that has sent a continue waits for a stop reply and for
    // nothing else.
    stop = StopEvent::signalled(kSigSegv, fmt::format("error: {}\n", ex.what()));
  }
  if (stop) stopped(*stop);
}

void Session::client_gone() {
  running_ = false;
  interrupt_ = false;
  waiting_.clear();
  finished_ = true;
  // May be the second on_detach() after a k or D packet, so the target has to accept being
  // detached twice.
  target_.on_detach();
}

// Clears running_ first, so the queued packets below are handled and not queued again. Console
// text goes before the stop reply, as GDB expects it while it still waits for the stop.
void Session::stopped(const StopEvent& e) {
  running_ = false;
  last_stop_ = e;
  if (e.kind == StopEvent::Kind::Exited) exited_ = true;
  if (!e.console.empty()) console(e.console);
  send_packet(stop_reply(e));
  // Ends early when a queued packet resumes the target or ends the session. A queued step comes
  // back into this method and works off the rest there, which is why the packet is taken out of
  // the queue before it is handled.
  while (!running_ && !finished_ && !waiting_.empty()) {
    const std::string p = std::move(waiting_.front());
    waiting_.pop_front();
    on_packet(p);
  }
}

// A write watchpoint hit at 0x20000010 starts as "T05watch:20000010;thread:1;", followed by
// registers 0d, 0e and 0f. An exit gives "W00" or another code.
std::string Session::stop_reply(const StopEvent& e) {
  if (e.kind == StopEvent::Kind::Exited) return fmt::format("W{:02x}", e.exit_code);
  std::string r = fmt::format("T{:02x}", e.signal & 0xFF);
  if (e.watch) {
    const char* what = *e.watch == WatchType::Write ? "watch" : *e.watch == WatchType::Read ? "rwatch" : "awatch";
    r += fmt::format("{}:{:x};", what, e.watch_address);
  }
  r += "thread:1;";
  // The registers GDB reads first at every stop, so it needs no round trip for
  // them; without them when the target cannot tell (GDB then asks).
  try {
    // Collected apart from r, so a read that fails halfway leaves no partial list in the reply.
    std::string regs;
    for (int n : {kRegSp, kRegLr, kRegPc}) regs += fmt::format("{:02x}:{};", n, le_hex(target_.read_register(n)));
    r += regs;
  } catch (const std::exception&) {
  }
  return r;
}

void Session::console(std::string_view text) {
  // O packets, each within the packet size.
  const size_t chunk = (packet_size_ - 1) / 2;
  for (size_t i = 0; i < text.size(); i += chunk) send_packet("O" + to_hex(text.substr(i, chunk)));
}

void Session::send_packet(std::string_view payload) {
  std::string framed = frame(payload);
  send_(framed);
  if (ack_mode_) {
    // Kept as framed, so a "-" from the client is answered with the same bytes.
    last_sent_ = std::move(framed);
    resends_ = 0;
  }
}

// An empty string is the protocol's answer for an unsupported packet, so GDB falls back to another
// way. No value means that nothing is to be sent now.
std::optional<std::string> Session::dispatch(const std::string& p) {
  // Needed ahead of the lines below, as both p[0] and substr(1) rely on a first character.
  if (p.empty()) return std::string();
  const std::string_view args = std::string_view(p).substr(1);
  switch (p[0]) {
    case '?':
      return stop_reply(last_stop_);
    case 'g':
      return read_registers();
    case 'G':
      return write_registers(args);
    case 'p':
      return read_register(args);
    case 'P':
      return write_register(args);
    case 'm':
      return read_memory(args);
    case 'M':
      return write_memory_hex(args);
    case 'X':
      return write_memory_binary(args);
    case 'Z':
      return point(true, args);
    case 'z':
      return point(false, args);
    case 'c':
    case 's': {
      std::optional<uint32_t> at;
      if (!args.empty()) {
        at = parse_hex_u32(args);
        if (!at) return kErrMalformed;
      }
      return resume(p[0], at);
    }
    case 'C':
    case 'S': {
      // The signal is not delivered (a bare-metal core has none); an address may follow.
      const size_t semi = args.find(';');
      // Without a semicolon find gives npos, and substr then takes the whole text as the signal.
      if (!parse_hex_u32(args.substr(0, semi))) return kErrMalformed;
      std::optional<uint32_t> at;
      if (semi != std::string_view::npos) {
        at = parse_hex_u32(args.substr(semi + 1));
        if (!at) return kErrMalformed;
      }
      return resume(p[0] == 'C' ? 'c' : 's', at);
    }
    case 'H':  // one thread: any selection is it
    case 'T':
      return std::string("OK");
    case 'k':
      // A kill gets no reply, while a detach is answered OK. That answer still goes out, since
      // on_packet() sends it without looking at finished_.
      finished_ = true;
      target_.on_detach();
      return std::nullopt;
    case 'D':
      finished_ = true;
      target_.on_detach();
      return std::string("OK");
    case 'q':
    case 'Q':
      return query(p);
    case 'v':
      return v_packet(p);
    default:
      return std::string();
  }
}

std::optional<std::string> Session::query(const std::string& p) {
  const std::string_view q(p);
  if (q.starts_with("qSupported")) {
    // The size is given in hex, so 4096 is announced as 1000.
    return fmt::format("PacketSize={:x};qXfer:features:read+;QStartNoAckMode+;vContSupported+", packet_size_);
  }
  if (q == "QStartNoAckMode") {
    // The OK still goes out under the old rules (and gets its ack).
    send_packet("OK");
    ack_mode_ = false;
    last_sent_.clear();
    return std::nullopt;
  }
  if (q.starts_with("qXfer:features:read:")) return xfer_features(q.substr(20));
  if (q.starts_with("qRcmd,")) return monitor(q.substr(6));
  // "1" says that the session attached to something already there, so GDB detaches on quitting
  // instead of killing it.
  if (q == "qAttached" || q.starts_with("qAttached:")) return std::string("1");
  if (q == "qC") return std::string("QC1");
  if (q == "qfThreadInfo") return std::string("m1");
  // Ends the thread list that the line above began with thread 1.
  if (q == "qsThreadInfo") return std::string("l");
  if (q == "qOffsets") return std::string("Text=0;Data=0;Bss=0");
  if (q.starts_with("qSymbol")) return std::string("OK");
  return std::string();
}

std::optional<std::string> Session::v_packet(const std::string& p) {
  const std::string_view v(p);
  if (v == "vMustReplyEmpty") return std::string();
  if (v == "vCont?") return std::string("vCont;c;C;s;S;t");
  if (v.starts_with("vCont;")) {
    // One thread: the first action decides (GDB lists the thread's own first).
    std::string_view action = v.substr(6);
    action = action.substr(0, action.find(';'));
    // Taken before the action is cut at the colon: "s:1;c" becomes "s:1", then thread "1" and
    // action "s". No thread at all is accepted as well.
    const std::string_view thread = action.find(':') == std::string_view::npos ? "" : action.substr(action.find(':') + 1);
    action = action.substr(0, action.find(':'));
    if (!thread.empty() && thread != "1" && thread != "-1" && thread != "p1.1" && thread != "p1.-1") {
      return kErrMalformed;
    }
    if (action.empty()) return kErrMalformed;
    switch (action[0]) {
      case 'c':
      case 's':
        if (action.size() != 1) return kErrMalformed;
        return resume(action[0], std::nullopt);
      case 'C':
      case 'S':
        if (!parse_hex_u32(action.substr(1))) return kErrMalformed;
        return resume(action[0] == 'C' ? 'c' : 's', std::nullopt);
      case 't':
        // Halted already (all-stop): report it as stopped with no signal.
        if (action.size() != 1) return kErrMalformed;
        // Stored too, so that a later "?" gives the same answer.
        last_stop_ = StopEvent::signalled(0);
        return stop_reply(last_stop_);
      default:
        return kErrMalformed;
    }
  }
  if (v.starts_with("vKill")) {
    finished_ = true;
    target_.on_detach();
    return std::string("OK");
  }
  return std::string();
}

// A step is carried out here and its reply sent by stopped(); a continue only marks the target as
// running and leaves the work to run_slice(). Both return no value, as the stop reply is the
// answer.
std::optional<std::string> Session::resume(char action, std::optional<uint32_t> at) {
  // Tested before the PC is written, so a refused resume changes nothing.
  if (exited_) return kErrExited;
  if (at) target_.write_register(kRegPc, *at);
  if (action == 's') {
    StopEvent e;
    try {
      e = target_.step();
    } catch (const std::exception& ex) {
      e = StopEvent::signalled(kSigSegv, fmt::format("error: {}\n", ex.what()));
    }
    stopped(e);
    return std::nullopt;
  }
  running_ = true;
  // Drops an interrupt left from before this run.
  interrupt_ = false;
  return std::nullopt;
}

std::string Session::read_registers() {
  std::string r;
  r.reserve(kRegisterCount * 8);
  for (int n = 0; n < kRegisterCount; ++n) r += le_hex(target_.read_register(n));
  return r;
}

std::string Session::write_registers(std::string_view hex) {
  // Fewer registers than the full set are allowed and fill the table from r0 on; each takes 8
  // digits.
  if (hex.empty() || hex.size() % 8 != 0 || hex.size() > kRegisterCount * 8) return kErrMalformed;
  std::vector<uint32_t> values;
  for (size_t i = 0; i < hex.size(); i += 8) {
    const auto v = parse_le_hex(hex.substr(i, 8));
    if (!v) return kErrMalformed;
    values.push_back(*v);
  }
  // Written only after the whole text has parsed, so a malformed packet changes no register.
  for (size_t n = 0; n < values.size(); ++n) target_.write_register(static_cast<int>(n), values[n]);
  return "OK";
}

std::string Session::read_register(std::string_view args) {
  const auto n = parse_hex_u32(args);
  if (!n) return kErrMalformed;
  // With 21 registers, "p14" (20 in hex) is the last one accepted and "p15" gives E04.
  if (*n >= kRegisterCount) return kErrNoSuch;
  return le_hex(target_.read_register(static_cast<int>(*n)));
}

std::string Session::write_register(std::string_view args) {
  const size_t eq = args.find('=');
  if (eq == std::string_view::npos) return kErrMalformed;
  const auto n = parse_hex_u32(args.substr(0, eq));
  const auto v = parse_le_hex(args.substr(eq + 1));
  if (!n || !v) return kErrMalformed;
  if (*n >= kRegisterCount) return kErrNoSuch;
  // The number is plain hex but the value is in target byte order: "f=00010008" sets the PC to
  // 0x08000100.
  target_.write_register(static_cast<int>(*n), *v);
  return "OK";
}

std::string Session::read_memory(std::string_view args) {
  uint32_t address = 0, size = 0;
  if (!split_pair(args, address, size)) return kErrMalformed;
  if (size == 0) return "";
  // A shorter read than asked is a valid answer: the client asks for the rest.
  size = std::min<uint32_t>(size, static_cast<uint32_t>(packet_size_ / 2));
  // A read over the top of the address space is shortened where a write is refused: at 0xFFFFFFF0
  // with 32 bytes asked, 0 - address leaves 16.
  if (!fits(address, size)) size = 0u - address;
  const auto bytes = target_.read_memory(address, size);
  if (bytes.empty()) return kErrMemory;
  return to_hex(bytes);
}

std::string Session::write_memory_hex(std::string_view args) {
  const size_t colon = args.find(':');
  if (colon == std::string_view::npos) return kErrMalformed;
  uint32_t address = 0, size = 0;
  if (!split_pair(args.substr(0, colon), address, size)) return kErrMalformed;
  const auto data = from_hex(args.substr(colon + 1));
  // The announced length has to equal the decoded data, so a cut packet is refused before it
  // reaches the target.
  if (!data || data->size() != size || !fits(address, size)) return kErrMalformed;
  if (size == 0) return "OK";
  return target_.write_memory(address, std::vector<uint8_t>(data->begin(), data->end())) ? "OK" : kErrMemory;
}

std::string Session::write_memory_binary(std::string_view args) {
  const size_t colon = args.find(':');
  if (colon == std::string_view::npos) return kErrMalformed;
  uint32_t address = 0, size = 0;
  if (!split_pair(args.substr(0, colon), address, size)) return kErrMalformed;
  const auto data = unescape_binary(args.substr(colon + 1));
  // The length counts bytes after unescaping, not the characters in the packet.
  if (!data || data->size() != size || !fits(address, size)) return kErrMalformed;
  if (size == 0) return "OK";  // GDB's probe for X support
  return target_.write_memory(address, std::vector<uint8_t>(data->begin(), data->end())) ? "OK" : kErrMemory;
}

std::string Session::point(bool insert, std::string_view args) {
  // type,address,kind[;conditions...]: conditions are not evaluated here.
  args = args.substr(0, args.find(';'));
  const size_t comma = args.find(',');
  // The type is a single character, so the comma is at position 1. This also guarantees that
  // args[0] and substr(2) exist.
  if (comma != 1) return kErrMalformed;
  uint32_t address = 0, kind = 0;
  if (!split_pair(args.substr(2), address, kind)) return kErrMalformed;
  bool ok = false;
  switch (args[0]) {
    case '0':
    case '1': {
      // Thumb breakpoints: kind 2 (16-bit) or 3/4 (32-bit instructions).
      if (kind < 2 || kind > 4) return kErrMalformed;
      const BreakType t = args[0] == '0' ? BreakType::Software : BreakType::Hardware;
      ok = insert ? target_.insert_breakpoint(t, address) : target_.remove_breakpoint(t, address);
      break;
    }
    case '2':
    case '3':
    case '4': {
      // For watchpoints the third number is the length in bytes, so it is passed on; for
      // breakpoints it is only checked.
      if (kind == 0 || !fits(address, kind)) return kErrMalformed;
      const WatchType t = args[0] == '2' ? WatchType::Write : args[0] == '3' ? WatchType::Read : WatchType::Access;
      ok = insert ? target_.insert_watchpoint(t, address, kind) : target_.remove_watchpoint(t, address, kind);
      break;
    }
    default:
      return "";  // not supported
  }
  return ok ? "OK" : kErrRefused;
}

std::string Session::xfer_features(std::string_view args) {
  // ANNEX:offset,length
  const size_t colon = args.find(':');
  if (colon == std::string_view::npos) return kErrMalformed;
  uint32_t offset = 0, length = 0;
  if (!split_pair(args.substr(colon + 1), offset, length)) return kErrMalformed;
  if (args.substr(0, colon) != "target.xml") return kErrNoSuch;
  const std::string& xml = target_xml();
  if (offset >= xml.size()) return "l";
  // Escaped data may be longer than the raw bytes; keep the reply within the packet size.
  length = std::min<uint32_t>(length, static_cast<uint32_t>(packet_size_ / 2 - 1));
  const std::string_view part = std::string_view(xml).substr(offset, length);
  // "l" marks the last piece; "m" makes the client ask again from a higher offset.
  return (offset + part.size() >= xml.size() ? "l" : "m") + escape_binary(part);
}

std::string Session::monitor(std::string_view hex) {
  const auto command = from_hex(hex);
  if (!command) return kErrMalformed;
  std::string out;
  // A command that fails says why on the console and is still answered OK: GDB
  // takes an error reply as a broken request ("Protocol error with Rcmd") and
  // stops the script that sent it, for a mistyped command too.
  (void)target_.monitor(*command, out);
  // Ends the text with a newline so that GDB's next prompt starts on its own line; an empty answer
  // sends no console packet.
  if (!out.empty() && out.back() != '\n') out += '\n';
  console(out);
  return "OK";
}

}  // namespace vb::gdb
