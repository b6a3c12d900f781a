// What the GDB server's session promises for any bytes from a client, checked on
// one input: no crash or exception, an interrupt always stops a running target,
// and everything sent back is well-framed packets and acks within the packet
// size. Returns an empty string when the promise holds, else what broke. The
// fuzz target aborts on a broken promise; the board tests replay the seeds and
// regression inputs through the same check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "../vboard/gdb_fake_target.h"
#include "vboard/gdb/packet.h"
#include "vboard/gdb/session.h"

namespace tk_fuzz {

// The first byte shapes the fake target (how long a run lasts, whether it throws);
// the rest arrives from the client in two pieces, so a packet may straddle them.
inline std::string check_gdb_session(const uint8_t* data, size_t size) {
  if (size == 0) return "";
  gdb_test::FakeTarget target;
  target.slices_to_stop = data[0] & 0x0F;
  target.throw_in_run = (data[0] & 0x10) != 0;
  target.throw_on_register = (data[0] & 0x20) != 0;
  std::string sent;
  try {
    vb::gdb::Session session(target, [&](std::string_view b) { sent.append(b); });
    const uint8_t* rest = data + 1;
    const size_t n = size - 1;
    const size_t cut = n / 2;
    session.feed(rest, cut);
    for (int i = 0; i < 20 && session.running(); ++i) session.run_slice();
    session.feed(rest + cut, n - cut);
    for (int i = 0; i < 20 && session.running(); ++i) session.run_slice();
    // Inside an unfinished packet 0x03 is data: end the packet first. Resumes that
    // came while running wait (at most 64) and may start it again.
    for (int i = 0; i < 70 && session.running(); ++i) {
      session.feed("#00\x03");
      session.run_slice();
    }
    if (session.running()) return "interrupts did not stop the target";
  } catch (const std::exception& e) {
    return std::string("exception out of the session: ") + e.what();
  }
  vb::gdb::Framer framer(vb::gdb::kPacketSize * 2);
  std::vector<vb::gdb::Incoming> out;
  framer.feed(sent, out);
  for (const auto& e : out) {
    if (e.kind != vb::gdb::Incoming::Kind::Packet && e.kind != vb::gdb::Incoming::Kind::Ack &&
        e.kind != vb::gdb::Incoming::Kind::Nack) {
      return "the server sent something that is not a good packet or an ack";
    }
    if (e.payload.size() > vb::gdb::kPacketSize) return "a reply longer than the packet size";
  }
  if (framer.in_packet()) return "the server's output ends inside a packet";
  return "";
}

}  // namespace tk_fuzz
