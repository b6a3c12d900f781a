// tk-engines: the board's own core against the engines it is measured by, side
// by side in one run, on a CPU-bound guest (vboard/bench/guest: CRC-32 from a
// flash table, an insertion sort, a Q15 FIR filter, a word copy, a recursion;
// about 16,400 instructions an iteration, ending with the semihosting exit):
//   - the board's own core in vb::Board, one flash wait state with prefetch,
//     fast-forward on (as boards run by default; the guest never waits, so it
//     has nothing to skip);
//   - the Unicorn reference core in vb::Board;
//   - QEMU's TCG (its Cortex-M0 "microbit" machine), when qemu-system-arm is
//     on the PATH: a JIT, not cycle-exact. Its time is the difference of two
//     whole runs (the full count and a tenth of it), which leaves out its
//     start-up; its instructions are those the board's core counts for the
//     same code.
// A benchmark, not a test: figures depend on the machine. Each engine runs
// several times and the fastest run is reported.
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "vboard/board.h"

namespace {

struct Figures {
  double wall_s = 0;
  uint64_t instructions = 0;
  uint64_t cycles = 0;
  uint32_t result = 0;
};

Figures run_board(const std::string& image, vb::CoreKind core, uint32_t iterations) {
  vb::BoardOptions o;
  o.core = core;
  o.fast_forward = true;
  vb::Board b(image, o);
  b.reset();
  b.set<uint32_t>("g_iterations", iterations);
  const auto t0 = std::chrono::steady_clock::now();
  const vb::Stop stop = b.run_for_cycles(uint64_t{1} << 50);
  Figures f;
  f.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (stop != vb::Stop::Exit || b.exit_reason() != 0x20026u) {
    throw vb::Error(fmt::format("{}: the guest did not end with the semihosting exit (stop: {})", image, vb::stop_name(stop)));
  }
  f.instructions = b.instructions();
  f.cycles = b.cycles();
  f.result = b.get<uint32_t>("g_result");
  return f;
}

std::optional<std::string> on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string dirs = path;
  size_t start = 0;
  while (start <= dirs.size()) {
    const size_t end = std::min(dirs.find(':', start), dirs.size());
    const std::filesystem::path p = std::filesystem::path(dirs.substr(start, end - start)) / program;
    std::error_code ec;
    if (!p.parent_path().empty() && std::filesystem::is_regular_file(p, ec)) return p.string();
    start = end + 1;
  }
  return std::nullopt;
}

// Wall seconds of one whole QEMU run of the guest with `iterations`.
double run_qemu(const std::string& qemu, const std::string& image, uint32_t address, uint32_t iterations) {
  const std::string command =
      fmt::format("'{}' -M microbit -kernel '{}' -nographic -monitor none -serial none "
                  "-semihosting-config enable=on,target=native -device loader,addr=0x{:08X},data={},data-len=4",
                  qemu, image, address, iterations);
  const auto t0 = std::chrono::steady_clock::now();
  const int status = std::system(command.c_str());
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (status != 0) throw vb::Error(fmt::format("qemu-system-arm on {} ended with status {}", image, status));
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"The board's own core against Unicorn and QEMU on a CPU-bound guest"};
  std::string image = TOUCHKEY_CPU_BOUND_IMAGE;
  std::string qemu_image = TOUCHKEY_CPU_BOUND_QEMU_IMAGE;
  uint32_t iterations = 20000;
  unsigned runs = 3;
  bool no_unicorn = false, no_qemu = false, m0_only = false;
  app.add_option("--image", image, "the guest built for the board (ELF)")->check(CLI::ExistingFile);
  app.add_option("--qemu-image", qemu_image, "the guest built for QEMU's microbit machine (ELF)")->check(CLI::ExistingFile);
  app.add_option("--iterations", iterations, "guest iterations per run")->check(CLI::Range(10u, 10'000'000u));
  app.add_option("--runs", runs, "runs per engine; the fastest is reported")->check(CLI::Range(1u, 100u));
  app.add_flag("--no-unicorn", no_unicorn, "leave out the reference core (it is slow)");
  app.add_flag("--no-qemu", no_qemu, "leave out QEMU");
  app.add_flag("--m0-only", m0_only, "one run of the board's own core only (for callgrind)");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  try {
    if (m0_only) {
      const Figures f = run_board(image, vb::CoreKind::M0, iterations);
      std::printf("m0: %u iterations, %llu instructions, %llu cycles, %.3f s\n", iterations,
                  static_cast<unsigned long long>(f.instructions), static_cast<unsigned long long>(f.cycles), f.wall_s);
      return 0;
    }
    std::printf("CPU-bound guest, %u iterations, fastest of %u run%s\n\n", iterations, runs, runs == 1 ? "" : "s");
    std::printf("%-34s %10s %12s %14s", "engine", "wall s", "guest MIPS", "instructions");
    std::printf("\n");
    auto best_of = [&](vb::CoreKind core) {
      Figures best;
      for (unsigned r = 0; r < runs; ++r) {
        const Figures f = run_board(image, core, iterations);
        if (r > 0 && (f.instructions != best.instructions || f.result != best.result)) {
          throw vb::Error("two runs of the same engine ended in different states");
        }
        if (r == 0 || f.wall_s < best.wall_s) best = f;
      }
      return best;
    };
    const Figures m0 = best_of(vb::CoreKind::M0);
    const double m0_mips = static_cast<double>(m0.instructions) / m0.wall_s / 1e6;
    std::printf("%-34s %10.3f %12.1f %14llu\n", "m0 (1 wait state, fast-forward on)", m0.wall_s, m0_mips,
                static_cast<unsigned long long>(m0.instructions));
    std::fflush(stdout);
    if (!no_unicorn) {
      const Figures u = best_of(vb::CoreKind::Unicorn);
      if (u.result != m0.result) throw vb::Error("the reference core computed another result than the board's own");
      std::printf("%-34s %10.3f %12.1f %14llu\n", "unicorn (reference)", u.wall_s,
                  static_cast<double>(u.instructions) / u.wall_s / 1e6, static_cast<unsigned long long>(u.instructions));
      std::fflush(stdout);
    }
    const std::optional<std::string> qemu = no_qemu ? std::nullopt : on_path("qemu-system-arm");
    if (!qemu) {
      std::printf("%-34s %10s\n", "qemu (TCG, microbit)", no_qemu ? "left out" : "qemu-system-arm not found");
      return 0;
    }
    const vb::ElfImage elf = vb::ElfImage::load(qemu_image);
    const auto symbol = elf.symbols().find("g_iterations");
    if (symbol == elf.symbols().end()) throw vb::Error(fmt::format("{}: no symbol 'g_iterations'", qemu_image));
    const uint32_t address = symbol->second.address;
    const uint32_t tenth = iterations / 10;
    const Figures small = run_board(image, vb::CoreKind::M0, tenth);
    double best = 0;
    for (unsigned r = 0; r < runs; ++r) {
      const double s = run_qemu(*qemu, qemu_image, address, iterations) - run_qemu(*qemu, qemu_image, address, tenth);
      if (r == 0 || s < best) best = s;
    }
    if (best <= 0) throw vb::Error("QEMU's runs were too short to time: give more --iterations");
    const double qemu_mips = static_cast<double>(m0.instructions - small.instructions) / best / 1e6;
    std::printf("%-34s %10.3f %12.1f %14llu\n", "qemu (TCG, microbit; difference)", best, qemu_mips,
                static_cast<unsigned long long>(m0.instructions - small.instructions));
    std::printf("\nm0 / qemu: %.2fx\n", m0_mips / qemu_mips);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tk-engines: %s\n", e.what());
    return 1;
  }
}
