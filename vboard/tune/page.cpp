// The live tuning page: one HTML document with everything inlined (dygraphs
// from Debian's libjs-dygraphs, the page's script and style), so that nothing
// it loads comes from anywhere but this server.
#include <nlohmann/json.hpp>

#include "files.h"
#include "report.h"
#include "server.h"
#include "vboard/data.h"

namespace tune {

namespace {

// Read from disk on each call, out of the tune/ folder of the data directory. The HTTP server
// calls page_html once, in its constructor, so an edited page.css or page.js shows up only after a
// restart.
std::string asset(const std::string& name) { return tk::read_text(vb::data_file("tune/" + name), "page asset"); }

}  // namespace

// Takes the JSON text a tuner's describe() returns. Three of its members (board, image, remote)
// shape the heading; the whole object is handed on to the page's script further down.
std::string page_html(const std::string& description) {
  const auto d = nlohmann::json::parse(description);
  // A description without a board member counts as virtual, since value() falls back to the empty
  // string. Text that is not JSON makes parse() throw instead.
  const bool remote = d.value("board", "") == "remote";
  std::string title = remote ? "remote board" : "virtual board";
  std::string out;
  out += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>Touch-key live tuning: " +
         tk::html_escape(title) + "</title>\n<style>\n" + tk::report_asset("dygraph.min.css") + "\n" + asset("page.css") +
         "</style>\n</head>\n<body>\n";
  // The image path and the remote address come from the user's options and can hold characters
  // such as & or <, so they are escaped before they go into the markup.
  out += "<h1>Touch-key live tuning <span class=\"note\">" + tk::html_escape(d.value("image", "")) + " on the " +
         tk::html_escape(title) + (remote ? " at " + tk::html_escape(d.value("remote", "")) : "") +
         " · <span id=\"connection\">connecting</span></span></h1>\n";
  // Nothing from the description enters this block, so it needs no escaping. Both kinds of board
  // get the same markup, pace and noise controls included, although a remote board describes its
  // controls as an empty list.
  out += R"html(<div class="bar">
<span class="figure">time <b id="time">–</b></span>
<span class="figure"><span id="rate-label">evaluation passes per second</span> <b id="passes-per-s">–</b></span>
<span class="figure"><span id="pace-label">pace reached</span> <b id="pace-reached">–</b></span>
<span id="pace-controls">
 <label><input type="radio" name="pace" value="real_time" checked> real time</label>
 <label><input type="radio" name="pace" value="factor"> ×</label><input type="number" id="factor" min="0.01" max="1000" step="any" value="10" aria-label="pace factor">
 <label><input type="radio" name="pace" value="fast"> as fast as the host can</label>
 <button id="pause" data-paused="0">pause</button> <button id="step" title="run one evaluation pass, then pause">step one pass</button>
</span>
<span class="note">downloads: <span id="downloads"></span></span>
</div>
<div id="lamps" aria-label="outputs"></div>
<div class="bar">
<fieldset id="strength-box"><legend>touch strength</legend>
 <input type="range" id="strength" min="1" max="90" value="10" aria-label="touch strength (percent)"> <span id="strength-value">10 %</span>
</fieldset>
<fieldset id="electrodes"><legend>electrodes</legend>
 <label>white noise <input type="number" id="noise" min="0" max="100" step="any"></label> pulses
 <label>drift <input type="number" id="drift" min="-100" max="100" step="any"></label> pulses/s
 <label>extra noise at period <select id="period"><option value="0">none</option><option value="16">16</option><option value="18">18</option><option value="20">20</option></select></label>
 <input type="number" id="period-noise" min="0" max="100" step="any" aria-label="period noise"> pulses
 <button id="electrodes-apply">apply</button>
</fieldset>
<fieldset><legend>settings (TSC_ParaDef), written at the firmware's next TSC_Start</legend>
<table><tbody id="settings"><tr><th>member</th><th>global</th><th>new value</th><th>firmware</th></tr></tbody></table>
</fieldset>
</div>
<ul id="notices" aria-live="polite"></ul>
<div id="keys" class="keys"></div>
<div id="tk-status">loading</div>
)html";
  // The browser decodes no character references inside a script element, so html_escape would
  // corrupt the code here; script_text is used for the three script bodies instead.
  out += "<script>\n" + tk::script_text(tk::report_asset("dygraph.min.js")) + "\n</script>\n";
  // Inline scripts run in document order: dygraphs and TK_TUNE have to come before page.js, and
  // the three after the markup, so that the elements exist when page.js runs.
  out += "<script>\nwindow.TK_TUNE = " + tk::script_text(d.dump()) + ";\n</script>\n";
  out += "<script>\n" + tk::script_text(asset("page.js")) + "\n</script>\n</body>\n</html>\n";
  return out;
}

}  // namespace tune
