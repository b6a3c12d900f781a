/*
 * Writes the tuning report of one run as a single HTML page with its styles, scripts and chart
 * data inlined. write_report takes the record and the statistics already computed from it, and
 * writes the page from top to bottom: run details, SNR verdict, summary, rules, margins, stalls,
 * then a section per key. The chart data is gathered first as JSON by key_data and stall_data, but
 * written near the end, between the chart libraries and report.js. Sections, table rows and chart
 * elements carry the key number in their ids, the same number the JSON holds for each key.
 */
#include "report.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "files.h"
#include "vboard/data.h"

namespace tk {

// Works in one pass over the input, so the ampersands it adds are not escaped again: a<b becomes
// a&lt;b. Both quote characters are covered too, so the result also fits inside an attribute
// value. UTF-8 text passes unchanged, since no byte of a multi-byte character equals one of the
// five ASCII characters.
std::string html_escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string report_asset(const std::string& name) {
  // The synchronizer has no path macro of its own; it is looked up under extras/ beside the main
  // script. A script at /x/dist/dygraph.min.js gives /x/dist/extras/synchronizer.js.
  const std::string dygraphs_dir = std::string(TOUCHKEY_DYGRAPHS_JS).substr(0, std::string(TOUCHKEY_DYGRAPHS_JS).rfind('/'));
  std::string path;
  if (name == "dygraph.min.js") path = TOUCHKEY_DYGRAPHS_JS;
  else if (name == "dygraph.min.css") path = TOUCHKEY_DYGRAPHS_CSS;
  else if (name == "synchronizer.js") path = dygraphs_dir + "/extras/synchronizer.js";
  else path = vb::data_file("report/" + name);
  return read_text(path, "report asset");
}

// An HTML parser ends a script element at the first closing tag it meets, even inside a JavaScript
// string. A backslash before the slash breaks up the tag, and in a string or regular expression
// literal it leaves the meaning as it was.
std::string script_text(std::string s) {
  size_t at = 0;
  while ((at = s.find("</script", at)) != std::string::npos) {
    // Two characters become three, so the search goes on behind the inserted ones.
    s.replace(at, 2, "<\\/");
    at += 3;
  }
  return s;
}

namespace {

// JSON inside a <script> element: no "</" that could end it.
std::string script_json(const nlohmann::json& j) {
  // In JSON the < character can occur only inside strings, where an escaped slash stands for a
  // plain one, so the data reads back unchanged. Unlike script_text this breaks up every
  // closing-tag opener, whatever name follows it.
  std::string s = j.dump();
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '<' && i + 1 < s.size() && s[i + 1] == '/') {
      out += "<\\/";
      // The slash has been written already as part of the escape.
      ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}


std::string num(double v, int decimals = 1) { return fmt::format("{:.{}f}", v, decimals); }

// A dash marks a value that was not measured, which keeps it apart from a measured 0.0.
std::string opt(const std::optional<double>& v, int decimals = 1) { return v ? num(*v, decimals) : "–"; }

std::string snr_text(const KeyStats& s) {
  // Tested first, so a key without noise shows infinity whatever snr holds.
  if (s.snr_infinite) return "∞ (no noise)";
  if (!s.snr) return "–";
  return num(*s.snr, 1);
}

// One key's chart data. Each row is time, reading, working value, baseline and baseline +
// threshold; touches and outputs are pairs of start and end in ms.
nlohmann::json key_data(const RunRecord& record, const KeyStats& s) {
  nlohmann::json rows = nlohmann::json::array();
  for (const auto& p : record.passes) {
    const KeySample* k = p.key(s.key);
    // No row for a pass in which the key was not enabled or its reading was 0.
    if (k == nullptr || k->reading == 0) continue;
    // Times are rounded to a microsecond, which keeps the JSON short: 12.3456789 is written as
    // 12.346.
    rows.push_back({std::round(p.ms * 1000) / 1000, k->reading, k->working, k->baseline, k->baseline + k->threshold});
  }
  // The time axis spans the run, also when the passes ended before it (a stall).
  if (!rows.empty() && rows.back()[0].get<double>() < record.end_ms) {
    // The nulls keep the row at five columns and add a time without values, so the curves are not
    // drawn on to the end of the run.
    rows.push_back({std::round(record.end_ms * 1000) / 1000, nullptr, nullptr, nullptr, nullptr});
  }
  nlohmann::json touches = nlohmann::json::array();
  for (const auto& t : s.touches) touches.push_back({t.touch.from_ms, t.touch.to_ms});
  nlohmann::json outputs = nlohmann::json::array();
  // Start of the interval still open. A repeated on keeps the first start and an off without an on
  // is dropped: on at 110, on at 115, off at 150 gives one interval from 110 to 150.
  std::optional<double> on;
  for (const auto& c : key_states(record, s.key)) {
    if (c.on && !on) on = c.ms;
    if (!c.on && on) {
      outputs.push_back({*on, c.ms});
      on.reset();
    }
  }
  // A state still on when the run ends gets its interval closed there.
  if (on) outputs.push_back({*on, record.end_ms});
  // nlohmann::json turns a brace list into an object when each element is a pair that starts with
  // a string; otherwise it becomes an array.
  return {{"key", s.key}, {"rows", rows}, {"touches", touches}, {"outputs", outputs}};
}

// The stretches with no evaluation pass, shaded in every chart.
nlohmann::json stall_data(const RunRecord& record) {
  nlohmann::json out = nlohmann::json::array();
  // A stall that no later pass ended is shaded up to the end of the run.
  for (const auto& st : record.stalls) out.push_back({st.since_ms, st.until_ms.value_or(record.end_ms)});
  return out;
}

// The sign is printed for positive values and zero too, so a margin reads as +5, +0 or -3.
std::string signed_num(const std::optional<int>& v) { return v ? fmt::format("{:+d}", *v) : "–"; }

// Per key: how far noise and touches stay from the threshold, and what the
// touch-to-on time is made of.
void margins_table(std::ostream& out, const std::vector<KeyStats>& stats, const std::optional<double>& period) {
  out << "<table id=\"margins\">\n<tr><th>key</th><th>threshold</th><th>largest untouched difference</th>"
         "<th>noise margin (threshold − largest untouched)</th><th>weakest touched difference</th>"
         "<th>touch margin (weakest touched − threshold)</th><th>touch to on (ms) median</th>"
         "<th>touch to the next pass (ms) median</th><th>passes to on median</th>"
         "<th>= to the next pass + (passes − 1) × scan period (ms)</th></tr>\n";
  for (const auto& s : stats) {
    std::vector<double> on, passes, first;
    for (const auto& t : s.touches) {
      // Touches lacking either time are left out of all three lists, so the medians in a row
      // describe the same touches.
      if (!t.on_ms || !t.first_pass_ms) continue;
      on.push_back(*t.on_ms - t.touch.from_ms);
      passes.push_back(static_cast<double>(t.passes_to_on));
      // Used as it is, without subtracting the touch time: this value is already the wait from the
      // touch to its first pass.
      first.push_back(*t.first_pass_ms);
    }
    const auto median_passes = percentile(passes, 50), median_first = percentile(first, 50);
    // Needs all three values. A first wait of 6.0 ms, 4 passes and a period of 12.50 ms give 6.0 +
    // 3.0 × 12.50 = 43.5. The medians are taken separately, so the sum need not equal the median
    // touch-to-on time in the same row.
    const std::string split =
        median_passes && median_first && period
            ? fmt::format("{} + {} × {} = {}", num(*median_first, 1), num(*median_passes - 1, 1), num(*period, 2),
                          num(*median_first + (*median_passes - 1) * *period, 1))
            : "–";
    // A margin of exactly 0 is flagged as well, because the library counts a touch only above the
    // threshold. A margin that could not be measured is not flagged.
    const auto warn = [](const std::optional<int>& m) { return m && *m <= 0 ? "warn" : ""; };
    // The arguments are numbered, and 11, the median wait for the next pass, is placed ahead of 9
    // and 10. A new column needs its number, its place in the row and its header cell to agree.
    out << fmt::format(
        "<tr id=\"margin-{0}\"><td>{0}</td><td>{1}</td><td>{2}</td><td class=\"{3}\">{4}</td><td>{5}</td>"
        "<td class=\"{6}\">{7}</td><td>{8}</td><td>{11}</td><td>{9}</td><td>{10}</td></tr>\n",
        s.key, s.threshold, s.largest_untouched ? std::to_string(*s.largest_untouched) : "–", warn(s.noise_margin),
        signed_num(s.noise_margin), s.weakest_touched ? std::to_string(*s.weakest_touched) : "–", warn(s.touch_margin),
        signed_num(s.touch_margin), opt(percentile(on, 50)), opt(median_passes), split, opt(median_first));
  }
  out << "</table>\n";
}

void stalls_section(std::ostream& out, const RunRecord& record) {
  // The heading is written with or without stalls, so its id exists for the link near the top of
  // the page.
  out << "<h2 id=\"stalls\">Scan stalls</h2>\n";
  if (record.stalls.empty()) {
    out << fmt::format("<p class=\"ok\">No stall: an evaluation pass came at least every {:.0f} scan periods.</p>\n",
                       kStallPeriods);
    return;
  }
  for (const auto& st : record.stalls) {
    out << fmt::format("<p class=\"warn stall\">Scan stalled {}, noticed at {:.3f} ms (a scan period of {:.2f} ms): {}.</p>\n",
                       html_escape(stall_span(st, record.end_ms)), st.noticed_ms, st.scan_period_ms,
                       html_escape(stall_cause(st)));
  }
}

void summary_table(std::ostream& out, const std::vector<KeyStats>& stats) {
  out << "<table id=\"summary\">\n<tr><th>key</th><th class=\"text\">state shown by</th><th>threshold</th>"
         "<th>untouched passes</th><th>untouched mean reading</th><th>untouched mean working value</th>"
         "<th>noise p-p</th><th>noise std</th><th>noise std, drift removed</th><th>touch signal</th><th>SNR</th>"
         "<th>touches</th><th>missed</th><th>false touches</th><th>touch to on (ms) median / max</th>"
         "<th>release to off (ms) median / max</th><th>suggested threshold (range)</th></tr>\n";
  for (const auto& s : stats) {
    std::vector<double> on, off;
    for (const auto& t : s.touches) {
      // On and off are collected independently: a touch that turned on but has no off time counts
      // in the first pair of figures and not in the second.
      if (t.on_ms) on.push_back(*t.on_ms - t.touch.from_ms);
      if (t.off_ms) off.push_back(*t.off_ms - t.touch.to_ms);
    }
    const auto maxof = [](const std::vector<double>& v) {
      // The empty optional gives both branches one type and ends up as a dash; max_element on an
      // empty vector would return end(), which must not be dereferenced.
      return v.empty() ? std::optional<double>() : *std::max_element(v.begin(), v.end());
    };
    // Stays false when there is no SNR, so a dash or infinity in that cell is not marked as a
    // warning here.
    const bool low_snr = s.snr && *s.snr < kMinSnr;
    const std::string range = fmt::format("{} to {}", s.lowest ? std::to_string(*s.lowest) : "–",
                                          s.highest ? std::to_string(*s.highest) : "–");
    // Argument 23, the noise without drift, appears between 7 and 8 to follow the raw noise
    // figure. The touch signal is shown only if some pass was touched, as it is a mean over those
    // passes.
    out << fmt::format(
        "<tr id=\"row-{0}\"><td>{0}</td><td class=\"text\">{1}</td><td>{2}</td><td>{3}</td><td>{4}</td><td>{5}</td>"
        "<td>{6}</td><td>{7}</td><td>{23}</td><td>{8}</td><td class=\"{9}\">{10}</td><td>{11}</td><td class=\"{12}\">{13}</td>"
        "<td class=\"{14}\">{15}</td><td>{16} / {17}</td><td>{18} / {19}</td><td class=\"{20}\">{21} ({22})</td></tr>\n",
        s.key, html_escape(s.state_source), s.threshold, s.untouched_passes, num(s.untouched_reading), num(s.untouched_working),
        num(s.noise_pp, 0), num(s.noise_std, 2), s.touched_passes ? num(s.signal) : "–", low_snr ? "warn" : "ok", snr_text(s),
        s.touches.size(), s.missed ? "warn" : "", s.missed, s.false_touches ? "warn" : "", s.false_touches,
        opt(percentile(on, 50)), opt(maxof(on)), opt(percentile(off, 50)), opt(maxof(off)), s.suggested ? "ok" : "warn",
        s.suggested ? std::to_string(*s.suggested) : "none", range, num(s.noise_std_detrended, 2));
  }
  out << "</table>\n";
}

void key_section(std::ostream& out, const KeyStats& s) {
  out << fmt::format("<h2 id=\"key-{0}\">Key {0} <span class=\"note\">(channel {1}; state: {2}; threshold {3})</span></h2>\n",
                     s.key, s.key - 1, html_escape(s.state_source), s.threshold);
  for (const auto& w : s.warnings) out << "<p class=\"warn\">Key " << s.key << ": " << html_escape(w) << "</p>\n";
  // Empty holders for the legend and the chart, written before the early return below so that a
  // key without touches has them too.
  out << fmt::format("<div class=\"legend\" id=\"legend-{0}\"></div>\n<div class=\"chart\" id=\"chart-{0}\"></div>\n", s.key);
  if (s.touches.empty()) {
    out << "<p class=\"note\">No touch of this key in the scenario.</p>\n";
    return;
  }
  out << fmt::format("<table id=\"touches-{}\"><tr><th>touch at (ms)</th><th>release at (ms)</th><th>strength</th>"
                     "<th>touched passes</th><th>signal</th><th>SNR</th><th>on after (ms)</th><th>passes to on</th>"
                     "<th>off after release (ms)</th><th class=\"text\">why missed</th></tr>\n",
                     s.key);
  for (const auto& t : s.touches) {
    // on_ms decides the look of the whole row: without it the delay reads "missed", the pass count
    // is a dash and two cells get the warn class. The second warn has a leading space because it
    // is appended to the class "text".
    out << fmt::format("<tr><td>{}</td><td>{}</td><td>{}%</td><td>{}</td><td>{}</td><td>{}</td><td class=\"{}\">{}</td><td>{}</td>"
                       "<td>{}</td><td class=\"text{}\">{}</td></tr>\n",
                       num(t.touch.from_ms), t.touch.released ? num(t.touch.to_ms) : "held to the end", num(t.touch.strength, 0),
                       t.passes, t.passes ? num(t.signal) : "–", opt(t.snr), t.on_ms ? "" : "warn",
                       t.on_ms ? num(*t.on_ms - t.touch.from_ms) : "missed", t.on_ms ? std::to_string(t.passes_to_on) : "–",
                       t.off_ms ? num(*t.off_ms - t.touch.to_ms) : "–", t.on_ms ? "" : " warn",
                       html_escape(t.missed_reason));
  }
  out << "</table>\n";
}

}  // namespace

void write_report(std::ostream& out, const RunRecord& record, const std::vector<KeyStats>& stats) {
  // The keys are added in the order of stats, the same order the tables and the key sections
  // follow.
  nlohmann::json data = {{"keys", nlohmann::json::array()}, {"stalls", stall_data(record)}};
  for (const auto& s : stats) data["keys"].push_back(key_data(record, s));

  out << "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>Touch-key tuning report: "
      << html_escape(record.scenario) << "</title>\n<style>\n"
      << report_asset("dygraph.min.css") << "\n" << report_asset("report.css") << "</style>\n</head>\n<body>\n";
  out << "<h1>Touch-key tuning report</h1>\n<p>" << html_escape(record.image) << " with scenario "
      << html_escape(record.scenario) << ", seed " << record.seed;
  if (!record.replay.empty()) out << ", pulse counts replayed from " << html_escape(record.replay);
  out << fmt::format("; {:.1f} ms simulated, {} evaluation passes.</p>\n", record.end_ms, record.passes.size());
  for (const auto& t : record.settings) {
    out << fmt::format("<p>{}: {} written by the board into {} at {:.3f} ms, as the firmware entered TSC_Start (the top of "
                       "its main loop); the firmware's was {}.</p>\n",
                       t.member, t.board, t.global, t.ms, t.firmware);
  }
  for (const auto& t : record.thresholds) {
    out << fmt::format("<p>Key {}: threshold {} written by the board (LINMIDU in TK_STRUCT) at {:.3f} ms, as the firmware "
                       "entered TSC_Start (the top of its main loop); the firmware's was {}.</p>\n",
                       t.key, t.board, t.ms, t.firmware);
  }

  // Together the flags choose the closing verdict: nothing measured, all keys good, or neither
  // line because the warnings for single keys have already said it.
  bool any_low = false, any_snr = false;  // any_snr: a key touched in a pass
  for (const auto& s : stats) {
    // A key without touched passes has no touch signal to judge, so it neither raises a warning
    // nor counts as measured.
    if (s.touched_passes == 0) continue;
    any_snr = true;
    if (s.snr && *s.snr < kMinSnr) {
      any_low = true;
      out << fmt::format("<p class=\"warn\">Key {}: SNR {:.1f} is below {:.0f}.</p>\n", s.key, *s.snr, kMinSnr);
    } else if (!s.snr && !s.snr_infinite) {
      // A touched key without an SNR also blocks the verdict that every key is good. Infinite SNR
      // does not come here and passes as good.
      any_low = true;
      out << fmt::format("<p class=\"warn\">Key {}: no SNR: no untouched pass measured its noise.</p>\n", s.key);
    }
  }
  if (!any_snr) {
    out << "<p>No key was touched in an evaluation pass: no SNR was measured.</p>\n";
  } else if (!any_low) {
    out << "<p class=\"ok\">Every key with touches has an SNR of at least " << kMinSnr << ".</p>\n";
  }
  if (!record.stalls.empty()) {
    out << fmt::format("<p class=\"warn\">The scan stalled {} time{}: see <a href=\"#stalls\">Scan stalls</a>.</p>\n",
                       record.stalls.size(), record.stalls.size() == 1 ? "" : "s");
  }

  out << "<h2>Keys</h2>\n";
  summary_table(out, stats);
  // The limits in this text come from the constants, so the explanation follows a change of their
  // values; the wording has to be kept in step with the analysis by hand. kSignalShare is a
  // fraction and is shown as a percentage: 0.5 would read 50 %. When debounce_text is empty, its
  // sentence is left out and the paragraph still reads on.
  out << fmt::format(
      "<div class=\"note\" id=\"rules\"><p><b>How these are found.</b> The difference is working value − baseline, with its "
      "sign; the library counts a touch when it is above the threshold. A pass is <i>untouched</i> for a key when the scan it "
      "evaluated overlaps none of the key's touches, and <i>touched</i> when that scan lies wholly inside one; the first {0} "
      "passes (the library's warm-up) count as neither. Noise: the difference while untouched (mean, peak to peak, standard "
      "deviation). Touch signal: the mean, over the touched passes, of working value − the baseline the key had when the touch "
      "began (a touch below the threshold would otherwise be taken into the baseline by the library's tracking). SNR = touch signal / noise standard deviation; below {1} "
      "is flagged. A touch is detected when the key's state (its output, or the library's single flag when the scenario names "
      "no output for it) turns on between the touch and {2} ms after its release; it is missed otherwise. A false touch is any "
      "other turn-on of the state after the warm-up. Noise std, drift removed: the root mean square of the change of the "
      "difference from one untouched pass to the next, divided by √2; a slow drift barely changes it, while the raw figure "
      "takes in how far the drifting working value runs from the baseline that follows it in steps.</p>\n"
      "<p><b>Margins and timing.</b> Noise margin: the threshold − the largest difference of an untouched pass; touch "
      "margin: the smallest difference of a touched pass − the threshold; either at 0 or below is flagged. Passes to on: the "
      "evaluation passes from the touch to the one that turned the key's state on, that one included: the touch-to-on time is "
      "the wait for the first of them and one scan period (the median interval between passes) for each further one. The first "
      "pass after a touch evaluates a scan that began before it, and each decision acts on the difference of the pass before; "
      "the rest is the debounce. {5} A missed touch gets the first reason that "
      "holds: the scan had stalled during it; no evaluation pass fell inside it; the library flagged the key (single flag) but "
      "another key was the strongest, or none; the largest difference stayed at or below the threshold; the difference was "
      "above the threshold in too few passes in a row for the debounce. A stall is a stretch of more than {6} scan periods "
      "without an evaluation pass.</p>\n"
      "<p><b>Suggested threshold.</b> At least {3} noise standard deviations above the untouched mean difference, and at most "
      "{4} % of the weakest touch's signal; the suggestion is the middle of that range. When the range is empty, no threshold "
      "separates noise from touches: a warning says so and there is no suggestion. A key with no touch is bounded by its noise "
      "only.</p></div>\n",
      kWarmUpPasses, kMinSnr, kGraceMs, kNoiseSigmas, kSignalShare * 100,
      debounce_text(record).empty()
          ? std::string()
          : "The debounce needs " + debounce_text(record) +
                ", counted from the first pass whose difference is above the threshold; each decision acts on the difference "
                "of the pass before.",
      kStallPeriods);

  // Computed once for both the scan line and the margins table, so the two show the same period.
  // It can be empty, and then both print a dash.
  const auto period = scan_period_ms(record.passes);
  out << "<h2>Margins and timing</h2>\n";
  out << fmt::format("<p id=\"scan\">Scan period (median interval between evaluation passes): {} ms.{}</p>\n",
                     period ? num(*period, 2) : "–",
                     debounce_text(record).empty() ? std::string() : " The debounce needs " + debounce_text(record) + ".");
  margins_table(out, stats, period);
  stalls_section(out, record);

  out << "<p class=\"note\">Charts: <span class=\"swatch\" style=\"background: rgba(30,120,255,0.3)\"></span>the scenario's "
         "touches, <span class=\"swatch\" style=\"background: rgba(0,150,0,0.7)\"></span>the key's state on, <span "
         "class=\"swatch\" style=\"background: rgba(200,0,0,0.25)\"></span>scan stalls. Drag to zoom, "
         "shift + drag to pan, double click (or <button id=\"reset-zoom\">reset zoom</button>) to see everything; the charts "
         "zoom together. Reading on the right axis, working value, baseline and baseline + threshold on the left.</p>\n";
  for (const auto& s : stats) key_section(out, s);
  // The text stays on the page as long as no script replaces it.
  out << "<div id=\"tk-status\">not drawn</div>\n";
  // The scripts run in document order. The synchronizer attaches itself to the Dygraph object, so
  // the main library goes first, and TK_REPORT has to be set before report.js runs. Placed at the
  // end of the body, they find the chart elements already there.
  out << "<script>\n" << script_text(report_asset("dygraph.min.js")) << "\n</script>\n";
  out << "<script>\n" << script_text(report_asset("synchronizer.js")) << "\n</script>\n";
  out << "<script>\nwindow.TK_REPORT = " << script_json(data) << ";\n</script>\n";
  out << "<script>\n" << script_text(report_asset("report.js")) << "\n</script>\n</body>\n</html>\n";
}

}  // namespace tk
