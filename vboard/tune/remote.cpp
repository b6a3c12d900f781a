/*
 * Polls a running target through a GDB server and feeds what it reads to the live page. The
 * constructor finds the library's globals in the image's symbols, connects, takes a first look and
 * starts a thread that from then on does the target access until it is stopped. In each period
 * that thread halts the target, carries out the queued edits, reads keys, settings and output
 * pins, resumes the target and publishes the result. Calls from other threads meet it at three
 * places: the command queue under mutex_, the enabled-key mask, which is atomic, and the run
 * record under record_mutex_.
 */
#include "remote.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <sstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "analysis.h"
#include "gdb_client.h"
#include "report.h"
#include "vboard/elf_image.h"
#include "vboard/error.h"
#include "vboard/library_settings.h"
#include "vboard/models/map.h"
#include "view.h"

namespace tune {

namespace {

using nlohmann::json;
using WallClock = std::chrono::steady_clock;

// The statistics cover this many of the latest polls, 75 s at the default 20 Hz, and are worked
// out anew at most once per kStatsEvery, as they cost far more than a plain update.
constexpr size_t kStatsPolls = 1500;
constexpr auto kStatsEvery = std::chrono::milliseconds(1000);
// A write waits at most this long for the firmware to reach TSC_Start.
constexpr auto kWriteWait = std::chrono::milliseconds(2000);

// Ports A to D are matched by letter; any other letter gets port F's base.
uint32_t gpio_base(char port) {
  switch (port) {
    case 'A': return vb::map::kGpioABase;
    case 'B': return vb::map::kGpioBBase;
    case 'C': return vb::map::kGpioCBase;
    case 'D': return vb::map::kGpioDBase;
    default: return vb::map::kGpioFBase;
  }
}

// Splits at the last colon and insists that the port's digits reach the end of the text. For
// "localhost:3333" the colon is at 9 and stoi uses 4 characters, so 9 + 1 + 4 equals the length
// 14; with "3333x" the length is 15 and the address is refused.
std::pair<std::string, uint16_t> split_address(const std::string& a) {
  const auto colon = a.rfind(':');
  int port = 0;
  size_t used = 0;
  try {
    if (colon != std::string::npos) port = std::stoi(a.substr(colon + 1), &used);
  } catch (const std::exception&) {
    // A port that is no number, or too large for an int, ends in the same message as the other
    // malformed addresses.
    used = 0;
  }
  if (colon == std::string::npos || colon == 0 || used == 0 || colon + 1 + used != a.size() || port < 1 || port > 65535) {
    throw vb::Error(fmt::format("--remote {}: give HOST:PORT of a GDB server, such as localhost:3333", a));
  }
  return {a.substr(0, colon), static_cast<uint16_t>(port)};
}

class Remote final : public Tuner {
 public:
  // The symbols are looked up before the connection is made, so an image without the library fails
  // before the target is touched.
  explicit Remote(const RemoteOptions& o) : o_(o), image_(vb::ElfImage::load(o.image)) {
    const auto need = [&](const std::string& name) {
      const auto it = image_.symbols().find(name);
      if (it == image_.symbols().end()) {
        throw vb::Error(fmt::format("{}: has no '{}': not an image that uses the touch-key library", o.image, name));
      }
      return it->second;
    };
    struct_at_ = need("TK_STRUCT").address;
    data_at_ = need("TK_DATA").address;
    strongest_at_ = need("TK_OUT_strongest").address;
    start_at_ = need("TSC_Start").address;
    // Kept in the order of vb::library_settings(): index i means the same setting here, in
    // settings_ and in that list.
    for (const auto& s : vb::library_settings()) settings_at_.push_back(need(std::string(s.global)).address);
    const auto [host, port] = split_address(o.address);
    client_ = std::make_unique<GdbClient>(host, port);
    started_ = WallClock::now();
    record_.image = o.image;
    record_.scenario = o.scenario.name;
    record_.outputs = o.scenario.outputs;
    // Sized before the first poll, which already writes on_[i] for each output. That poll sets the
    // lamps' starting states without recording them as changes.
    on_.assign(o.scenario.outputs.size(), false);
    // The target is halted once a debugger attaches (ours at its reset entry):
    // read it once, then let it run.
    poll_once(false);
    client_->resume();
    thread_ = std::thread([this] { loop(); });
  }
  ~Remote() override { stop(); }

  // The poll thread uses client_ without a lock, so it has to be ended before the detach. The
  // destructor comes through here as well; the rest is skipped when end_thread() returns false.
  void stop() override {
    if (!end_thread()) return;
    if (client_) client_->detach();
    feed_.close();
  }

  std::string describe() const override {
    json outputs = json::array();
    for (const auto& out : o_.scenario.outputs) outputs.push_back({{"label", out.label}, {"pin", out.pin_name()}});
    json settings = json::array();
    for (const auto& s : vb::library_settings()) settings.push_back({{"name", s.member}, {"global", s.global}});
    return json{{"board", "remote"}, {"remote", o_.address}, {"image", o_.image}, {"outputs", outputs},
                {"settings", settings}, {"controls", json::array()}, {"downloads", {"report"}}, {"poll_hz", o_.poll_hz}}
        .dump();
  }

  // Runs on the caller's thread and only queues the command. No error means accepted, not written:
  // whether the write took effect reaches the page later as a notice.
  std::optional<ApiError> apply(const Command& c) override {
    if (auto* t = std::get_if<ThresholdCmd>(&c)) {
      // Bit 0 stands for key 1, so key 3 tests bit 2. The mask dates from the latest poll, which
      // is why write_at_next_start looks at the threshold again before it writes.
      if ((enabled_.load() >> (t->key - 1) & 1) == 0) {
        return ApiError{409, fmt::format("key {} is not enabled by the firmware (its LINMIDU is 0)", t->key)};
      }
    } else if (!std::holds_alternative<SettingCmd>(c)) {
      return ApiError{409, "not on a real board: only thresholds and settings are written to it (its keys are touched by hand)"};
    }
    {
      std::lock_guard lock(mutex_);
      commands_.push_back(c);
    }
    wake_.notify_all();
    return std::nullopt;
  }

  std::variant<Download, ApiError> download(const std::string& what) override {
    if (what != "report") return ApiError{404, fmt::format("no download \"{}\"", what)};
    // The record is copied under the lock and analysed after it is released, so that a long report
    // does not hold up the poll thread while the target is halted.
    std::unique_lock lock(record_mutex_);
    tk::RunRecord r = record_;
    lock.unlock();
    r.end_ms = r.passes.empty() ? 0 : r.passes.back().ms;
    std::ostringstream out;
    tk::write_report(out, r, tk::analyse(r));
    return Download{out.str(), "text/html; charset=utf-8", "tuning-report.html"};
  }

 private:
  void loop() {
    const auto period = std::chrono::duration_cast<WallClock::duration>(std::chrono::duration<double>(1.0 / o_.poll_hz));
    auto next = WallClock::now();
    while (true) {
      std::deque<Command> todo;
      {
        std::unique_lock lock(mutex_);
        // The predicate tests stopping_ alone, so a new command does not cut the wait short; it is
        // picked up at the next poll. A stop does end the wait at once.
        wake_.wait_until(lock, next, [&] { return stopping_; });
        if (stopping_) return;
        todo.swap(commands_);
      }
      next += period;
      // After an overrun the schedule restarts from now instead of catching up. At 20 Hz the
      // period is 50 ms: a poll that took 200 ms is followed by one immediate poll, not by a burst
      // of missed ones.
      if (next < WallClock::now()) next = WallClock::now();
      try {
        // Once failed, the thread leaves the target alone but keeps looping, so that stop() can
        // end it in the usual way.
        if (failed_) continue;
        const auto t0 = WallClock::now();
        const std::string why = client_->interrupt();
        // In GDB's remote protocol a stop reply of W means the program exited and X that a signal
        // killed it; there is nothing left to read or resume.
        if (why[0] == 'W' || why[0] == 'X') {
          failed_ = true;
          notices_.push_back(fmt::format("the target's program ended ({})", why));
          publish();
          continue;
        }
        // Edits go first so that the poll right after them already shows the new values. The
        // target is halted at this point, and write_at_next_start leaves it halted on each of its
        // normal returns.
        for (const auto& c : todo) write_at_next_start(c);
        poll_once(true);
        const auto t1 = WallClock::now();
        client_->resume();
        // Time from the interrupt to the end of the reads. In a poll with edits it includes the
        // target's run up to TSC_Start, so the maximum can jump then.
        stalls_.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        while (stalls_.size() > 100) stalls_.pop_front();
        ++polls_;
        publish();
      } catch (const vb::Error& e) {
        failed_ = true;
        notices_.push_back(fmt::format("polling stopped: {}", e.what()));
        publish();
      }
    }
  }

  // The library latches its settings and reads LINMIDU as it goes: a write
  // lands as the firmware enters TSC_Start (the top of its main loop), as the
  // virtual board does it, not in the middle of an evaluation pass that would
  // write the old record back.
  void write_at_next_start(const Command& c) {
    if (!client_->insert_breakpoint(start_at_)) {
      notices_.push_back("the GDB server sets no breakpoint at TSC_Start: nothing written");
      return;
    }
    client_->resume();
    const auto stop = client_->wait_stop(kWriteWait);
    if (!stop) {
      (void)client_->interrupt();
      // The target had to be halted again first: the breakpoint is taken out and the following
      // poll reads memory in that state.
      client_->remove_breakpoint(start_at_);
      notices_.push_back("the firmware did not reach TSC_Start within 2 s: nothing written");
      return;
    }
    client_->remove_breakpoint(start_at_);
    vb::LibraryWrite w;
    if (auto* t = std::get_if<ThresholdCmd>(&c)) {
      // Keys count from 1 and records from 0, so key 1 is the record at struct_at_ itself.
      const uint32_t at = struct_at_ + static_cast<uint32_t>(t->key - 1) * kRecordBytes + kThresholdOffset;
      w.kind = vb::LibraryWrite::Kind::Threshold;
      w.key = t->key;
      w.wanted = t->value;
      w.before = w.after = client_->read(at, 1)[0];
      // A zero threshold marks a key the firmware has not enabled; writing there would give a
      // threshold to a key that is not set up.
      if (w.before == 0) {
        w.refused = "the firmware has not enabled the key (its LINMIDU is 0)";
      } else {
        client_->write(at, {static_cast<uint8_t>(t->value)});
        // Read back rather than assumed, so that the notice reports what the memory holds after
        // the write.
        w.after = client_->read(at, 1)[0];
      }
    } else if (auto* s = std::get_if<SettingCmd>(&c)) {
      const auto& all = vb::library_settings();
      for (size_t i = 0; i < all.size(); ++i) {
        if (s->name != all[i].member) continue;
        w.setting = &all[i];
        w.wanted = s->value;
        w.before = client_->read(settings_at_[i], 1)[0];
        client_->write(settings_at_[i], {static_cast<uint8_t>(s->value)});
        w.after = client_->read(settings_at_[i], 1)[0];
      }
    }
    notices_.push_back("as the firmware entered TSC_Start: " + w.describe());
  }

  // One look at the halted target: the library's records, readings, result
  // and settings, and the outputs' pins.
  void poll_once(bool keep) {
    const auto records = client_->read(struct_at_, kKeys * kRecordBytes);
    const auto data = client_->read(data_at_, kKeys * 2);
    strongest_ = client_->read(strongest_at_, 1)[0];
    // The eight latched settings are single bytes, usually close together.
    const auto [lo, hi] = std::minmax_element(settings_at_.begin(), settings_at_.end());
    // One block read costs a single round trip to the server and so shortens the halt. With
    // addresses 0x20000010 to 0x20000017 the difference is 7 and 8 bytes are fetched; from a
    // difference of 64 on, each setting is read by itself.
    if (*hi - *lo < 64) {
      const auto block = client_->read(*lo, *hi - *lo + 1);
      for (size_t i = 0; i < settings_at_.size(); ++i) settings_[i] = block[settings_at_[i] - *lo];
    } else {
      for (size_t i = 0; i < settings_at_.size(); ++i) settings_[i] = client_->read(settings_at_[i], 1)[0];
    }
    std::map<char, std::pair<uint32_t, uint32_t>> ports;  // MODER, ODR
    for (const auto& out : o_.scenario.outputs) {
      // Several outputs on one port share its two register reads.
      if (ports.count(out.port)) continue;
      const auto moder = client_->read(gpio_base(out.port), 4);
      const auto odr = client_->read(gpio_base(out.port) + 0x14, 4);
      // The target is little-endian: bytes 34 12 00 00 make 0x1234.
      const auto word = [](const std::vector<uint8_t>& b) { return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24; };
      ports[out.port] = {word(moder), word(odr)};
    }
    // Wall time since the connection was made, not the target's own time.
    const double ms = std::chrono::duration<double, std::milli>(WallClock::now() - started_).count();
    for (size_t i = 0; i < o_.scenario.outputs.size(); ++i) {
      const auto& out = o_.scenario.outputs[i];
      const auto [moder, odr] = ports[out.port];
      // MODER holds two bits per pin and 1 means general-purpose output: pin 5 is at bits 10 and
      // 11. A pin in another mode counts as off, even if its lamp is active low and its ODR bit is
      // 0.
      const bool output = ((moder >> (2 * out.pin)) & 3) == 1;
      const bool high = (odr >> out.pin & 1) != 0;
      const bool on = output && (out.active_low ? !high : high);
      if (on != on_[i] && keep) {
        std::lock_guard lock(record_mutex_);
        record_.output_changes.push_back({ms, i, on});
      }
      on_[i] = on;
    }
    keys_ = key_samples(records, data);
    uint32_t enabled = 0;
    // Channels count from 0, so channel k is the bit that apply() tests for key k + 1.
    for (const auto& k : keys_) enabled |= 1u << k.channel;
    enabled_ = enabled;
    if (!keep) return;
    tk::Pass p;
    // polls_ goes up after this method returns, so the first kept pass gets index 1.
    p.index = polls_ + 1;
    p.ms = ms;
    p.scan_start_ms = ms;
    p.strongest = strongest_;
    p.keys = keys_;
    rows_.push_back(p);
    std::lock_guard lock(record_mutex_);
    record_.passes.push_back(std::move(p));
    // Dropping the oldest 50,000 in one go keeps the costly shift of the vector rare. At 20 Hz the
    // limit is reached after 10,000 s, a little under three hours.
    if (record_.passes.size() > 200'000) record_.passes.erase(record_.passes.begin(), record_.passes.begin() + 50'000);
  }

  void publish() {
    const auto now = WallClock::now();
    // The rate comes from a sliding window of about 1.5 s: 30 polls in 1.5 s give 20 Hz. Two
    // entries stay even when polls are slow, so there is still a difference to divide.
    rates_.push_back({now, polls_});
    while (rates_.size() > 2 && now - rates_.front().first > std::chrono::milliseconds(1500)) rates_.pop_front();
    double hz = 0;
    if (rates_.size() >= 2) {
      const double s = std::chrono::duration<double>(now - rates_.front().first).count();
      if (s > 0) hz = static_cast<double>(polls_ - rates_.front().second) / s;
    }
    double stall = 0, stall_max = 0;
    for (double v : stalls_) stall += v, stall_max = std::max(stall_max, v);
    if (!stalls_.empty()) stall /= static_cast<double>(stalls_.size());
    json outputs = json::array();
    for (size_t i = 0; i < o_.scenario.outputs.size(); ++i) outputs.push_back({{"label", o_.scenario.outputs[i].label}, {"on", static_cast<bool>(on_[i])}});
    json settings = json::object();
    for (size_t i = 0; i < vb::library_settings().size(); ++i) settings[vb::library_settings()[i].member] = settings_[i];
    // The page's paused member reports a failed connection or an ended program here, as a real
    // board has no pause control.
    json state = {{"time_ms", std::chrono::duration<double, std::milli>(now - started_).count()},
                  {"keys", keys_json(keys_)},
                  {"outputs", outputs},
                  {"strongest", strongest_},
                  {"settings", settings},
                  {"polls", polls_},
                  {"poll_hz", hz},
                  {"stall_ms", stall},
                  {"stall_max_ms", stall_max},
                  {"paused", failed_}};
    json rows = json::array();
    for (const auto& p : rows_) {
      for (const auto& k : p.keys) rows.push_back({k.key(), p.ms, k.reading, k.working, k.baseline, k.threshold, k.flags});
    }
    rows_.clear();
    json update = {{"state", state}, {"rows", rows}};
    // Notices and rows are sent once, in the update, then cleared; the state carries neither.
    if (!notices_.empty()) {
      update["notices"] = notices_;
      notices_.clear();
    }
    if (now - last_stats_ >= kStatsEvery) {
      last_stats_ = now;
      // A copy of the recent passes is taken under the lock and analysed outside it, so a download
      // waits for the copy but not for the analysis.
      tk::RunRecord w;
      {
        std::lock_guard lock(record_mutex_);
        w.outputs = record_.outputs;
        const size_t from = record_.passes.size() > kStatsPolls ? record_.passes.size() - kStatsPolls : 0;
        w.passes.assign(record_.passes.begin() + static_cast<std::ptrdiff_t>(from), record_.passes.end());
        w.output_changes = record_.output_changes;
      }
      w.end_ms = w.passes.empty() ? 0 : w.passes.back().ms;
      update["stats"] = stats_json(w);
    }
    feed_.publish(state.dump(), update.dump());
  }

  RemoteOptions o_;
  vb::ElfImage image_;
  uint32_t struct_at_ = 0, data_at_ = 0, strongest_at_ = 0, start_at_ = 0;
  std::vector<uint32_t> settings_at_;
  std::unique_ptr<GdbClient> client_;
  WallClock::time_point started_;

  std::atomic<uint32_t> enabled_{0};

  // From here down to rows_, the constructor uses these before the thread starts and the poll
  // thread alone afterwards, so they need no lock.
  bool failed_ = false;
  uint64_t polls_ = 0;
  std::deque<double> stalls_;
  std::deque<std::pair<WallClock::time_point, uint64_t>> rates_;
  WallClock::time_point last_stats_{};
  std::vector<tk::KeySample> keys_;
  uint8_t strongest_ = 0;
  uint8_t settings_[8] = {};
  std::vector<bool> on_;
  std::vector<std::string> notices_;
  std::vector<tk::Pass> rows_;

  // Guards record_ between the poll thread, which appends and trims, and download(), which copies
  // it.
  std::mutex record_mutex_;
  tk::RunRecord record_;
};

}  // namespace

std::unique_ptr<Tuner> make_remote(const RemoteOptions& options) { return std::make_unique<Remote>(options); }

}  // namespace tune
