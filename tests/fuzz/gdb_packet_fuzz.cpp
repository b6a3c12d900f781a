// Fuzz target: any bytes from a GDB client, into a session on a fake target.
// The session must never crash, hang or grow without bound, whatever arrives;
// every reply it sends must be a well-framed packet or an ack.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "../vboard/gdb_fake_target.h"
#include "vboard/gdb/packet.h"
#include "vboard/gdb/session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  gdb_test::FakeTarget target;
  // The first byte shapes the target: how long a run lasts, and whether it throws.
  target.slices_to_stop = data[0] & 0x0F;
  target.throw_in_run = (data[0] & 0x10) != 0;
  target.throw_on_register = (data[0] & 0x20) != 0;
  std::string sent;
  vb::gdb::Session session(target, [&](std::string_view b) { sent.append(b); });
  // The rest in two pieces, so a packet may straddle the boundary.
  const uint8_t* rest = data + 1;
  const size_t n = size - 1;
  const size_t cut = n / 2;
  session.feed(rest, cut);
  for (int i = 0; i < 20 && session.running(); ++i) session.run_slice();
  session.feed(rest + cut, n - cut);
  for (int i = 0; i < 20 && session.running(); ++i) session.run_slice();
  // Inside an unfinished packet 0x03 is data: end the packet first. Resumes
  // that came while running wait (at most 64) and may start it again.
  for (int i = 0; i < 70 && session.running(); ++i) {
    session.feed("#00\x03");
    session.run_slice();
  }
  if (session.running()) std::abort();  // interrupts must stop it
  // Everything sent parses back as packets and acks.
  vb::gdb::Framer framer(vb::gdb::kPacketSize * 2);
  std::vector<vb::gdb::Incoming> out;
  framer.feed(sent, out);
  for (const auto& e : out) {
    if (e.kind != vb::gdb::Incoming::Kind::Packet && e.kind != vb::gdb::Incoming::Kind::Ack &&
        e.kind != vb::gdb::Incoming::Kind::Nack) {
      std::abort();
    }
    if (e.payload.size() > vb::gdb::kPacketSize) std::abort();
  }
  if (framer.in_packet()) std::abort();
  return 0;
}
