/*
 * Prints one run's results as text on stdout and writes its evaluation passes as CSV to a stream.
 * print_summary calls analyse once, turns the per-key touches into table rows in the scenario's
 * order, and hands the same statistics to print_missed. Stalls, the board's overrides and the
 * timing line come straight from the RunRecord. write_pass_log needs the record alone.
 */
#include "outputs.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

#include "analysis.h"

namespace tk {

namespace {

// Each missed touch with its reason, in the order of the touches.
void print_missed(const std::vector<KeyStats>& stats) {
  // The touch time sits beside the text as the sort key, because the loops collect the lines key
  // by key.
  std::vector<std::pair<double, std::string>> lines;
  for (const auto& key : stats) {
    for (const auto& o : key.touches) {
      if (!o.on_ms) lines.emplace_back(o.touch.from_ms, fmt::format("key {} touched at {:.1f} ms: {}", o.touch.key, o.touch.from_ms, o.missed_reason));
    }
  }
  if (lines.empty()) return;
  // Stable, so touches that begin at the same ms stay in the order of the keys in stats.
  std::stable_sort(lines.begin(), lines.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::printf("missed touches:\n");
  for (const auto& [ms, text] : lines) std::printf("  %s\n", text.c_str());
}

void print_stalls(const RunRecord& record) {
  if (record.stalls.empty()) return;
  std::printf("scan stalls (no evaluation pass for more than %.0f scan periods):\n", kStallPeriods);
  for (const auto& st : record.stalls) {
    std::printf("  %s, noticed at %.3f ms (a scan period of %.2f ms): %s\n", stall_span(st, record.end_ms).c_str(), st.noticed_ms,
                st.scan_period_ms, stall_cause(st).c_str());
  }
}

}  // namespace

void print_summary(const RunRecord& record) {
  std::printf("\nsummary (simulated ms; a key's state is its output, or the library's single flag)\n");
  std::printf("%4s  %-15s %9s %9s %11s %11s %11s\n", "key", "state", "strength", "touch at", "on after", "release at",
              "off after");
  struct Row {
    size_t order;
    std::string text;
  };
  std::vector<Row> rows;
  const auto stats = analyse(record);
  for (const auto& key : stats) {
    for (const auto& o : key.touches) {
      // The touch's index in record.touches, found by key and start time; 0 if nothing matches,
      // and the last match wins.
      size_t order = 0;
      for (size_t i = 0; i < record.touches.size(); ++i) {
        const auto& t = record.touches[i];
        if (t.key == o.touch.key && t.from_ms == o.touch.from_ms) order = i;
      }
      // On and off are delays, the release is a moment: a touch from 100.0 to 300.0 ms, on at
      // 132.5 and off at 340.0, prints 32.5, 300.0 and 40.0.
      const std::string on = o.on_ms ? fmt::format("{:.1f}", *o.on_ms - o.touch.from_ms) : "never on";
      const std::string rel = o.touch.released ? fmt::format("{:.1f}", o.touch.to_ms) : "-";
      const std::string off = o.off_ms ? fmt::format("{:.1f}", *o.off_ms - o.touch.to_ms) : "-";
      rows.push_back({order, fmt::format("{:4}  {:<15} {:8.0f}% {:9.1f} {:>11} {:>11} {:>11}", o.touch.key,
                                         key.state_source, o.touch.strength, o.touch.from_ms, on, rel, off)});
    }
  }
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.order < b.order; });
  for (const auto& r : rows) std::printf("%s\n", r.text.c_str());
  print_missed(stats);
  print_stalls(record);
  for (const auto& t : record.settings) {
    std::printf("%s: %d written by the board into %s at %.3f ms (the firmware's was %d)\n", t.member.c_str(), t.board,
                t.global.c_str(), t.ms, t.firmware);
  }
  for (const auto& t : record.thresholds) {
    std::printf("key %d: threshold %d written by the board at %.3f ms (the firmware's was %d)\n", t.key, t.board, t.ms,
                t.firmware);
  }
  const size_t passes = record.passes.size();
  std::printf("\nsimulated %.1f ms (%.1f Mcycles at %.0f MHz at the end) in %.2f s of wall time; %zu evaluation passes",
              record.end_ms, static_cast<double>(record.cycles) / 1e6, record.end_hz / 1e6, record.wall_s, passes);
  // With fewer than two passes there is no interval, and with none the unsigned passes - 1 would
  // wrap around.
  if (passes > 1) {
    // The median interval: a stall would inflate the mean.
    std::vector<double> gaps;
    gaps.reserve(passes - 1);
    for (size_t i = 1; i < passes; ++i) gaps.push_back(record.passes[i].ms - record.passes[i - 1].ms);
    // Puts just the middle element in its place, without a full sort. An even count takes the
    // upper middle value: gaps of 10, 11, 12 and 90 give 12.
    std::nth_element(gaps.begin(), gaps.begin() + static_cast<std::ptrdiff_t>(gaps.size() / 2), gaps.end());
    std::printf(", one every %.2f ms (median)", gaps[gaps.size() / 2]);
  }
  std::printf("\n");
  if (record.skipped_cycles != 0) {
    std::printf("%.0f %% of the cycles were fast-forwarded (--no-skip runs them)\n",
                100.0 * static_cast<double>(record.skipped_cycles) / static_cast<double>(record.cycles));
  }
}

void write_pass_log(std::ostream& out, const RunRecord& record) {
  out << "time_ms,pass,key,reading,working_value,baseline,difference,single,strongest,strongest_key\n";
  for (const auto& p : record.passes) {
    for (const auto& k : p.keys) {
      // fmt prints uint8_t as a number but bool as true or false, hence the int casts.
      // strongest_key belongs to the pass and repeats on each of its rows.
      out << fmt::format("{:.3f},{},{},{},{},{},{},{},{},{}\n", p.ms, p.index, k.key(), k.reading, k.working, k.baseline,
                         k.difference, int(k.single()), int(k.strongest()), p.strongest);
    }
  }
}

}  // namespace tk
