// Start-up from reset: the vector table, the exception handlers, the system-memory
// check, SystemInit before RAM initialisation, the RAM that main finds, and the
// semihosting exit loop when main returns.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "boot_fixture.h"

namespace tk_boot {
namespace {

// Runs the firmware image on an emulated board and judges start-up by two kinds of evidence:
// copies of the globals in RAM, compared with what main has to find, and the bus trace, folded by
// Operations into register steps whose order is checked. The cold-boot tests share one board and a
// set of snapshots taken in a single run, while the other tests build a board of their own. Code
// that must never return is entered with a cycle limit, so the vb::Error thrown at that limit is
// the expected result, and the program counter then shows where the core was held.
constexpr uint32_t kApb2enr = 0x40021018;

// The globals as main must find them: SignalNoiseRatio's word 0x0000001E, the
// other 396 bytes 0.
std::vector<uint8_t> GlobalsAtMain() {
  // Everything not set below is expected to be 0. The word 0x0000001E lies little-endian at the
  // start of the globals as 1E 00 00 00, so byte 0 is the only non-zero one.
  std::vector<uint8_t> g(kGlobalsSize, 0);
  g[0] = 30;
  return g;
}

// Readable difference of two byte ranges of RAM.
::testing::AssertionResult SameBytes(const std::vector<uint8_t>& expected, const std::vector<uint8_t>& actual) {
  if (expected == actual) return ::testing::AssertionSuccess();
  auto f = ::testing::AssertionFailure();
  // The sizes have to be compared before the loop, which indexes both vectors up to the size of
  // `expected` and would read past the end of a shorter `actual`.
  if (expected.size() != actual.size()) return f << "sizes " << expected.size() << " and " << actual.size();
  int shown = 0;
  // The list stops after 16 differing bytes, so that RAM which was never initialised does not
  // print all 400. The result is a failure however many are shown.
  for (size_t i = 0; i < expected.size() && shown < 16; ++i) {
    if (expected[i] == actual[i]) continue;
    f << fmt::format("0x{:08X}: expected 0x{:02X}, found 0x{:02X}\n", kRamBase + i, expected[i], actual[i]);
    ++shown;
  }
  return f;
}

// ================================================================ a cold boot, watched

// One board booted once from reset with RAM full of 0xA5, stopped at three moments:
// the entry of SystemInit, its return, and the entry of main. The tests only read.
class ColdBootTest : public ::testing::Test {
 protected:
  // The snapshots are copies, so they still show their own moment after the board has run on. The
  // trace fields are entry counts, usable directly as the end of the half-open range that
  // Operations takes.
  struct Seen {
    std::vector<uint8_t> globals_at_reset, globals_at_system_init, globals_after_system_init, globals_at_main;
    uint32_t sp_at_system_init = 0;
    size_t trace_after_system_init = 0, trace_at_main = 0;
    bool reached_system_init = false, system_init_returned = false, reached_main = false;
  };

  // The order of these steps is the measurement. RunToReturn takes the return address from LR,
  // which is only valid while the core stands at SystemInit's first instruction, so nothing may
  // run the board between the two calls. Whether each stop was reached is only recorded here;
  // SetUp asserts it.
  static void SetUpTestSuite() {
    board_ = new vb::Board(TOUCHKEY_IMAGE, ColdBoot(0xA5));
    seen_ = new Seen;
    vb::Board& b = *board_;
    seen_->globals_at_reset = Globals(b);
    seen_->reached_system_init = RunToEntry(b, "SystemInit");
    seen_->sp_at_system_init = b.reg(vb::CoreReg::SP);
    seen_->globals_at_system_init = Globals(b);
    seen_->system_init_returned = RunToReturn(b);
    seen_->globals_after_system_init = Globals(b);
    seen_->trace_after_system_init = b.bus().trace().size();
    seen_->reached_main = RunToEntry(b, "main");
    seen_->globals_at_main = Globals(b);
    seen_->trace_at_main = b.bus().trace().size();
  }
  static void TearDownTestSuite() {
    delete board_;
    delete seen_;
    board_ = nullptr;
    seen_ = nullptr;
  }
  // Runs before each test of the suite. If a stop was missed, the board kept running to the cycle
  // limit and the later snapshots belong to some other moment, so every test fails here instead of
  // judging them.
  void SetUp() override {
    ASSERT_TRUE(seen_->reached_system_init);
    ASSERT_TRUE(seen_->system_init_returned);
    ASSERT_TRUE(seen_->reached_main);
  }

  static vb::Board& board() { return *board_; }
  static const Seen& seen() { return *seen_; }
  static std::vector<Op> OpsBeforeMain() { return Operations(board(), 0, seen().trace_at_main); }

  // Created in SetUpTestSuite and deleted in TearDownTestSuite. They are static because GoogleTest
  // makes a new fixture object for each test, and the single boot has to outlive all of them.
  static inline vb::Board* board_ = nullptr;
  static inline Seen* seen_ = nullptr;
};

TEST_F(ColdBootTest, RamHeldThePowerUpPatternAtReset) {
  // Precondition of the other tests: start-up begins on RAM it has to initialise.
  EXPECT_TRUE(SameBytes(std::vector<uint8_t>(kGlobalsSize, 0xA5), seen().globals_at_reset));
}

TEST_F(ColdBootTest, MainFindsSignalNoiseRatio30AndEveryOtherGlobalByteZero) {
  EXPECT_TRUE(SameBytes(GlobalsAtMain(), seen().globals_at_main));
}

TEST_F(ColdBootTest, EveryVariableOfTheImageLiesInTheInitialisedRange) {
  // Every global lives in the 400 bytes that start-up initialises; none escapes it.
  int variables = 0;
  for (const auto& [name, s] : board().image().symbols()) {
    // Leaves functions, symbols without a size and addresses outside RAM out of the count, so that
    // what remains are variables.
    if (s.function || s.size == 0 || s.address < kRamBase || s.address >= kRamBase + vb::kRamSize) continue;
    ++variables;
    EXPECT_GE(s.address, kRamBase) << name;
    EXPECT_LE(s.address + s.size, kGlobalsEnd) << name << " ends beyond the initialised globals";
  }
  // Guards against an empty pass: with no variables in the symbol table the loop above would check
  // nothing and still succeed.
  EXPECT_GE(variables, 29) << "the library's globals and g_cKeyData";
}

TEST_F(ColdBootTest, NamedGlobalsAreZeroAtMainAndSignalNoiseRatioIs30) {
  // Ties the symbol to the snapshot: only because the variable stands at kRamBase is its low byte
  // element 0 of globals_at_main.
  EXPECT_EQ(board().symbol("SignalNoiseRatio").address, kRamBase) << "the one initialised variable comes first";
  EXPECT_EQ(seen().globals_at_main.at(0), 30);
  for (const char* name : {"TK_STRUCT", "TK_DATA", "TOUCH_READ_OK", "TK_OUT_strongest", "TK_OUT_SINGLE", "g_cKeyData",
                           "TK_TIMER", "MAX_TMP", "MAX1_TMP", "MIN1", "INT_COUNT", "capturecount", "iData", "ucFrequNum",
                           "ucFrequ1", "ucFrequ2", "ucFrequ3", "TK_MAX_NUM", "TK_AP", "TK_OK_single", "TK_OK_strongest",
                           "Upcount", "Downcount", "Equalcount", "ChargeDataBuff", "xx3Freq", "yy3Freq", "BASE_YS"}) {
    ASSERT_TRUE(board().has_symbol(name)) << name;
    const vb::Symbol& s = board().symbol(name);
    // These bounds are assertions, not expectations, because the slice below turns the address
    // into an offset in the 400-byte snapshot. A variable outside that range would give iterators
    // beyond the vector.
    ASSERT_GE(s.address, kRamBase) << name;
    ASSERT_LE(s.address + s.size, kGlobalsEnd) << name;
    const std::vector<uint8_t> bytes(seen().globals_at_main.begin() + (s.address - kRamBase),
                                     seen().globals_at_main.begin() + (s.address - kRamBase + s.size));
    EXPECT_EQ(bytes, std::vector<uint8_t>(s.size, 0)) << name << " is not 0 on entry to main";
  }
}

TEST_F(ColdBootTest, SystemInitRunsBeforeAnyGlobalIsWritten) {
  // Start-up writes no global before SystemInit, and SystemInit writes none: the
  // power-up pattern is still there when it returns.
  const std::vector<uint8_t> untouched(kGlobalsSize, 0xA5);
  EXPECT_TRUE(SameBytes(untouched, seen().globals_at_system_init));
  EXPECT_TRUE(SameBytes(untouched, seen().globals_after_system_init));
}

TEST_F(ColdBootTest, NoPeripheralIsAccessedBetweenSystemInitAndMain) {
  // Equal counts mean that nothing at all was recorded between the two moments. The raw trace also
  // holds entries that are not bus accesses, which Operations would drop, so this is stricter than
  // an empty list of operations.
  EXPECT_EQ(seen().trace_after_system_init, seen().trace_at_main);
}

TEST_F(ColdBootTest, StackPointerIsInTheStackWhenSystemInitIsCalled) {
  EXPECT_LE(seen().sp_at_system_init, kStackTop);
  // With the top at 0x20000598, the accepted range is above 0x20000558 and up to 0x20000598
  // inclusive. Equality with the top is allowed, for a start-up that has pushed nothing yet.
  EXPECT_GT(seen().sp_at_system_init, kStackTop - 64) << "start-up uses next to no stack before SystemInit";
  EXPECT_EQ(seen().sp_at_system_init % 4, 0u);
}

TEST_F(ColdBootTest, FromFlashNeitherApb2enrNorSyscfgIsWritten) {
  // Word 1 of the table at address 0 is the reset entry, and its top byte is 0x08 when it points
  // into flash at 0x08000000. This precondition makes sure that the run took the branch without
  // the stores.
  ASSERT_EQ(board().read_u32(4) >> 24, 0x08u) << "this firmware's own table is mapped at address 0";
  const auto ops = OpsBeforeMain();
  ASSERT_FALSE(ops.empty());
  for (const Op& op : ops) {
    // Touches looks at the register name and not at the kind of access, so a mere read of either
    // register fails as well.
    EXPECT_FALSE(Touches(op, "RCC.APB2ENR")) << op.text();
    EXPECT_FALSE(Touches(op, "SYSCFG")) << op.text();
  }
  // The first access of start-up is SystemInit's first step.
  EXPECT_TRUE(OpsAre(Slice(ops, 0, 1), {Or("RCC.CR", 0x00000001)}));
}

// ================================================================ whatever RAM held

struct RamCase {
  // Also names the test instance, so it may hold only letters, digits and underscores.
  std::string name;
  uint8_t fill;
  bool pattern;      // overwrite RAM with a pseudo-random pattern before the boot
  bool warm_reset;   // run the firmware for a while, then reset
};

void PrintTo(const RamCase& c, std::ostream* os) { *os << c.name; }

class RamAtMainTest : public ::testing::TestWithParam<RamCase> {};

TEST_P(RamAtMainTest, MainFindsTheSameGlobals) {
  const RamCase& c = GetParam();
  vb::Board b(TOUCHKEY_IMAGE, ColdBoot(c.fill));
  if (c.pattern) {
    std::vector<uint8_t> ram(vb::kRamSize);
    // The seed is fixed, so each run sees the same bytes. The top byte of the state is used
    // because the low bits of such a generator repeat quickly: with an odd factor and an odd
    // increment, bit 0 simply alternates. The pattern replaces the fill of the case.
    uint32_t x = 0x12345678;
    for (auto& byte : ram) {
      x = x * 1664525u + 1013904223u;
      byte = static_cast<uint8_t>(x >> 24);
    }
    b.write_memory(kRamBase, ram);
  }
  if (c.warm_reset) {
    // Recording is off for the 40 ms run, whose accesses no check here uses, and is on again
    // before the reset.
    b.bus().set_recording(false);
    while (b.ms() < 40) b.run_for_ms(1);  // past the first evaluation passes: the globals hold live state
    // Makes sure that the reset starts from globals that are no longer in their initial state.
    // Without it the case could pass although start-up had cleared nothing.
    ASSERT_NE(b.get<uint8_t>("TK_TIMER"), 0) << "the library should have run";
    b.bus().set_recording(true);
    b.reset();
  }
  ASSERT_TRUE(RunToEntry(b, "main"));
  EXPECT_TRUE(SameBytes(GlobalsAtMain(), Globals(b)));
}

INSTANTIATE_TEST_SUITE_P(PowerUp, RamAtMainTest,
                         ::testing::Values(RamCase{"zeros", 0x00, false, false}, RamCase{"ones", 0xFF, false, false},
                                           RamCase{"alternating", 0x5A, false, false},
                                           RamCase{"pseudo_random", 0x00, true, false},
                                           RamCase{"warm_reset_after_running", 0xA5, false, true}),
                         [](const auto& info) { return info.param.name; });

// ================================================================ the system-memory check

// Booted through the system-memory table: its reset entry points into 0x1F000000,
// and its code jumps to this firmware's reset entry.
TEST(SystemMemoryBootTest, ClocksSyscfgWithAPlainStoreAndClearsItsFirstRegister) {
  vb::BoardOptions o = ColdBoot(0xA5);
  o.boot_from_system_memory = true;
  vb::Board b(TOUCHKEY_IMAGE, o);
  // Confirms that the reset entry at address 4 lies in system memory. Otherwise the boot would
  // take the flash path and the stores expected below would not occur.
  ASSERT_EQ(b.read_u32(4) >> 24, 0x1Fu);
  // A program that ran before left enable bits set, and SYSCFG's first register.
  b.models().rcc().poke(vb::Rcc::kAPB2ENR, 0x00400800);
  b.models().syscfg().poke(vb::Syscfg::kCFGR1, 0x00000003);

  ASSERT_TRUE(RunToEntry(b, "SystemInit"));
  const uint32_t sp = b.reg(vb::CoreReg::SP);
  EXPECT_LE(sp, kStackTop) << "the stack pointer comes from this firmware's table, not the system-memory one";
  EXPECT_GT(sp, kStackTop - 64);
  ASSERT_TRUE(RunToEntry(b, "main"));

  const auto ops = Operations(b, 0, b.bus().trace().size());
  // Two plain stores (no read of APB2ENR first), then SystemInit.
  EXPECT_TRUE(OpsAre(Slice(ops, 0, 3),
                     {Store("RCC.APB2ENR", 0x00000001), Store("SYSCFG.CFGR1", 0x00000000), Or("RCC.CR", 0x00000001)}));
  // Starts at 2 because steps 0 and 1 are the two expected stores. From there on neither register
  // may be touched again, not even by a read.
  for (size_t i = 2; i < ops.size(); ++i) {
    EXPECT_FALSE(Touches(ops[i], "RCC.APB2ENR") || Touches(ops[i], "SYSCFG")) << "step " << i << ": " << ops[i].text();
  }
  // The value separates a plain store from a read-modify-write: setting bit 0 on top of the
  // earlier 0x00400800 would have left 0x00400801.
  EXPECT_EQ(b.models().rcc().peek(vb::Rcc::kAPB2ENR), 0x00000001u) << "the enable bits set before are cleared";
  EXPECT_EQ(b.models().syscfg().peek(vb::Syscfg::kCFGR1), 0x00000000u);
  // Start-up then goes on as usual.
  EXPECT_TRUE(SameBytes(GlobalsAtMain(), Globals(b)));
  EXPECT_EQ(b.clock().hz(), 48'000'000u);
}

TEST(SystemMemoryBootTest, FromFlashTheEnableBitsSetBeforeAreKept) {
  vb::Board b(TOUCHKEY_IMAGE, ColdBoot(0xA5));
  b.models().rcc().poke(vb::Rcc::kAPB2ENR, 0x00400800);
  b.models().syscfg().poke(vb::Syscfg::kCFGR1, 0x00000003);
  ASSERT_TRUE(RunToEntry(b, "main"));
  // The same starting values as in the test above, this time unchanged, which shows that the
  // clearing there comes from the system-memory branch and not from the rest of start-up.
  EXPECT_EQ(b.models().rcc().peek(vb::Rcc::kAPB2ENR), 0x00400800u);
  EXPECT_EQ(b.models().syscfg().peek(vb::Syscfg::kCFGR1), 0x00000003u);
}

// The check looks at the top byte of the word at 0x00000004 and at nothing else.
// Here the reset routine is entered directly, with the word at address 0x00000004
// (the system-memory table stands there) set to each value.
struct ResetEntryCase {
  uint32_t word;
  bool stores;
};

void PrintTo(const ResetEntryCase& c, std::ostream* os) { *os << fmt::format("0x{:08X}", c.word); }

class ResetEntryTest : public ::testing::TestWithParam<ResetEntryCase> {};

TEST_P(ResetEntryTest, StoresOnlyWhenTheTopByteIs0x1F) {
  const auto& c = GetParam();
  vb::BoardOptions o = ColdBoot(0xA5);
  o.boot_from_system_memory = true;
  vb::Board b(TOUCHKEY_IMAGE, o);
  // The word is written in little-endian order, so 0x1F000101 becomes 01 01 00 1F at addresses 4
  // to 7. The read-back then proves that the value really stands where the reset routine will
  // look.
  b.write_memory(4, {static_cast<uint8_t>(c.word), static_cast<uint8_t>(c.word >> 8), static_cast<uint8_t>(c.word >> 16),
                     static_cast<uint8_t>(c.word >> 24)});
  ASSERT_EQ(b.read_u32(4), c.word);
  b.models().rcc().poke(vb::Rcc::kAPB2ENR, 0x00000800);

  size_t trace_at_main = 0;
  bool in_main = false;
  // Has to be registered before the call, which runs on into main's loop and keeps adding to the
  // trace. Only the count at the first entry marks the end of start-up, hence the flag that stops
  // a later entry from replacing it.
  b.on_entry("main", [&] {
    if (!in_main) trace_at_main = b.bus().trace().size();
    in_main = true;
  });
  // Reset_Handler never returns: the call ends in main's loop at its cycle limit.
  EXPECT_THROW(b.call("Reset_Handler", {}, 200'000), vb::Error);
  // The exception alone does not prove a complete start-up, since it would also come if the core
  // hung before main. This check rules that out and makes trace_at_main valid.
  ASSERT_TRUE(in_main);

  const auto ops = Operations(b, 0, trace_at_main);
  if (c.stores) {
    EXPECT_TRUE(OpsAre(Slice(ops, 0, 3),
                       {Store("RCC.APB2ENR", 0x00000001), Store("SYSCFG.CFGR1", 0x00000000), Or("RCC.CR", 0x00000001)}));
  } else {
    EXPECT_TRUE(OpsAre(Slice(ops, 0, 1), {Or("RCC.CR", 0x00000001)}));
    for (const Op& op : ops) EXPECT_FALSE(Touches(op, "RCC.APB2ENR") || Touches(op, "SYSCFG")) << op.text();
  }
}

// The values that must not store each rule out a looser comparison. 0x1E, 0x3F and 0x9F differ
// from 0x1F in a single bit, so a masked test would accept one of them; 0x20, 0x3F and 0x9F would
// pass a greater-or-equal test; the last two carry 0x1F in a lower byte. 0x1FFFFFFF shows that the
// lower 24 bits do not matter.
INSTANTIATE_TEST_SUITE_P(
    TopByte, ResetEntryTest,
    ::testing::Values(ResetEntryCase{0x1F000101, true}, ResetEntryCase{0x1FFFFFFF, true}, ResetEntryCase{0x1F000000, true},
                      ResetEntryCase{0x08000121, false}, ResetEntryCase{0x1E000101, false},
                      ResetEntryCase{0x20000101, false}, ResetEntryCase{0x9F000101, false},
                      ResetEntryCase{0x3F000101, false}, ResetEntryCase{0x0000001F, false},
                      ResetEntryCase{0x001F0000, false}),
    [](const auto& info) { return fmt::format("word_{:08X}", info.param.word); });

// ================================================================ vector table

class VectorTableTest : public ::testing::Test {
 protected:
  // Every test has its own board, so a handler left spinning by one test cannot disturb the next.
  // Word reads the table at its flash address and not through the mapping at 0, which has a test
  // of its own.
  VectorTableTest() : board_(TOUCHKEY_IMAGE, vb::traced()) {}
  uint32_t Word(uint32_t n) const { return board_.read_u32(kFlashBase + 4 * n); }
  vb::Board board_;
};

TEST_F(VectorTableTest, StandsAtTheStartOfFlashAndAtAddressZero) {
  EXPECT_EQ(board_.symbol("__vector_table").address, kFlashBase);
  EXPECT_EQ(board_.symbol("__vector_table").size, kVectorWords * 4);
  EXPECT_EQ(board_.read_memory(0, kVectorWords * 4), board_.read_memory(kFlashBase, kVectorWords * 4));
}

TEST_F(VectorTableTest, Word0IsTheTopOfTheStack) { EXPECT_EQ(Word(0), kStackTop); }

TEST_F(VectorTableTest, CoreExceptionEntriesAreTheirHandlersWithTheThumbBit) {
  const std::vector<std::pair<uint32_t, const char*>> entries = {
      {1, "Reset_Handler"}, {2, "NMI_Handler"},     {3, "HardFault_Handler"},
      {11, "SVC_Handler"},  {14, "PendSV_Handler"}, {15, "SysTick_Handler"}};
  for (const auto& [n, name] : entries) {
    // Cortex-M cores run only Thumb code and take that state from bit 0 of the vector. An entry
    // with the bit clear would fault as soon as it was used, so the bit is checked apart from the
    // address.
    EXPECT_EQ(Word(n) & 1u, 1u) << "word " << n;
    EXPECT_EQ(Word(n) & ~1u, CodeOf(board_, name)) << "word " << n << " is not " << name;
  }
}

TEST_F(VectorTableTest, ReservedWordsAreZero) {
  // With words 0 to 3, 11, 14 and 15 checked above, this covers the first 16 words of the table
  // completely.
  for (uint32_t n : {4u, 5u, 6u, 7u, 8u, 9u, 10u, 12u, 13u}) EXPECT_EQ(Word(n), 0u) << "word " << n;
}

TEST_F(VectorTableTest, ThirtyTwoDistinctDeviceHandlers) {
  std::set<uint32_t> seen;
  for (uint32_t n = 16; n < kVectorWords; ++n) {
    const uint32_t w = Word(n);
    EXPECT_EQ(w & 1u, 1u) << "word " << n;
    EXPECT_GE(w, kFlashBase + kVectorWords * 4) << "word " << n;
    EXPECT_LT(w, kFlashBase + vb::kFlashSize) << "word " << n;
    seen.insert(w);
  }
  // A set keeps equal values once, so 32 elements from words 16 to 47 mean that no two interrupts
  // share a handler.
  EXPECT_EQ(seen.size(), 32u);
  // None is one of the core exception handlers either.
  for (uint32_t n : {1u, 2u, 3u, 11u, 14u, 15u}) EXPECT_EQ(seen.count(Word(n)), 0u) << "word " << n;
}

TEST_F(VectorTableTest, CodeFollowsTheTableDirectly) {
  // Starts at the highest value so that any function lowers it. If no function symbol were found,
  // it would stay there and the check would fail. The expected address is 0x08000000 + 48 * 4 =
  // 0x080000C0.
  uint32_t lowest = 0xFFFFFFFF;
  for (const auto& [name, s] : board_.image().symbols()) {
    if (s.function && s.size != 0) lowest = std::min(lowest, s.address & ~1u);
  }
  EXPECT_EQ(lowest, kFlashBase + kVectorWords * 4);
}

// Each device interrupt ends in an endless loop of its own handler.
class DeviceHandlerTest : public VectorTableTest, public ::testing::WithParamInterface<int> {};

TEST_P(DeviceHandlerTest, LoopsForEverInItsOwnHandler) {
  // Interrupt n uses word 16 + n: interrupt 0 is read from 0x08000040 and interrupt 31 from
  // 0x080000BC.
  const uint32_t entry = Word(16 + GetParam());
  const auto handler = board_.image().symbol_at(entry & ~1u);
  ASSERT_TRUE(handler) << "no function at the entry";
  ASSERT_TRUE(handler->function);
  // A lookup by address can also name a function that merely contains it, so the start address is
  // compared as well.
  EXPECT_EQ(handler->address & ~1u, entry & ~1u) << "the entry is the start of " << handler->name;
  EXPECT_THROW(board_.call_address(entry, {}, 20'000), vb::Error) << "the handler returned";
  // Read after the limit has stopped the core, so it shows where the handler was looping. The end
  // of the allowed range is exclusive: entry address plus symbol size.
  const uint32_t pc = board_.pc();
  EXPECT_GE(pc, entry & ~1u);
  EXPECT_LT(pc, (entry & ~1u) + handler->size) << "left the handler: " << board_.where(pc);
  EXPECT_TRUE(board_.bus().trace().empty()) << "a default handler touches no peripheral";
}

INSTANTIATE_TEST_SUITE_P(Interrupts, DeviceHandlerTest, ::testing::Range(0, 32),
                         [](const auto& info) { return "irq" + std::to_string(info.param); });

struct CoreHandlerCase {
  const char* name;
  uint32_t word;
  // Selects the check: true means that the handler must return within 100 cycles, false that it
  // must still be in its own code after 20,000.
  bool returns;
};

void PrintTo(const CoreHandlerCase& c, std::ostream* os) { *os << c.name; }

class CoreHandlerTest : public VectorTableTest, public ::testing::WithParamInterface<CoreHandlerCase> {};

TEST_P(CoreHandlerTest, ReturnsAtOnceOrLoopsForEver) {
  const auto& c = GetParam();
  const uint32_t entry = Word(c.word);
  if (c.returns) {
    EXPECT_NO_THROW(board_.call_address(entry, {}, 100));
  } else {
    EXPECT_THROW(board_.call_address(entry, {}, 20'000), vb::Error);
    // The exception only says that the call did not return. Looking up the function at the stopped
    // address shows that the loop is in the named handler itself.
    const auto at = board_.image().symbol_at(board_.pc());
    ASSERT_TRUE(at);
    EXPECT_EQ(at->name, c.name);
  }
  EXPECT_TRUE(board_.bus().trace().empty());
}

INSTANTIATE_TEST_SUITE_P(Exceptions, CoreHandlerTest,
                         ::testing::Values(CoreHandlerCase{"NMI_Handler", 2, true},
                                           CoreHandlerCase{"HardFault_Handler", 3, false},
                                           CoreHandlerCase{"SVC_Handler", 11, true},
                                           CoreHandlerCase{"PendSV_Handler", 14, true},
                                           CoreHandlerCase{"SysTick_Handler", 15, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ================================================================ main returning

TEST(MainReturnsTest, StartUpMakesTheSemihostingExitRequestForEver) {
  vb::Board b(TOUCHKEY_RETURNING_IMAGE, ColdBoot(0xA5));
  int main_entries = 0;
  b.on_entry("main", [&] { ++main_entries; });
  ASSERT_EQ(b.run_for_cycles(2'000'000), vb::Stop::Exit);
  EXPECT_EQ(main_entries, 1);
  ASSERT_TRUE(b.exit_reason());
  EXPECT_EQ(*b.exit_reason(), 0x20026u);
  // Kept because the calls below move the core; each repeated request is compared with this
  // address.
  const uint32_t request_pc = b.pc();
  // Under Arm semihosting, R0 carries the operation number and R1 its argument, here the reason
  // for stopping.
  EXPECT_EQ(b.reg(vb::CoreReg::R0), 0x18u) << "SYS_EXIT";
  EXPECT_EQ(b.reg(vb::CoreReg::R1), 0x20026u) << "ADP_Stopped_ApplicationExit";
  const auto insn = b.read_memory(request_pc, 2);
  // Thumb instructions are stored as little-endian halfwords, so the bytes AB BE read as 0xBEAB:
  // opcode 0xBE for bkpt with the immediate 0xAB.
  EXPECT_EQ(insn[0] | (insn[1] << 8), 0xBEAB) << "bkpt 0xAB at " << b.where(request_pc);

  // A debugger that lets the program go on past the request gets it again, from
  // the same place, with nothing else done in between.
  for (int again = 0; again < 3; ++again) {
    b.bus().clear_trace();
    // Resumes behind the breakpoint, which is 2 bytes long, with bit 0 set for Thumb state. The
    // call must not return: the code is expected to come back to the same request well within 1000
    // cycles. The trace is cleared before each round, so the check for an empty trace covers that
    // round alone.
    EXPECT_THROW(b.call_address((request_pc + 2) | 1u, {}, 1000), vb::Error);
    EXPECT_EQ(b.pc(), request_pc);
    ASSERT_TRUE(b.exit_reason());
    EXPECT_EQ(*b.exit_reason(), 0x20026u);
    EXPECT_EQ(b.reg(vb::CoreReg::R0), 0x18u);
    EXPECT_TRUE(b.bus().trace().empty());
  }
  EXPECT_EQ(main_entries, 1) << "main is not called again";
}

}  // namespace
}  // namespace tk_boot
