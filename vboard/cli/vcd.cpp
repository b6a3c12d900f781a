/*
 * Turns the record of a run into a waveform dump and into a viewer save file that opens it.
 * VcdWriter needs its calls in order: scopes and wires, then start(), then at() and set() with
 * time not going back, then end(). write_vcd declares the signals and merges output changes and
 * passes into one time line. write_gtkw names the same signals again, so both draw on one field
 * table and on vcd_name to keep the names equal.
 */
#include "vcd.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iterator>
#include <string_view>
#include <cctype>
#include <cmath>
#include <stdexcept>

namespace tk {

VcdWriter::VcdWriter(std::ostream& out, const std::string& timescale, const std::string& comment) : out_(out) {
  out_ << "$comment\n  " << comment << "\n$end\n";
  out_ << "$version tk-vboard $end\n";
  out_ << "$timescale " << timescale << " $end\n";
}

void VcdWriter::scope(const std::string& name) {
  out_ << "$scope module " << vcd_name(name) << " $end\n";
  ++depth_;
}

void VcdWriter::up() {
  if (depth_ == 0) throw std::logic_error("VCD: no scope to leave");
  out_ << "$upscope $end\n";
  --depth_;
}

// Writes the index in base 94, lowest digit first: 0 gives "!", 93 gives "~", 94 gives "!" and a
// double quote. Ids stay distinct because a longer one does not end in the zero digit "!".
std::string VcdWriter::id_for(size_t index) const {
  // Printable ASCII 33..126, shortest first.
  std::string id;
  do {
    id += static_cast<char>(33 + index % 94);
    index /= 94;
  } while (index != 0);
  return id;
}

size_t VcdWriter::wire(const std::string& name, unsigned width) {
  if (started_ || width == 0 || width > 64) throw std::logic_error("VCD: bad declaration of " + name);
  const size_t index = signals_.size();
  signals_.push_back({id_for(index), width});
  out_ << "$var wire " << width << ' ' << signals_.back().id << ' ' << vcd_name(name);
  if (width > 1) out_ << " [" << width - 1 << ":0]";
  out_ << " $end\n";
  return index;
}

// Closes the scopes left open. The stamp for time 0 is out after this, so a set() at time 0 adds
// its line under the same #0.
void VcdWriter::start() {
  while (depth_ > 0) up();
  out_ << "$enddefinitions $end\n#0\n$dumpvars\n";
  for (const auto& s : signals_) emit(s, "");
  out_ << "$end\n";
  started_ = true;
  time_written_ = true;
}

// Only notes the time; the stamp waits for a real change in set(), so times without a change leave
// no line.
void VcdWriter::at(uint64_t time) {
  if (time < time_) throw std::logic_error("VCD: time goes back");
  if (time != time_) time_written_ = false;
  time_ = time;
}

void VcdWriter::end(uint64_t time) {
  // An end before the last change is moved up to it instead of throwing in at().
  at(std::max(time, time_));
  if (!time_written_) out_ << '#' << time_ << '\n';
  time_written_ = true;
}

void VcdWriter::set(size_t signal, uint64_t value) {
  Signal& s = signals_.at(signal);
  // Cut before the comparison, so 6 on a 2-bit wire counts as 2. Width 64 is left out because a
  // shift by 64 is undefined.
  if (s.width < 64) value &= (uint64_t{1} << s.width) - 1;
  // Without known, a first value of 0 would pass for unchanged and the signal would stay x.
  if (s.known && s.value == value) return;
  s.known = true;
  s.value = value;
  if (!time_written_) {
    out_ << '#' << time_ << '\n';
    time_written_ = true;
  }
  std::string bits;
  for (int b = static_cast<int>(s.width) - 1; b >= 0; --b) bits += ((value >> b) & 1) ? '1' : '0';
  emit(s, bits);
}

void VcdWriter::emit(const Signal& s, const std::string& value) {
  if (s.width == 1) {
    out_ << (value.empty() ? "x" : value) << s.id << '\n';
  } else {
    // Drops leading zeros but keeps one digit: 5 on 8 bits is 00000101 and becomes 101; for 0,
    // find gives npos and the minimum leaves the last 0.
    const std::string v = value.empty() ? "x" : value.substr(std::min(value.find('1'), value.size() - 1));
    out_ << 'b' << v << ' ' << s.id << '\n';
  }
}

std::string vcd_name(const std::string& label) {
  std::string s;
  for (char c : label) s += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  if (s.empty() || std::isdigit(static_cast<unsigned char>(s[0]))) s = "_" + s;
  return s;
}

namespace {

// A key's signals, as both files name them.
struct Field {
  const char* name;
  unsigned width;
};
// write_vcd hands these wires to KeySignals by position, so a change of order here needs the same
// change there.
constexpr Field kKeyFields[] = {{"reading", 16}, {"working_value", 16}, {"baseline", 16},
                                {"difference", 8}, {"flags", 2},        {"threshold", 8}};
constexpr Field kStrongest{"strongest_key", 8};
constexpr Field kPass{"pass", 32};

}  // namespace

void write_vcd(std::ostream& out, const RunRecord& record) {
  VcdWriter vcd(out, "1 ns", fmt::format("{} with scenario {}, seed {}", record.image, record.scenario, record.seed));
  vcd.scope("board");
  vcd.scope("outputs");
  std::vector<size_t> outputs;
  for (const auto& o : record.outputs) outputs.push_back(vcd.wire(o.label, 1));
  vcd.up();
  vcd.scope("library");
  const size_t strongest = vcd.wire(kStrongest.name, kStrongest.width);
  const size_t pass = vcd.wire(kPass.name, kPass.width);
  struct KeySignals {
    int key;
    size_t reading, working, baseline, difference, flags, threshold;
  };
  std::vector<KeySignals> keys;
  for (int k : record.keys()) {
    vcd.scope(fmt::format("key{}", k));
    size_t w[std::size(kKeyFields)];
    for (size_t i = 0; i < std::size(kKeyFields); ++i) w[i] = vcd.wire(kKeyFields[i].name, kKeyFields[i].width);
    keys.push_back({k, w[0], w[1], w[2], w[3], w[4], w[5]});
    vcd.up();
  }
  vcd.start();
  for (size_t o : outputs) vcd.set(o, 0);

  // Output changes and passes merged in time order.
  const auto ns = [](double ms) { return static_cast<uint64_t>(std::llround(ms * 1e6)); };
  size_t c = 0;
  // One round more than there are passes: the extra one, with 1e300 as its limit, writes the
  // changes after the last pass and leaves. A change at the time of a pass goes before it. Both
  // lists have to be in time order, since at() throws otherwise.
  for (size_t p = 0; p <= record.passes.size(); ++p) {
    const double until = p < record.passes.size() ? record.passes[p].ms : 1e300;
    for (; c < record.output_changes.size() && record.output_changes[c].ms <= until; ++c) {
      vcd.at(ns(record.output_changes[c].ms));
      vcd.set(outputs[record.output_changes[c].output], record.output_changes[c].on ? 1 : 0);
    }
    if (p == record.passes.size()) break;
    const Pass& ps = record.passes[p];
    vcd.at(ns(ps.ms));
    vcd.set(pass, ps.index);
    vcd.set(strongest, ps.strongest);
    for (const auto& k : keys) {
      const KeySample* s = ps.key(k.key);
      // Without a sample the key's signals hold their last value, or x if they had none.
      if (s == nullptr) continue;
      vcd.set(k.reading, s->reading);
      vcd.set(k.working, s->working);
      vcd.set(k.baseline, s->baseline);
      vcd.set(k.difference, s->difference);
      vcd.set(k.flags, s->flags & 3);
      vcd.set(k.threshold, s->threshold);
    }
  }
  vcd.end(ns(record.end_ms));
}

std::string gtkw_path_for(const std::string& vcd_path) {
  const std::filesystem::path p(vcd_path);
  if (p.extension() == ".vcd") return std::filesystem::path(p).replace_extension(".gtkw").string();
  return vcd_path + ".gtkw";
}

void write_gtkw(std::ostream& out, const RunRecord& record, const std::string& vcd_path, const std::string& gtkw_path) {
  // Trace flags of the save file: 0x22 hex, 0x24 decimal, 0x28 binary (each
  // right-justified), 0x200 a blank (label) row; 0x800000 and 0x1000000 begin
  // and end a group, whose name is the label row that follows.
  constexpr unsigned kDecimal = 0x24, kBinary = 0x28, kGroupBegin = 0x800200, kGroupEnd = 0x1000200;
  // Has to match the dump's declaration, range included: pass becomes board.library.pass[31:0].
  const auto name = [](const std::string& scope, const Field& f) {
    return f.width > 1 ? fmt::format("{}.{}[{}:0]", scope, f.name, f.width - 1) : fmt::format("{}.{}", scope, f.name);
  };
  unsigned flags = 0;
  // A flags line holds for the rows after it, so it is written on a change only. The start value 0
  // is passed by no caller, so the first row gets its line.
  const auto signal = [&](unsigned f, const std::string& s) {
    if (f != flags) out << fmt::format("@{:x}\n", f);
    flags = f;
    out << s << "\n";
  };
  const auto group = [&](const std::string& label, const std::function<void()>& body) {
    signal(kGroupBegin, "-" + label);
    body();
    signal(kGroupEnd, "-" + label);
  };
  out << fmt::format("[*] tk-vboard: {} with scenario {}, seed {}\n", record.image, record.scenario, record.seed);
  out << fmt::format("[dumpfile] \"{}\"\n", vcd_path);
  out << fmt::format("[savefile] \"{}\"\n", gtkw_path);
  out << "[timestart] 0\n";
  out << "[treeopen] board.\n[treeopen] board.library.\n";
  if (!record.outputs.empty()) {
    group("outputs", [&] {
      for (const auto& o : record.outputs) signal(kBinary, "board.outputs." + vcd_name(o.label));
    });
  }
  group("library", [&] {
    signal(kDecimal, name("board.library", kStrongest));
    signal(kDecimal, name("board.library", kPass));
  });
  for (int k : record.keys()) {
    group(fmt::format("key {}", k), [&] {
      for (const Field& f : kKeyFields) {
        signal(std::string_view(f.name) == "flags" ? kBinary : kDecimal, name(fmt::format("board.library.key{}", k), f));
      }
    });
  }
}

}  // namespace tk
