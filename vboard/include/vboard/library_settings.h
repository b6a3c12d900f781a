// The touch-key library's settings as the board changes them from outside.
//
// The application hands the library a configuration record, TSC_ParaDef, whose
// eight members TSC_Init copies into latched globals (SingleFilter into
// TK_OK_single, and so on); each enabled key has its threshold in LINMIDU of
// its record in TK_STRUCT. The board can write any of these over the
// firmware's own choice. Settings are named by the record's members, exactly
// as the application's code spells them (case matters: "SingleFilter").
//
// Writes are queued and applied when the firmware next enters TSC_Start: the
// top of its main loop, after TSC_Init and the enable calls on the first turn,
// and between two turns later on (never inside an evaluation pass). While
// writes wait, a breakpoint sits on TSC_Start; the owner of the board runs it
// as usual and hands every Stop::Breakpoint to apply(), which writes, removes
// the breakpoint and reports each write done.
//
// A threshold is refused for a key the firmware has not enabled (LINMIDU 0 at
// that moment): writing it would enable the key after the warm-up that gives
// every enabled key its first baseline, so the key would start from a baseline
// of 0 and read as touched. A setting written while the firmware runs stays
// until the firmware calls TSC_Init again (which latches its own record anew).
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vb {

class Board;

struct LibrarySetting {
  std::string_view member;   // member of TSC_ParaDef: "SingleFilter"
  std::string_view global;   // the latched global TSC_Init copies it into: "TK_OK_single"
  std::string_view meaning;  // one line for a user
  int min = 0;               // valid values, inclusive
  int max = 255;
};

// The eight settings in the record's member order.
const std::array<LibrarySetting, 8>& library_settings();
// By member name (exact); nullptr when there is none.
const LibrarySetting* find_library_setting(std::string_view member);
// vb::Error "NAME: WHAT" when `member` names no setting (saying which it might
// have meant) or `value` is outside the setting's range.
const LibrarySetting& checked_library_setting(std::string_view member, long long value);

// "NAME=VALUE" as a user writes it; vb::Error "NAME=VALUE: WHAT" on bad input.
struct SettingValue {
  const LibrarySetting* setting = nullptr;
  int value = 0;
};
SettingValue parse_library_setting(std::string_view item);

// Thresholds are 1 to 255 (0 would disable the key); keys are 1 to 24.
constexpr int kMinThreshold = 1;
constexpr int kMaxThreshold = 255;

// The thresholds (LINMIDU) of keys 1 to 24 as the firmware has them now, index
// key - 1; 0 is a key that is not enabled.
std::array<uint8_t, 24> key_thresholds(const Board& board);
// Key numbers with a threshold above 0, in key order.
std::vector<int> enabled_keys(const Board& board);
// "9 to 16", "3, 5 and 9 to 12", "none".
std::string key_list(const std::vector<int>& keys);

// One write the board made, or refused.
struct LibraryWrite {
  enum class Kind { Setting, Threshold };
  Kind kind = Kind::Setting;
  const LibrarySetting* setting = nullptr;  // Kind::Setting
  int key = 0;                              // Kind::Threshold: the key number
  int before = 0;                           // what the firmware held
  int after = 0;                            // what it holds now (= before when refused)
  int wanted = 0;                           // the value asked for
  double ms = 0;                            // simulated time of the write
  std::string refused;                      // why it was not written; empty when done
  // "SingleFilter (TK_OK_single)" or "key 12's threshold (LINMIDU in TK_STRUCT)".
  std::string what() const;
  // One line for a user: what was written, from what, and when; or why not.
  std::string describe() const;
};

// Queued writes of settings and thresholds. The queueing functions may be called
// from any thread; arm() and apply() belong to the thread that runs the board.
class LibraryWrites {
 public:
  // Throws vb::Error (as checked_library_setting) on an unknown name or a bad value.
  void set(std::string_view member, int value);
  // Throws vb::Error on a key outside 1 to 24 or a threshold outside 1 to 255.
  void set_threshold(int key, int value);
  // The threshold of every key the firmware has enabled when the write happens.
  void set_threshold_all(int value);
  // Whether writes wait for the next TSC_Start.
  bool pending() const;

  // Between runs of the board: puts the breakpoint on TSC_Start when writes wait
  // (and it is not there yet). Throws vb::Error if the image has no TSC_Start.
  void arm(Board& board);
  // At a Stop::Breakpoint: when the board stands at TSC_Start with writes armed,
  // makes every waiting write (settings in queue order, then thresholds in key
  // order; a later write of the same name replaces an earlier one), removes the
  // breakpoint and returns them; otherwise returns nothing and changes nothing
  // (the stop is someone else's). Refused writes are returned with `refused`
  // set. The breakpoint is the board's only one at that address: a debugger's
  // breakpoint on TSC_Start goes with it.
  std::optional<std::vector<LibraryWrite>> apply(Board& board);

 private:
  struct Pending {
    std::vector<std::pair<const LibrarySetting*, int>> settings;  // in queue order, names unique
    std::array<int, 24> thresholds{};                               // 0: none queued for the key
    std::optional<int> threshold_all;
    bool empty() const;
  };
  mutable std::mutex lock_;
  Pending queued_;
  std::optional<uint32_t> breakpoint_;  // where the armed breakpoint is
};

}  // namespace vb
