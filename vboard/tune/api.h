// The live tuning page's JSON API, without its transport: what a request may
// be, how its body is read, and which requests are refused before they reach
// the board. The HTTP server (server.cpp) hands each request to these
// functions; the fuzz target feeds them any bytes.
//
// Every refusal is an ApiError: a 4xx status and one line of text, sent as
// {"error": "..."}.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tune {

// The largest request body the API reads (every command is a small object).
inline constexpr size_t kMaxBody = 4096;

struct ApiError {
  int status = 400;
  std::string message;  // one line
};

// {"error": "MESSAGE"}
std::string error_json(const ApiError& e);

// Commands, as the page and any client send them.
struct TouchCmd {  // POST /api/touch {"key": 12, "strength": 10}
  int key = 0;
  double strength = 0;  // percent the pulse count drops: above 0, at most 90
};
struct ReleaseCmd {  // POST /api/release {"key": 12}
  int key = 0;
};
struct FaultCmd {  // POST /api/fault {"key": 12, "fault": "shorted"}
  int key = 0;
  std::string fault;  // shorted, stuck_high, lost_capture, none
};
struct ElectrodesCmd {  // POST /api/electrodes {"noise": 1.5, "drift": 0.2, "period_noise": {"period": 18, "noise": 3}}
  std::optional<double> noise;   // white noise, pulses (standard deviation)
  std::optional<double> drift;   // pulses per second, every channel
  std::optional<int> noisy_period;  // 16, 18, 20, or 0 for none
  std::optional<double> period_noise;
};
struct ThresholdCmd {  // POST /api/threshold {"key": 12, "value": 30}
  int key = 0;
  int value = 0;  // 1..255
};
struct SettingCmd {  // POST /api/setting {"name": "SingleFilter", "value": 2}
  std::string name;  // a member of TSC_ParaDef (vb::library_settings())
  int value = 0;     // in the setting's range
};
struct PaceCmd {  // POST /api/pace {"pace": "real_time" | "fast" | 2.5}
  std::optional<double> factor;  // none: as fast as the host can
};
struct PauseCmd {};   // POST /api/pause
struct ResumeCmd {};  // POST /api/resume
struct StepCmd {};    // POST /api/step: one evaluation pass, then paused

using Command = std::variant<TouchCmd, ReleaseCmd, FaultCmd, ElectrodesCmd, ThresholdCmd, SettingCmd, PaceCmd,
                             PauseCmd, ResumeCmd, StepCmd>;

// The command a POST to `path` with `body` asks for, or why it is refused
// (404 for an unknown path, 400 for a body that is not the command's JSON
// object, 413 for one above kMaxBody).
std::variant<Command, ApiError> parse_command(std::string_view path, std::string_view body);

// Requests are served only to the address the server serves: the Host header
// must name it (or "localhost" with the port, when that address is loopback),
// and an Origin header, when there is one, must be "http://" and such a host.
// A page on another site, or a DNS name rebound to this address, gets 403.
struct Served {
  std::string host;  // as the server listens: "127.0.0.1"
  int port = 0;
};
std::optional<ApiError> check_origin(const Served& served, std::optional<std::string_view> host,
                                     std::optional<std::string_view> origin);

}  // namespace tune
