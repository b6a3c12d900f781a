/*
 * Talks to a GDB server over one blocking TCP socket. Outgoing payloads are framed and sent whole;
 * incoming bytes go through the framer into a queue, from which one packet at a time is taken.
 * Requests are strictly one at a time, since a reply is matched to its request by order alone.
 * Resuming breaks that pattern: its reply comes when the target stops, so it is collected
 * separately. Failures surface as vb::Error, except while detaching.
 */
#include "gdb_client.h"

#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "vboard/error.h"

namespace tune {

using vb::gdb::Incoming;
using Clock = std::chrono::steady_clock;

GdbClient::GdbClient(const std::string& host, uint16_t port, std::chrono::milliseconds timeout)
    : where_(fmt::format("{}:{}", host, port)), timeout_(timeout) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int e = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found); e != 0) {
    throw vb::Error(fmt::format("--remote {}: {}", where_, gai_strerror(e)));
  }
  std::string why = "no address";
  // Tries the resolved addresses in turn until one connects, so a name with both IPv6 and IPv4
  // addresses works when the server listens on only one. The error text keeps the reason of the
  // last failed connect.
  for (addrinfo* ai = found; ai != nullptr && fd_ < 0; ai = ai->ai_next) {
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
      fd_ = fd;
    } else {
      why = std::strerror(errno);
      ::close(fd);
    }
  }
  freeaddrinfo(found);
  if (fd_ < 0) throw vb::Error(fmt::format("--remote {}: cannot connect: {}", where_, why));
  const int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  const std::string features = request("qSupported:swbreak+;hwbreak+");
  if (const auto at = features.find("PacketSize="); at != std::string::npos) {
    const auto end = features.find(';', at);
    if (const auto v = vb::gdb::parse_hex_u32(features.substr(at + 11, end == std::string::npos ? end : end - at - 11))) {
      packet_size_ = std::max<size_t>(64, *v);
    }
  }
  // The OK to this request is itself still acknowledged, because ack_mode_ drops only after
  // request() has returned.
  if (features.find("QStartNoAckMode+") != std::string::npos && request("QStartNoAckMode") == "OK") ack_mode_ = false;
}

GdbClient::~GdbClient() {
  if (fd_ >= 0) ::close(fd_);
}

void GdbClient::send_raw(const std::string& bytes) {
  // send() may take only part of the bytes, so the rest is offered again until nothing is left.
  std::string_view rest = bytes;
  while (!rest.empty()) {
    const ssize_t n = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw vb::Error(fmt::format("--remote {}: the connection is gone: {}", where_, std::strerror(errno)));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

std::optional<std::string> GdbClient::receive(std::chrono::milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  while (true) {
    // Packets already queued are handed out before the clock is checked, so one recv() that
    // brought two packets serves two calls without touching the socket again.
    while (!pending_.empty()) {
      Incoming in = std::move(pending_.front());
      pending_.erase(pending_.begin());
      if (in.kind == Incoming::Kind::Packet) {
        if (ack_mode_) send_raw("+");
        return std::move(in.payload);
      }
      if (in.kind == Incoming::Kind::BadChecksum && ack_mode_) send_raw("-");
      // Acks, and anything else between packets, need nothing.
    }
    // The time left is worked out anew on each round, so partial packets, acks and interrupted
    // polls cannot stretch the wait beyond the timeout.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    uint8_t buf[8192];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) throw vb::Error(fmt::format("--remote {}: the GDB server closed the connection", where_));
    framer_.feed(buf, static_cast<size_t>(n), pending_);
  }
}

std::string GdbClient::request(const std::string& payload) {
  send_raw(vb::gdb::frame(payload));
  // In ack mode a lost or damaged packet is answered with '-': sent again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const auto reply = receive(timeout_);
    if (!reply) break;
    // Console output ('O' packets) may come before the reply.
    if (reply->size() > 1 && (*reply)[0] == 'O' && reply->find_first_not_of("0123456789abcdef", 1) == std::string::npos) {
      --attempt;
      continue;
    }
    return *reply;
  }
  throw vb::Error(fmt::format("--remote {}: no reply to '{}' within {} ms", where_, payload.substr(0, 20), timeout_.count()));
}

std::vector<uint8_t> GdbClient::read(uint32_t address, uint32_t size) {
  std::vector<uint8_t> out;
  out.reserve(size);
  // A reply carries two hex digits per byte.
  const uint32_t chunk = static_cast<uint32_t>(std::max<size_t>(16, (packet_size_ - 8) / 2));
  // With a packet size of 256 a chunk is (256 - 8) / 2 = 124 bytes, so reading 300 bytes takes
  // requests of 124, 124 and 52.
  while (out.size() < size) {
    const uint32_t at = address + static_cast<uint32_t>(out.size());
    const uint32_t n = std::min<uint32_t>(chunk, size - static_cast<uint32_t>(out.size()));
    const std::string reply = request(fmt::format("m{:x},{:x}", at, n));
    const auto bytes = vb::gdb::from_hex(reply);
    if (reply.empty() || reply[0] == 'E' || !bytes || bytes->size() != n) {
      throw vb::Error(fmt::format("--remote {}: cannot read {} bytes at 0x{:08X}: '{}'", where_, n, at, reply.substr(0, 20)));
    }
    out.insert(out.end(), bytes->begin(), bytes->end());
  }
  return out;
}

void GdbClient::write(uint32_t address, const std::vector<uint8_t>& bytes) {
  const std::string reply = request(fmt::format("M{:x},{:x}:{}", address, bytes.size(), vb::gdb::to_hex(bytes)));
  if (reply != "OK") throw vb::Error(fmt::format("--remote {}: cannot write at 0x{:08X}: '{}'", where_, address, reply.substr(0, 20)));
}

// Does not wait, as the server answers 'c' only when the target stops. Collect that stop before
// the next request, which would otherwise take the stop reply as its own answer.
void GdbClient::resume() {
  send_raw(vb::gdb::frame("c"));
  running_ = true;
}

std::optional<std::string> GdbClient::wait_stop(std::chrono::milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    const auto reply = receive(left);
    if (!reply) return std::nullopt;
    if (!reply->empty() && (reply->front() == 'T' || reply->front() == 'S' || reply->front() == 'W' || reply->front() == 'X')) {
      running_ = false;
      return reply;
    }
    // Console output while running: not a stop.
  }
}

std::string GdbClient::interrupt() {
  // The interrupt is a bare byte outside the packet framing, so it is not passed through frame().
  send_raw(std::string(1, '\x03'));
  const auto stop = wait_stop(timeout_);
  if (!stop) throw vb::Error(fmt::format("--remote {}: the target did not stop within {} ms", where_, timeout_.count()));
  return *stop;
}

bool GdbClient::insert_breakpoint(uint32_t address) {
  // On Arm, bit 0 of a code address only marks Thumb state: 0x08000135 becomes 0x08000134.
  const uint32_t at = address & ~1u;
  // Hardware is tried while the answer is unknown; a refusal is remembered, and later calls go
  // straight to Z0.
  if (hardware_breakpoints_.value_or(true)) {
    const std::string r = request(fmt::format("Z1,{:x},2", at));
    if (r == "OK") {
      hardware_breakpoints_ = true;
      return true;
    }
    hardware_breakpoints_ = false;
  }
  return request(fmt::format("Z0,{:x},2", at)) == "OK";
}

void GdbClient::remove_breakpoint(uint32_t address) {
  (void)request(fmt::format("z{},{:x},2", hardware_breakpoints_.value_or(false) ? 1 : 0, address & ~1u));
}

void GdbClient::detach() {
  if (fd_ < 0) return;
  try {
    // A running target is stopped first, so its stop reply is consumed before 'D' is sent.
    if (running_) (void)interrupt();
    (void)request("D");
  } catch (const vb::Error&) {
    // Gone already: nothing to leave.
  }
  ::close(fd_);
  fd_ = -1;
}

}  // namespace tune
