// `tk-vboard tune`: the live tuning page for the virtual board, or for a real
// board through a GDB server (--remote).
#pragma once

#include <CLI/CLI.hpp>

#include <optional>
#include <string>

#include "run.h"

namespace tune {

struct CommandOptions {
  std::string host = "127.0.0.1";
  int port = 8765;
  std::string pace = "real_time";  // "real_time", "fast" or a factor
  bool paused = false;
  std::string remote;              // HOST:PORT of a GDB server
  double poll_hz = 20;             // remote: polls per second
};

// The board the command runs: the image, scenario and engine of tk-vboard's own options.
struct BoardChoice {
  std::string image;
  std::string scenario;
  bool scenario_given = false;  // without --scenario the board is quiet: the default scenario's electrodes and outputs, none of its events
  std::optional<uint64_t> seed;
  tk::Engine engine;
  bool image_given = false;
};

// Adds the subcommand and its options to the tool.
CLI::App* add_command(CLI::App& app, CommandOptions& options);
// Serves until SIGINT or SIGTERM; the exit status.
int serve(const CommandOptions& options, const BoardChoice& board);

}  // namespace tune
