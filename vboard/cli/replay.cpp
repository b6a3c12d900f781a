/*
 * Reads a CSV of pulse counts into a Replay, and writes one from the measurements of a run.
 * Parsing goes line by line: the first line that is not blank fixes the channels and the number of
 * fields, and each later one becomes a row once all its fields have passed their checks. The first
 * bad field ends the parse with an exception, so a caller gets a complete Replay or none. The
 * writer keeps to the parser's rules on strictly rising times and counts of at least 1.
 */
#include "replay.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <optional>
#include <cmath>
#include <set>

#include "files.h"
#include "vboard/error.h"

namespace tk {

namespace {

// Splits one line at commas (no quoting: every field is a name or a number).
std::vector<std::string> fields(const std::string& line) {
  // The result has at least one field, so f[0] exists for the caller. Empty fields are kept:
  // "5,,7" gives three and "5," gives two, the last one empty.
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    const size_t comma = line.find(',', start);
    out.push_back(line.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

std::string trimmed(const std::string& s) {
  // Carriage returns count as blanks, so files with CRLF line ends parse the same way.
  const size_t a = s.find_first_not_of(" \t\r");
  if (a == std::string::npos) return "";
  const size_t b = s.find_last_not_of(" \t\r");
  return s.substr(a, b - a + 1);
}

// A field from the file as a message shows it: control characters escaped
// (the message stays on one line), a long field cut short.
std::string shown(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    // The limit counts characters of the field, not of the output: an escaped one counts once but
    // prints as four, such as \x09 for a tab.
    if (i == 40) return out + "...";
    const unsigned char c = static_cast<unsigned char>(field[i]);
    out += c < 0x20 || c == 0x7F ? fmt::format("\\x{:02X}", c) : std::string(1, field[i]);
  }
  return out;
}

}  // namespace

Replay parse_replay(const std::string& text, const std::string& name) {
  Replay r;
  r.name = name;
  std::vector<std::string> header;
  // Throws on every path, and the code after each call relies on that. Columns count from 1. The
  // header is captured by reference, so a column's name appears in messages only once the header
  // line has been split.
  auto fail = [&](size_t line, size_t column, const std::string& what) -> void {
    const std::string head = column >= 1 && column <= header.size() ? fmt::format(" ({})", shown(header[column - 1])) : "";
    throw vb::Error(fmt::format("{}: line {}, column {}{}: {}", name, line, column, head, what));
  };
  size_t line_no = 0;
  size_t start = 0;
  bool have_header = false;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without a newline runs to the end of the text; start then passes text.size() and
    // the loop ends.
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    ++line_no;
    if (line.find('\0') != std::string::npos) fail(line_no, 1, "not a text line (a NUL byte)");
    // Blank lines are skipped after line_no has counted them, so the line in a message matches the
    // file.
    if (trimmed(line).empty()) continue;
    std::vector<std::string> f = fields(line);
    for (auto& v : f) v = trimmed(v);
    if (!have_header) {
      header = f;
      have_header = true;
      if (f[0] != "time_ms") fail(line_no, 1, fmt::format("the first column is 'time_ms', not '{}'", shown(f[0])));
      if (f.size() < 2) fail(line_no, 1, "no channel columns (ch0 to ch23) after time_ms");
      std::set<int> seen;
      for (size_t i = 1; i < f.size(); ++i) {
        const std::string& h = f[i];
        int ch = -1;
        // Accepts "ch" and one or two digits without a leading zero: ch8 passes, ch08 does not.
        // The length limit keeps stoi within range; ch24 gets through here and is refused by the
        // check against 23.
        const bool digits = h.size() >= 3 && h.size() <= 4 && h.rfind("ch", 0) == 0 &&
                            h.find_first_not_of("0123456789", 2) == std::string::npos && !(h.size() == 4 && h[2] == '0');
        if (digits) ch = std::stoi(h.substr(2));
        if (!digits || ch > 23) fail(line_no, i + 1, fmt::format("'{}' is not a channel (ch0 to ch23)", shown(h)));
        if (!seen.insert(ch).second) fail(line_no, i + 1, fmt::format("channel {} has two columns", ch));
        r.channels.push_back(ch);
      }
      continue;
    }
    if (f.size() != header.size()) {
      // Points at the first missing or first surplus field: with a header of 4, a row of 3 fields
      // reports column 4, and so does no more than 4 fields short of it; a row of 6 reports column
      // 5.
      fail(line_no, std::min(f.size(), header.size()) + 1,
           fmt::format("{} fields where the header has {}", f.size(), header.size()));
    }
    Replay::Row row;
    {
      const std::string& v = f[0];
      double ms = 0;
      const auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), ms);
      // The number must use up the whole field, so "12ms" is refused. from_chars also accepts
      // "inf" and "nan", hence the isfinite test.
      if (v.empty() || ec != std::errc() || p != v.data() + v.size() || !std::isfinite(ms)) {
        fail(line_no, 1, fmt::format("'{}' is not a time in ms", shown(v)));
      }
      if (ms < 0 || ms > 3.6e6) fail(line_no, 1, fmt::format("{} ms is outside 0 to 3600000", shown(v)));
      // Times must rise strictly; two rows at the same time would leave it open which counts hold.
      if (!r.rows.empty() && ms <= r.rows.back().ms) {
        fail(line_no, 1, fmt::format("{} ms is not after the previous row ({} ms)", shown(v), r.rows.back().ms));
      }
      row.ms = ms;
    }
    for (size_t i = 1; i < f.size(); ++i) {
      const std::string& v = f[i];
      if (v.empty()) fail(line_no, i + 1, "no count");
      // Tested before the conversion, because from_chars takes no minus sign for an unsigned type
      // and the message would only say that this is not a whole number.
      if (v[0] == '-') fail(line_no, i + 1, fmt::format("'{}' is a negative count", shown(v)));
      uint64_t n = 0;
      const auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      // Reached only by values too large for 64 bits; 100001 converts and is refused by the range
      // check below.
      if (ec == std::errc::result_out_of_range) fail(line_no, i + 1, fmt::format("{} is above 100000 pulses", shown(v)));
      if (ec != std::errc() || p != v.data() + v.size()) fail(line_no, i + 1, fmt::format("'{}' is not a whole number", shown(v)));
      if (n == 0 || n > 100000) fail(line_no, i + 1, fmt::format("{} is outside 1 to 100000 pulses", v));
      row.counts.push_back(static_cast<uint32_t>(n));
    }
    r.rows.push_back(std::move(row));
  }
  if (!have_header) throw vb::Error(fmt::format("{}: empty: a header 'time_ms,ch...' and rows are needed", name));
  if (r.rows.empty()) throw vb::Error(fmt::format("{}: line {}: no rows after the header", name, line_no));
  return r;
}

Replay load_replay(const std::string& path) { return parse_replay(read_text(path, "replay"), path); }

void write_recording(std::ostream& out, const RunRecord& record) {
  // A row before each measurement whose count differs from the channel's last
  // one, half-way between the start of the measurement before it (when that one
  // drew its count) and its own start: the model draws a count as a
  // measurement starts, and measurements run one at a time.
  std::vector<int> channels;
  for (int k : record.keys()) channels.push_back(k - 1);
  // Maps a channel to its CSV column, -1 for a channel that was not enabled. It has 24 slots, so
  // the record's keys must lie in 1 to 24.
  std::vector<int> column(24, -1);
  for (size_t i = 0; i < channels.size(); ++i) column[channels[i]] = static_cast<int>(i);
  std::vector<uint32_t> held(channels.size(), 0);
  // The row at time 0 holds each channel's first nonzero count, so its first measurement needs no
  // row of its own. A channel that gave none gets 1, the smallest count parse_replay accepts.
  for (size_t i = 0; i < channels.size(); ++i) {
    for (const auto& m : record.measurements) {
      if (m.channel == channels[i] && m.pulses > 0) {
        held[i] = m.pulses;
        break;
      }
    }
    if (held[i] == 0) held[i] = 1;
  }
  out << "time_ms";
  for (int c : channels) out << ",ch" << c;
  out << "\n";
  const auto row = [&](double at) {
    out << fmt::format("{:.3f}", at);
    for (uint32_t v : held) out << ',' << v;
    out << "\n";
  };
  row(0);
  double last_row = 0, previous_start = 0;
  for (const auto& m : record.measurements) {
    const int col = m.channel >= 0 && m.channel < 24 ? column[m.channel] : -1;
    const double start = m.start_ms;
    if (col >= 0 && m.pulses > 0 && held[col] != m.pulses) {
      // Rounded down to the three decimals that row prints, so printing cannot move the time up:
      // starts at 10.000 and 10.005 ms have their middle at 10.0025 and give 10.002.
      const double at = std::floor((previous_start + start) / 2 * 1000) / 1000;
      // Rows must rise strictly for parse_replay. When there is no room for a later time, held
      // stays unchanged too, so it keeps matching the last row written.
      if (at > last_row) {
        held[col] = m.pulses;
        row(at);
        last_row = at;
      }
    }
    // Moves on for every measurement, also for other channels and unchanged counts, since the gap
    // that matters is the one just before the next start.
    previous_start = start;
  }
}

}  // namespace tk
