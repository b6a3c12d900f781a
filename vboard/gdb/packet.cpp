/*
 * Converts between the byte stream of a GDB connection and packet payloads, in both directions.
 * Framer is a state machine fed one byte at a time; it appends an entry to the caller's list for
 * each finished packet, ack, nack or interrupt. Its state outlives a feed call, so a packet may be
 * split across reads at any byte. Payloads come out still escaped or hex-coded, and the free
 * functions decode them, giving nullopt for malformed text instead of a partial result.
 */
#include "vboard/gdb/packet.h"


namespace vb::gdb {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr char kDigits[] = "0123456789abcdef";

}  // namespace

// The sum wraps modulo 256 and covers the bytes as sent, so escaped data is summed in its escaped
// form.
uint8_t checksum(std::string_view payload) {
  uint8_t sum = 0;
  for (char c : payload) sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(c));
  return sum;
}

// "OK" sums to 0x4F + 0x4B = 0x9A and becomes "$OK#9a". The payload is copied as it stands, so
// binary data must be escaped beforehand.
std::string frame(std::string_view payload) {
  std::string out;
  out.reserve(payload.size() + 4);
  out += '$';
  out += payload;
  const uint8_t sum = checksum(payload);
  out += '#';
  out += kDigits[sum >> 4];
  out += kDigits[sum & 0xF];
  return out;
}

std::string escape_binary(std::string_view data) {
  std::string out;
  out.reserve(data.size());
  for (char c : data) {
    // '$' and '#' would break the framing, '}' is the escape itself, and '*' marks run-length
    // encoding in replies. '}' (0x7D) goes out as '}' followed by ']' (0x5D).
    if (c == '$' || c == '#' || c == '}' || c == '*') {
      out += '}';
      out += static_cast<char>(c ^ 0x20);
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<std::string> unescape_binary(std::string_view data) {
  std::string out;
  out.reserve(data.size());
  for (size_t i = 0; i < data.size(); ++i) {
    if (data[i] == '}') {
      // An escape with no byte after it means the data was cut short.
      if (++i == data.size()) return std::nullopt;
      out += static_cast<char>(data[i] ^ 0x20);
    } else {
      out += data[i];
    }
  }
  return out;
}

std::string to_hex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    const auto b = static_cast<uint8_t>(c);
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

std::string to_hex(const std::vector<uint8_t>& bytes) {
  return to_hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::optional<std::string> from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = hex_digit(hex[i]);
    const int lo = hex_digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

std::optional<uint32_t> parse_hex_u32(std::string_view hex) {
  // Leading zeros are allowed beyond eight digits as long as the value fits.
  if (hex.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : hex) {
    const int d = hex_digit(c);
    if (d < 0) return std::nullopt;
    v = v << 4 | static_cast<uint64_t>(d);
    // Checking after each digit keeps v within 32 bits, so the next 64-bit shift cannot lose high
    // bits however long the text is.
    if (v > 0xFFFFFFFFu) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

// Lowest byte first, as GDB expects registers of a little-endian target: 0x08000123 becomes
// "23010008".
std::string le_hex(uint32_t value) {
  std::string out(8, '0');
  for (int i = 0; i < 4; ++i) {
    const uint8_t b = static_cast<uint8_t>(value >> (8 * i));
    out[2 * i] = kDigits[b >> 4];
    out[2 * i + 1] = kDigits[b & 0xF];
  }
  return out;
}

std::optional<uint32_t> parse_le_hex(std::string_view hex) {
  if (hex.size() != 8) return std::nullopt;
  const auto bytes = from_hex(hex);
  if (!bytes) return std::nullopt;
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>((*bytes)[static_cast<size_t>(i)]);
  return v;
}

void Framer::feed(const uint8_t* data, size_t size, std::vector<Incoming>& out) {
  for (size_t i = 0; i < size; ++i) {
    const uint8_t b = data[i];
    switch (state_) {
      case State::Idle:
        if (b == '$') {
          state_ = State::Payload;
          payload_.clear();
          oversized_ = false;
          sum_ = 0;
        } else if (b == '+') {
          out.push_back({Incoming::Kind::Ack, {}});
        } else if (b == '-') {
          out.push_back({Incoming::Kind::Nack, {}});
        } else if (b == 0x03) {
          out.push_back({Incoming::Kind::Interrupt, {}});
        }
        // Anything else between packets is line noise: dropped.
        break;
      case State::Payload:
        if (b == '#') {
          state_ = State::Check1;
        } else if (b == '$') {
          // A new start inside a packet: the client gave up on the old one.
          payload_.clear();
          oversized_ = false;
          sum_ = 0;
        } else {
          // Bytes over the limit are still summed and skipped, so the framer stays in step up to
          // the '#' while the payload stops growing.
          sum_ = static_cast<uint8_t>(sum_ + b);
          if (payload_.size() < limit_) {
            payload_ += static_cast<char>(b);
          } else {
            oversized_ = true;
          }
        }
        break;
      case State::Check1: {
        const int d = hex_digit(static_cast<char>(b));
        // A bad first digit is only remembered: the second one must still be consumed before the
        // packet ends.
        check_bad_ = d < 0;
        check_hi_ = d < 0 ? 0 : d;
        state_ = State::Check2;
        break;
      }
      case State::Check2: {
        const int d = hex_digit(static_cast<char>(b));
        state_ = State::Idle;
        // Size is tested before the checksum, so an overlong packet is reported as Oversized even
        // when its checksum is wrong too.
        if (oversized_) {
          out.push_back({Incoming::Kind::Oversized, {}});
        } else if (check_bad_ || d < 0 || static_cast<uint8_t>(check_hi_ << 4 | d) != sum_) {
          out.push_back({Incoming::Kind::BadChecksum, {}});
        } else {
          out.push_back({Incoming::Kind::Packet, std::move(payload_)});
        }
        payload_.clear();
        break;
      }
    }
  }
}

}  // namespace vb::gdb
