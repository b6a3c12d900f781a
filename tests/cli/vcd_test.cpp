// Waveforms: the VCD that tk-vboard writes is accepted by GTKWave's vcd2fst, and
// after a round trip through FST it holds the outputs and, per key and pass, the
// values of the pass log; the GTKWave save file beside it names the VCD's
// signals, grouped, and GTKWave itself (under Xvfb) opens it so.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>

#include "cli_helpers.h"

namespace {

using namespace tk_cli;

// Signals by their full name ("board.library.key12.reading"), each a list of
// (time, value) changes; values as numbers (x: none).
struct Waves {
  std::map<std::string, std::vector<std::pair<uint64_t, std::optional<uint64_t>>>> signals;
  std::string timescale;
  std::vector<std::string> declared;      // full names, in the order of their declarations
  std::map<std::string, unsigned> width;  // bits

  // Gives the value of the last change at or before the time. With changes (0, 0) and (350, 1),
  // time 200 gives 0 and time 350 gives 1. An unknown name, a time before the first change and an
  // x all give no value.
  std::optional<uint64_t> at(const std::string& name, uint64_t time) const {
    const auto it = signals.find(name);
    if (it == signals.end()) return std::nullopt;
    std::optional<uint64_t> v;
    for (const auto& [t, value] : it->second) {
      if (t > time) break;
      v = value;
    }
    return v;
  }
  // When the signal first took the value.
  std::optional<uint64_t> first_time(const std::string& name, uint64_t value, uint64_t from = 0) const {
    const auto it = signals.find(name);
    if (it == signals.end()) return std::nullopt;
    for (const auto& [t, v] : it->second) {
      // Only changes count: a signal that already holds the value at `from` is not found until a
      // later change records that value again.
      if (t >= from && v == value) return t;
    }
    return std::nullopt;
  }
};

Waves parse_vcd(const std::string& text) {
  Waves w;
  std::istringstream in(text);
  std::vector<std::string> scopes;
  std::map<std::string, std::vector<std::string>> names;  // id -> full names
  std::string tok;
  uint64_t time = 0;
  const auto value_of = [](const std::string& bits) -> std::optional<uint64_t> {
    if (bits.find_first_not_of("01") != std::string::npos) return std::nullopt;
    return std::stoull(bits, nullptr, 2);
  };
  const auto record = [&](const std::string& id, std::optional<uint64_t> v) {
    for (const auto& n : names[id]) w.signals[n].push_back({time, v});
  };
  while (in >> tok) {
    if (tok == "$scope") {
      std::string kind, name, end;
      in >> kind >> name >> end;
      scopes.push_back(name);
    } else if (tok == "$upscope") {
      in >> tok;
      scopes.pop_back();
    } else if (tok == "$var") {
      std::string kind, width, id, name, t;
      in >> kind >> width >> id >> name;
      while (in >> t && t != "$end") {
      }
      std::string full;
      for (const auto& s : scopes) full += s + ".";
      names[id].push_back(full + name);
      w.signals[full + name];
      w.declared.push_back(full + name);
      w.width[full + name] = static_cast<unsigned>(std::stoul(width));
    } else if (tok == "$timescale") {
      std::string t;
      while (in >> t && t != "$end") w.timescale += t;
    } else if (tok[0] == '$') {
      if (tok == "$dumpvars" || tok == "$end" || tok == "$enddefinitions") continue;
      std::string t;
      while (in >> t && t != "$end") {
      }
    } else if (tok[0] == '#') {
      time = std::stoull(tok.substr(1));
    } else if (tok[0] == 'b') {
      std::string id;
      in >> id;
      record(id, value_of(tok.substr(1)));
    } else if (tok[0] == '0' || tok[0] == '1' || tok[0] == 'x') {
      record(tok.substr(1), tok[0] == 'x' ? std::nullopt : std::optional<uint64_t>(tok[0] - '0'));
    }
  }
  return w;
}

struct LogRow {
  uint64_t pass;
  int key;
  uint64_t reading, working, baseline, difference, single, strongest, strongest_key;
};

// The header line is dropped. The time in milliseconds is read but not kept, since rows are
// matched to the waveform by pass number; `c` takes up the commas.
std::vector<LogRow> read_log(const std::string& path) {
  std::vector<LogRow> rows;
  std::istringstream in(slurp(path));
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    LogRow r;
    double ms;
    char c;
    std::istringstream f(line);
    f >> ms >> c >> r.pass >> c >> r.key >> c >> r.reading >> c >> r.working >> c >> r.baseline >> c >> r.difference >> c >>
        r.single >> c >> r.strongest >> c >> r.strongest_key;
    rows.push_back(r);
  }
  return rows;
}

// Finds the moment each logged pass number appears in the waveform and compares the signals there.
// Changes with that same time stamp count, so a pass's values may not be stamped later than its
// number.
void expect_log_values(const Waves& w, const std::vector<LogRow>& log, const std::string& which) {
  // An empty log would let the loop pass without checking anything.
  ASSERT_FALSE(log.empty());
  size_t checked = 0;
  for (const auto& r : log) {
    const auto t = w.first_time("board.library.pass", r.pass);
    ASSERT_TRUE(t) << which << ": pass " << r.pass;
    const std::string k = "board.library.key" + std::to_string(r.key) + ".";
    EXPECT_EQ(w.at(k + "reading", *t), r.reading) << which << " pass " << r.pass << " key " << r.key;
    EXPECT_EQ(w.at(k + "working_value", *t), r.working) << which << " pass " << r.pass;
    EXPECT_EQ(w.at(k + "baseline", *t), r.baseline) << which << " pass " << r.pass;
    EXPECT_EQ(w.at(k + "difference", *t), r.difference) << which << " pass " << r.pass;
    // The flags signal packs both results: bit 0 is `single`, bit 1 is `strongest`, so a key with
    // both set shows 3.
    EXPECT_EQ(w.at(k + "flags", *t), r.single | (r.strongest << 1)) << which << " pass " << r.pass;
    EXPECT_EQ(w.at("board.library.strongest_key", *t), r.strongest_key) << which << " pass " << r.pass;
    ++checked;
  }
  EXPECT_EQ(checked, log.size());
}

TEST(Vcd, GtkwaveConvertsItAndItHoldsThePassLogAndTheOutputs) {
  const std::string s = file("vcd.json", std::string(R"({"events": [
      {"at_ms": 350, "touch": 12, "strength": 10}, {"at_ms": 550, "release": 12}], "duration_ms": 700, )") +
                                             kOutputs + "}");
  const std::string vcd = temp_path("run.vcd"), fst = temp_path("run.fst"), log = temp_path("run.csv");
  // Key 11 alone gets another threshold, so the checks at the end can tell a written threshold
  // from the firmware's 40.
  const Result r = run("--quiet --scenario " + s + " --threshold 11=33 --vcd " + vcd + " --log " + log);
  ASSERT_EQ(r.status, 0) << r.out;

  const Result to_fst = shell("vcd2fst " + vcd + " " + fst);
  ASSERT_EQ(to_fst.status, 0) << to_fst.out;
  // The converter's messages are discarded so that only the waveform text reaches the parser.
  const Result back = shell("fst2vcd " + fst + " 2>/dev/null");
  ASSERT_EQ(back.status, 0) << back.out;

  const auto log_rows = read_log(log);
  const Waves ours = parse_vcd(slurp(vcd)), round_trip = parse_vcd(back.out);
  EXPECT_EQ(ours.timescale, "1ns");
  for (const Waves* w : {&ours, &round_trip}) {
    const std::string which = w == &ours ? "written" : "through FST";
    for (int key = 9; key <= 16; ++key) {
      for (const char* field : {"reading", "working_value", "baseline", "difference", "flags", "threshold"}) {
        EXPECT_EQ(w->signals.count("board.library.key" + std::to_string(key) + "." + field), 1u) << which << key << field;
      }
    }
    expect_log_values(*w, log_rows, which);
    // LED 12 on during the touch (after 350 ms, before 450 ms), off again after
    // the release; LED 11 never on after start-up.
    const auto on = w->first_time("board.outputs.LED_12", 1, 1'000'000);
    ASSERT_TRUE(on) << which;
    EXPECT_GT(*on, 350'000'000u);
    EXPECT_LT(*on, 450'000'000u);
    // Searching from the moment the LED came on passes over the low level it had before the touch.
    const auto off = w->first_time("board.outputs.LED_12", 0, *on);
    ASSERT_TRUE(off) << which;
    EXPECT_GT(*off, 550'000'000u);
    EXPECT_FALSE(w->first_time("board.outputs.LED_11", 1, 1'000'000)) << which;
    // The threshold the board wrote, and the firmware's on the other keys.
    EXPECT_EQ(w->at("board.library.key11.threshold", 600'000'000), 33u) << which;
    EXPECT_EQ(w->at("board.library.key12.threshold", 600'000'000), 40u) << which;
    EXPECT_EQ(w->at("board.library.strongest_key", *on), 12u) << which;
  }
}

// A row of a GTKWave save file's trace list: its flags and its name (a
// group's label, or a signal, "board.library.key9.reading[15:0]").
struct Trace {
  unsigned flags;
  std::string name;
  bool operator==(const Trace&) const = default;
};
void PrintTo(const Trace& t, std::ostream* os) { *os << std::hex << t.flags << " " << t.name; }

// What the save file must hold for the VCD: the outputs as one group, the
// library's pass and strongest key as another, then a group per key with its
// signals as the VCD declares them; numbers decimal (0x24), a key's flags and
// the outputs binary (0x28); a group opens with 0x800200 and closes with
// 0x1000200 and its label.
std::vector<Trace> expected_traces(const Waves& w) {
  constexpr unsigned kDec = 0x24, kBin = 0x28, kBegin = 0x800200, kEnd = 0x1000200;
  std::vector<Trace> t;
  std::string group;
  const auto open = [&](const std::string& g) {
    if (!group.empty()) t.push_back({kEnd, group});
    group = g;
    if (!g.empty()) t.push_back({kBegin, g});
  };
  for (const auto& name : w.declared) {
    const unsigned bits = w.width.at(name);
    const std::string shown = bits > 1 ? name + "[" + std::to_string(bits - 1) + ":0]" : name;
    std::string g;
    if (name.rfind("board.outputs.", 0) == 0) {
      g = "outputs";
    } else if (name.rfind("board.library.key", 0) == 0) {
      g = "key " + name.substr(17, name.find('.', 17) - 17);
    } else {
      g = "library";
    }
    if (g != group) open(g);
    const bool binary = g == "outputs" || name.ends_with(".flags");
    t.push_back({binary ? kBin : kDec, shown});
  }
  open("");
  return t;
}

// The trace list of a save file ("@FLAGS" rows set the flags of those after them).
std::vector<Trace> saved_traces(const std::string& gtkw) {
  std::vector<Trace> t;
  std::istringstream in(gtkw);
  unsigned flags = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '[' || line[0] == '*') continue;
    if (line[0] == '@') {
      flags = static_cast<unsigned>(std::stoul(line.substr(1), nullptr, 16));
    } else {
      t.push_back({flags, line[0] == '-' ? line.substr(1) : line});
    }
  }
  return t;
}

TEST(Vcd, ASaveFileBesideItGroupsTheSignalsPerKeyAndGtkwaveOpensIt) {
  const std::string vcd = temp_path("tuning.vcd"), gtkw = temp_path("tuning.gtkw");
  const Result r = run("--quiet --vcd " + vcd);
  ASSERT_EQ(r.status, 0) << r.out;
  // The run names both files on its last lines.
  EXPECT_THAT(r.out, testing::EndsWith("wrote " + vcd + " (waveforms)\nwrote " + gtkw + " (GTKWave save file: gtkwave " +
                                       gtkw + " opens the waveforms, grouped per key)\n"));
  const Waves waves = parse_vcd(slurp(vcd));
  const std::vector<Trace> expected = expected_traces(waves);
  ASSERT_EQ(std::count_if(expected.begin(), expected.end(), [](const Trace& t) { return t.flags == 0x800200; }), 2 + 8);
  const std::string saved = slurp(gtkw);
  EXPECT_THAT(saved, testing::HasSubstr("[dumpfile] \"" + vcd + "\"\n"));
  EXPECT_EQ(saved_traces(saved), expected);

  // GTKWave opens it (under a virtual X server) with those groups, signals and formats.
  const std::string script = file("traces.tcl", R"(set n [gtkwave::getTotalNumTraces]
for {set i 0} {$i < $n} {incr i} {
  puts "trace [format %x [gtkwave::getTraceFlagsFromIndex $i]] [gtkwave::getTraceNameFromIndex $i]"
}
puts "dumpfile [gtkwave::getDumpFileName]"
gtkwave::/File/Quit
)");
  const Result shown = shell("cd " + temp_dir() + " && timeout 60 xvfb-run -a gtkwave -S " + script + " " + gtkw);
  ASSERT_EQ(shown.status, 0) << "gtkwave under xvfb-run (tools/setup.sh installs both): " << shown.out;
  std::vector<Trace> listed;
  std::istringstream in(shown.out);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("trace ", 0) != 0) continue;
    const size_t space = line.find(' ', 6);
    listed.push_back({static_cast<unsigned>(std::stoul(line.substr(6, space - 6), nullptr, 16)), line.substr(space + 1)});
  }
  // GTKWave shows a signal by its last name ("reading[15:0]").
  std::vector<Trace> short_names = expected;
  for (auto& t : short_names) {
    if (t.flags != 0x800200 && t.flags != 0x1000200) t.name = t.name.substr(t.name.rfind('.') + 1);
  }
  EXPECT_EQ(listed, short_names) << shown.out;
  EXPECT_THAT(shown.out, testing::HasSubstr("dumpfile " + vcd + "\n"));
}

}  // namespace
