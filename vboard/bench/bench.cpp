// tk-bench: the speed of the board on a scenario (the default one unless named),
// for each core, with and without fast-forward, in one process: simulated seconds
// per wall second and guest instructions per second. A benchmark, not a test:
// figures depend on the machine. Each configuration runs several times and the
// fastest run is reported (on a shared or virtual machine the slower runs measure
// the neighbours); every run must end in the same state, or the tool says so.
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include "vboard/board.h"
#include "vboard/data.h"
#include "vboard/player.h"
#include "vboard/scenario.h"

namespace {

struct Figures {
  double sim_s = 0;
  double wall_s = 0;
  uint64_t instructions = 0;
  uint64_t cycles = 0;
  uint64_t skipped = 0;
  int lit = 0;  // LED changes seen, as a check that the runs did the same
};

Figures measure(const std::string& image, const vb::Scenario& s, vb::CoreKind core, bool fast_forward) {
  vb::BoardOptions o = vb::powered_up();
  o.core = core;
  o.fast_forward = fast_forward;
  vb::Board b(image, o);
  vb::ScenarioPlayer player(b, s);
  player.prepare();
  b.reset();
  Figures f;
  const auto t0 = std::chrono::steady_clock::now();
  player.run(1.0);
  f.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  f.sim_s = b.ms() / 1000.0;
  f.instructions = b.instructions();
  f.cycles = b.cycles();
  f.skipped = b.skipped_cycles();
  for (const auto& e : b.models().gpio('C').history()) f.lit += e.pin == 14 ? 1 : 0;
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"The board's speed on a scenario: both cores, with and without fast-forward"};
  std::string image;     // default: the demo image of the installed data
  std::string scenario;  // default: the default scenario of the installed data
  unsigned runs = 3;
  bool no_unicorn = false;
  app.add_option("image", image, "firmware image (ELF)")->check(CLI::ExistingFile);
  app.add_option("scenario", scenario, "scenario file")->check(CLI::ExistingFile);
  app.add_option("--runs", runs, "runs per configuration; the fastest is reported")->check(CLI::Range(1u, 100u));
  app.add_flag("--no-unicorn", no_unicorn, "leave out the reference core (it is slow)");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  try {
    if (image.empty()) image = vb::data_file("touchkey.elf");
    if (scenario.empty()) scenario = vb::data_file("scenarios/default.json");
    const vb::Scenario s = vb::Scenario::load(scenario);
    std::printf("%s, scenario %s (%.1f s simulated), fastest of %u run%s\n\n", image.c_str(), s.name.c_str(),
                s.duration_ms / 1000, runs, runs == 1 ? "" : "s");
    std::printf("%-8s %-13s %10s %12s %14s %12s %10s\n", "core", "fast-forward", "wall s", "x real time", "guest MIPS",
                "skipped %", "PC14 edges");
    std::optional<double> unicorn_speed, m0_speed;
    for (vb::CoreKind core : {vb::CoreKind::Unicorn, vb::CoreKind::M0}) {
      if (core == vb::CoreKind::Unicorn && no_unicorn) continue;
      for (bool ff : {false, true}) {
        if (core == vb::CoreKind::Unicorn && ff) continue;  // the reference does not fast-forward
        Figures best;
        for (unsigned r = 0; r < runs; ++r) {
          const Figures f = measure(image, s, core, ff);
          if (r > 0 && (f.cycles != best.cycles || f.instructions != best.instructions || f.lit != best.lit)) {
            throw vb::Error(fmt::format("run {} of core {} ended in another state than run 1 ({} against {} cycles)",
                                        r + 1, core == vb::CoreKind::M0 ? "m0" : "unicorn", f.cycles, best.cycles));
          }
          if (r == 0 || f.wall_s < best.wall_s) best = f;
        }
        const double speed = best.sim_s / best.wall_s;
        if (!ff) (core == vb::CoreKind::Unicorn ? unicorn_speed : m0_speed) = speed;
        std::printf("%-8s %-13s %10.3f %12.1f %14.1f %12.1f %10d\n", core == vb::CoreKind::M0 ? "m0" : "unicorn",
                    ff ? "on" : "off", best.wall_s, speed, best.instructions / best.wall_s / 1e6,
                    best.cycles ? 100.0 * static_cast<double>(best.skipped) / static_cast<double>(best.cycles) : 0.0,
                    best.lit);
        std::fflush(stdout);
      }
    }
    if (unicorn_speed && m0_speed) std::printf("\nm0 / unicorn without fast-forward: %.1fx\n", *m0_speed / *unicorn_speed);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tk-bench: %s\n", e.what());
    return 1;
  }
}
