// What the page sees of a board, local or remote: the board's side (a thread
// that runs or polls it) writes snapshots here; the HTTP threads read the
// latest one for GET /api/state and wait for new ones for the stream.
//
// A snapshot carries the state (simulated time, every enabled key, the
// outputs, the latched settings) and the rows the charts need since the
// previous snapshot (one per evaluation pass, or per poll on a remote board).
// The feed keeps the last kKept snapshots, so a stream client that falls
// behind a little gets every row, and one that falls far behind skips ahead.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "api.h"

namespace tune {

struct Snapshot {
  uint64_t version = 0;
  std::string state;   // the JSON of GET /api/state
  std::string update;  // the stream's event: the state, the new rows, notices
};

class Feed {
 public:
  static constexpr size_t kKept = 64;

  void publish(std::string state, std::string update);
  // The latest snapshot (version 0 and "{}" before the first).
  Snapshot latest() const;
  // The first snapshot newer than `seen`, waiting at most `timeout`; none when
  // none came or the feed is closed.
  std::optional<Snapshot> next(uint64_t seen, std::chrono::milliseconds timeout) const;
  void close();
  bool closed() const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::deque<Snapshot> kept_;
  uint64_t version_ = 0;
  bool closed_ = false;
};

// A board the page drives: the local virtual board or a remote one.
class Tuner {
 public:
  virtual ~Tuner() = default;
  // What the page is built from: keys, outputs, settings, what it can do.
  virtual std::string describe() const = 0;
  // Carries out a command (or queues it for the board's thread); a refusal
  // when the command does not apply (a key the firmware does not enable, a
  // touch on a remote board).
  virtual std::optional<ApiError> apply(const Command& command) = 0;
  Feed& feed() { return feed_; }
  // The page's downloads, when the board offers them: the body and its file name.
  struct Download {
    std::string body;
    std::string content_type;
    std::string file_name;
  };
  virtual std::variant<Download, ApiError> download(const std::string& what) = 0;
  virtual void stop() = 0;

 protected:
  // Ends the board's thread, once: stopping_ set, the thread woken (wake_)
  // and joined. False when it had been ended before.
  bool end_thread() {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return false;
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    return true;
  }

  Feed feed_;
  std::thread thread_;           // the board's: polls, runs, carries out commands_
  std::mutex mutex_;             // commands_, stopping_ (and what a tuner adds)
  std::condition_variable wake_;  // commands_ or stopping_ changed
  std::deque<Command> commands_;
  bool stopping_ = false;
};

}  // namespace tune
