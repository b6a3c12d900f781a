// The GDB server's TCP side: listens on one address, serves one client at a
// time. While the target runs it runs it slice by slice and looks for the
// interrupt byte between slices, so the target's time stays its own (virtual,
// deterministic) whatever the client does.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "vboard/gdb/target.h"

namespace vb::gdb {

struct ServerOptions {
  std::string host = "127.0.0.1";  // loopback unless asked otherwise
  uint16_t port = 0;               // 0: a free port (port() tells which)
  bool once = false;               // serve one client, then return
  std::ostream* log = nullptr;     // warnings and client connects/disconnects
};

bool is_loopback(const std::string& host);

class Server {
 public:
  // Binds and listens; vb::Error with the address and the reason when it cannot.
  explicit Server(const ServerOptions& options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  uint16_t port() const { return port_; }
  const std::string& host() const { return options_.host; }
  // Serves clients one after another; with `once`, returns after the first.
  void run(Target& target);
  // Waits for one client and serves it until it detaches or goes away.
  void serve_one(Target& target);

 private:
  ServerOptions options_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace vb::gdb
