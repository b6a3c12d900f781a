#include "report.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "files.h"

namespace tk {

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
  const std::string dygraphs_dir = std::string(TOUCHKEY_DYGRAPHS_JS).substr(0, std::string(TOUCHKEY_DYGRAPHS_JS).rfind('/'));
  std::string path;
  if (name == "dygraph.min.js") path = TOUCHKEY_DYGRAPHS_JS;
  else if (name == "dygraph.min.css") path = TOUCHKEY_DYGRAPHS_CSS;
  else if (name == "synchronizer.js") path = dygraphs_dir + "/extras/synchronizer.js";
  else path = std::string(TOUCHKEY_REPORT_ASSETS) + "/" + name;
  return read_text(path, "report asset");
}

namespace {

// JSON inside a <script> element: no "</" that could end it.
std::string script_json(const nlohmann::json& j) {
  std::string s = j.dump();
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '<' && i + 1 < s.size() && s[i + 1] == '/') {
      out += "<\\/";
      ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

// A script file inlined: the same rule for its text.
std::string script_text(std::string s) {
  size_t at = 0;
  while ((at = s.find("</script", at)) != std::string::npos) {
    s.replace(at, 2, "<\\/");
    at += 3;
  }
  return s;
}

std::string num(double v, int decimals = 1) { return fmt::format("{:.{}f}", v, decimals); }

std::string opt(const std::optional<double>& v, int decimals = 1) { return v ? num(*v, decimals) : "–"; }

std::string snr_text(const KeyStats& s) {
  if (s.snr_infinite) return "∞ (no noise)";
  if (!s.snr) return "–";
  return num(*s.snr, 1);
}

nlohmann::json key_data(const RunRecord& record, const KeyStats& s) {
  nlohmann::json rows = nlohmann::json::array();
  for (const auto& p : record.passes) {
    const KeySample* k = p.key(s.key);
    if (k == nullptr || k->reading == 0) continue;
    rows.push_back({std::round(p.ms * 1000) / 1000, k->reading, k->working, k->baseline, k->baseline + k->threshold});
  }
  nlohmann::json touches = nlohmann::json::array();
  for (const auto& t : s.touches) touches.push_back({t.touch.from_ms, t.touch.to_ms});
  nlohmann::json outputs = nlohmann::json::array();
  std::optional<double> on;
  for (const auto& c : key_states(record, s.key)) {
    if (c.on && !on) on = c.ms;
    if (!c.on && on) {
      outputs.push_back({*on, c.ms});
      on.reset();
    }
  }
  if (on) outputs.push_back({*on, record.end_ms});
  return {{"key", s.key}, {"rows", rows}, {"touches", touches}, {"outputs", outputs}};
}

void summary_table(std::ostream& out, const std::vector<KeyStats>& stats) {
  out << "<table id=\"summary\">\n<tr><th>key</th><th class=\"text\">state shown by</th><th>threshold</th>"
         "<th>untouched passes</th><th>untouched mean reading</th><th>untouched mean working value</th>"
         "<th>noise p-p</th><th>noise std</th><th>touch signal</th><th>SNR</th>"
         "<th>touches</th><th>missed</th><th>false touches</th><th>touch to on (ms) median / max</th>"
         "<th>release to off (ms) median / max</th><th>suggested threshold (range)</th></tr>\n";
  for (const auto& s : stats) {
    std::vector<double> on, off;
    for (const auto& t : s.touches) {
      if (t.on_ms) on.push_back(*t.on_ms - t.touch.from_ms);
      if (t.off_ms) off.push_back(*t.off_ms - t.touch.to_ms);
    }
    const auto maxof = [](const std::vector<double>& v) {
      return v.empty() ? std::optional<double>() : *std::max_element(v.begin(), v.end());
    };
    const bool low_snr = s.snr && *s.snr < kMinSnr;
    const std::string range = fmt::format("{} to {}", s.lowest ? std::to_string(*s.lowest) : "–",
                                          s.highest ? std::to_string(*s.highest) : "–");
    out << fmt::format(
        "<tr id=\"row-{0}\"><td>{0}</td><td class=\"text\">{1}</td><td>{2}</td><td>{3}</td><td>{4}</td><td>{5}</td>"
        "<td>{6}</td><td>{7}</td><td>{8}</td><td class=\"{9}\">{10}</td><td>{11}</td><td class=\"{12}\">{13}</td>"
        "<td class=\"{14}\">{15}</td><td>{16} / {17}</td><td>{18} / {19}</td><td class=\"{20}\">{21} ({22})</td></tr>\n",
        s.key, html_escape(s.state_source), s.threshold, s.untouched_passes, num(s.untouched_reading), num(s.untouched_working),
        num(s.noise_pp, 0), num(s.noise_std, 2), s.touched_passes ? num(s.signal) : "–", low_snr ? "warn" : "ok", snr_text(s),
        s.touches.size(), s.missed ? "warn" : "", s.missed, s.false_touches ? "warn" : "", s.false_touches,
        opt(percentile(on, 50)), opt(maxof(on)), opt(percentile(off, 50)), opt(maxof(off)), s.suggested ? "ok" : "warn",
        s.suggested ? std::to_string(*s.suggested) : "none", range);
  }
  out << "</table>\n";
}

void key_section(std::ostream& out, const KeyStats& s) {
  out << fmt::format("<h2 id=\"key-{0}\">Key {0} <span class=\"note\">(channel {1}; state: {2}; threshold {3})</span></h2>\n",
                     s.key, s.key - 1, html_escape(s.state_source), s.threshold);
  for (const auto& w : s.warnings) out << "<p class=\"warn\">Key " << s.key << ": " << html_escape(w) << "</p>\n";
  out << fmt::format("<div class=\"legend\" id=\"legend-{0}\"></div>\n<div class=\"chart\" id=\"chart-{0}\"></div>\n", s.key);
  if (s.touches.empty()) {
    out << "<p class=\"note\">No touch of this key in the scenario.</p>\n";
    return;
  }
  out << "<table><tr><th>touch at (ms)</th><th>release at (ms)</th><th>strength</th><th>touched passes</th>"
         "<th>signal</th><th>on after (ms)</th><th>off after release (ms)</th></tr>\n";
  for (const auto& t : s.touches) {
    out << fmt::format("<tr><td>{}</td><td>{}</td><td>{}%</td><td>{}</td><td>{}</td><td class=\"{}\">{}</td><td>{}</td></tr>\n",
                       num(t.touch.from_ms), t.touch.released ? num(t.touch.to_ms) : "held to the end", num(t.touch.strength, 0),
                       t.passes, t.passes ? num(t.signal) : "–", t.on_ms ? "" : "warn",
                       t.on_ms ? num(*t.on_ms - t.touch.from_ms) : "missed",
                       t.off_ms ? num(*t.off_ms - t.touch.to_ms) : "–");
  }
  out << "</table>\n";
}

}  // namespace

void write_report(std::ostream& out, const RunRecord& record, const std::vector<KeyStats>& stats) {
  nlohmann::json data = {{"keys", nlohmann::json::array()}};
  for (const auto& s : stats) data["keys"].push_back(key_data(record, s));

  out << "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>Touch-key tuning report: "
      << html_escape(record.scenario) << "</title>\n<style>\n"
      << report_asset("dygraph.min.css") << "\n" << report_asset("report.css") << "</style>\n</head>\n<body>\n";
  out << "<h1>Touch-key tuning report</h1>\n<p>" << html_escape(record.image) << " with scenario "
      << html_escape(record.scenario) << ", seed " << record.seed;
  if (!record.replay.empty()) out << ", pulse counts replayed from " << html_escape(record.replay);
  out << fmt::format("; {:.1f} ms simulated, {} evaluation passes.</p>\n", record.end_ms, record.passes.size());
  for (const auto& t : record.settings) {
    out << fmt::format("<p>{}: {} written by the board into {} at {:.3f} ms, when the firmware reached its main loop; the "
                       "firmware's was {}.</p>\n",
                       t.member, t.board, t.global, t.ms, t.firmware);
  }
  for (const auto& t : record.thresholds) {
    out << fmt::format("<p>Key {}: threshold {} written by the board (LINMIDU in TK_STRUCT) at {:.3f} ms, when the firmware "
                       "reached its main loop; the firmware's was {}.</p>\n",
                       t.key, t.board, t.ms, t.firmware);
  }

  bool any_low = false;
  for (const auto& s : stats) {
    if (s.snr && *s.snr < kMinSnr) {
      any_low = true;
      out << fmt::format("<p class=\"warn\">Key {}: SNR {:.1f} is below {:.0f}.</p>\n", s.key, *s.snr, kMinSnr);
    }
  }
  if (!any_low && !stats.empty()) out << "<p class=\"ok\">Every key with touches has an SNR of at least " << kMinSnr << ".</p>\n";

  out << "<h2>Keys</h2>\n";
  summary_table(out, stats);
  out << fmt::format(
      "<div class=\"note\" id=\"rules\"><p><b>How these are found.</b> The difference is working value − baseline, with its "
      "sign; the library counts a touch when it is above the threshold. A pass is <i>untouched</i> for a key when the scan it "
      "evaluated overlaps none of the key's touches, and <i>touched</i> when that scan lies wholly inside one; the first {0} "
      "passes (the library's warm-up) count as neither. Noise: the difference while untouched (mean, peak to peak, standard "
      "deviation). Touch signal: the mean, over the touched passes, of working value − the baseline the key had when the touch "
      "began (a touch below the threshold would otherwise be taken into the baseline by the library's tracking). SNR = touch signal / noise standard deviation; below {1} "
      "is flagged. A touch is detected when the key's state (its output, or the library's single flag when the scenario names "
      "no output for it) turns on between the touch and {2} ms after its release; it is missed otherwise. A false touch is any "
      "other turn-on of the state after the warm-up.</p>\n"
      "<p><b>Suggested threshold.</b> At least {3} noise standard deviations above the untouched mean difference, and at most "
      "{4} % of the weakest touch's signal; the suggestion is the middle of that range. When the range is empty, no threshold "
      "separates noise from touches: a warning says so and there is no suggestion. A key with no touch is bounded by its noise "
      "only.</p></div>\n",
      kWarmUpPasses, kMinSnr, kGraceMs, kNoiseSigmas, kSignalShare * 100);

  out << "<p class=\"note\">Charts: <span class=\"swatch\" style=\"background: rgba(30,120,255,0.3)\"></span>the scenario's "
         "touches, <span class=\"swatch\" style=\"background: rgba(0,150,0,0.7)\"></span>the key's state on. Drag to zoom, "
         "shift + drag to pan, double click (or <button id=\"reset-zoom\">reset zoom</button>) to see everything; the charts "
         "zoom together. Reading on the right axis, working value, baseline and baseline + threshold on the left.</p>\n";
  for (const auto& s : stats) key_section(out, s);
  out << "<div id=\"tk-status\">not drawn</div>\n";
  out << "<script>\n" << script_text(report_asset("dygraph.min.js")) << "\n</script>\n";
  out << "<script>\n" << script_text(report_asset("synchronizer.js")) << "\n</script>\n";
  out << "<script>\nwindow.TK_REPORT = " << script_json(data) << ";\n</script>\n";
  out << "<script>\n" << script_text(report_asset("report.js")) << "\n</script>\n</body>\n</html>\n";
}

}  // namespace tk
