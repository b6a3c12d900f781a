/*
 * Checks changes to the touch library's settings and key thresholds, queues them, and writes them
 * into the firmware's memory when it reaches TSC_Start. The set functions reject a bad name or
 * value before they touch the queue, which lock_ guards. arm() then puts a breakpoint at TSC_Start
 * if anything is queued, and apply() has to be called once the board has stopped there: it removes
 * the breakpoint, takes the whole queue and returns a record of each write or refusal. Until that
 * stop a request changes nothing on the board.
 */
#include "vboard/library_settings.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstddef>

#include "TK_LIB.h"
#include "vboard/board.h"
#include "vboard/error.h"

namespace vb {

namespace {

// The table below follows the record member by member.
static_assert(sizeof(TSC_ParaDef) == 8);
static_assert(offsetof(TSC_ParaDef, MeantimeMaxKeyNum) == 0 && offsetof(TSC_ParaDef, Multiple) == 1 &&
              offsetof(TSC_ParaDef, SingleFilter) == 2 && offsetof(TSC_ParaDef, StrongFilter) == 3 &&
              offsetof(TSC_ParaDef, BaselineUpSpeed) == 4 && offsetof(TSC_ParaDef, BaselineDownSpeed) == 5 &&
              offsetof(TSC_ParaDef, BaselineEqualSpeed) == 6 && offsetof(TSC_ParaDef, SignalNoiseRatio) == 7);

constexpr uint32_t kRecordSize = sizeof(TK_KeyDef);
// A threshold is one byte at this offset in its key's record: key 3 (index 2) has its own 2 x 12 +
// 11 = 35 bytes past TK_STRUCT.
constexpr uint32_t kThresholdOffset = offsetof(TK_KeyFieldsDef, LINMIDU);
static_assert(kRecordSize == 12 && kThresholdOffset == 11);

// Every member is a uint8_t; Multiple 0 would make every working value 0, so
// that no key could ever be touched.
const std::array<LibrarySetting, 8> kSettings = {{
    {"MeantimeMaxKeyNum", "TK_MAX_NUM",
     "the most keys a pass accepts at once (keys whose working value is above half their threshold); a pass with more "
     "has its results cleared and is followed by one warm-up pass",
     0, 255},
    {"Multiple", "TK_AP", "the scale of the working value: TK_AP x 4096 / filtered reading", 1, 255},
    {"SingleFilter", "TK_OK_single",
     "the single-touch debounce limit: a key's flag is set on the (limit + 1)-th touched pass in a row; 255: never", 0,
     255},
    {"StrongFilter", "TK_OK_strongest",
     "the strongest-key debounce limit: the strongest flag is set on the (limit + 1)-th pass as the dominant key; 255: "
     "never",
     0, 255},
    {"BaselineUpSpeed", "Upcount",
     "passes at or above the baseline before it rises by 1 (on the pass the count exceeds this); 255: never", 0, 255},
    {"BaselineDownSpeed", "Downcount",
     "passes below the baseline before it falls by 1 (on the pass the count exceeds this); 255: never", 0, 255},
    {"BaselineEqualSpeed", "Equalcount",
     "stable passes in a row before the baseline is set to the working value (on the pass the count exceeds this); "
     "255: never",
     0, 255},
    {"SignalNoiseRatio", "SignalNoiseRatio",
     "the dominance ratio in tenths: a key can become the strongest while the largest difference exceeds this x the "
     "second-largest / 10",
     0, 255},
}};

// The sizes are compared first because std::equal() is given no end for b and would read past a
// shorter one.
bool same_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower() is undefined for a negative char, hence the casts.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// A name from the user, printable on one line.
std::string shown(std::string_view text) {
  std::string out;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    // A tab becomes \x09, and a character of several UTF-8 bytes becomes one escape per byte.
    out += u >= 0x20 && u < 0x7F ? std::string(1, c) : fmt::format("\\x{:02X}", u);
  }
  return out;
}

std::string member_list() {
  std::string out;
  for (const auto& s : kSettings) out += (out.empty() ? "" : ", ") + std::string(s.member);
  return out;
}

}  // namespace

const std::array<LibrarySetting, 8>& library_settings() { return kSettings; }

// The match is exact, case included. The pointer is into kSettings, which outlives every caller,
// so it can be queued and compared by address.
const LibrarySetting* find_library_setting(std::string_view member) {
  for (const auto& s : kSettings) {
    if (s.member == member) return &s;
  }
  return nullptr;
}

// The value comes in as a long long so that it is compared with the range before anything narrows
// it. Each message thrown here has the name, then ": ", which parse_library_setting() relies on.
const LibrarySetting& checked_library_setting(std::string_view member, long long value) {
  const LibrarySetting* s = find_library_setting(member);
  if (s == nullptr) {
    // Only a failed lookup gets here, to find a near miss: "multiple" is pointed to Multiple, and
    // "tk_ap" is told that the member is Multiple. The member is tried before the global, so a
    // miscased SignalNoiseRatio, which is both, gets the spelling hint.
    for (const auto& t : kSettings) {
      if (same_ignoring_case(t.member, member)) {
        throw Error(fmt::format("{}: no such setting; did you mean {}? (names are the members of TSC_ParaDef, as "
                                "spelt there)",
                                shown(member), t.member));
      }
      if (same_ignoring_case(t.global, member)) {
        throw Error(fmt::format("{}: no such setting; {} is the global that TSC_Init copies {} into: name the member, {}",
                                shown(member), t.global, t.member, t.member));
      }
    }
    throw Error(fmt::format("{}: no such setting (the members of TSC_ParaDef: {})", shown(member), member_list()));
  }
  if (value < s->min || value > s->max) {
    throw Error(fmt::format("{}: {} is outside {} to {}", s->member, value, s->min, s->max));
  }
  return *s;
}

SettingValue parse_library_setting(std::string_view item) {
  const auto eq = item.find('=');
  const std::string_view name = eq == std::string_view::npos ? item : item.substr(0, eq);
  const std::string_view text = eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1);
  long long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number has to fill all the text after the first '=': "2x" stops short of the end, "1=2"
  // stops at the second '=', and from_chars() takes neither a leading space nor a plus sign. A
  // number too large for long long fails through ec. "-1" and "300" pass here and are left to the
  // range check.
  if (eq == std::string_view::npos || name.empty() || text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    throw Error(fmt::format("{}: give NAME=VALUE, such as SingleFilter=2 (NAME one of {}; VALUE a whole number)",
                            shown(item), member_list()));
  }
  try {
    // The check runs before the cast, as braced initializers are evaluated in order, so the value
    // is known to fit an int.
    return {&checked_library_setting(name, value), static_cast<int>(value)};
  } catch (const Error& e) {
    // "SingleFilter: 300 is outside 0 to 255" -> "SingleFilter=300: 300 is outside 0 to 255"
    const std::string what = e.what();
    // The text before the first ": " is the bare name, replaced here by the whole item. A message
    // without ": " would make substr() throw std::out_of_range instead.
    throw Error(fmt::format("{}{}", shown(item), what.substr(what.find(": "))));
  }
}

// Joins consecutive numbers into ranges, which needs the keys in ascending order: {1, 2, 3, 5, 7,
// 8} gives "1 to 3, 5, 7 and 8".
std::string key_list(const std::vector<int>& keys) {
  if (keys.empty()) return "none";
  std::vector<std::string> parts;
  for (size_t i = 0; i < keys.size();) {
    size_t j = i;
    while (j + 1 < keys.size() && keys[j + 1] == keys[j] + 1) ++j;
    parts.push_back(j > i + 1 ? fmt::format("{} to {}", keys[i], keys[j]) : std::to_string(keys[i]));
    // A run of two stays two parts, so that the commas and the final "and" fall between them as
    // between single keys.
    if (j == i + 1) parts.push_back(std::to_string(keys[j]));
    i = j + 1;
  }
  std::string out = parts[0];
  for (size_t k = 1; k < parts.size(); ++k) out += (k + 1 == parts.size() ? " and " : ", ") + parts[k];
  return out;
}

// Reads the 24 records in one go and picks the threshold byte out of each. Index c belongs to key
// c + 1, and a 0 means that the firmware has not enabled that key.
std::array<uint8_t, 24> key_thresholds(const Board& board) {
  const uint32_t base = board.symbol("TK_STRUCT").address;
  const auto records = board.read_memory(base, 24 * kRecordSize);
  std::array<uint8_t, 24> out{};
  for (size_t c = 0; c < out.size(); ++c) out[c] = records[c * kRecordSize + kThresholdOffset];
  return out;
}

std::vector<int> enabled_keys(const Board& board) {
  std::vector<int> out;
  const auto t = key_thresholds(board);
  for (size_t c = 0; c < t.size(); ++c) {
    if (t[c] != 0) out.push_back(static_cast<int>(c) + 1);
  }
  return out;
}

// A record of any kind but Threshold has to have its setting pointer filled in, as it is
// dereferenced here.
std::string LibraryWrite::what() const {
  if (kind == Kind::Threshold) return fmt::format("key {}'s threshold (LINMIDU in TK_STRUCT)", key);
  return setting->member == setting->global ? std::string(setting->member)
                                            : fmt::format("{} ({})", setting->member, setting->global);
}

// A non-empty reason is what marks a refusal. Otherwise the value reported is the one read back,
// not the one wanted.
std::string LibraryWrite::describe() const {
  if (!refused.empty()) return fmt::format("the board does not set {} to {}: {}", what(), wanted, refused);
  return fmt::format("the board sets {} to {}, the firmware's was {}", what(), after, before);
}

bool LibraryWrites::Pending::empty() const {
  return settings.empty() && !threshold_all &&
         std::all_of(thresholds.begin(), thresholds.end(), [](int t) { return t == 0; });
}

void LibraryWrites::set(std::string_view member, int value) {
  const LibrarySetting& s = checked_library_setting(member, value);
  std::lock_guard<std::mutex> hold(lock_);
  auto& list = queued_.settings;
  // A newer value replaces the queued one, so the list holds at most one entry per setting, in the
  // order of the latest requests.
  list.erase(std::remove_if(list.begin(), list.end(), [&](const auto& p) { return p.first == &s; }), list.end());
  list.emplace_back(&s, value);
}

void LibraryWrites::set_threshold(int key, int value) {
  if (key < 1 || key > 24) throw Error(fmt::format("key {} is not a key number (1 to 24)", key));
  if (value < kMinThreshold || value > kMaxThreshold) {
    throw Error(fmt::format("key {}: threshold {} is outside {} to {}", key, value, kMinThreshold, kMaxThreshold));
  }
  std::lock_guard<std::mutex> hold(lock_);
  queued_.thresholds[static_cast<size_t>(key - 1)] = value;
}

// Kept apart from the thresholds of single keys: apply() lets a key's own value win, whichever of
// the two was queued first.
void LibraryWrites::set_threshold_all(int value) {
  if (value < kMinThreshold || value > kMaxThreshold) {
    throw Error(fmt::format("threshold {} is outside {} to {}", value, kMinThreshold, kMaxThreshold));
  }
  std::lock_guard<std::mutex> hold(lock_);
  queued_.threshold_all = value;
}

bool LibraryWrites::pending() const {
  std::lock_guard<std::mutex> hold(lock_);
  return !queued_.empty();
}

// Does nothing while a breakpoint is in place or the queue is empty, so it can be called
// repeatedly. pending() takes lock_ itself, so arm() must not hold it here.
void LibraryWrites::arm(Board& board) {
  if (breakpoint_ || !pending()) return;
  if (!board.has_symbol("TSC_Start")) {
    throw Error("the image has no 'TSC_Start': the board cannot find the firmware's main loop to write settings at");
  }
  // Bit 0 of a Thumb function's symbol marks the instruction set and is not part of the address.
  // apply() clears it from the PC too before comparing.
  breakpoint_ = board.symbol("TSC_Start").address & ~1u;
  board.add_breakpoint(*breakpoint_);
}

// No value means that this stop was not at the armed breakpoint. An empty list means that it was,
// but nothing was written or refused, as when a threshold for all finds no key enabled.
std::optional<std::vector<LibraryWrite>> LibraryWrites::apply(Board& board) {
  if (!breakpoint_ || (board.pc() & ~1u) != *breakpoint_) return std::nullopt;
  board.remove_breakpoint(*breakpoint_);
  breakpoint_.reset();
  Pending p;
  {
    std::lock_guard<std::mutex> hold(lock_);
    // The swap empties the queue in one step and frees the lock before the board is accessed. A
    // request made during the writes below waits for the next arm().
    std::swap(p, queued_);
  }
  std::vector<LibraryWrite> done;
  const double ms = board.ms();
  for (const auto& [setting, value] : p.settings) {
    LibraryWrite w;
    w.kind = LibraryWrite::Kind::Setting;
    w.setting = setting;
    w.wanted = value;
    w.ms = ms;
    const std::string global(setting->global);
    w.before = board.get<uint8_t>(global);
    board.set<uint8_t>(global, static_cast<uint8_t>(value));
    w.after = board.get<uint8_t>(global);
    done.push_back(w);
  }
  // Taken before any threshold is written, so that the earlier values and the list of enabled keys
  // come from one snapshot.
  const auto thresholds = key_thresholds(board);
  std::vector<int> enabled;
  for (size_t c = 0; c < thresholds.size(); ++c) {
    if (thresholds[c] != 0) enabled.push_back(static_cast<int>(c) + 1);
  }
  const uint32_t base = board.symbol("TK_STRUCT").address;
  for (size_t c = 0; c < thresholds.size(); ++c) {
    // With 50 queued for key 2 and 40 for all, key 2 gets 50 and the other enabled keys 40. A key
    // that is not enabled is passed over when only the value for all would apply, but one named by
    // its number goes on to be refused with a record.
    const int value = p.thresholds[c] != 0 ? p.thresholds[c] : thresholds[c] != 0 ? p.threshold_all.value_or(0) : 0;
    if (value == 0) continue;
    LibraryWrite w;
    w.kind = LibraryWrite::Kind::Threshold;
    w.key = static_cast<int>(c) + 1;
    w.wanted = value;
    w.before = thresholds[c];
    w.ms = ms;
    if (thresholds[c] == 0) {
      w.after = 0;
      w.refused = fmt::format("the firmware has not enabled key {} (its LINMIDU is 0; enabled: {}), and a threshold "
                              "would enable it late, from a baseline of 0",
                              w.key, key_list(enabled));
    } else {
      const uint32_t at = base + static_cast<uint32_t>(c) * kRecordSize + kThresholdOffset;
      // Writes the single byte, leaving the other 11 bytes of the record as the firmware has them.
      board.write_memory(at, {static_cast<uint8_t>(value)});
      w.after = board.read_memory(at, 1)[0];
    }
    done.push_back(w);
  }
  return done;
}

}  // namespace vb
