/*
 * Turns the path and body of a POST into one typed command, or into the first refusal met, and
 * checks separately that the request's headers name this server. Control runs from the cheap tests
 * (size, path) to JSON parsing and then to one branch per path, which reads its members through a
 * small checking wrapper. Values are copied into the command, so nothing in the result points back
 * into the request. No state is kept between calls.
 */
#include "api.h"

#include <fmt/format.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "vboard/gdb/server.h"
#include "vboard/library_settings.h"

namespace tune {

using nlohmann::json;

// The message quotes the request, which need not be UTF-8: a byte that is not
// becomes U+FFFD rather than an exception.
std::string error_json(const ApiError& e) {
  // An indent of -1 keeps the object on one line, and JSON escapes line breaks inside the message,
  // so the newline added here is the only one in the output.
  return json{{"error", e.message}}.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

namespace {

ApiError bad(std::string message) { return {400, std::move(message)}; }

// Members of the body; anything else in it is refused, so that a misspelt
// member is not silently ignored.
class Body {
 public:
  // Keeps a reference and a view, not copies: the JSON value and the path must outlive this
  // object.
  Body(const json& j, std::string_view path) : j_(j), path_(path) {}

  // Looks only for extra members. A missing one is reported by the getter that needs it, so {}
  // passes here.
  std::optional<ApiError> only(std::initializer_list<const char*> names) const {
    for (const auto& [name, value] : j_.items()) {
      bool known = false;
      for (const char* n : names) known = known || name == n;
      if (!known) return bad(fmt::format("{}: unknown member \"{}\"", path_, clip(name)));
    }
    return std::nullopt;
  }
  bool has(const char* name) const { return j_.contains(name); }

  // A whole number in [lo, hi].
  std::variant<int, ApiError> integer(const char* name, int lo, int hi, const char* what) const {
    if (!j_.contains(name)) return bad(fmt::format("{}: \"{}\" is missing", path_, name));
    const json& v = j_.at(name);
    if (!v.is_number()) return bad(fmt::format("{}: \"{}\" must be a number", path_, name));
    const double d = v.get<double>();
    if (!(d == std::floor(d)) || d < lo || d > hi) {
      return bad(fmt::format("{}: \"{}\" {} is not {} ({} to {})", path_, name, v.dump(), what, lo, hi));
    }
    return static_cast<int>(d);
  }
  // With lo_open the lower bound itself is refused: a strength of 0 fails, while a noise of 0,
  // read with a closed bound, passes. The upper bound is included either way.
  std::variant<double, ApiError> number(const char* name, double lo, double hi, bool lo_open) const {
    if (!j_.contains(name)) return bad(fmt::format("{}: \"{}\" is missing", path_, name));
    const json& v = j_.at(name);
    if (!v.is_number()) return bad(fmt::format("{}: \"{}\" must be a number", path_, name));
    const double d = v.get<double>();
    if (!std::isfinite(d) || (lo_open ? d <= lo : d < lo) || d > hi) {
      return bad(fmt::format("{}: \"{}\" {} is outside {}{} to {}", path_, name, v.dump(), lo_open ? "above " : "", lo, hi));
    }
    return d;
  }
  std::variant<std::string, ApiError> text(const char* name) const {
    if (!j_.contains(name)) return bad(fmt::format("{}: \"{}\" is missing", path_, name));
    const json& v = j_.at(name);
    if (!v.is_string()) return bad(fmt::format("{}: \"{}\" must be a string", path_, name));
    return v.get<std::string>();
  }
  // Throws when the member is absent, so callers ask has() first.
  const json& at(const char* name) const { return j_.at(name); }

  // Text from the request, shortened and kept on one line for a message.
  static std::string clip(std::string_view s) {
    std::string out;
    // The cut counts bytes, not characters, and can split a UTF-8 sequence; error_json replaces
    // the broken remainder. Control bytes, line breaks among them, become question marks.
    for (char c : s.substr(0, 80)) out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) ? '?' : c;
    return s.size() > 80 ? out + "..." : out;
  }

 private:
  const json& j_;
  std::string_view path_;
};

// Evaluates the expression once, returns its ApiError from the enclosing function, or else
// declares var with the value. It expands to several statements and two declarations, so it needs
// a braced block and a name not yet used in that scope.
#define TK_TRY(var, expr)            \
  auto var##_r = (expr);             \
  if (auto* e = std::get_if<ApiError>(&var##_r)) return *e; \
  auto var = std::get<0>(var##_r)

// Handles the commands that act on one key, after parse_command has checked the path and parsed
// the body. A path added to kWithBody needs a branch here or there, or it ends in the 404 at the
// bottom.
std::variant<Command, ApiError> key_command(const Body& b, std::string_view path) {
  if (path == "/api/touch") {
    if (auto e = b.only({"key", "strength"})) return *e;
    TK_TRY(key, b.integer("key", 1, 24, "a key number"));
    TK_TRY(strength, b.number("strength", 0, 90, true));
    return TouchCmd{key, strength};
  }
  if (path == "/api/release") {
    if (auto e = b.only({"key"})) return *e;
    TK_TRY(key, b.integer("key", 1, 24, "a key number"));
    return ReleaseCmd{key};
  }
  if (path == "/api/fault") {
    if (auto e = b.only({"key", "fault"})) return *e;
    TK_TRY(key, b.integer("key", 1, 24, "a key number"));
    TK_TRY(fault, b.text("fault"));
    if (fault != "shorted" && fault != "stuck_high" && fault != "lost_capture" && fault != "none") {
      return bad(fmt::format("{}: fault \"{}\" is none of shorted, stuck_high, lost_capture, none", path, Body::clip(fault)));
    }
    return FaultCmd{key, fault};
  }
  if (path == "/api/threshold") {
    if (auto e = b.only({"key", "value"})) return *e;
    TK_TRY(key, b.integer("key", 1, 24, "a key number"));
    TK_TRY(value, b.integer("value", 1, 255, "a threshold"));
    return ThresholdCmd{key, value};
  }
  return ApiError{404, fmt::format("{}: no such command", Body::clip(path))};
}

}  // namespace

std::variant<Command, ApiError> parse_command(std::string_view path, std::string_view body) {
  // Size is tested before anything else, even for commands that take no body: 4096 bytes pass,
  // 4097 get 413.
  if (body.size() > kMaxBody) return ApiError{413, fmt::format("{}: the body is larger than {} bytes", Body::clip(path), kMaxBody)};
  // These three return before the body is parsed, so whatever it holds is ignored.
  if (path == "/api/pause") return PauseCmd{};
  if (path == "/api/resume") return ResumeCmd{};
  if (path == "/api/step") return StepCmd{};
  static constexpr std::string_view kWithBody[] = {"/api/touch", "/api/release", "/api/fault", "/api/threshold",
                                                   "/api/electrodes", "/api/setting", "/api/pace"};
  // The path is settled before parsing, so an unknown path with a malformed body gets 404 and not
  // 400.
  bool known = false;
  for (auto p : kWithBody) known = known || p == path;
  if (!known) return ApiError{404, fmt::format("{}: no such command", Body::clip(path))};

  json j;
  try {
    j = json::parse(body);
  } catch (const json::exception& e) {
    // A syntax error (nlohmann's message says where) or a number too large.
    std::string what = e.what();
    // Drops nlohmann's bracketed identifier and the text up to the first ": " after it. A message
    // without that separator is used whole, since a search starting from npos finds nothing.
    const auto colon = what.find(": ", what.find(']'));
    return bad(fmt::format("{}: the body is not JSON: {}", path, Body::clip(colon == std::string::npos ? what : what.substr(colon + 2))));
  }
  // Valid JSON such as [] or 3 stops here, because looking up a member by name in it would throw.
  if (!j.is_object()) return bad(fmt::format("{}: the body must be a JSON object", path));
  const Body b(j, path);

  if (path == "/api/electrodes") {
    if (auto e = b.only({"noise", "drift", "period_noise"})) return *e;
    // A member left out stays empty in the command, which keeps it distinct from an explicit 0.
    ElectrodesCmd c;
    if (b.has("noise")) {
      TK_TRY(v, b.number("noise", 0, 100, false));
      c.noise = v;
    }
    if (b.has("drift")) {
      TK_TRY(v, b.number("drift", -100, 100, false));
      c.drift = v;
    }
    if (b.has("period_noise")) {
      const json& pn = b.at("period_noise");
      if (!pn.is_object()) return bad(fmt::format("{}: \"period_noise\" must be an object {{\"period\": 18, \"noise\": 3}}", path));
      // The nested object gets the same strict reading, and once it is given both of its members
      // are required.
      const Body inner(pn, path);
      if (auto e = inner.only({"period", "noise"})) return *e;
      TK_TRY(period, inner.integer("period", 0, 20, "a PWM period"));
      // The range alone would let 17 through, so the permitted values are tested one by one.
      if (period != 0 && period != 16 && period != 18 && period != 20) {
        return bad(fmt::format("{}: \"period\" {} is none of 16, 18, 20 (or 0 for none)", path, period));
      }
      TK_TRY(noise, inner.number("noise", 0, 100, false));
      c.noisy_period = period;
      c.period_noise = noise;
    }
    // Tests presence, not value: {"noise": 0} is a command, {} is not. Testing noisy_period is
    // enough for the nested object, as its two fields are set together.
    if (!c.noise && !c.drift && !c.noisy_period) return bad(fmt::format("{}: give \"noise\", \"drift\" or \"period_noise\"", path));
    return c;
  }
  if (path == "/api/setting") {
    if (auto e = b.only({"name", "value"})) return *e;
    TK_TRY(name, b.text("name"));
    // The name is resolved first because the limits for the value come from the setting found.
    const vb::LibrarySetting* setting = vb::find_library_setting(name);
    if (setting == nullptr) return bad(fmt::format("{}: \"{}\" is not a member of TSC_ParaDef", path, Body::clip(name)));
    TK_TRY(value, b.integer("value", setting->min, setting->max, "a value of this setting"));
    return SettingCmd{name, value};
  }
  if (path == "/api/pace") {
    if (auto e = b.only({"pace"})) return *e;
    if (!b.has("pace")) return bad(fmt::format("{}: \"pace\" is missing", path));
    const json& p = b.at("pace");
    // The word and the number 1 give the same command. The open bound below refuses 0, so no
    // number can mean "fast", which is the empty factor.
    if (p.is_string() && p.get<std::string>() == "real_time") return PaceCmd{1.0};
    if (p.is_string() && p.get<std::string>() == "fast") return PaceCmd{std::nullopt};
    if (p.is_number()) {
      TK_TRY(factor, b.number("pace", 0, 1000, true));
      return PaceCmd{factor};
    }
    return bad(fmt::format("{}: \"pace\" must be \"real_time\", \"fast\" or a factor (above 0, at most 1000)", path));
  }
  return key_command(b, path);
}

std::optional<ApiError> check_origin(const Served& served, std::optional<std::string_view> host,
                                     std::optional<std::string_view> origin) {
  const std::string port = std::to_string(served.port);
  const auto ours = [&](std::string_view h) {
    if (h == served.host + ":" + port) return true;
    if (vb::gdb::is_loopback(served.host) && h == "localhost:" + port) return true;
    return false;
  };
  if (!host) return ApiError{403, "the request has no Host header"};
  if (!ours(*host)) return ApiError{403, fmt::format("Host \"{}\" is not this server's address", Body::clip(*host))};
  if (origin && !(origin->starts_with("http://") && ours(origin->substr(7)))) {
    return ApiError{403, fmt::format("Origin \"{}\" is not this server's page", Body::clip(*origin))};
  }
  return std::nullopt;
}

}  // namespace tune
