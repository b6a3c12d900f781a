/*
 * Turns a scenario's JSON text into a checked Scenario. Scenario::load() reads the file and hands
 * its text to parse(), which walks the document and leaves the electrodes, outputs and events to
 * one helper each. The helpers pass along a path such as "events[3].strength[0]", so that a
 * refusal names the spot. Checks stop at the first problem, and the code after an r.fail() relies
 * on it not returning. The result has events in time order and a duration that reaches the last of
 * them, which the player builds on.
 */
#include "vboard/scenario.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <set>
#include <sstream>

#include "vboard/error.h"
#include "vboard/json_reader.h"
#include "vboard/library_settings.h"
#include "vboard/models/electrodes.h"

namespace vb {

namespace {

using json = nlohmann::json;

std::string escaped(const std::string& text) { return JsonReader::quoted(text); }

// The reader of the file, with the scenario's own kinds of value.
class Reader : public JsonReader {
 public:
  using JsonReader::JsonReader;

  int key(const json& v, const std::string& where) const {
    if (!v.is_number_integer()) fail(where, "a key is a whole number from 1 to 24");
    // Read as 64 bits and narrowed after the range check, so a huge number is refused and not
    // wrapped into range.
    const int64_t k = v.get<int64_t>();
    if (k < 1 || k > 24) fail(where, fmt::format("key {} is not a key number (1 to 24)", k));
    return static_cast<int>(k);
  }

  // Takes a single key or an array, so 5 and [5] give the same result. The order of the file is
  // kept, because strengths are matched to keys by position.
  std::vector<int> keys(const json& v, const std::string& where) const {
    std::vector<int> out;
    if (v.is_array()) {
      if (v.empty()) fail(where, "names no key");
      for (size_t i = 0; i < v.size(); ++i) out.push_back(key(v[i], fmt::format("{}[{}]", where, i)));
    } else {
      out.push_back(key(v, where));
    }
    std::set<int> unique(out.begin(), out.end());
    // A set drops repeats, so [3, 7, 3] leaves 2 of 3 and is refused.
    if (unique.size() != out.size()) fail(where, "names a key twice");
    return out;
  }
};

// The electrodes' noise, drift and per-period noise, as the scenario's
// "electrodes" or an electrodes event gives them; the event has no count and
// may turn the per-period noise off (period 0).
ElectrodeSettings read_electrodes(const Reader& r, const json& el, const std::string& where, bool event) {
  // Fields that are not given stay empty, which lets the player tell "leave as it is" from a value
  // of 0.
  ElectrodeSettings out;
  if (event) {
    // Without "count" in this list, an event that gives one is refused as an unknown field.
    r.only(el, where, {"noise", "period_noise", "drift"});
  } else {
    r.only(el, where, {"count", "noise", "period_noise", "drift"});
    if (el.contains("count")) out.count = r.number(el["count"], where + ".count", 20, 1800);
  }
  if (el.contains("noise")) out.noise = r.number(el["noise"], where + ".noise", 0, 100);
  if (el.contains("drift")) out.drift = r.number(el["drift"], where + ".drift", -100, 100);
  if (el.contains("period_noise")) {
    const json& pn = el["period_noise"];
    const std::string at = where + ".period_noise";
    r.only(pn, at, {"period", "noise"});
    if (!pn.contains("period") || !pn.contains("noise")) r.fail(at, "needs 'period' and 'noise'");
    // number() only bounds the period; the next test picks the valid ones. For an event the lower
    // bound drops to 0, so 5 gets through here and is refused below.
    const double p = r.number(pn["period"], at + ".period", event ? 0 : 16, 20);
    if (p != 16 && p != 18 && p != 20 && !(event && p == 0)) {
      r.fail(at + ".period", event ? "the PWM periods are 16, 18 and 20 ticks (0: no period noise)"
                                   : "the PWM periods are 16, 18 and 20 ticks");
    }
    out.noisy_period = static_cast<int>(p);
    out.period_noise = r.number(pn["noise"], at + ".noise", 0, 100);
  }
  // The scenario's own "electrodes" may be empty, but an event has to change something.
  if (event && !out.noise && !out.drift && !out.noisy_period) r.fail(where, "changes nothing: give 'noise', 'drift' or 'period_noise'");
  return out;
}

// Reads one event in three steps: the allowed fields, exactly one kind, then the fields of that
// kind. Order in time is checked by parse(), which knows the previous event.
ScenarioEvent read_event(const Reader& r, const json& e, const std::string& where) {
  r.only(e, where, {"at_ms", "touch", "strength", "release", "fault", "key", "threshold", "setting", "value", "electrodes"});
  ScenarioEvent ev;
  if (!e.contains("at_ms")) r.fail(where, "missing 'at_ms'");
  ev.at_ms = r.number(e["at_ms"], where + ".at_ms", 0, 3.6e6);
  int kinds = 0;
  // Counts the kinds present: an event with both "touch" and "release" gives 2 and is refused, as
  // is one with none.
  for (const char* k : {"touch", "release", "fault", "threshold", "setting", "electrodes"}) kinds += int(e.contains(k));
  if (kinds != 1) r.fail(where, "needs exactly one of 'touch', 'release', 'fault', 'threshold', 'setting' or 'electrodes'");
  // The fields each kind takes besides 'at_ms' and its own.
  const auto takes = [&](const char* kind, std::initializer_list<const char*> fields) {
    // Refuses a shared field that is present but not listed for the kind. Comparing as std::string
    // matters: == on two const char* would compare addresses.
    for (const char* f : {"strength", "key", "value"}) {
      if (!e.contains(f) || std::find_if(fields.begin(), fields.end(), [&](const char* g) { return std::string(g) == f; }) != fields.end()) continue;
      r.fail(where, fmt::format("a {} takes no '{}'", kind, f));
    }
  };
  if (e.contains("touch")) {
    ev.kind = ScenarioEvent::Kind::Touch;
    ev.keys = r.keys(e["touch"], where + ".touch");
    if (!e.contains("strength")) r.fail(where, "a touch needs a 'strength' (percent)");
    const json& s = e["strength"];
    if (s.is_array()) {
      // An array pairs strengths with keys by position, so the sizes must agree: [1, 2] with [40]
      // is refused.
      if (s.size() != ev.keys.size()) r.fail(where + ".strength", fmt::format("has {} values for {} keys", s.size(), ev.keys.size()));
      for (size_t i = 0; i < s.size(); ++i) ev.strengths.push_back(r.number(s[i], fmt::format("{}.strength[{}]", where, i), 0.01, 90));
    } else {
      const double v = r.number(s, where + ".strength", 0.01, 90);
      // One strength serves all keys: [1, 2] with 40 becomes {40, 40}.
      ev.strengths.assign(ev.keys.size(), v);
    }
    // Comes before takes(), which would refuse the field too, but with a less helpful message.
    if (e.contains("key")) r.fail(where, "'key' belongs to a fault or threshold; a touch names its keys in 'touch'");
    takes("touch", {"strength"});
  } else if (e.contains("release")) {
    ev.kind = ScenarioEvent::Kind::Release;
    ev.keys = r.keys(e["release"], where + ".release");
    if (e.contains("strength") || e.contains("key") || e.contains("value")) r.fail(where, "a release takes only 'at_ms' and 'release'");
  } else if (e.contains("fault")) {
    ev.kind = ScenarioEvent::Kind::Fault;
    ev.fault = r.string(e["fault"], where + ".fault", "a string");
    if (!fault_from_name(ev.fault)) {
      r.fail(where + ".fault", fmt::format("{} is not a fault (shorted, stuck_high, lost_capture, none)", escaped(ev.fault)));
    }
    if (!e.contains("key")) r.fail(where, "a fault needs a 'key'");
    ev.keys = r.keys(e["key"], where + ".key");
    takes("fault", {"key"});
  } else if (e.contains("threshold")) {
    ev.kind = ScenarioEvent::Kind::Threshold;
    ev.value = static_cast<int>(r.number(e["threshold"], where + ".threshold", kMinThreshold, kMaxThreshold, true));
    if (!e.contains("key")) r.fail(where, "a threshold needs a 'key'");
    ev.keys = r.keys(e["key"], where + ".key");
    takes("threshold", {"key"});
  } else if (e.contains("setting")) {
    ev.kind = ScenarioEvent::Kind::Setting;
    ev.setting = r.string(e["setting"], where + ".setting", "a member of TSC_ParaDef, such as \"SingleFilter\"");
    if (!e.contains("value")) r.fail(where, "a setting needs a 'value'");
    // The bounds keep the value within a 32-bit int, so the cast at the end loses no range. The
    // setting's own limits are checked next.
    const double v = r.number(e["value"], where + ".value", -1e9, 1e9, true);
    try {
      checked_library_setting(ev.setting, static_cast<long long>(v));
    } catch (const Error& x) {
      // "SingleFilter: 300 is outside 0 to 255"
      r.fail(where + (find_library_setting(ev.setting) == nullptr ? ".setting" : ".value"), x.what());
    }
    ev.value = static_cast<int>(v);
    takes("setting", {"value"});
  } else {
    ev.kind = ScenarioEvent::Kind::Electrodes;
    const json& el = e["electrodes"];
    if (!el.is_object()) r.fail(where + ".electrodes", "must be an object such as {\"noise\": 2}");
    ev.electrodes = read_electrodes(r, el, where + ".electrodes", true);
    takes("change of the electrodes", {});
  }
  return ev;
}

ScenarioOutput read_output(const Reader& r, const json& o, const std::string& where) {
  r.only(o, where, {"pin", "label", "active", "key"});
  ScenarioOutput out;
  if (!o.contains("pin")) r.fail(where, "missing 'pin'");
  const std::string pin = r.string(o["pin"], where + ".pin", "a string such as \"PC14\"");
  const std::string ports = "ABCDF";
  // The shape is checked first, so std::stoi gets one or two digits and cannot throw.
  const bool shaped = pin.size() >= 3 && pin.size() <= 4 && pin[0] == 'P' && ports.find(pin[1]) != std::string::npos &&
                      std::all_of(pin.begin() + 2, pin.end(), [](char c) { return c >= '0' && c <= '9'; });
  const int number = shaped ? std::stoi(pin.substr(2)) : -1;
  // The last test refuses a leading zero, so a pin has one spelling: "PC5" and "PC0" pass, "PC05"
  // does not.
  if (!shaped || number > 15 || (pin.size() == 4 && pin[2] == '0')) {
    r.fail(where + ".pin", fmt::format("{} is not a pin (P, a port A, B, C, D or F, a pin 0 to 15: \"PC14\")", escaped(pin)));
  }
  out.port = pin[1];
  out.pin = number;
  if (!o.contains("label")) r.fail(where, "missing 'label'");
  out.label = r.string(o["label"], where + ".label", "a non-empty string", true);
  if (!o.contains("active")) r.fail(where, "missing 'active' (\"low\" or \"high\")");
  const json& a = o["active"];
  if (!a.is_string() || (a.get<std::string>() != "low" && a.get<std::string>() != "high")) {
    r.fail(where + ".active", "must be \"low\" or \"high\"");
  }
  out.active_low = a.get<std::string>() == "low";
  if (o.contains("key")) out.key = r.key(o["key"], where + ".key");
  return out;
}

}  // namespace

std::string ScenarioOutput::pin_name() const { return fmt::format("P{}{}", port, pin); }

// The name is kept in the scenario and given to the reader for its messages. Top-level fields
// other than "events" may be left out.
Scenario Scenario::parse(const std::string& text, const std::string& name) {
  Reader r(name);
  const json doc = r.parse(text);
  r.only(doc, "", {"description", "seed", "duration_ms", "electrodes", "outputs", "events"});

  Scenario s;
  s.name = name;
  if (doc.contains("description")) {
    s.description = r.string(doc["description"], "description", "a string");
  }
  if (doc.contains("seed")) {
    s.seed = r.unsigned_number(doc["seed"], "seed");
  }
  if (doc.contains("electrodes")) s.electrodes = read_electrodes(r, doc["electrodes"], "electrodes", false);
  if (doc.contains("outputs")) {
    const json& outputs = doc["outputs"];
    if (!outputs.is_array()) r.fail("outputs", "must be an array");
    for (size_t i = 0; i < outputs.size(); ++i) {
      const std::string where = fmt::format("outputs[{}]", i);
      ScenarioOutput out = read_output(r, outputs[i], where);
      // Each new output is compared with those accepted before it, so a clash is reported at the
      // later one.
      for (const auto& other : s.outputs) {
        if (other.port == out.port && other.pin == out.pin) r.fail(where + ".pin", fmt::format("{} is watched twice", out.pin_name()));
        if (other.label == out.label) r.fail(where + ".label", fmt::format("{} names two outputs", escaped(out.label)));
        // Outputs without a key do not clash with each other, hence the test of out.key first.
        if (out.key && other.key == out.key) r.fail(where + ".key", fmt::format("key {} has two outputs", *out.key));
      }
      s.outputs.push_back(std::move(out));
    }
  }
  // The field is required, but an empty array is accepted.
  if (!doc.contains("events")) r.fail("", "missing 'events'");
  const json& events = doc["events"];
  if (!events.is_array()) r.fail("events", "must be an array");
  for (size_t i = 0; i < events.size(); ++i) {
    const std::string where = fmt::format("events[{}]", i);
    ScenarioEvent ev = read_event(r, events[i], where);
    // Equal times are allowed and keep the file's order. The player looks only at the next event
    // in the list, so one out of order would hold up those behind it.
    if (!s.events.empty() && ev.at_ms < s.events.back().at_ms) {
      r.fail(where + ".at_ms", fmt::format("{} ms comes before the previous event ({} ms)", ev.at_ms, s.events.back().at_ms));
    }
    s.events.push_back(std::move(ev));
  }
  const double last = s.events.empty() ? 0 : s.events.back().at_ms;
  if (doc.contains("duration_ms")) {
    s.duration_ms = r.number(doc["duration_ms"], "duration_ms", 0.001, 3.6e6);
    // An event exactly at the end is still accepted.
    if (s.duration_ms < last) r.fail("duration_ms", fmt::format("{} ms ends before the last event ({} ms)", s.duration_ms, last));
  } else {
    // Leaves half a second after the last event: one at 1200 ms gives 1700, and no events give
    // 500.
    s.duration_ms = last + 500;
  }
  return s;
}

Scenario Scenario::load(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw Error(fmt::format("{}: cannot open the scenario file", path));
  std::stringstream text;
  text << in.rdbuf();
  // The path serves as the name, so messages lead back to the file.
  return parse(text.str(), path);
}

}  // namespace vb
