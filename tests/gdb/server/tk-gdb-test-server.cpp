// A GDB server on the virtual board for the tests with the real client: boots
// an image from reset (RAM filled with garbage, as at power-up), halts at the
// reset entry and serves it, optionally with a touch scenario whose events
// happen at their simulated times while the target runs.
//
//   tk-gdb-test-server IMAGE [--port N] [--host ADDR] [--once] [--scenario FILE]
#include <CLI/CLI.hpp>

#include <cstdio>
#include <iostream>
#include <optional>
#include <string>

#include "vboard/board.h"
#include "vboard/gdb/board_target.h"
#include "vboard/scenario.h"

int main(int argc, char** argv) {
  std::string image;
  std::string scenario_path;
  vb::gdb::ServeOptions o;
  CLI::App app{"GDB server on the virtual board (for tests).", "tk-gdb-test-server"};
  app.add_option("image", image, "firmware image (ELF)")->required()->check(CLI::ExistingFile);
  app.add_option("--port", o.port, "TCP port (0: any free port, printed)");
  app.add_option("--host", o.host, "address to listen on");
  app.add_flag("--once", o.once, "end when the first client has gone");
  app.add_option("--scenario", scenario_path, "touch scenario (JSON)")->check(CLI::ExistingFile);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  try {
    vb::BoardOptions bo;
    bo.prepare_ram = false;
    bo.ram_fill = 0xA5;
    vb::Board board(image, bo);
    std::optional<vb::Scenario> scenario;
    size_t next = 0;
    if (!scenario_path.empty()) {
      scenario = vb::Scenario::load(scenario_path);
      board.models().electrodes().set_seed(scenario->seed);
      o.between_slices = [&](vb::Board& b) -> std::optional<double> {
        auto& el = b.models().electrodes();
        for (; next < scenario->events.size() && scenario->events[next].at_ms <= b.ms() + 1e-9; ++next) {
          const auto& e = scenario->events[next];
          for (size_t k = 0; k < e.keys.size(); ++k) {
            const int channel = e.keys[k] - 1;
            switch (e.kind) {
              case vb::ScenarioEvent::Kind::Touch: el.touch(channel, e.strengths[k]); break;
              case vb::ScenarioEvent::Kind::Release: el.release(channel); break;
              case vb::ScenarioEvent::Kind::Fault:
                el.set_fault(channel, e.fault == "shorted"        ? vb::ElectrodeFault::Shorted
                                      : e.fault == "stuck_high"   ? vb::ElectrodeFault::StuckHigh
                                      : e.fault == "lost_capture" ? vb::ElectrodeFault::LostCapture
                                                                  : vb::ElectrodeFault::None);
                break;
            }
          }
        }
        if (next < scenario->events.size()) return scenario->events[next].at_ms;
        return std::nullopt;
      };
    }
    // The demonstration's LEDs, active low.
    o.pins = {{"key 9", 'C', 15}, {"key 10", 'F', 1}, {"key 11", 'C', 13}, {"key 12", 'C', 14},
              {"key 13", 'B', 9}, {"key 14", 'B', 8}, {"key 15", 'B', 7},  {"key 16", 'B', 6}};
    o.out = &std::cout;
    board.reset();
    return vb::gdb::serve(board, o);
  } catch (const vb::Error& e) {
    std::fprintf(stderr, "tk-gdb-test-server: %s\n", e.what());
    return 1;
  }
}
