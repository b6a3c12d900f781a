// The board's core harness on the probe image: loading, symbols, calls, globals,
// time, faults and reset.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdio>
#include <fstream>

#include "vboard/board.h"

namespace {

using ::testing::HasSubstr;

// Runs f and turns the vb::Error it throws into its message, so a test can match parts of the
// text. When nothing is thrown, the fixed text comes back instead and a HasSubstr check fails with
// it in the output. Exceptions of other types pass through to the test.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const vb::Error& e) {
    return e.what();
  }
  return "(no error)";
}

class CoreTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each TEST_F, so clock enables, RAM contents and entry
  // callbacks of one test do not reach the next.
  vb::Board board{TOUCHKEY_PROBE_IMAGE, vb::traced()};
};

TEST(ImageLoad, RefusesFilesThatAreNotFirmwareImages) {
  EXPECT_THAT(error_of([] { vb::ElfImage::load("/nonexistent/image.elf"); }), HasSubstr("cannot open"));

  const std::string text = ::testing::TempDir() + "not-an-elf.txt";
  // The stream is a temporary: it is destroyed at the end of this statement, which flushes and
  // closes the file before load() opens it.
  std::ofstream(text) << "hello";
  EXPECT_THAT(error_of([&] { vb::ElfImage::load(text); }), HasSubstr("not an ELF file"));

  // A host executable is ELF, but not for this core.
  EXPECT_THAT(error_of([] { vb::ElfImage::load("/proc/self/exe"); }), HasSubstr("not a 32-bit ELF file"));
}

TEST(ImageLoad, PlacesTheImageInFlashWithItsSymbols) {
  vb::Board board(TOUCHKEY_PROBE_IMAGE, vb::traced());
  const auto image = vb::ElfImage::load(TOUCHKEY_PROBE_IMAGE);
  // front() on an empty list is undefined, so the test has to end here if there is no segment.
  ASSERT_FALSE(image.segments().empty());
  const auto& first = image.segments().front();
  EXPECT_EQ(first.paddr, vb::kFlashBase);
  // The expected bytes come from the image the test loaded itself, not from the board, so a fault
  // in placing them would show.
  EXPECT_EQ(board.read_memory(vb::kFlashBase, static_cast<uint32_t>(first.bytes.size())), first.bytes);
  // The alias at 0 shows the same bytes.
  EXPECT_EQ(board.read_memory(0, 8), board.read_memory(vb::kFlashBase, 8));

  const vb::Symbol& f = board.symbol("probe_add4");
  EXPECT_TRUE(f.function);
  EXPECT_EQ(f.address & 1u, 1u) << "Thumb functions carry bit 0";
  const vb::Symbol& counter = board.symbol("probe_counter");
  EXPECT_FALSE(counter.function);
  EXPECT_EQ(counter.size, 4u);
  EXPECT_GE(counter.address, vb::kRamBase);
  EXPECT_THAT(error_of([&] { board.symbol("no_such_symbol"); }), HasSubstr("no symbol 'no_such_symbol'"));
  // The symbol's address has bit 0 set, so it is cleared before the offset is added; otherwise the
  // lookup would be for +0x3.
  EXPECT_EQ(board.where((f.address & ~1u) + 2), "probe_add4+0x2");
}

TEST_F(CoreTest, CallsPassFourArgumentsAndReturnR0) {
  // Each argument fills its own decimal digit, 1 + 20 + 300 + 4000 = 4321, so a lost argument
  // shows as a missing digit.
  EXPECT_EQ(board.call("probe_add4", {1, 20, 300, 4000}), 4321u);
  // The sum wraps modulo 2^32: 0xFFFFFFFF + 2 = 1.
  EXPECT_EQ(board.call("probe_add4", {0xFFFFFFFFu, 2, 0, 0}), 1u);
  // The ARM calling convention passes four words in R0 to R3; a fifth would have to go on the
  // stack, and call() refuses it.
  EXPECT_THAT(error_of([&] { board.call("probe_add4", {1, 2, 3, 4, 5}); }), HasSubstr("at most 4 arguments"));
  EXPECT_THAT(error_of([&] { board.call("probe_counter"); }), HasSubstr("not a function"));
}

TEST_F(CoreTest, GlobalsAreReadAndWrittenByNameWithTheirSize) {
  board.set<uint32_t>("probe_counter", 0xCAFEF00Du);
  EXPECT_EQ(board.get<uint32_t>("probe_counter"), 0xCAFEF00Du);
  // The index counts elements of the accessed type, not bytes. Element 1 of uint16_t is bytes 2
  // and 3, which in little-endian order are the upper half of 0xCAFEF00D.
  EXPECT_EQ(board.get<uint16_t>("probe_counter", 1), 0xCAFEu);
  EXPECT_EQ(board.get<uint8_t>("probe_counter", 0), 0x0Du);
  // Without an index the type must have the size of the symbol; with one, as above, a narrower
  // type may pick a part of it.
  EXPECT_THAT(error_of([&] { board.get<uint16_t>("probe_counter"); }), HasSubstr("is 4 bytes, accessed as 2"));
  // Element 2 of uint16_t would start at byte 4, just past the end of the 4-byte variable.
  EXPECT_THAT(error_of([&] { board.get<uint16_t>("probe_counter", 2); }), HasSubstr("out of range"));
  EXPECT_THAT(error_of([&] { board.set<uint32_t>("probe_add4", 1); }), HasSubstr("is a function"));
  // The firmware sees what the host wrote.
  const uint32_t address = board.symbol("probe_counter").address;
  EXPECT_EQ(board.call("probe_read32", {address}), 0xCAFEF00Du);
}

TEST_F(CoreTest, TheCycleCountFollowsTheExecutedCode) {
  // The call with 0 turns measures the entry, the final test and the return. Subtracting it from
  // the call with 1000 turns leaves the cycles of the loop alone.
  const uint64_t t0 = board.cycles();
  board.call("probe_count", {0});
  const uint64_t empty = board.cycles() - t0;
  const uint64_t t1 = board.cycles();
  EXPECT_EQ(board.call("probe_count", {1000}), 1000u);
  const uint64_t loop = board.cycles() - t1;
  // One turn: cmp (1) + beq not taken (1) + adds (1) + b (3) = 6 cycles.
  EXPECT_EQ(loop - empty, 6u * 1000u);
  // At the reset clock of 8 MHz a cycle is 125 ns.
  EXPECT_EQ(board.clock().ps_at(8'000'000), 1'000'000'000'000u);
}

TEST_F(CoreTest, AfterACallTimePassesWithoutCode) {
  board.set<uint32_t>("probe_counter", 5);
  board.call("probe_add4", {1, 2, 3, 4});
  const uint64_t t0 = board.cycles();
  EXPECT_EQ(board.run_for_cycles(1000), vb::Stop::Deadline);
  // An exact match is possible only because no code runs: there is no block that could carry the
  // count past the deadline, as there is in the reset loop.
  EXPECT_EQ(board.cycles(), t0 + 1000);
  EXPECT_EQ(board.pc(), vb::kReturnAddress);
  EXPECT_EQ(board.get<uint32_t>("probe_counter"), 5u) << "the reset loop must not have run";
  // The condition never holds, so the run gives up after its 500 cycles and returns false. With
  // the 1000 cycles before, the count ends at t0 + 1500.
  EXPECT_FALSE(board.run_until([] { return false; }, 500, 100));
  EXPECT_EQ(board.cycles(), t0 + 1500);
}

TEST_F(CoreTest, RunForMsCountsSimulatedTime) {
  // Reset puts the cycle count back to 0, so the times below count from there.
  board.reset();
  board.run_for_ms(2.5);
  // 8 MHz: 20000 cycles, overshooting by at most one block of the reset loop.
  EXPECT_GE(board.ms(), 2.5);
  // A cycle is 0.000125 ms, so the bound leaves less than 6 cycles, or 0.00075 ms, after the
  // deadline.
  EXPECT_LT(board.ms(), 2.5 + 6 * 0.000125);
}

TEST_F(CoreTest, AFunctionThatNeverReturnsIsReported) {
  const std::string e = error_of([&] { board.call("probe_spin", {}, 10'000); });
  EXPECT_THAT(e, HasSubstr("probe_spin(): did not return within 10000 cycles"));
  EXPECT_THAT(e, HasSubstr("probe_spin"));
}

TEST_F(CoreTest, CoreFaultsStopTheRunWithTheirPcAndCause) {
  // The message gives the address of the instruction, without the Thumb bit of the symbol. The
  // undefined instruction is the first of its function, so the two addresses are equal.
  const uint32_t udf = board.symbol("probe_udf").address & ~1u;
  EXPECT_THAT(error_of([&] { board.call("probe_udf"); }),
              HasSubstr(fmt::format("undefined instruction at PC 0x{:08X} (probe_udf)", udf)));
  EXPECT_THAT(error_of([&] { board.call("probe_unaligned", {vb::kRamBase}); }), HasSubstr("HardFault: unaligned access"));
  const uint32_t write = board.symbol("probe_write32").address & ~1u;
  EXPECT_THAT(error_of([&] { board.call("probe_write32", {vb::kFlashBase, 1}); }),
              HasSubstr(fmt::format("write of 0x1 to read-only address 0x08000000 (width 32) at PC 0x{:08X}", write)));
}

TEST_F(CoreTest, AccessesOutsideEveryRegionAreErrorsNamingAddressWidthAndPc) {
  const uint32_t read16 = board.symbol("probe_read16").address & ~1u;
  // The interrupt controller is not modelled: the firmware enables no interrupt.
  EXPECT_THAT(error_of([&] { board.call("probe_read16", {0xE000E100u}); }),
              HasSubstr(fmt::format("read of unmapped address 0xE000E100 (width 16) at PC 0x{:08X} (probe_read16)", read16)));
  EXPECT_THAT(error_of([&] { board.call("probe_write8", {0x50000000u, 7}); }),
              HasSubstr("write of 0x7 to unmapped address 0x50000000 (width 8)"));
  // After an error the board runs on.
  EXPECT_EQ(board.call("probe_add4", {1, 1, 1, 1}), 4u);
}

TEST_F(CoreTest, EntryCallbacksRunAtEveryEntryOfTheirFunction) {
  board.call("probe_add4", {1, 2, 3, 4});  // translated before the callback exists
  int entries = 0;
  uint32_t first_argument = 0;
  // The callback refers to the two locals above and stays registered on the board, so probe_add4
  // must not run once the test body has ended.
  board.on_entry("probe_add4", [&] {
    ++entries;
    // The callback runs before the function's first instruction, so R0 still holds the first
    // argument. The last entry wins, which is why 9 is expected below.
    first_argument = board.reg(vb::CoreReg::R0);
  });
  board.call("probe_add4", {7, 0, 0, 0});
  board.call("probe_add4", {9, 0, 0, 0});
  // A call of another function must leave the count at 2.
  board.call("probe_count", {3});
  EXPECT_EQ(entries, 2);
  EXPECT_EQ(first_argument, 9u);
  EXPECT_THROW(board.on_entry("probe_counter", [] {}), vb::Error);
}

// Peripheral accesses of the firmware through the bus: recorded, and refused when
// no register is there at that width or the block's clock is off.
constexpr uint32_t kAhbEnr = 0x40021014;
constexpr uint32_t kGpioAModer = 0x48000000;
constexpr uint32_t kGpioAOdr = 0x48000014;

TEST_F(CoreTest, EveryPeripheralAccessIsRecordedWithTimePcWidthAndValue) {
  // The checks below use fixed indices, so the trace must start empty: entries 0 to 3 are then the
  // four accesses of the four calls.
  board.bus().clear_trace();
  const uint32_t enr = board.call("probe_read32", {kAhbEnr});
  // The value read before is kept and one bit added, so clocks that are already on stay on. The
  // GPIOA accesses below need this first, because a strict board refuses them while the clock is
  // off.
  board.call("probe_write32", {kAhbEnr, enr | (1u << 17)});  // GPIOA clock
  board.call("probe_write16", {kGpioAOdr, 0x8001});
  EXPECT_EQ(board.call("probe_read16", {kGpioAOdr}), 0x8001u);

  const auto& t = board.bus().trace();
  // The entries are indexed below, so a shorter trace must end the test here; the failure prints
  // what was recorded.
  ASSERT_EQ(t.size(), 4u) << board.trace_text();
  EXPECT_FALSE(t[0].write);
  EXPECT_EQ(t[0].address, kAhbEnr);
  // The trace holds the width in bytes, while the error messages give it in bits: 4 here is "width
  // 32" there.
  EXPECT_EQ(t[0].width, 4);
  EXPECT_EQ(t[0].pc, board.symbol("probe_read32").address & ~1u);
  EXPECT_TRUE(t[1].write);
  EXPECT_EQ(t[1].value, enr | (1u << 17));
  EXPECT_EQ(t[2].width, 2);
  EXPECT_EQ(t[2].pc, board.symbol("probe_write16").address & ~1u);
  EXPECT_LT(t[0].cycle, t[1].cycle);
  EXPECT_LT(t[1].cycle, t[2].cycle);
  EXPECT_EQ(board.bus().describe(t[2]), "GPIOA.ODR <- 0x8001");
  EXPECT_EQ(board.bus().describe(t[3]), "GPIOA.ODR -> 0x8001");
}

TEST_F(CoreTest, AWrongWidthIsAnErrorNamingAddressWidthAndPc) {
  const uint32_t enr = board.call("probe_read32", {kAhbEnr});
  // With the clock still off, the accesses would be refused for that reason and the width would
  // not be what the message names.
  board.call("probe_write32", {kAhbEnr, enr | (1u << 17)});
  const uint32_t read8 = board.symbol("probe_read8").address & ~1u;
  EXPECT_THAT(error_of([&] { board.call("probe_read8", {kGpioAModer}); }),
              HasSubstr(fmt::format("read of 0x48000000 (GPIOA offset 0x00) with width 8: no such register at PC 0x{:08X}", read8)));
  EXPECT_THAT(error_of([&] { board.call("probe_write32", {kGpioAOdr, 1}); }),
              HasSubstr("write of 0x00000001 to 0x48000014 (GPIOA offset 0x14) with width 32: no such register"));
}

// Two different refusals: an address that belongs to no block is reported by its absolute address,
// one inside a block by the block's name and offset, here 0x40021040 as RCC offset 0x40.
TEST_F(CoreTest, AnAddressNoBlockServesIsAnError) {
  // In a page the bus serves (RCC's), but outside every block.
  EXPECT_THAT(error_of([&] { board.call("probe_read32", {0x40021800u}); }),
              HasSubstr("read of unserved address 0x40021800 (width 32) at PC"));
  // Inside a block's range, but no register there.
  EXPECT_THAT(error_of([&] { board.call("probe_read32", {0x40021040u}); }), HasSubstr("RCC offset 0x40"));
}

TEST_F(CoreTest, AnUnclockedBlockIsAnErrorInStrictMode) {
  EXPECT_THAT(error_of([&] { board.call("probe_write16", {kGpioAOdr, 1}); }),
              HasSubstr("to GPIOA.ODR (width 16) at PC"));
  EXPECT_THAT(error_of([&] { board.call("probe_write16", {kGpioAOdr, 1}); }), HasSubstr("while the clock of GPIOA is off"));
}

TEST(Lenient, AnUnclockedBlockIgnoresWritesAndReadsZero) {
  vb::BoardOptions options;
  options.trace = true;
  options.strict = false;
  vb::Board board(TOUCHKEY_PROBE_IMAGE, options);
  board.call("probe_write16", {kGpioAOdr, 0x00FF});
  EXPECT_EQ(board.call("probe_read16", {kGpioAOdr}), 0u);
  // Both accesses count, the ignored write and the read that gave 0.
  EXPECT_EQ(board.bus().unclocked_accesses(), 2u);
  const uint32_t enr = board.call("probe_read32", {kAhbEnr});
  board.call("probe_write32", {kAhbEnr, enr | (1u << 17)});
  EXPECT_EQ(board.call("probe_read16", {kGpioAOdr}), 0u) << "the write while unclocked was ignored";
}

// The firmware's accesses answer the same whether the bus keeps a trace or not
// (untraced, a register is reached straight from the bus's slot table): in the
// slot SYSCFG, COMP and the DAC share, at each one's registers, at a wrong
// width, past the last register, and with the blocks' clock off.
class AccessesTracedOrNot : public ::testing::TestWithParam<bool> {
 protected:
  AccessesTracedOrNot() : board(TOUCHKEY_PROBE_IMAGE, options()) {}
  // Static because the constructor's initialiser list calls it before the board exists; GetParam()
  // is static too and already valid at that point.
  static vb::BoardOptions options() {
    vb::BoardOptions o;
    o.trace = GetParam();
    return o;
  }
  vb::Board board;
};

constexpr uint32_t kApb2Enr = 0x40021018;
constexpr uint32_t kSyscfgCfgr1 = 0x40010000;
constexpr uint32_t kCompCsr = 0x4001001C;
// DAC offset 0x04, so the block starts at 0x40010020, right after COMP's single register at
// 0x4001001C.
constexpr uint32_t kDacData1 = 0x40010024;

TEST_P(AccessesTracedOrNot, TheSharedSlotServesEachBlockAtItsRegistersOnly) {
  EXPECT_THAT(error_of([&] { board.call("probe_read32", {kCompCsr}); }), HasSubstr("while the clock of COMP is off"));
  EXPECT_THAT(error_of([&] { board.call("probe_write32", {kDacData1, 1}); }), HasSubstr("while the clock of DAC is off"));
  // One enable bit serves all three blocks. The write itself needs no clock enabled beforehand.
  board.call("probe_write32", {kApb2Enr, 1});  // SYSCFG, COMP and DAC clocked
  board.call("probe_write32", {kCompCsr, 0x605});
  board.call("probe_write32", {kDacData1, 0x3F});
  board.call("probe_write32", {kSyscfgCfgr1, 1});
  EXPECT_EQ(board.call("probe_read32", {kCompCsr}), 0x605u);
  EXPECT_EQ(board.call("probe_read32", {kDacData1}), 0x3Fu);
  EXPECT_EQ(board.call("probe_read32", {kSyscfgCfgr1}) & 3u, 1u);
  EXPECT_THAT(error_of([&] { board.call("probe_read16", {kCompCsr}); }),
              HasSubstr("read of 0x4001001C (COMP offset 0x00) with width 16: no such register"));
  EXPECT_THAT(error_of([&] { board.call("probe_write8", {kDacData1, 1}); }),
              HasSubstr("write of 0x01 to 0x40010024 (DAC offset 0x04) with width 8: no such register"));
  // The word after the DAC's last register belongs to no block, so the error is "unserved". Offset
  // 0x04 of SYSCFG, next, lies within a block and gets "no such register" with the block's name.
  EXPECT_THAT(error_of([&] { board.call("probe_read32", {0x40010028u}); }),
              HasSubstr("read of unserved address 0x40010028 (width 32)"));
  EXPECT_THAT(error_of([&] { board.call("probe_read32", {0x40010004u}); }),
              HasSubstr("read of 0x40010004 (SYSCFG offset 0x04) with width 32: no such register"));
  // The refused write left the register as it was.
  EXPECT_EQ(board.call("probe_read32", {kDacData1}), 0x3Fu);
  // The clock off again: the next access sees it.
  board.call("probe_write32", {kApb2Enr, 0});
  // The clock has to be looked at on each access: a register that was reached a moment ago must be
  // refused as soon as its clock is off.
  EXPECT_THAT(error_of([&] { board.call("probe_read32", {kCompCsr}); }), HasSubstr("while the clock of COMP is off"));
  // Checks that the parameter really selected the two paths: the accesses above left entries in
  // the traced run and none in the other.
  EXPECT_EQ(board.bus().trace().empty(), !GetParam());
}

INSTANTIATE_TEST_SUITE_P(Bus, AccessesTracedOrNot, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "traced" : "untraced"; });

TEST_F(CoreTest, TheSemihostingExitIsCaught) {
  EXPECT_THAT(error_of([&] { board.call("probe_exit", {0x20026}); }), HasSubstr("semihosting exit request (reason 0x20026)"));
  // The reason stays readable after the error has been thrown.
  EXPECT_EQ(board.exit_reason(), 0x20026u);
}

TEST_F(CoreTest, ResetStartsFromTheTableAtAddressZero) {
  // The reset loop increments this variable, so it starts from 0 for the turn count below.
  board.set<uint32_t>("probe_counter", 0);
  board.reset();
  // Word 0 of the vector table is the initial stack pointer and word 1, at address 4, the reset
  // entry. Its bit 0 marks Thumb state and is not part of the PC.
  EXPECT_EQ(board.pc(), board.read_u32(4) & ~1u);
  EXPECT_EQ(board.reg(vb::CoreReg::SP), board.read_u32(0));
  EXPECT_EQ(board.cycles(), 0u);
  EXPECT_EQ(board.run_for_cycles(1000), vb::Stop::Deadline);
  const uint32_t turns = board.get<uint32_t>("probe_counter");
  // The reset loop turns in 7 cycles (adds 1, str 2, cmp 1, bne taken 3).
  EXPECT_GE(turns, 1000u / 7 - 2);
  EXPECT_LE(turns, 1000u / 7 + 2);
  EXPECT_GE(board.cycles(), 1000u);
}

// Parameter: the board's own core (true) or the Unicorn reference (false).
class Slicing : public ::testing::TestWithParam<bool> {};

// A run may pass its deadline by part of a block, and 600 slices of 100 must still end where one
// run of 60000 does. If each slice started counting from its overshoot, 2 cycles per slice would
// add up to 1200.
TEST_P(Slicing, ARunInSlicesEndsWhereOneRunEnds) {
  vb::BoardOptions options;
  options.trace = true;
  options.core = GetParam() ? vb::CoreKind::M0 : vb::CoreKind::Unicorn;
  vb::Board whole(TOUCHKEY_PROBE_IMAGE, options);
  vb::Board sliced(TOUCHKEY_PROBE_IMAGE, options);
  whole.run_for_cycles(60'000);
  for (int i = 0; i < 600; ++i) sliced.run_for_cycles(100);
  EXPECT_EQ(sliced.get<uint32_t>("probe_counter"), whole.get<uint32_t>("probe_counter"));
  EXPECT_EQ(sliced.pc(), whole.pc());
  EXPECT_EQ(sliced.cycles(), whole.cycles());
}

INSTANTIATE_TEST_SUITE_P(Cores, Slicing, ::testing::Bool());

TEST(SystemMemory, TheBoardOptionMapsASystemMemoryTableAtZero) {
  vb::BoardOptions options;
  options.trace = true;
  options.boot_from_system_memory = true;
  vb::Board board(TOUCHKEY_PROBE_IMAGE, options);
  // The top byte of the reset vector tells which table is mapped at 0: 0x1F lies in system memory,
  // while the firmware's own entry in flash would give 0x08.
  EXPECT_EQ(board.read_u32(4) >> 24, 0x1Fu);
  // Its reset code enters the firmware's own reset entry.
  board.set<uint32_t>("probe_counter", 0);
  board.run_for_cycles(2000);
  // At 7 cycles a turn, 2000 cycles allow at most 285 turns; the low bound leaves room for the
  // code that runs before the loop.
  EXPECT_GT(board.get<uint32_t>("probe_counter"), 100u);
}

}  // namespace
