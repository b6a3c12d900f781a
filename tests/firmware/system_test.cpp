// End to end: the shipped image boots from reset on the board with its default
// electrodes (every channel 400 charge pulses untouched, no noise), and touches on
// the electrodes light and darken the LEDs as the demonstration promises.
//
// Timing. A scan pass measures keys 9 to 16 nine times each; the library's
// decisions lag the measurement by one pass, and a key needs SingleFilter + 1 = 5
// and StrongFilter + 1 = 5 further passes before it is reported. So the LED of a
// touched key lights, and that of a released key darkens, on the fifth pass after
// the first pass that saw the change: the sixth or seventh pass to complete after
// the electrode changed, depending on where in the scan the change fell.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <iostream>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "demo_fixture.h"

namespace tk_boot {
namespace {

// ================================================================ nothing touched

TEST_F(DemoTest, NoLedIsLitFromStartUpUntilTheFirstTouch) {
  Settle();
  EXPECT_TRUE(KeysEverLit().empty());
  EXPECT_TRUE(LitKeys().empty());
  EXPECT_EQ(board_.get<uint8_t>("TK_OUT_strongest"), 0);
  EXPECT_EQ(board_.get<uint32_t>("TK_OUT_SINGLE"), 0u);
  EXPECT_EQ(board_.get<uint8_t>("g_cKeyData"), 0);
  // The library did run on live measurements: each enabled key has its baseline,
  // 80 * 4096 / 400 = 819, and the never-enabled ones none.
  const auto records = board_.read_memory(board_.symbol("TK_STRUCT").address, 24 * 12);
  for (int channel = 0; channel < 24; ++channel) {
    const uint16_t baseline = static_cast<uint16_t>(records[12 * channel] | (records[12 * channel + 1] << 8));
    EXPECT_EQ(baseline, channel >= 8 && channel <= 15 ? 819 : 0) << "key " << channel + 1;
  }
  for (const LedPin& p : SparePins()) {
    EXPECT_EQ(board_.models().gpio(p.port).level(p.pin), std::optional<bool>(true));
    for (const vb::PinEvent& e : board_.models().gpio(p.port).history()) EXPECT_NE(e.pin, p.pin);
  }
}

// ================================================================ one key

TEST_F(DemoTest, ATouchOnKey12LightsPc14AloneWithin100Ms) {
  Settle();
  const uint64_t touched_at = board_.cycles();
  Touch(12, 10);  // 400 -> 360 pulses: working value 910, 91 above the baseline of 819
  ASSERT_TRUE(RunUntil([&] { return Lit(12); }, 2 * kReactionMs)) << "PC14 never lit";
  const auto lit_at = LastChange(LedOf(12));
  ASSERT_TRUE(lit_at);
  const double ms = MsBetween(touched_at, *lit_at);
  const int passes = PassesCompleted(touched_at, *lit_at);
  Report("touch-to-LED", ms, passes);
  EXPECT_LE(ms, kReactionMs);
  EXPECT_GE(passes, kFirstDecisionPasses) << "lit before the debounce could have passed";
  EXPECT_LE(passes, kLastDecisionPasses);

  EXPECT_EQ(LitKeys(), std::vector<int>{12});
  EXPECT_EQ(KeysEverLit(), std::set<int>{12});
  for (const LedPin& p : SparePins()) {
    for (const vb::PinEvent& e : board_.models().gpio(p.port).history()) EXPECT_NE(e.pin, p.pin) << "a spare pin changed";
  }
  EXPECT_EQ(board_.get<uint8_t>("TK_OUT_strongest"), 12);
  EXPECT_EQ(board_.get<uint32_t>("TK_OUT_SINGLE"), 1u << 11);

  // Held, it stays lit without a transition on any LED pin.
  const uint64_t since = *lit_at;
  RunUntilMs(board_.ms() + 100);
  EXPECT_EQ(LitKeys(), std::vector<int>{12});
  for (const LedPin& l : Leds()) {
    const auto last = LastChange(l);
    if (last) {
      EXPECT_LE(*last, since) << "key " << l.key << "'s pin changed while key 12 was held";
    }
  }
}

TEST_F(DemoTest, ReleasingKey12DarkensPc14) {
  Settle();
  Touch(12, 10);
  ASSERT_TRUE(RunUntil([&] { return Lit(12); }, 2 * kReactionMs));
  RunUntilMs(board_.ms() + 50);
  ASSERT_TRUE(Lit(12));

  const uint64_t released_at = board_.cycles();
  Release(12);
  ASSERT_TRUE(RunUntil([&] { return !Lit(12); }, 2 * kReactionMs)) << "PC14 stayed lit";
  const auto dark_at = LastChange(LedOf(12));
  ASSERT_TRUE(dark_at);
  const double ms = MsBetween(released_at, *dark_at);
  const int passes = PassesCompleted(released_at, *dark_at);
  Report("release-to-dark", ms, passes);
  EXPECT_LE(ms, kReactionMs);
  EXPECT_GE(passes, kFirstDecisionPasses) << "darkened before the single counter could have run down";
  EXPECT_LE(passes, kLastDecisionPasses);

  EXPECT_TRUE(LitKeys().empty());
  EXPECT_EQ(board_.get<uint8_t>("TK_OUT_strongest"), 0);
  EXPECT_EQ(board_.get<uint32_t>("TK_OUT_SINGLE"), 0u);
  RunUntilMs(board_.ms() + 100);
  EXPECT_TRUE(LitKeys().empty());
  EXPECT_EQ(KeysEverLit(), std::set<int>{12});
}

// ================================================================ two keys

// Two keys touched at the same moment. With the untouched count of 400 (working
// value 819): a 6 % touch gives 376 pulses, working value 871, difference 52; a
// 10 % touch 360 pulses, difference 91; a 20 % touch 320 pulses, difference 205.
// A key becomes the strongest only while its difference exceeds 30 / 10 times the
// second-largest: 205 > 3 * 52 = 156 dominates, 205 < 3 * 91 = 273 does not, and
// two equal differences never do.
struct TwoKeysCase {
  std::string name;
  int key_a;
  double percent_a;
  int key_b;
  double percent_b;
  int winner;  // 0: no LED
};

void PrintTo(const TwoKeysCase& c, std::ostream* os) { *os << c.name; }

class TwoKeysTest : public DemoTest, public ::testing::WithParamInterface<TwoKeysCase> {};

TEST_P(TwoKeysTest, OnlyADominantKeyLightsItsLed) {
  const TwoKeysCase& c = GetParam();
  Settle();
  const uint64_t touched_at = board_.cycles();
  Touch(c.key_a, c.percent_a);
  Touch(c.key_b, c.percent_b);

  // Both keys count as touched.
  const uint32_t both = (1u << ChannelOf(c.key_a)) | (1u << ChannelOf(c.key_b));
  ASSERT_TRUE(RunUntil([&] { return board_.get<uint32_t>("TK_OUT_SINGLE") == both; }, 2 * kReactionMs))
      << fmt::format("TK_OUT_SINGLE 0x{:08X}", board_.get<uint32_t>("TK_OUT_SINGLE"));

  if (c.winner != 0) {
    ASSERT_TRUE(RunUntil([&] { return Lit(c.winner); }, 2 * kReactionMs)) << "key " << c.winner << " never lit";
    const auto lit_at = LastChange(LedOf(c.winner));
    ASSERT_TRUE(lit_at);
    EXPECT_LE(MsBetween(touched_at, *lit_at), kReactionMs);
  }
  RunUntilMs(board_.ms() + 150);  // long enough for any other decision to show
  const std::vector<int> expected = c.winner != 0 ? std::vector<int>{c.winner} : std::vector<int>{};
  EXPECT_EQ(LitKeys(), expected);
  EXPECT_EQ(KeysEverLit(), std::set<int>(expected.begin(), expected.end()));
  EXPECT_EQ(board_.get<uint8_t>("TK_OUT_strongest"), c.winner);
  EXPECT_EQ(board_.get<uint32_t>("TK_OUT_SINGLE"), both);
}

INSTANTIATE_TEST_SUITE_P(
    Touches, TwoKeysTest,
    ::testing::Values(TwoKeysCase{"key12_strong_key13_weak", 12, 20, 13, 6, 12},
                      TwoKeysCase{"key13_strong_key12_weak", 12, 6, 13, 20, 13},
                      TwoKeysCase{"key9_strong_key16_weak", 9, 20, 16, 6, 9},
                      TwoKeysCase{"key16_strong_key9_weak", 9, 6, 16, 20, 16},
                      TwoKeysCase{"equal_touches_light_nothing", 12, 20, 13, 20, 0},
                      TwoKeysCase{"stronger_but_not_three_times_lights_nothing", 12, 20, 13, 10, 0}),
    [](const auto& info) { return info.param.name; });

// ================================================================ keys never enabled

class NeverEnabledKeyTest : public DemoTest, public ::testing::WithParamInterface<int> {};

TEST_P(NeverEnabledKeyTest, ATouchLightsNothing) {
  const int key = GetParam();
  Settle();
  Touch(key, 20);
  RunUntilMs(board_.ms() + 200);
  EXPECT_TRUE(KeysEverLit().empty());
  EXPECT_EQ(board_.get<uint8_t>("TK_OUT_strongest"), 0);
  EXPECT_EQ(board_.get<uint32_t>("TK_OUT_SINGLE"), 0u);
  for (const vb::MeasurementRecord& m : board_.models().electrodes().history()) {
    ASSERT_NE(m.channel, ChannelOf(key)) << "the channel of a key never enabled is not measured";
  }
}

INSTANTIATE_TEST_SUITE_P(Keys, NeverEnabledKeyTest, ::testing::Values(5, 24),
                         [](const auto& info) { return "key" + std::to_string(info.param); });

}  // namespace
}  // namespace tk_boot
