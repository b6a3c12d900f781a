// One client's conversation with the GDB server: packets in, calls on the
// Target, replies out. Transport-free, so tests and the fuzzer feed it bytes.
//
// Replies to bad input: a bad checksum gets `-` (nothing in no-ack mode), a
// packet longer than the limit `E03`, a malformed packet `E01`, an unknown one
// the empty reply. Error codes:
//   E01 malformed packet        E02 memory not accessible   E03 packet too long
//   E04 no such register/annex  E05 the target refused      E06 the target failed
//   E07 the program has exited
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vboard/gdb/packet.h"
#include "vboard/gdb/target.h"

namespace vb::gdb {

// The target description: an M-profile core (r0..r12, sp, lr, pc, xpsr) and its
// system registers (msp, psp, primask, control).
const std::string& target_xml();

class Session {
 public:
  // Bytes for the client (already framed).
  using Send = std::function<void(std::string_view bytes)>;

  Session(Target& target, Send send, size_t packet_size = kPacketSize);

  // Bytes from the client. While the target runs, packets wait until it stops;
  // the interrupt byte stops it at the end of the current slice.
  void feed(const uint8_t* data, size_t size);
  void feed(std::string_view bytes) { feed(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()); }

  // After `c` / `vCont;c`: the target runs until run_slice() reports a stop.
  bool running() const { return running_; }
  // Runs one slice of the target (when running), or stops it when an interrupt
  // came in; sends the stop reply when it stopped.
  void run_slice();
  // The client detached (D) or killed (k): the connection is to be closed.
  bool finished() const { return finished_; }
  // The client went away without a word: a running target is halted.
  void client_gone();
  bool ack_mode() const { return ack_mode_; }

 private:
  void on_packet(const std::string& payload);
  // The reply to a packet; nothing when there is none yet (resume) or none at all.
  std::optional<std::string> dispatch(const std::string& p);
  std::optional<std::string> query(const std::string& p);
  std::optional<std::string> v_packet(const std::string& p);
  std::string read_registers();
  std::string write_registers(std::string_view hex);
  std::string read_register(std::string_view args);
  std::string write_register(std::string_view args);
  std::string read_memory(std::string_view args);
  std::string write_memory_hex(std::string_view args);
  std::string write_memory_binary(std::string_view args);
  std::string point(bool insert, std::string_view args);
  std::string xfer_features(std::string_view args);
  std::string monitor(std::string_view hex);
  // Resume actions: 'c' continues, 's' steps; `at` moves the PC first.
  std::optional<std::string> resume(char action, std::optional<uint32_t> at);
  void stopped(const StopEvent& e);
  std::string stop_reply(const StopEvent& e);
  void console(std::string_view text);
  void send_packet(std::string_view payload);

  Target& target_;
  Send send_;
  size_t packet_size_;
  Framer framer_;
  bool ack_mode_ = true;
  bool running_ = false;
  bool interrupt_ = false;
  bool finished_ = false;
  bool exited_ = false;
  StopEvent last_stop_ = StopEvent::trap();
  std::string last_sent_;  // for a resend after `-`
  int resends_ = 0;
  std::deque<std::string> waiting_;  // packets that came in while running
};

}  // namespace vb::gdb
