// The register declarations on their own, with no model behind them: what each
// kind of bit does with a write, the order of the hooks around a write and a
// read, what the listener hears, and the change count.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "vboard/error.h"
#include "vboard/registers.h"

namespace vbtest {
namespace {

using Log = std::vector<std::string>;

class Listener : public vb::BlockListener {
 public:
  explicit Listener(Log& log) : log_(log) {}
  void block_sync() override { log_.push_back("sync"); }
  void block_changed() override { log_.push_back("changed"); }
  void block_levels_changed() override { log_.push_back("levels"); }

 private:
  Log& log_;
};

// A block with one register of each kind, and hooks that log what they see.
class Block : public vb::RegisterBlock {
 public:
  static constexpr uint32_t kPlain = 0x00, kMixed = 0x04, kFlags = 0x08, kAck = 0x0C, kStrobe = 0x10, kLive = 0x14,
                            kGuarded = 0x18, kLevels = 0x1C, kEnables = 0x20, kByte = 0x24;

  explicit Block(Log& log) : RegisterBlock("BLK"), log_(log) {
    before_each_write<&Block::before_each>();
    add("PLAIN", kPlain, 4, 0x12345678);
    // Bits 7..0 plain, 11..8 read-only, 31..12 reserved.
    add("MIXED", kMixed, 4, 0x00000A00).read_only(0x00000F00).reserved(0xFFFFF000);
    add("FLAGS", kFlags, 2, 0x00FF).write_0_to_clear(0x00FF).reserved(0xFF00);
    add("ACK", kAck, 2, 0x00FF).write_1_to_clear(0x000F);
    add("STROBE", kStrobe, 2).write_only(0xFFFF).follow(Follow::Changes).after_write<&Block::logged_write>();
    add("LIVE", kLive, 4).live<&Block::live_value>().after_read<&Block::read_effect>();
    add("GUARDED", kGuarded, 4)
        .follow(Follow::Changes)
        .before_write<&Block::guard>()
        .after_write<&Block::logged_write>();
    add("LEVELS", kLevels, 2).follow(Follow::Levels).counts_only_changes();
    add("ENABLES", kEnables, 4).follow(Follow::After);
    add("BYTE", kByte, 1, 0xA5);
  }

  bool locked = false;
  uint32_t live_now = 0x42;
  uint64_t count() const { return changes(); }

 protected:
  void on_reset() override { log_.push_back("on_reset"); }

 private:
  void before_each() { log_.push_back("before_each_write"); }
  bool guard(const Write& w) {
    log_.push_back(fmt_write("before_write", w));
    return !locked;
  }
  void logged_write(const Write& w) { log_.push_back(fmt_write("after_write", w) + " stored " + std::to_string(w.reg.value)); }
  uint32_t live_value(const Register&) const { return live_now; }
  void read_effect(Register& r) { log_.push_back("after_read " + r.name); }
  static std::string fmt_write(const char* what, const Write& w) {
    return std::string(what) + " " + w.reg.name + " old " + std::to_string(w.old) + " value " + std::to_string(w.value);
  }
  Log& log_;
};

class Registers : public ::testing::Test {
 protected:
  Registers() { block.set_hooks(vb::BlockHooks{&listener}); }
  uint32_t rd(uint32_t offset, unsigned width) {
    uint32_t v = 0;
    EXPECT_TRUE(block.read(offset, width, v)) << offset;
    return v;
  }
  void wr(uint32_t offset, unsigned width, uint32_t v) { EXPECT_TRUE(block.write(offset, width, v)) << offset; }
  Log log;
  Listener listener{log};
  Block block{log};
};

TEST_F(Registers, PlainBitsStoreWhatIsWrittenAtTheRegistersWidth) {
  EXPECT_EQ(rd(Block::kPlain, 4), 0x12345678u);
  wr(Block::kPlain, 4, 0xCAFEF00D);
  EXPECT_EQ(rd(Block::kPlain, 4), 0xCAFEF00Du);
  wr(Block::kByte, 1, 0x3C);
  EXPECT_EQ(rd(Block::kByte, 1), 0x3Cu);
}

TEST_F(Registers, ReadOnlyAndReservedBitsIgnoreWrites) {
  wr(Block::kMixed, 4, 0xFFFFFFFF);
  EXPECT_EQ(rd(Block::kMixed, 4), 0x00000AFFu);  // plain bits set; read-only keep 0xA; reserved read 0
  wr(Block::kMixed, 4, 0x00000000);
  EXPECT_EQ(rd(Block::kMixed, 4), 0x00000A00u);
  // A poke (a test's shortcut) reaches every bit; a write still leaves them.
  block.poke(Block::kMixed, 0x00F00500);
  wr(Block::kMixed, 4, 0xFFFFF0FF);
  EXPECT_EQ(rd(Block::kMixed, 4), 0x00F005FFu);
}

TEST_F(Registers, WriteZeroToClearClearsOnlyTheZeros) {
  wr(Block::kFlags, 2, 0xFFF0);  // a written 1 leaves a flag, a 0 clears it
  EXPECT_EQ(rd(Block::kFlags, 2), 0x00F0u);
  wr(Block::kFlags, 2, 0xFFFF);  // a write never sets one
  EXPECT_EQ(rd(Block::kFlags, 2), 0x00F0u);
  block.poke(Block::kFlags, 0x000F);
  wr(Block::kFlags, 2, 0xFF07);
  EXPECT_EQ(rd(Block::kFlags, 2), 0x0007u);
}

TEST_F(Registers, WriteOneToClearClearsOnlyTheOnes) {
  // Bits 3..0 clear by a written 1; bits 15..4 are plain.
  wr(Block::kAck, 2, 0x00F5);
  EXPECT_EQ(rd(Block::kAck, 2), 0x00FAu);
  wr(Block::kAck, 2, 0x0000);
  EXPECT_EQ(rd(Block::kAck, 2), 0x000Au);
}

TEST_F(Registers, WriteOnlyBitsReachTheHookAndReadZero) {
  wr(Block::kStrobe, 2, 0x0001);
  EXPECT_EQ(log, (Log{"sync", "before_each_write", "after_write STROBE old 0 value 1 stored 0", "changed"}));
  EXPECT_EQ(rd(Block::kStrobe, 2), 0u);
  block.poke(Block::kStrobe, 0x0003);  // only a poke leaves bits there, and a write clears them
  wr(Block::kStrobe, 2, 0);
  EXPECT_EQ(rd(Block::kStrobe, 2), 0u);
}

TEST_F(Registers, AWriteRunsItsHooksInOrderAroundTheStore) {
  wr(Block::kGuarded, 4, 7);
  EXPECT_EQ(log, (Log{"sync", "before_each_write", "before_write GUARDED old 0 value 7", "after_write GUARDED old 0 value 7 stored 7",
                      "changed"}));
  EXPECT_EQ(rd(Block::kGuarded, 4), 7u);
}

TEST_F(Registers, ABeforeWriteHookThatRefusesLeavesTheRegisterButTheWriteIsMade) {
  wr(Block::kGuarded, 4, 7);
  block.locked = true;
  log.clear();
  const uint64_t c = block.count();
  wr(Block::kGuarded, 4, 9);
  EXPECT_EQ(log, (Log{"sync", "before_each_write", "before_write GUARDED old 7 value 9", "changed"}));
  EXPECT_EQ(rd(Block::kGuarded, 4), 7u);
  EXPECT_EQ(block.count(), c + 1);
}

TEST_F(Registers, WhatTheListenerHearsFollowsTheDeclaration) {
  struct Case {
    uint32_t offset;
    unsigned width;
    Log heard;
  };
  for (const Case& c : {Case{Block::kPlain, 4, {"before_each_write"}},
                        Case{Block::kEnables, 4, {"before_each_write", "changed"}},
                        Case{Block::kLevels, 2, {"before_each_write", "levels"}}}) {
    log.clear();
    wr(c.offset, c.width, 1);
    EXPECT_EQ(log, c.heard) << c.offset;
  }
  log.clear();
  block.reset();
  EXPECT_EQ(log, (Log{"on_reset"}));
}

// A block with no hook before each of its writes: a write with no hook before
// its store runs the same steps in the same order as one with hooks.
class BareBlock : public vb::RegisterBlock {
 public:
  static constexpr uint32_t kFlags = 0x00, kGuarded = 0x04, kPins = 0x08;

  explicit BareBlock(Log& log) : RegisterBlock("BARE"), log_(log) {
    add("FLAGS", kFlags, 2, 0x00FF).write_0_to_clear(0x000F).follow(Follow::Changes).after_write<&BareBlock::logged>();
    add("GUARDED", kGuarded, 4, 7).follow(Follow::After).before_write<&BareBlock::guard>();
    // Levels 0..15 of a port; its hook says whether a level changed.
    add("PINS", kPins, 4).write_only(0xFFFFFFFF).follow(Follow::Levels).counts_only_changes().after_write<&BareBlock::pins>();
  }
  bool locked = false;
  uint32_t levels = 0;
  uint64_t count() const { return changes(); }

 private:
  void logged(const Write& w) {
    log_.push_back("after_write " + w.reg.name + " old " + std::to_string(w.old) + " value " + std::to_string(w.value) +
                   " stored " + std::to_string(w.reg.value));
  }
  bool guard(const Write&) {
    log_.push_back("before_write");
    return !locked;
  }
  bool pins(const Write& w) {
    const uint32_t now = (levels | (w.value & 0xFFFFu)) & ~(w.value >> 16);
    if (now == levels) return false;
    levels = now;
    changed();
    return true;
  }
  Log& log_;
};

TEST(RegistersWithoutEachWriteHook, AWriteRunsTheSameStepsInTheSameOrder) {
  Log log;
  Listener listener(log);
  BareBlock block(log);
  block.set_hooks(vb::BlockHooks{&listener});
  uint64_t c = block.count();
  ASSERT_TRUE(block.write(BareBlock::kFlags, 2, 0x00F5));  // clears bits 1 and 3 only
  EXPECT_EQ(log, (Log{"sync", "after_write FLAGS old 255 value 245 stored 245", "changed"}));
  EXPECT_EQ(block.peek(BareBlock::kFlags), 0x00F5u);
  EXPECT_EQ(block.count(), c + 1);

  log.clear();
  c = block.count();
  block.locked = true;
  ASSERT_TRUE(block.write(BareBlock::kGuarded, 4, 9));
  EXPECT_EQ(log, (Log{"before_write", "changed"})) << "a refused write is still heard";
  EXPECT_EQ(block.peek(BareBlock::kGuarded), 7u);
  EXPECT_EQ(block.count(), c + 1);
  block.locked = false;
  log.clear();
  ASSERT_TRUE(block.write(BareBlock::kGuarded, 4, 9));
  EXPECT_EQ(log, (Log{"before_write", "changed"}));
  EXPECT_EQ(block.peek(BareBlock::kGuarded), 9u);

  log.clear();
  c = block.count();
  ASSERT_TRUE(block.write(BareBlock::kPins, 4, 0x0003));
  EXPECT_EQ(log, (Log{"levels"}));
  EXPECT_EQ(block.count(), c + 1);
  EXPECT_EQ(block.peek(BareBlock::kPins), 0u) << "a write-only register reads 0";
  log.clear();
  c = block.count();
  ASSERT_TRUE(block.write(BareBlock::kPins, 4, 0x0001));  // drives a level it has: nothing to hear
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(block.count(), c);
  ASSERT_TRUE(block.write(BareBlock::kPins, 4, 0x00010000));
  EXPECT_EQ(log, (Log{"levels"}));
  EXPECT_EQ(block.levels, 2u);
}

TEST_F(Registers, LiveValueShowsInReadsAndPeeksAndOnlyAReadHasItsEffect) {
  uint32_t v = 0;
  ASSERT_TRUE(block.peek(Block::kLive, 4, v));
  EXPECT_EQ(v, 0x42u);
  EXPECT_EQ(block.peek(Block::kLive), 0x42u);
  EXPECT_TRUE(log.empty());
  block.live_now = 0x43;
  EXPECT_EQ(rd(Block::kLive, 4), 0x43u);
  EXPECT_EQ(log, (Log{"after_read LIVE"}));
}

TEST_F(Registers, EveryWriteCountsAChangeButAQuietOneThatStoresTheSameValue) {
  uint64_t c = block.count();
  wr(Block::kPlain, 4, 0x12345678);  // the same value: still a write of a plain register
  EXPECT_EQ(block.count(), c + 1);
  c = block.count();
  wr(Block::kLevels, 2, 0);  // the stored value stays
  EXPECT_EQ(block.count(), c);
  wr(Block::kLevels, 2, 5);
  EXPECT_EQ(block.count(), c + 1);
  c = block.count();
  rd(Block::kPlain, 4);  // a plain read changes nothing
  block.poke(Block::kPlain, 1);
  EXPECT_EQ(block.count(), c + 1);
}

TEST_F(Registers, AnAccessOffTheDeclarationsIsRefused) {
  uint32_t v = 0;
  EXPECT_FALSE(block.read(Block::kPlain, 2, v));  // a 32-bit register at another width
  EXPECT_FALSE(block.write(Block::kFlags, 4, 0));
  EXPECT_FALSE(block.read(0x02, 2, v));  // no register there
  EXPECT_FALSE(block.write(0x400, 4, 0));
  EXPECT_FALSE(block.peek(Block::kByte, 4, v));
  EXPECT_THROW(block.peek(0x28), vb::Error);
  EXPECT_THROW(block.poke(0x28, 0), vb::Error);
  EXPECT_TRUE(log.empty());
}

TEST_F(Registers, ResetRestoresEveryResetValue) {
  wr(Block::kPlain, 4, 0);
  wr(Block::kFlags, 2, 0);
  block.poke(Block::kMixed, 0xFFFFFFFF);
  block.reset();
  EXPECT_EQ(rd(Block::kPlain, 4), 0x12345678u);
  EXPECT_EQ(rd(Block::kFlags, 2), 0x00FFu);
  EXPECT_EQ(rd(Block::kMixed, 4), 0x00000A00u);
}

TEST_F(Registers, TheDeclarationsAreTheTableOfNames) {
  EXPECT_EQ(block.register_name(Block::kFlags), "FLAGS");
  EXPECT_EQ(block.register_name(0x02), "");
  ASSERT_EQ(block.registers().size(), 10u);
  EXPECT_EQ(block.registers().front().name, "PLAIN");
  EXPECT_EQ(block.registers().back().offset, Block::kByte);
  EXPECT_EQ(block.registers().back().width, 1u);
}

// A declaration that says two things of one bit, a width the bus has not or an
// offset taken twice is refused when the block is made.
class Faulty : public vb::RegisterBlock {
 public:
  explicit Faulty(int which) : RegisterBlock("BAD") {
    switch (which) {
      case 0: add("A", 0, 4).read_only(0x0F).write_0_to_clear(0x18); break;
      case 1: add("A", 0, 3); break;
      default:
        add("A", 0, 4);
        add("B", 0, 2);
        break;
    }
  }
};

TEST(RegisterDeclarations, ContradictionsAreErrors) {
  for (int which : {0, 1, 2}) EXPECT_THROW(Faulty{which}, vb::Error) << which;
}

}  // namespace
}  // namespace vbtest
