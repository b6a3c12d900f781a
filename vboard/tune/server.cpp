/*
 * Serves one tuner over HTTP: the page, its description and state, downloads, a stream of live
 * updates and the commands. The constructor registers the handlers, binds the port and then starts
 * the listening thread. Each request first passes the origin and size checks, then reaches a
 * handler that calls the tuner; errors go back as JSON. Streams wait on the tuner's feed, so
 * shutting down has to close that feed before the thread can be joined.
 */
#include "server.h"

#include <fmt/format.h>
#include <httplib.h>

#include <atomic>
#include <charconv>

#include "api.h"
#include "report.h"
#include "vboard/error.h"
#include "vboard/gdb/server.h"

namespace tune {

namespace {

// The view points into the request's own header, so it must not outlive the request.
std::optional<std::string_view> header(const httplib::Request& req, const char* name) {
  const auto it = req.headers.find(name);
  if (it == req.headers.end()) return std::nullopt;
  return std::string_view(it->second);
}

void send_error(httplib::Response& res, const ApiError& e) {
  res.status = e.status;
  res.set_content(error_json(e), "application/json");
}

// The text of an error httplib produced itself, before any handler ran.
std::string status_text(int status, const httplib::Request& req) {
  switch (status) {
    case 400: return "the request is not well-formed HTTP";
    case 404: return fmt::format("{} {}: no such page or command", req.method, req.path.substr(0, 80));
    case 405: return fmt::format("{} is not a method this server takes", req.method.substr(0, 20));
    case 413: return fmt::format("the request body is larger than {} bytes", kMaxBody);
    case 414: return "the request's URI is too long";
    default: return fmt::format("HTTP status {}", status);
  }
}

}  // namespace

// The page is built once here from the tuner's description. The handlers keep this and the tuner's
// reference, so the tuner has to outlive the server.
HttpServer::HttpServer(Tuner& tuner, const ServerOptions& options)
    : tuner_(tuner), options_(options), http_(std::make_unique<httplib::Server>()), page_(page_html(tuner.describe())) {
  auto& s = *http_;
  const int threads = options_.threads;
  s.new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<size_t>(threads)); };
  // A body above kMaxBody with its length announced is refused before it is
  // read (pre-routing, below); this bounds one without a length (chunked).
  s.set_payload_max_length(kMaxBody);
  s.set_keep_alive_max_count(100);
  s.set_read_timeout(5);
  s.set_write_timeout(5);
  s.set_default_headers({{"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}});
  s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    // port_ is read per request: with port 0 the real number is known only after the bind below,
    // and no request arrives before that.
    const Served served{options_.host, port_};
    if (auto e = check_origin(served, header(req, "Host"), header(req, "Origin"))) {
      send_error(res, *e);
      return httplib::Server::HandlerResponse::Handled;
    }
    if (const auto length = header(req, "Content-Length")) {
      size_t n = 0;
      const auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
      // The whole value has to be a number: "12x" stops at the x and is refused like a length that
      // is too large.
      if (ec != std::errc() || end != length->data() + length->size() || n > kMaxBody) {
        send_error(res, {413, fmt::format("the request body is larger than {} bytes", kMaxBody)});
        // The body was not read; on a connection kept open its bytes would be taken for the next
        // request.
        res.set_header("Connection", "close");
        return httplib::Server::HandlerResponse::Handled;
      }
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  s.set_error_handler([](const httplib::Request& req, httplib::Response& res) {
    // Errors sent by send_error already have a body and are left as they are.
    if (res.body.empty()) res.set_content(error_json({res.status, status_text(res.status, req)}), "application/json");
  });
  s.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
    std::string what = "unknown error";
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    // Only the first line of the message is sent; without a line break find() gives npos and the
    // whole text goes.
    send_error(res, {500, what.substr(0, what.find('\n'))});
  });

  s.Get("/", [this](const httplib::Request&, httplib::Response& res) {
    // Nothing the page loads may come from anywhere else.
    res.set_header("Content-Security-Policy",
                   "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; connect-src 'self'; "
                   "img-src data:; form-action 'none'; frame-ancestors 'none'; base-uri 'none'");
    res.set_content(page_, "text/html; charset=utf-8");
  });
  s.Get("/api/describe", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(tuner_.describe() + "\n", "application/json");
  });
  s.Get("/api/state", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(tuner_.feed().latest().state + "\n", "application/json");
  });
  s.Get(R"(/api/download/(\w+))", [this](const httplib::Request& req, httplib::Response& res) {
    auto d = tuner_.download(req.matches[1]);
    if (auto* e = std::get_if<ApiError>(&d)) return send_error(res, *e);
    auto& file = std::get<Tuner::Download>(d);
    res.set_header("Content-Disposition", fmt::format("attachment; filename=\"{}\"", file.file_name));
    res.set_content(std::move(file.body), file.content_type);
  });
  s.Get("/api/stream", [this](const httplib::Request&, httplib::Response& res) {
    // fetch_add returns the count before this stream: with a limit of 4 the fifth sees 4, takes
    // its count back and is refused. An accepted stream gives its count back in the release
    // callback. Each open stream keeps a pool thread busy, so max_streams has to stay below
    // threads for other requests to be served.
    if (streams_.fetch_add(1) >= options_.max_streams) {
      streams_.fetch_sub(1);
      return send_error(res, {429, fmt::format("already {} streams open; close one first", options_.max_streams)});
    }
    // httplib calls the provider again for each chunk, so the last version sent has to live
    // outside it. 0 marks a stream that has sent nothing yet; it begins with the latest update
    // instead of waiting for a new one.
    auto seen = std::make_shared<uint64_t>(0);
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, seen](size_t, httplib::DataSink& sink) {
          if (*seen == 0) {
            const Snapshot first = tuner_.feed().latest();
            *seen = first.version;
            const std::string e = "data: " + first.update + "\n\n";
            return sink.write(e.data(), e.size());
          }
          const auto next = tuner_.feed().next(*seen, std::chrono::milliseconds(1000));
          // Checked after the wait, so a stream notices a shutdown within about a second even if
          // nothing is published.
          if (tuner_.feed().closed() || stopping_) {
            sink.done();
            return true;
          }
          // A comment when nothing new came: it finds a client that has gone.
          const std::string e = next ? "data: " + next->update + "\n\n" : std::string(": idle\n\n");
          if (next) *seen = next->version;
          return sink.write(e.data(), e.size());
        },
        [this](bool) { streams_.fetch_sub(1); });
  });
  s.Post(R"(/api/\w+)", [this](const httplib::Request& req, httplib::Response& res) {
    auto parsed = parse_command(req.path, req.body);
    if (auto* e = std::get_if<ApiError>(&parsed)) return send_error(res, *e);
    // The reply says that the tuner accepted the command; a remote board has only queued it by
    // then.
    if (auto e = tuner_.apply(std::get<Command>(parsed))) return send_error(res, *e);
    res.set_content("{\"ok\": true}\n", "application/json");
  });

  // Bound here rather than in the thread, so that a port in use throws to the caller and url()
  // knows the real port. bind_to_port returns a bool, which is turned into the port or -1 to match
  // bind_to_any_port.
  port_ = options_.port == 0 ? s.bind_to_any_port(options_.host) : (s.bind_to_port(options_.host, options_.port) ? options_.port : -1);
  if (port_ < 0) {
    throw vb::Error(fmt::format("tune: cannot listen on {}:{} (in use, or not an address of this machine)", options_.host,
                                options_.port));
  }
  if (!vb::gdb::is_loopback(options_.host) && options_.log != nullptr) {
    *options_.log << fmt::format(
        "warning: the tuning page listens on {}:{}: whoever reaches it can drive the board\n", options_.host, port_);
  }
  thread_ = std::thread([this] { http_->listen_after_bind(); });
}

HttpServer::~HttpServer() { stop(); }

std::string HttpServer::url() const { return fmt::format("http://{}:{}/", options_.host, port_); }

void HttpServer::stop() {
  // The order matters: the flag and the closed feed let open streams finish, then the listener is
  // stopped. A stream still waiting would hold up the join, as httplib waits for its pool's
  // running handlers.
  stopping_ = true;
  tuner_.feed().close();
  if (http_) http_->stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace tune
