// The framing of the GDB remote serial protocol.
//
// A packet is `$payload#cs`, cs the sum of the payload bytes modulo 256 in two
// hex digits. The receiver answers `+` (received) or `-` (bad checksum: send it
// again) until both ends agree on no-ack mode. Outside a packet the byte 0x03 is
// the interrupt request. Binary data (X packets, qXfer replies) escapes `$`, `#`,
// `}` and `*` as `}` followed by the byte XOR 0x20.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vb::gdb {

// The largest payload accepted (and offered in qSupported as PacketSize).
inline constexpr size_t kPacketSize = 0x4000;

uint8_t checksum(std::string_view payload);
// `$payload#cs`; the payload is sent as it is (escape binary data first).
std::string frame(std::string_view payload);
std::string escape_binary(std::string_view data);
// Undoes escape_binary; nothing when the data ends inside an escape.
std::optional<std::string> unescape_binary(std::string_view data);

std::string to_hex(std::string_view bytes);
std::string to_hex(const std::vector<uint8_t>& bytes);
// Nothing for an odd length or a character that is not a hex digit.
std::optional<std::string> from_hex(std::string_view hex);
// A hex number of 1 to 8 digits (nothing otherwise, also on overflow).
std::optional<uint32_t> parse_hex_u32(std::string_view hex);
// A 32-bit value as GDB shows target registers: little-endian bytes in hex.
std::string le_hex(uint32_t value);
std::optional<uint32_t> parse_le_hex(std::string_view hex);  // exactly 8 digits

// What arrives from the client, in order.
struct Incoming {
  enum class Kind {
    Packet,       // a complete packet with a good checksum; `payload` holds it
    Ack,          // +
    Nack,         // -
    Interrupt,    // 0x03 outside a packet
    BadChecksum,  // a complete packet whose checksum does not match (or is not hex)
    Oversized,    // a complete packet longer than the limit (its bytes are dropped)
  };
  Kind kind = Kind::Packet;
  std::string payload;
  bool operator==(const Incoming&) const = default;
};

// Splits the byte stream from the client into packets and control bytes. Any
// byte sequence is accepted; memory stays bounded by the limit.
class Framer {
 public:
  explicit Framer(size_t limit = kPacketSize) : limit_(limit) {}
  void feed(const uint8_t* data, size_t size, std::vector<Incoming>& out);
  void feed(std::string_view bytes, std::vector<Incoming>& out) {
    feed(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), out);
  }
  // Inside a packet (after `$`, before its checksum is complete).
  bool in_packet() const { return state_ != State::Idle; }

 private:
  enum class State { Idle, Payload, Check1, Check2 };
  size_t limit_;
  State state_ = State::Idle;
  std::string payload_;
  bool oversized_ = false;
  uint8_t sum_ = 0;
  int check_hi_ = 0;
  bool check_bad_ = false;
};

}  // namespace vb::gdb
