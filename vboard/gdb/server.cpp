/*
 * Listens on a TCP port and serves GDB clients one after another on the calling thread. The
 * constructor binds the first usable address; run then accepts a client, and a Session made for
 * that connection handles its bytes. While the target runs, the loop alternates between a poll
 * that does not wait and one slice of execution, so an interrupt byte is noticed between slices.
 * While it is halted, the loop blocks until the client sends something.
 */
#include "vboard/gdb/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "vboard/error.h"
#include "vboard/gdb/session.h"

namespace vb::gdb {

namespace {

// Sends everything; false when the client has gone.
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // would end the whole process. A short write is normal, and the loop sends the remainder.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

bool is_loopback(const std::string& host) {
  if (host == "localhost" || host == "::1") return true;
  in_addr a{};
  return inet_pton(AF_INET, host.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

Server::Server(const ServerOptions& options) : options_(options) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(options_.port);
  const std::string where = fmt::format("{}:{}", options_.host, options_.port);
  if (const int e = getaddrinfo(options_.host.c_str(), port.c_str(), &hints, &found); e != 0) {
    throw Error(fmt::format("GDB server: {}: {}", where, gai_strerror(e)));
  }
  // Keeps the reason of the latest failed address, for the error thrown when none of them works.
  std::string why = "no address";
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      why = std::strerror(errno);
      continue;
    }
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, 1) != 0) {
      why = std::strerror(errno);
      ::close(fd);
      continue;
    }
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
    // Read back from the socket because port 0 lets the system choose one; port_ then holds the
    // real number.
    port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                              : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    listen_fd_ = fd;
    break;
  }
  freeaddrinfo(found);
  if (listen_fd_ < 0) throw Error(fmt::format("GDB server: cannot listen on {}: {}", where, why));
  if (!is_loopback(options_.host) && options_.log != nullptr) {
    *options_.log << fmt::format(
        "warning: the GDB server listens on {}:{}: whoever reaches it can read and change the board\n", options_.host,
        port_);
  }
}

Server::~Server() {
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

void Server::run(Target& target) {
  do {
    serve_one(target);
  } while (!options_.once);
}

void Server::serve_one(Target& target) {
  int fd = -1;
  while (fd < 0) {
    fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    // A signal, or a client that left before being accepted, is no reason to stop serving; other
    // errors are.
    if (fd < 0 && errno != EINTR && errno != ECONNABORTED) {
      throw Error(fmt::format("GDB server: accept: {}", std::strerror(errno)));
    }
  }
  // Replies are small and the client waits for each, so Nagle's algorithm would only add delay.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (options_.log != nullptr) *options_.log << "GDB client connected\n" << std::flush;

  bool gone = false;
  Session session(target, [&](std::string_view bytes) {
    // After the first failed send the rest are dropped, and the loop below ends at its next test.
    if (!gone && !send_all(fd, bytes)) gone = true;
  });
  uint8_t buffer[4096];
  // Reads what is there; waits at most `timeout_ms` (-1: until something comes).
  auto receive = [&](int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, timeout_ms);
    if (r < 0 && errno != EINTR) gone = true;
    if (r <= 0) return;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    // Zero bytes from recv means that the client closed the connection.
    if (n <= 0) {
      gone = true;
      return;
    }
    session.feed(buffer, static_cast<size_t>(n));
  };
  while (!gone && !session.finished()) {
    if (session.running()) {
      receive(0);
      if (!gone) session.run_slice();
    } else {
      receive(-1);
    }
  }
  // A session that finished by kill or detach has already told the target, so this covers just the
  // lost connection.
  if (!session.finished()) session.client_gone();
  ::close(fd);
  if (options_.log != nullptr) *options_.log << "GDB client disconnected; the board is halted\n" << std::flush;
}

}  // namespace vb::gdb
