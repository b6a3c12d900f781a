// Shared fixture for the library's firmware tests: the test image (the shipped
// image's objects, with the library's whole interface kept) loaded on the virtual
// board with RAM as start-up leaves it, and helpers that prepare the
// library's state, run evaluation passes and read the key records back.
//
// Tests speak in working values (TK_AP * 4096 / filtered reading) where the
// evaluation does; ReadingFor() picks the filtered reading that gives one.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "TK_LIB.h"
#include "vboard/board.h"

// Records compare field by field and print readably in failures.
inline bool operator==(const TK_KeyFieldsDef& a, const TK_KeyFieldsDef& b) {
  return a.TK_BASE_L == b.TK_BASE_L && a.TK_DATA_TMP1 == b.TK_DATA_TMP1 && a.TK_BIAN == b.TK_BIAN &&
         a.TK_SINGLE_COUNT == b.TK_SINGLE_COUNT && a.TK_BASE_OK_COUNT == b.TK_BASE_OK_COUNT &&
         a.TK_BASE_UP_COUNT == b.TK_BASE_UP_COUNT && a.TK_BASE_DOWN_COUNT == b.TK_BASE_DOWN_COUNT &&
         a.TK_strongest_COUNT == b.TK_strongest_COUNT && a.TK_SINGLE_strongest == b.TK_SINGLE_strongest &&
         a.LINMIDU == b.LINMIDU;
}

inline void PrintTo(const TK_KeyFieldsDef& k, std::ostream* os) {
  *os << "{base " << k.TK_BASE_L << ", prev " << k.TK_DATA_TMP1 << ", diff " << int{k.TK_BIAN} << ", single# "
      << int{k.TK_SINGLE_COUNT} << ", ok# " << int{k.TK_BASE_OK_COUNT} << ", up# " << int{k.TK_BASE_UP_COUNT}
      << ", down# " << int{k.TK_BASE_DOWN_COUNT} << ", strongest# " << int{k.TK_strongest_COUNT} << ", flags "
      << int{k.TK_SINGLE_strongest} << ", threshold " << int{k.LINMIDU} << "}";
}

namespace tk {

inline constexpr int kChannels = 24;
inline constexpr uint8_t kSingleFlag = 0x01;
inline constexpr uint8_t kStrongestFlag = 0x02;
inline constexpr uint8_t kRunning = 110;  // TK_TIMER in normal operation

// A key record to prepare or expect, with the record's field names; every field
// not named is 0.
struct KeyRecord {
  uint16_t TK_BASE_L = 0;
  uint16_t TK_DATA_TMP1 = 0;
  uint8_t TK_BIAN = 0;
  uint8_t TK_SINGLE_COUNT = 0;
  uint8_t TK_BASE_OK_COUNT = 0;
  uint8_t TK_BASE_UP_COUNT = 0;
  uint8_t TK_BASE_DOWN_COUNT = 0;
  uint8_t TK_strongest_COUNT = 0;
  uint8_t TK_SINGLE_strongest = 0;
  uint8_t LINMIDU = 0;

  operator TK_KeyFieldsDef() const {
    TK_KeyFieldsDef k;
    k.TK_BASE_L = TK_BASE_L;
    k.TK_DATA_TMP1 = TK_DATA_TMP1;
    k.TK_BIAN = TK_BIAN;
    k.TK_SINGLE_COUNT = TK_SINGLE_COUNT;
    k.TK_BASE_OK_COUNT = TK_BASE_OK_COUNT;
    k.TK_BASE_UP_COUNT = TK_BASE_UP_COUNT;
    k.TK_BASE_DOWN_COUNT = TK_BASE_DOWN_COUNT;
    k.TK_strongest_COUNT = TK_strongest_COUNT;
    k.TK_SINGLE_strongest = TK_SINGLE_strongest;
    k.LINMIDU = LINMIDU;
    return k;
  }
};

inline void PrintTo(const KeyRecord& k, std::ostream* os) { ::PrintTo(static_cast<TK_KeyFieldsDef>(k), os); }

// Every global of the library, for snapshots of its whole state.
inline const std::vector<std::string>& LibraryGlobals() {
  static const std::vector<std::string> names = {"TK_STRUCT",      "TK_DATA",          "TK_MAX_NUM",    "TK_AP",
                                                 "TK_OK_single",   "TK_OK_strongest",  "Upcount",       "Downcount",
                                                 "Equalcount",     "SignalNoiseRatio", "TOUCH_READ_OK", "TK_TIMER",
                                                 "TK_OUT_SINGLE",  "TK_OUT_strongest", "MAX_TMP",       "MAX1_TMP",
                                                 "MIN1",           "INT_COUNT",        "capturecount",  "iData",
                                                 "ucFrequ1",       "ucFrequ2",         "ucFrequ3",      "ucFrequNum",
                                                 "ChargeDataBuff", "xx3Freq",          "yy3Freq",       "BASE_YS",
                                                 "TK_MEASURING"};
  return names;
}

// The latched parameters as the evaluation reads them. The defaults keep every
// baseline step out of reach of a short test and never reject a pass.
struct Params {
  uint8_t max_keys = 24;  // TK_MAX_NUM
  uint8_t ap = 80;        // TK_AP
  uint8_t single = 0;     // TK_OK_single
  uint8_t strongest = 0;  // TK_OK_strongest
  uint8_t up = 200;       // Upcount
  uint8_t down = 200;     // Downcount
  uint8_t equal = 200;    // Equalcount
  uint8_t ratio = 30;     // SignalNoiseRatio
};

class LibraryTest : public ::testing::Test {
 protected:
  LibraryTest() : board_(TOUCHKEY_TEST_IMAGE, vb::traced()) {}

  vb::Board& board() { return board_; }

  // ---- plain globals
  uint8_t U8(const std::string& name) const { return board_.get<uint8_t>(name); }
  uint16_t U16(const std::string& name) const { return board_.get<uint16_t>(name); }
  uint32_t U32(const std::string& name) const { return board_.get<uint32_t>(name); }
  void SetU8(const std::string& name, uint8_t v) { board_.set<uint8_t>(name, v); }
  void SetU16(const std::string& name, uint16_t v) { board_.set<uint16_t>(name, v); }

  // ---- parameters, written straight into the latched globals
  void Configure(const Params& p) {
    params_ = p;
    SetU8("TK_MAX_NUM", p.max_keys);
    SetU8("TK_AP", p.ap);
    SetU8("TK_OK_single", p.single);
    SetU8("TK_OK_strongest", p.strongest);
    SetU8("Upcount", p.up);
    SetU8("Downcount", p.down);
    SetU8("Equalcount", p.equal);
    SetU8("SignalNoiseRatio", p.ratio);
  }

  // ---- key records
  TK_KeyFieldsDef Record(int c) const { return board_.get<TK_KeyDef>("TK_STRUCT", c).UN; }
  void SetRecord(int c, const KeyRecord& fields) { StoreRecord(c, fields); }
  void StoreRecord(int c, const TK_KeyFieldsDef& fields) {
    TK_KeyDef rec{};
    rec.UN = fields;
    board_.set<TK_KeyDef>("TK_STRUCT", c, rec);
  }
  // An enabled key sitting on its baseline: the previous working value equals it.
  void Settled(int c, uint8_t threshold, uint16_t baseline) {
    SetRecord(c, {.TK_BASE_L = baseline, .TK_DATA_TMP1 = baseline, .LINMIDU = threshold});
  }

  // ---- filtered readings
  // The filtered reading whose working value is exactly `working`, with the
  // configured TK_AP: working = TK_AP * 4096 / reading, truncated.
  uint16_t ReadingFor(uint16_t working) const {
    if (working == 0) return 0;
    const uint32_t scale = uint32_t{params_.ap} * 4096u;
    // Any reading in (scale / (working + 1), scale / working] will do; the
    // largest one that fits in 16 bits.
    const uint32_t reading = std::min<uint32_t>(scale / working, 0xFFFF);
    if (reading == 0 || scale / reading != working) {
      ADD_FAILURE() << "no filtered reading gives working value " << working << " with TK_AP " << int{params_.ap};
      return 0;
    }
    return static_cast<uint16_t>(reading);
  }
  // The channel shows this working value in the following passes.
  void Hold(int c, uint16_t working) { data_[c] = ReadingFor(working); }
  void HoldReading(int c, uint16_t reading) { data_[c] = reading; }

  // ---- evaluation passes
  // TK_TIMER as in normal operation, so the next pass is a normal one.
  void Live() { SetU8("TK_TIMER", kRunning); }
  // One completed scan: the held readings in TK_DATA, TOUCH_READ_OK raised, one
  // TSC_DataProcessing call.
  void Pass() {
    board_.set("TK_DATA", data_);
    SetU8("TOUCH_READ_OK", 1);
    board_.call("TSC_DataProcessing");
  }
  void Passes(int n) {
    for (int i = 0; i < n; ++i) Pass();
  }

  // ---- results
  uint32_t Singles() const { return U32("TK_OUT_SINGLE"); }
  uint8_t Strongest() const { return U8("TK_OUT_strongest"); }

  // ---- snapshots of the library's whole state, by variable
  using Snapshot = std::vector<std::pair<std::string, std::vector<uint8_t>>>;
  Snapshot TakeSnapshot() const {
    Snapshot s;
    for (const auto& name : LibraryGlobals()) {
      if (!board_.has_symbol(name)) continue;
      const auto& sym = board_.symbol(name);
      s.emplace_back(name, board_.read_memory(sym.address, sym.size));
    }
    return s;
  }
  // Names the variables that differ.
  static void ExpectSameState(const Snapshot& before, const Snapshot& after) {
    ASSERT_EQ(before.size(), after.size());
    for (size_t i = 0; i < before.size(); ++i) {
      EXPECT_EQ(before[i].second, after[i].second) << before[i].first << " changed";
    }
  }

  vb::Board board_;
  Params params_{};
  std::array<uint16_t, kChannels> data_{};
};

// Fixture with the default parameters latched and nothing else prepared.
class EvaluationTest : public LibraryTest {
 protected:
  EvaluationTest() { Configure(Params{}); }
};

}  // namespace tk
