// What the live tuning page's request parser (tune::parse_command and
// tune::check_origin) promises for any request: either a command whose values
// keep the API's ranges, or a refusal with a 4xx status and one non-empty line.
// An input is the request as three lines and a body:
//   PATH\nHOST\nORIGIN\nBODY      (ORIGIN "-": no Origin header)
// The fuzz target aborts on a broken promise; tune_tests replay the seeds and
// regression inputs through the same check.
#pragma once

#include <cmath>
#include <string>

#include "api.h"
#include "vboard/library_settings.h"

namespace tk_fuzz {

// Applies to refusals from both check_origin() and parse_command(), and checks the message as well
// as the JSON made from it.
inline std::string check_refusal(const tune::ApiError& e) {
  if (e.status < 400 || e.status > 499) return "status " + std::to_string(e.status) + " is not a 4xx: " + e.message;
  if (e.message.empty()) return "refusal without a message";
  if (e.message.find_first_of("\r\n") != std::string::npos) return "refusal of more than one line: " + e.message;
  const std::string json = tune::error_json(e);
  // The first newline must be the last character: in an 8-character text it has to be at index 7.
  // An earlier one means a second line.
  if (json.find('\n') != json.size() - 1) return "JSON error of more than one line: " + json;
  return "";
}

// get_if gives null for a type the variant does not hold, so at most one branch runs. A command
// type without a branch here passes unchecked, so a new one needs its own.
inline std::string check_command(const tune::Command& c) {
  const auto key_ok = [](int k) { return k >= 1 && k <= 24; };
  if (auto* t = std::get_if<tune::TouchCmd>(&c)) {
    if (!key_ok(t->key) || !(t->strength > 0 && t->strength <= 90)) return "touch out of range";
  } else if (auto* r = std::get_if<tune::ReleaseCmd>(&c)) {
    if (!key_ok(r->key)) return "release of no key";
  } else if (auto* f = std::get_if<tune::FaultCmd>(&c)) {
    if (!key_ok(f->key) || (f->fault != "none" && f->fault != "shorted" && f->fault != "stuck_high" && f->fault != "lost_capture")) {
      return "fault out of range";
    }
  } else if (auto* t = std::get_if<tune::ThresholdCmd>(&c)) {
    if (!key_ok(t->key) || t->value < 1 || t->value > 255) return "threshold out of range";
  } else if (auto* s = std::get_if<tune::SettingCmd>(&c)) {
    const vb::LibrarySetting* def = vb::find_library_setting(s->name);
    if (def == nullptr || s->value < def->min || s->value > def->max) return "setting out of range";
  } else if (auto* p = std::get_if<tune::PaceCmd>(&c)) {
    // An absent factor is accepted; only a given one has a range.
    if (p->factor && !(*p->factor > 0 && *p->factor <= 1000)) return "pace out of range";
  } else if (auto* e = std::get_if<tune::ElectrodesCmd>(&c)) {
    if (!e->noise && !e->drift && !e->noisy_period) return "electrodes command that changes nothing";
    if (e->noise && !(*e->noise >= 0 && *e->noise <= 100)) return "noise out of range";
    if (e->drift && !(std::isfinite(*e->drift) && std::abs(*e->drift) <= 100)) return "drift out of range";
    if (e->noisy_period && *e->noisy_period != 0 && *e->noisy_period != 16 && *e->noisy_period != 18 && *e->noisy_period != 20) {
      return "noisy period out of range";
    }
  }
  return "";
}

// The command is parsed even when the origin was properly refused, so each input exercises both
// functions.
inline std::string check_tune_request(const std::string& input) {
  // Returns the text up to the next newline and moves `at` past it. Without a newline it takes the
  // rest and leaves `at` at the end, so later calls return empty strings: "/a\nh" gives path "/a",
  // host "h", and an empty origin and body.
  const auto line = [&](size_t& at) {
    const size_t end = input.find('\n', at);
    std::string s = input.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? input.size() : end + 1;
    return s;
  };
  size_t at = 0;
  // The declarators are evaluated from left to right, which the shared `at` depends on; as
  // arguments of one call their order would not be fixed.
  const std::string path = line(at), host = line(at), origin = line(at);
  const std::string body = input.substr(at);
  const tune::Served served{"127.0.0.1", 8765};
  // Only "-" stands for a missing header; an empty line is passed on as an Origin that is present
  // but empty.
  const auto refused = tune::check_origin(served, host, origin == "-" ? std::nullopt : std::optional<std::string_view>(origin));
  if (refused) {
    if (auto broken = check_refusal(*refused); !broken.empty()) return broken;
    if (refused->status != 403) return "origin refusal is not 403";
  } else if (host != "127.0.0.1:8765" && host != "localhost:8765") {
    return "accepted the foreign Host " + host;
  } else if (origin != "-" && origin != "http://127.0.0.1:8765" && origin != "http://localhost:8765") {
    return "accepted the foreign Origin " + origin;
  }
  const auto parsed = tune::parse_command(path, body);
  if (auto* e = std::get_if<tune::ApiError>(&parsed)) return check_refusal(*e);
  // The size matters only for an accepted command; an oversized body that was refused has already
  // been judged as a refusal.
  if (body.size() > tune::kMaxBody) return "accepted an oversized body";
  return check_command(std::get<tune::Command>(parsed));
}

}  // namespace tk_fuzz
