/*
 * Writes a scenario out as indented JSON. Optional values that are not set are left out, and the
 * settings of the electrodes go through one helper, both for the scenario's start and for events
 * that change them later.
 */
#include "scenario_file.h"

#include <nlohmann/json.hpp>

namespace tune {

namespace {

nlohmann::json electrodes(const vb::ElectrodeSettings& e) {
  nlohmann::json el = nlohmann::json::object();
  if (e.count) el["count"] = *e.count;
  if (e.noise) el["noise"] = *e.noise;
  // Noise at a period makes sense only with the period: without one it is left out, and a period
  // without a noise value is written with 0.
  if (e.noisy_period) el["period_noise"] = {{"period", *e.noisy_period}, {"noise", e.period_noise.value_or(0)}};
  if (e.drift) el["drift"] = *e.drift;
  return el;
}

}  // namespace

std::string scenario_json(const vb::Scenario& s) {
  using nlohmann::json;
  json j = json::object();
  if (!s.description.empty()) j["description"] = s.description;
  j["seed"] = s.seed;
  j["duration_ms"] = s.duration_ms;
  if (const json el = electrodes(s.electrodes); !el.empty()) j["electrodes"] = el;
  json outputs = json::array();
  for (const auto& o : s.outputs) {
    json out = {{"pin", o.pin_name()}, {"label", o.label}, {"active", o.active_low ? "low" : "high"}};
    if (o.key) out["key"] = *o.key;
    outputs.push_back(out);
  }
  j["outputs"] = outputs;
  json events = json::array();
  for (const auto& ev : s.events) {
    json x = {{"at_ms", ev.at_ms}};
    // A single key is written as a plain number, 3 rather than [3]; several stay an array.
    // Strengths follow the same rule.
    const json keys = ev.keys.size() == 1 ? json(ev.keys[0]) : json(ev.keys);
    switch (ev.kind) {
      case vb::ScenarioEvent::Kind::Touch:
        x["touch"] = keys;
        x["strength"] = ev.strengths.size() == 1 ? json(ev.strengths[0]) : json(ev.strengths);
        break;
      case vb::ScenarioEvent::Kind::Release: x["release"] = keys; break;
      case vb::ScenarioEvent::Kind::Fault:
        x["fault"] = ev.fault;
        x["key"] = keys;
        break;
      case vb::ScenarioEvent::Kind::Threshold:
        x["threshold"] = ev.value;
        x["key"] = keys;
        break;
      case vb::ScenarioEvent::Kind::Setting:
        x["setting"] = ev.setting;
        x["value"] = ev.value;
        break;
      case vb::ScenarioEvent::Kind::Electrodes: x["electrodes"] = electrodes(ev.electrodes); break;
    }
    events.push_back(x);
  }
  j["events"] = events;
  // Invalid UTF-8 in a label or description is replaced; the default handler would throw and lose
  // the whole file.
  return j.dump(1, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace tune
