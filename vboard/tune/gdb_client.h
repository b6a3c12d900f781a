// A client of the GDB remote serial protocol, for any GDB server attached to
// a probe (OpenOCD, pyOCD, probe-rs, a probe vendor's server) or to
// `tk-vboard --gdb`: the few packets the live page needs. It frames with the
// board's own packet layer (vboard/gdb/packet.h), asks for no-ack mode when
// the server offers it, and bounds every wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vboard/gdb/packet.h"

namespace tune {

class GdbClient {
 public:
  // Connects to HOST:PORT and agrees on the packet size and no-ack mode;
  // vb::Error when it cannot.
  GdbClient(const std::string& host, uint16_t port, std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));
  ~GdbClient();
  GdbClient(const GdbClient&) = delete;
  GdbClient& operator=(const GdbClient&) = delete;

  // One packet and its reply (vb::Error on a timeout or a closed connection).
  std::string request(const std::string& payload);
  // The reply to '?' (whether the target is halted, and why).
  std::string halt_reason() { return request("?"); }
  // Target memory; vb::Error with the address when the server refuses.
  std::vector<uint8_t> read(uint32_t address, uint32_t size);
  void write(uint32_t address, const std::vector<uint8_t>& bytes);
  // Resumes the target ('c'); its stop reply comes later (wait_stop).
  void resume();
  // Stops a running target (the interrupt byte) and returns its stop reply.
  std::string interrupt();
  // The stop reply of a running target, if one comes within `timeout`.
  std::optional<std::string> wait_stop(std::chrono::milliseconds timeout);
  // A breakpoint at a code address: hardware (Z1) where the server has it,
  // else software (Z0). False when the server takes neither.
  bool insert_breakpoint(uint32_t address);
  void remove_breakpoint(uint32_t address);
  // Leaves the target as it is ('D') and closes.
  void detach();
  bool running() const { return running_; }
  size_t packet_size() const { return packet_size_; }

 private:
  void send_raw(const std::string& bytes);
  // The next packet from the server, acknowledging it in ack mode.
  std::optional<std::string> receive(std::chrono::milliseconds timeout);

  int fd_ = -1;
  std::string where_;
  std::chrono::milliseconds timeout_;
  vb::gdb::Framer framer_{1 << 20};
  std::vector<vb::gdb::Incoming> pending_;
  bool ack_mode_ = true;
  bool running_ = false;
  size_t packet_size_ = 256;
  std::optional<bool> hardware_breakpoints_;
};

}  // namespace tune
