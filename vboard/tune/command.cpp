/*
 * Declares the options of the tune subcommand and runs a session from them. The session builds one
 * tuner, local or remote, puts an HTTP server in front of it, and sleeps until SIGINT or SIGTERM.
 * Signals are blocked before either is created, and shutdown goes in reverse order, server before
 * tuner.
 */
#include "command.h"

#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <iostream>

#include "local.h"
#include "remote.h"
#include "server.h"
#include "vboard/error.h"

namespace tune {

// The options are bound to the fields of o by reference, so o must live until the command line is
// parsed.
CLI::App* add_command(CLI::App& app, CommandOptions& o) {
  CLI::App* t = app.add_subcommand(
      "tune", "serve the live tuning page: the board runs on, the page watches and touches its keys and edits thresholds");
  // Lets options of the parent command be written after "tune" as well.
  t->fallthrough();
  t->add_option("--port", o.port, "the page's TCP port (default 8765; 0 for a free one)")->check(CLI::Range(0, 65535));
  t->add_option("--host", o.host, "the address to serve on (default 127.0.0.1; another prints a warning)");
  t->add_option("--pace", o.pace, "real_time (default), fast (as fast as the host can), or a factor such as 10");
  t->add_flag("--paused", o.paused, "start paused (the page resumes or steps it)");
  t->add_option("--remote", o.remote, "HOST:PORT of a GDB server attached to a real board (with --image FILE.elf)");
  t->add_option("--poll-hz", o.poll_hz, "with --remote: polls of the board per second (default 20)")->check(CLI::Range(0.1, 1000.0));
  return t;
}

namespace {

// Returns 0 for "fast", a value no accepted factor can have.
double parse_pace(const std::string& text) {
  if (text == "real_time") return 1.0;
  if (text == "fast") return 0;
  size_t used = 0;
  double v = 0;
  try {
    v = std::stod(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  // std::stod stops at the first character it cannot use: "10x" gives 10 with used at 2 of 3, and
  // is refused here. The comparison is written so that NaN fails too.
  if (used != text.size() || !(v > 0 && v <= 1000)) {
    throw vb::Error(fmt::format("--pace {}: give real_time, fast or a factor above 0, at most 1000", text));
  }
  return v;
}

// Blocks SIGINT and SIGTERM in every thread made from here on, and waits for one.
class Signals {
 public:
  // New threads inherit this mask. Without it a signal could take its default action and end the
  // process before the stops in serve run.
  Signals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
  }
  int wait() {
    int sig = 0;
    sigwait(&set_, &sig);
    return sig;
  }

 private:
  sigset_t set_;
};

}  // namespace

int serve(const CommandOptions& o, const BoardChoice& b) {
  // Must stay ahead of the tuner and the server, so that threads they start have the signals
  // blocked.
  Signals signals;
  std::unique_ptr<Tuner> tuner;
  // A remote session takes only the address, image, scenario and poll rate; pace, paused, seed and
  // engine apply to the local board.
  if (!o.remote.empty()) {
    if (!b.image_given) throw vb::Error("--remote: give --image FILE.elf, the image the target runs (its symbols name the globals)");
    RemoteOptions r;
    r.address = o.remote;
    r.image = b.image;
    r.scenario = vb::Scenario::load(b.scenario);
    r.poll_hz = o.poll_hz;
    tuner = make_remote(r);
  } else {
    LocalOptions l;
    l.image = b.image;
    l.scenario = vb::Scenario::load(b.scenario);
    // As with --gdb: touches come from the page, not from a scenario chosen by default.
    if (!b.scenario_given) l.scenario.events.clear();
    l.seed = b.seed;
    l.engine = b.engine;
    l.pace = parse_pace(o.pace);
    l.start_paused = o.paused;
    tuner = make_local(l);
  }
  ServerOptions so;
  so.host = o.host;
  so.port = o.port;
  so.log = &std::cerr;
  // Uses the tuner by reference, and being declared later is destroyed before it.
  HttpServer server(*tuner, so);
  if (o.remote.empty() && !b.scenario_given) std::printf("tk-vboard tune: a quiet board: no scenario events (touch the keys on the page)\n");
  std::printf("tk-vboard tune: the page is at %s (Ctrl-C ends)\n", server.url().c_str());
  // A piped stdout is buffered, so without the flush the address could stay unseen during the
  // wait.
  std::fflush(stdout);
  signals.wait();
  // The server goes first because its requests use the tuner.
  server.stop();
  tuner->stop();
  std::printf("tk-vboard tune: stopped\n");
  return 0;
}

}  // namespace tune
