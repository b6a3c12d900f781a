// Waveforms: the VCD that tk-vboard writes is accepted by GTKWave's vcd2fst, and
// after a round trip through FST it holds the outputs and, per key and pass, the
// values of the pass log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "cli_helpers.h"

namespace {

using namespace tk_cli;

// Signals by their full name ("board.library.key12.reading"), each a list of
// (time, value) changes; values as numbers (x: none).
struct Waves {
  // Changes are kept in the order of the file. Both lookups below rely on the times never going
  // down.
  std::map<std::string, std::vector<std::pair<uint64_t, std::optional<uint64_t>>>> signals;
  // The parts are joined without spaces, so "1 ns" and "1ns" read the same.
  std::string timescale;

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

// Reads the text as tokens separated by white space. Declarations fill the map from id to names
// first; value changes are then recorded at the latest time stamp seen.
Waves parse_vcd(const std::string& text) {
  Waves w;
  std::istringstream in(text);
  std::vector<std::string> scopes;
  std::map<std::string, std::vector<std::string>> names;  // id -> full names
  std::string tok;
  uint64_t time = 0;
  // A vector with any digit other than 0 and 1 has no value as a whole; "1100" gives 12.
  const auto value_of = [](const std::string& bits) -> std::optional<uint64_t> {
    if (bits.find_first_not_of("01") != std::string::npos) return std::nullopt;
    return std::stoull(bits, nullptr, 2);
  };
  // VCD allows several variables to share one id, so a change is stored under each full name that
  // the id has.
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
      // Skips what may stand between the name and $end, such as a bit range, so that names compare
      // equal whether or not a writer adds one.
      while (in >> t && t != "$end") {
      }
      std::string full;
      for (const auto& s : scopes) full += s + ".";
      names[id].push_back(full + name);
      // Creates an empty list, so a signal that is declared but never changes still counts as
      // present.
      w.signals[full + name];
    } else if (tok == "$timescale") {
      std::string t;
      while (in >> t && t != "$end") w.timescale += t;
    } else if (tok[0] == '$') {
      // Only the keyword is skipped here, because the values inside a $dumpvars block are the
      // initial values and must be read. Other sections are dropped up to their $end.
      if (tok == "$dumpvars" || tok == "$end" || tok == "$enddefinitions") continue;
      std::string t;
      while (in >> t && t != "$end") {
      }
    } else if (tok[0] == '#') {
      time = std::stoull(tok.substr(1));
    } else if (tok[0] == 'b') {
      std::string id;
      in >> id;
      // A vector's id is a token of its own, while a one-bit change has the id attached to the
      // value, as in "1!".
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

}  // namespace
