// `tk-vboard tune` run as a user runs it, and plain HTTP clients for it.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace tk_tune {

using Clock = std::chrono::steady_clock;

// True once `condition` holds, polled every 20 ms for at most `seconds`.
inline bool eventually(const std::function<bool()>& condition, double seconds) {
  const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  while (Clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

// Runs a shell command line; its stdout and stderr, then "\nexit status N".
inline std::string run_command(const std::string& command) {
  std::string out;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return "popen failed";
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int rc = ::pclose(p);
  return out + "\nexit status " + std::to_string(WIFEXITED(rc) ? WEXITSTATUS(rc) : -1);
}

inline std::string data_file(const std::string& name) {
  return (std::filesystem::path(__FILE__).parent_path() / "data" / name).string();
}

// The current test's own directory in the build tree (build/tests/tune-output/
// SUITE.NAME/), kept afterwards for a look at its files.
inline std::string output_dir() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "." + info->name();
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  const auto dir = std::filesystem::path(TK_TUNE_OUTPUT) / name;
  std::filesystem::create_directories(dir);
  return dir.string() + "/";
}

// A raw HTTP exchange on its own connection: the request as given, the reply
// as read until the server closes or `max` bytes or `seconds` have passed.
struct Reply {
  int status = 0;
  std::string head;
  std::string body;
  std::string raw;
};

// The number of times `part` occurs in `text`.
inline size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

inline int connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline std::string read_some(int fd, size_t max, double seconds, const std::string& until = "") {
  std::string out;
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  char buf[8192];
  while (out.size() < max && Clock::now() < end) {
    if (!until.empty() && out.find(until) != std::string::npos) break;
    pollfd p{fd, POLLIN, 0};
    const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
    if (::poll(&p, 1, std::max(1, left)) <= 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

inline Reply parse_reply(const std::string& raw) {
  Reply r;
  r.raw = raw;
  const auto end = raw.find("\r\n\r\n");
  r.head = raw.substr(0, end);
  if (end != std::string::npos) r.body = raw.substr(end + 4);
  std::smatch m;
  if (std::regex_search(r.head, m, std::regex("^HTTP/1\\.[01] (\\d{3})"))) r.status = std::stoi(m[1]);
  return r;
}

inline Reply http_exchange(int port, const std::string& request, double seconds = 10) {
  const int fd = connect_to(port);
  if (fd < 0) return {};
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  const std::string raw = read_some(fd, 1 << 22, seconds);
  ::close(fd);
  return parse_reply(raw);
}

// A request with the served Host and the connection closed after it.
inline std::string request(int port, const std::string& method, const std::string& path, const std::string& body = "",
                           const std::string& extra_headers = "") {
  std::string r = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n" +
                  extra_headers;
  if (method == "POST") r += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  return r + "\r\n" + body;
}

// tk-vboard tune on a free port, ended with SIGTERM (then SIGKILL) at the end.
// With `tune` false, tk-vboard with the arguments as given, ready once its
// output matches `ready` (whose group 1 is the port).
class TuneServer {
 public:
  explicit TuneServer(std::vector<std::string> args, double start_seconds = 30, bool tune = true,
                      const std::string& ready = "page is at http://[^:/]+:(\\d+)/") {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::dup2(out[1], 2);
      std::vector<std::string> all = {TK_VBOARD};
      if (tune) all.insert(all.end(), {"tune", "--port", "0"});
      all.insert(all.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (auto& a : all) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(TK_VBOARD, argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    fd_ = out[0];
    const std::regex url(ready);
    std::smatch m;
    eventually(
        [&] {
          output_ += read_some(fd_, 1 << 16, 0.05);
          return std::regex_search(output_, m, url) || exited();
        },
        start_seconds);
    if (std::regex_search(output_, m, url)) port_ = std::stoi(m[1]);
  }
  ~TuneServer() { stop(); }

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  const std::string& output() {
    if (fd_ >= 0) output_ += read_some(fd_, 1 << 20, 0.05);
    return output_;
  }
  bool exited() {
    if (pid_ <= 0) return true;
    int st = 0;
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      pid_ = -1;
      return true;
    }
    return false;
  }
  std::optional<int> status() const { return status_; }
  // SIGTERM, and the exit status (-1 if it had to be killed).
  int stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      if (!eventually([&] { return exited(); }, 10)) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        status_ = -1;
      }
    }
    if (fd_ >= 0) {
      output_ += read_some(fd_, 1 << 20, 0.2);
      ::close(fd_);
      fd_ = -1;
    }
    return status_.value_or(-1);
  }

  nlohmann::json get(const std::string& path) const {
    const Reply r = http_exchange(port_, request(port_, "GET", path));
    if (r.status != 200) return nullptr;
    return nlohmann::json::parse(r.body, nullptr, false);
  }
  Reply post(const std::string& path, const std::string& body) const { return http_exchange(port_, request(port_, "POST", path, body)); }
  nlohmann::json state() const { return get("/api/state"); }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  int port_ = 0;
  std::string output_;
  std::optional<int> status_;
};

inline const nlohmann::json* key_of(const nlohmann::json& state, int key) {
  if (!state.is_object() || !state.contains("keys")) return nullptr;
  for (const auto& k : state["keys"]) {
    if (k["key"] == key) return &k;
  }
  return nullptr;
}

inline std::optional<bool> output_on(const nlohmann::json& state, const std::string& label) {
  if (!state.is_object() || !state.contains("outputs")) return std::nullopt;
  for (const auto& o : state["outputs"]) {
    if (o["label"] == label) return o["on"].get<bool>();
  }
  return std::nullopt;
}

}  // namespace tk_tune
