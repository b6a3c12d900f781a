// The live tuning page's HTTP server (cpp-httplib): the page at /, the JSON
// API under /api/ and its stream of updates (Server-Sent Events at
// /api/stream), for one Tuner. It listens on the loopback address unless told
// otherwise, refuses requests whose Host or Origin is not the served address,
// bounds request sizes, and answers every bad request with a 4xx and a
// one-line JSON error.
#pragma once

#include <atomic>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include "feed.h"

namespace httplib {
class Server;
}

namespace tune {

struct ServerOptions {
  std::string host = "127.0.0.1";
  int port = 8765;  // 0: a free port
  std::ostream* log = nullptr;  // the warning for an address other than loopback
  int threads = 32;             // connections served at once
  int max_streams = 16;         // stream clients at once (more get 429)
};

class HttpServer {
 public:
  // Binds; vb::Error when it cannot. Serves on a thread of its own from then on.
  HttpServer(Tuner& tuner, const ServerOptions& options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int port() const { return port_; }
  std::string url() const;
  void stop();

 private:
  Tuner& tuner_;
  ServerOptions options_;
  std::unique_ptr<httplib::Server> http_;
  std::thread thread_;
  int port_ = 0;
  std::string page_;
  std::atomic<int> streams_{0};
  std::atomic<bool> stopping_{false};
};

// The page: one self-contained HTML document (dygraphs and the page's own
// script and style inlined), built for the tuner's description.
std::string page_html(const std::string& description);

}  // namespace tune
