// The GDB remote protocol's framing: checksums, escapes, hex, and the splitting
// of the client's byte stream into packets and control bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vboard/gdb/packet.h"

namespace {

using vb::gdb::Framer;
using vb::gdb::Incoming;
using Kind = vb::gdb::Incoming::Kind;

// Checks the packet layer from both sides: payloads are framed, escaped and turned into hex, and a
// Framer turns a byte stream back into Incoming events. The stream cases run twice on fresh
// framers, whole and byte by byte, because a socket may cut the stream anywhere. Malformed text is
// expected to give std::nullopt, while a damaged stream gives an event or nothing and the next
// good packet still comes through.
TEST(GdbPacket, FramesWithTheChecksumOfThePayload) {
  EXPECT_EQ(vb::gdb::frame(""), "$#00");
  EXPECT_EQ(vb::gdb::frame("OK"), "$OK#9a");
  EXPECT_EQ(vb::gdb::frame("qSupported"), "$qSupported#37");
  // The sum wraps at 256: 0xFF + 0x02.
  EXPECT_EQ(vb::gdb::checksum(std::string("\xff\x02", 2)), 0x01);
}

TEST(GdbPacket, BinaryEscapesRoundTripEveryByte) {
  std::string all;
  // The counter is an int because a byte-sized one could not reach 256 and end the loop.
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  const std::string escaped = vb::gdb::escape_binary(all);
  // The four special bytes are escaped, nothing else: 256 + 4 bytes.
  EXPECT_EQ(escaped.size(), 260u);
  // The fourth special byte, '}', is left out of this search: it introduces each escape, so it has
  // to appear in the output.
  for (char special : {'$', '#', '*'}) {
    EXPECT_EQ(escaped.find(special), std::string::npos) << special;
  }
  // An escaped byte is sent as '}' and the byte XOR 0x20: '}' is 0x7D, and 0x7D ^ 0x20 is 0x5D,
  // ']'.
  EXPECT_EQ(vb::gdb::escape_binary("a}b"), "a}]b");
  EXPECT_EQ(vb::gdb::unescape_binary(escaped), all);
  EXPECT_EQ(vb::gdb::unescape_binary("}"), std::nullopt);  // ends inside an escape
}

TEST(GdbPacket, HexConversions) {
  EXPECT_EQ(vb::gdb::to_hex(std::string("\x01\xab\xff", 3)), "01abff");
  EXPECT_EQ(vb::gdb::from_hex("01AbfF"), std::string("\x01\xab\xff", 3));
  // An odd number of digits or a single bad digit rejects the whole text; no partial result comes
  // back.
  EXPECT_EQ(vb::gdb::from_hex("abc"), std::nullopt);
  EXPECT_EQ(vb::gdb::from_hex("zz"), std::nullopt);
  EXPECT_EQ(vb::gdb::le_hex(0x12345678), "78563412");
  EXPECT_EQ(vb::gdb::parse_le_hex("78563412"), 0x12345678u);
  EXPECT_EQ(vb::gdb::parse_le_hex("785634"), std::nullopt);
  EXPECT_EQ(vb::gdb::parse_le_hex("7856341g"), std::nullopt);

  struct Case {
    const char* text;
    std::optional<uint32_t> value;
  };
  // The limit is on the value, not on the digit count: ten digits that make 1 are accepted, while
  // 100000000 needs 33 bits and is refused.
  const Case cases[] = {{"0", 0},          {"8000100", 0x8000100}, {"ffffffff", 0xFFFFFFFF},
                        {"0000000001", 1}, {"100000000", {}},      {"", {}},
                        {"12x", {}},       {"-1", {}}};
  for (const auto& c : cases) EXPECT_EQ(vb::gdb::parse_hex_u32(c.text), c.value) << '"' << c.text << '"';
}

// The name becomes the test's suffix, so it may hold only letters, digits and underscores. The
// events are the full expected list, in order.
struct FramerCase {
  const char* name;
  std::string bytes;
  std::vector<Incoming> events;
};

class GdbFramer : public testing::TestWithParam<FramerCase> {};

TEST_P(GdbFramer, SplitsTheStream) {
  const auto& c = GetParam();
  {
    // The limit of 16 payload bytes is what the AtTheLimit case fills exactly and the Oversized
    // case passes by one.
    Framer f(16);
    std::vector<Incoming> out;
    f.feed(c.bytes, out);
    EXPECT_EQ(out, c.events);
  }
  {
    // The same events when the bytes come one at a time.
    Framer f(16);
    std::vector<Incoming> out;
    for (char b : c.bytes) f.feed(std::string_view(&b, 1), out);
    EXPECT_EQ(out, c.events);
  }
}

// In AtTheLimit, substr(18) skips '$', the 16 payload bytes and '#', which leaves the two checksum
// digits. The interrupt case sums 0x7D + 0x03 = 0x80.
INSTANTIATE_TEST_SUITE_P(
    Streams, GdbFramer,
    testing::Values(
        FramerCase{"Packet", "$OK#9a", {{Kind::Packet, "OK"}}},
        FramerCase{"UpperCaseChecksum", "$OK#9A", {{Kind::Packet, "OK"}}},
        FramerCase{"ControlBytes", "+-\x03", {{Kind::Ack, ""}, {Kind::Nack, ""}, {Kind::Interrupt, ""}}},
        FramerCase{"WrongChecksum", "$OK#00$OK#9a", {{Kind::BadChecksum, ""}, {Kind::Packet, "OK"}}},
        FramerCase{"ChecksumNotHex", "$OK#zz", {{Kind::BadChecksum, ""}}},
        FramerCase{"NoiseBetweenPackets", "xyz\n$OK#9a", {{Kind::Packet, "OK"}}},
        FramerCase{"RestartInsidePacket", "$gar$OK#9a", {{Kind::Packet, "OK"}}},
        FramerCase{"InterruptByteInsidePacketIsData", std::string("$}\x03#80"), {{Kind::Packet, "}\x03"}}},
        FramerCase{"Oversized", "$0123456789abcdefX#00$OK#9a", {{Kind::Oversized, ""}, {Kind::Packet, "OK"}}},
        FramerCase{"AtTheLimit", "$0123456789abcdef#" + vb::gdb::frame("0123456789abcdef").substr(18),
                   {{Kind::Packet, "0123456789abcdef"}}},
        FramerCase{"Incomplete", "$OK#9", {}}),
    [](const testing::TestParamInfo<FramerCase>& i) { return std::string(i.param.name); });

TEST(GdbPacket, FramerKnowsWhenItIsInsideAPacket) {
  Framer f;
  std::vector<Incoming> out;
  // The packet is cut between two feeds, so its first half has to survive inside the framer for
  // the one event to appear.
  f.feed("$OK", out);
  EXPECT_TRUE(f.in_packet());
  f.feed("#9a", out);
  EXPECT_FALSE(f.in_packet());
  ASSERT_EQ(out.size(), 1u);
}

}  // namespace
