// tk-cycles: cycle counts of the library's functions on the virtual board, from the
// shipped image, and the time of one scan pass. Deterministic: the same image gives
// the same figures.
#include <fmt/format.h>

#include <cstdio>
#include <functional>
#include <string>

#include "TK_LIB.h"
#include "vboard/board.h"
#include "vboard/data.h"

namespace {

constexpr uint32_t kRecord = 0x20001F00;  // a spare RAM area for the configuration record

// TSC_Init takes the address of its settings, so the host's struct is copied byte for byte into
// guest RAM first. The layout of TSC_ParaDef built here must therefore match the one the image was
// built with.
void init(vb::Board& b) {
  const TSC_ParaDef p{8, 80, 4, 4, 50, 50, 50, 30};
  std::vector<uint8_t> bytes(sizeof p);
  std::memcpy(bytes.data(), &p, sizeof p);
  b.write_memory(kRecord, bytes);
  b.call("SystemInit");
  b.call("TSC_Init", {kRecord});
  // Key n is channel n - 1: these eight keys are channels 8 to 15, the ones main fills in TK_DATA.
  for (int key = 9; key <= 16; ++key) b.call(fmt::format("TSC_EnableKey{}", key), {40});
}

// The count is the difference of the board's cycle counter around the call. What the function
// changes stays on the board, so main's rows depend on their order.
uint64_t cycles_of(vb::Board& b, const std::string& fn, std::vector<uint32_t> args = {}) {
  const uint64_t t0 = b.cycles();
  b.call(fn, std::move(args));
  return b.cycles() - t0;
}

void row(const std::string& what, uint64_t cycles, uint64_t hz) {
  // 1e6 makes this a floating-point division: 480 cycles at 48 MHz print as 10.00 us.
  std::printf("%-58s %8llu cycles %9.2f us\n", what.c_str(), static_cast<unsigned long long>(cycles), cycles * 1e6 / hz);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::string image = argc > 1 ? argv[1] : vb::data_file("touchkey.elf");
    vb::Board b(image);
    std::printf("%s, core clock after SystemInit\n", image.c_str());
    init(b);
    const uint64_t hz = b.clock().hz();
    std::printf("core clock: %.0f MHz\n\n", hz / 1e6);

    row("TSC_Start, first call: empty collection, start of channel 8", cycles_of(b, "TSC_Start"), hz);
    row("TSC_Start, measurement still running", cycles_of(b, "TSC_Start"), hz);
    // Wait for the measurement, then collect it.
    b.run_until([&] { return (b.models().tim3().peek(0x10) & 2) != 0; }, 1'000'000, 50);
    row("TSC_Start, collect and store a sample, start the next", cycles_of(b, "TSC_Start"), hz);
    for (int i = 0; i < 7; ++i) {
      b.run_until([&] { return (b.models().tim3().peek(0x10) & 2) != 0; }, 1'000'000, 50);
      b.call("TSC_Start");
    }
    b.run_until([&] { return (b.models().tim3().peek(0x10) & 2) != 0; }, 1'000'000, 50);
    row("TSC_Start, ninth sample: reduction, next channel, start", cycles_of(b, "TSC_Start"), hz);
    row("JudgeGroupCharge(8): pins, set-up, charge sequence, timer start", cycles_of(b, "JudgeGroupCharge", {8}), hz);
    // The settle wait of every charge sequence is ten calls of DelayuS(1): a fixed
    // part of each start, included in the two figures above.
    const uint64_t delay = cycles_of(b, "DelayuS", {1});
    row("DelayuS(1), one of the ten calls of the settle wait", delay, hz);
    row("settle wait: ten calls of DelayuS(1) (call and return each)", 10 * delay, hz);

    b.set<uint8_t>("TOUCH_READ_OK", 0);
    row("TSC_DataProcessing, no completed scan", cycles_of(b, "TSC_DataProcessing"), hz);
    for (int c = 8; c < 16; ++c) b.set<uint16_t>("TK_DATA", static_cast<uint32_t>(c), 400);
    b.set<uint8_t>("TOUCH_READ_OK", 1);
    row("TSC_DataProcessing, warm-up pass, keys 9 to 16", cycles_of(b, "TSC_DataProcessing"), hz);
    b.set<uint8_t>("TK_TIMER", 110);
    b.set<uint8_t>("TOUCH_READ_OK", 1);
    const uint64_t normal = cycles_of(b, "TSC_DataProcessing");
    row("TSC_DataProcessing, normal pass, keys 9 to 16", normal, hz);
    row("TSC_DataProcessing, normal pass, per enabled key (of 8)", normal / 8, hz);
    if (b.has_symbol("__udivsi3"))
      row("__udivsi3(327680, 400): one working value", cycles_of(b, "__udivsi3", {327680, 400}), hz);

    // One scan pass of keys 9 to 16 in the application's loop: from one raised
    // TOUCH_READ_OK to the next.
    vb::Board demo(image);
    demo.reset();
    uint64_t first = 0, second = 0;
    int passes = 0;
    demo.on_entry("TSC_DataProcessing", [&] {
      if (demo.get<uint8_t>("TOUCH_READ_OK") == 0) return;
      ++passes;
      if (passes == 2) first = demo.cycles();
      if (passes == 12) second = demo.cycles();
    });
    demo.run_until([&] { return passes >= 12; }, 100'000'000, 10'000);
    const uint64_t per_pass = (second - first) / 10;
    std::printf("\none scan pass of keys 9 to 16 (72 measurements of 400 pulses), main loop: %llu cycles, %.3f ms at %.0f MHz\n",
                static_cast<unsigned long long>(per_pass), per_pass * 1e3 / demo.clock().hz(), demo.clock().hz() / 1e6);
  } catch (const vb::Error& e) {
    std::fprintf(stderr, "tk-cycles: %s\n", e.what());
    return 1;
  }
  return 0;
}
