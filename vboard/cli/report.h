// The tuning report: one self-contained HTML page (no network) with, per key, a
// chart over time of reading, baseline and working value with the threshold,
// the scenario's touch intervals and the key's output state (dygraphs, from
// Debian's libjs-dygraphs, inlined), a table of noise, signal, SNR, timing,
// false and missed touches, and a suggested threshold with its rule.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "analysis.h"
#include "record.h"

namespace tk {

void write_report(std::ostream& out, const RunRecord& record, const std::vector<KeyStats>& stats);

// Text for HTML element content and attribute values.
std::string html_escape(const std::string& text);
// A script's text for inlining in a <script> element: no "</script" in it.
std::string script_text(std::string text);
// A page asset: dygraphs' files, or the report's own script and style.
std::string report_asset(const std::string& name);

}  // namespace tk
