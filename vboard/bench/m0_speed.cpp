// tk-m0-speed: instructions per second of the board's own core on a loop of
// simple instructions (ALU, a RAM load and store, a taken branch), at 0 and 1
// flash wait states. Usage: tk-m0-speed [million instructions per run]
#include <CLI/CLI.hpp>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "m0_core.h"

namespace {

class Host : public vb::CoreHost {
 public:
  vb::BusAnswer bus_read(uint32_t, unsigned, const vb::AccessContext&) override { return {0, &error}; }
  vb::BusAnswer bus_write(uint32_t, unsigned, uint32_t, const vb::AccessContext&) override { return {0, &error}; }
  std::string error = "no peripherals in this benchmark";
};

void put(std::vector<uint8_t>& flash, uint32_t at, uint16_t hw) { std::memcpy(&flash[at], &hw, 2); }

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Instructions per second of the board's own core on a loop of simple instructions"};
  double millions = 500;
  app.add_option("millions", millions, "million instructions per run")->check(CLI::Range(1.0, 100000.0));
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  std::vector<uint8_t> flash(64 * 1024, 0xFF), ram(8 * 1024, 0);
  // 0x100: adds r0, #1; subs r1, r1, r2; eors r3, r0; lsls r4, r0, #2;
  //        ldr r5, [r6]; str r5, [r6, #4]; cmp r0, r7; bne 0x100 (7 + 1 instructions)
  const uint16_t loop[] = {0x3001, 0x1A89, 0x4043, 0x0084, 0x6835, 0x6075, 0x42B8, 0xD1F7};
  for (unsigned k = 0; k < 8; ++k) put(flash, 0x100 + 2 * k, loop[k]);
  for (unsigned ws : {0u, 1u}) {
    Host host;
    auto core = vb::make_m0_core(host);
    core->map({0x08000000, 64 * 1024, flash.data(), false, true, true, "flash"});
    core->map({0x20000000, 8 * 1024, ram.data(), true, true, false, "ram"});
    core->set_flash_timing(ws, true);
    core->set_reg(vb::CoreReg::PC, 0x08000100);
    core->set_reg(vb::CoreReg::SP, 0x20002000);
    core->set_reg(vb::CoreReg::R6, 0x20000100);
    core->set_reg(vb::CoreReg::R7, 0xFFFFFFFF);  // never equal: the loop runs on
    core->set_reg(vb::CoreReg::XPSR, 1u << 24);
    const auto t0 = std::chrono::steady_clock::now();
    const uint64_t i0 = core->instructions();
    // About 1.4 cycles per instruction: a deadline in cycles well past the count.
    const uint64_t target = static_cast<uint64_t>(millions * 1e6);
    while (core->instructions() - i0 < target) {
      const vb::RunResult r = core->run(core->cycle() + 10'000'000);
      if (r.stop != vb::CoreStop::Deadline) {
        std::fprintf(stderr, "tk-m0-speed: the loop stopped at PC 0x%08X\n", core->pc());
        return 1;
      }
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double n = static_cast<double>(core->instructions() - i0);
    std::printf("%u wait states: %.0f M instructions in %.2f s: %.0f M instructions/s, %.2f cycles each\n", ws, n / 1e6, s,
                n / s / 1e6, static_cast<double>(core->cycle()) / n);
  }
  return 0;
}
