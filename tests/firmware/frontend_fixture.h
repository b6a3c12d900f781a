// Shared fixture of the front-end, sequencer and scan tests: the shipped image on
// the virtual board, TSC_Init with a configuration record placed in spare RAM,
// the channel pin map as the board is wired, and the register sequences of the
// front end written out step by step, so a test states the accesses it expects.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "library_fixture.h"
#include "trace.h"
#include "vboard/board.h"

namespace tk {

using tk_test::And;
using tk_test::Op;
using tk_test::Or;
using tk_test::Read;
using tk_test::Store;

// ---------------------------------------------------------------- channel pin map

struct Pin {
  char port;
  int pin;
};

// Sense pin of each channel and common pin of each group (group = channel / 8).
inline constexpr std::array<Pin, 24> kSensePin{{
    {'A', 0}, {'A', 1},  {'A', 2},  {'A', 3},  {'A', 5},  {'A', 6},  {'A', 7},  {'B', 1},  // channels 0..7
    {'B', 0}, {'B', 2},  {'B', 10}, {'B', 11}, {'B', 13}, {'B', 14}, {'B', 15}, {'A', 8},  // 8..15
    {'A', 9}, {'A', 10}, {'A', 11}, {'A', 12}, {'A', 14}, {'A', 15}, {'B', 3},  {'B', 4},  // 16..23
}};
inline constexpr std::array<Pin, 3> kCommonPin{{{'A', 4}, {'B', 12}, {'A', 13}}};

inline Pin CommonPinOf(int channel) { return kCommonPin[static_cast<size_t>(channel / 8)]; }
inline Pin SensePinOf(int channel) { return kSensePin[static_cast<size_t>(channel)]; }
inline const char* ModeName(vb::PinMode m) {
  switch (m) {
    case vb::PinMode::Input:
      return "input";
    case vb::PinMode::Output:
      return "output";
    case vb::PinMode::Alternate:
      return "alternate";
    case vb::PinMode::Analog:
      return "analog";
  }
  return "?";
}
inline std::string Moder(Pin p) { return fmt::format("GPIO{}.MODER", p.port); }
inline std::string Odr(Pin p) { return fmt::format("GPIO{}.ODR", p.port); }

// ---------------------------------------------------------------- register sequences

inline std::vector<Op> Concat(std::initializer_list<std::vector<Op>> parts) {
  std::vector<Op> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// Switch to analog of a channel's pins: common pin, then sense pin.
inline std::vector<Op> AnalogOps(int channel) {
  const Pin c = CommonPinOf(channel), s = SensePinOf(channel);
  return {Or(Moder(c), 3u << (2 * c.pin)), Or(Moder(s), 3u << (2 * s.pin))};
}

// Release of a channel's pins: each an output driven low, common pin first.
inline std::vector<Op> ReleaseOps(int channel) {
  std::vector<Op> ops;
  for (const Pin p : {CommonPinOf(channel), SensePinOf(channel)}) {
    ops.push_back(And(Moder(p), ~(3u << (2 * p.pin))));
    ops.push_back(Or(Moder(p), 1u << (2 * p.pin)));
    ops.push_back(And(Odr(p), 0xFFFFu & ~(1u << p.pin)));
  }
  return ops;
}

// The TIM1 channel set-up of a group at a PWM period in ticks.
inline std::vector<Op> ChannelSetupOps(int group, uint32_t period) {
  static const uint32_t cr2[3] = {0x0040, 0x0050, 0x0060};
  static const char* mode_reg[3] = {"TIM1.CCMR1", "TIM1.CCMR1", "TIM1.CCMR2"};
  static const uint32_t mode[3] = {0x0068, 0x6800, 0x0068};
  static const uint32_t ccer[3] = {0x0005, 0x0050, 0x0500};
  static const char* compare_reg[3] = {"TIM1.CCR1", "TIM1.CCR2", "TIM1.CCR3"};
  const auto g = static_cast<size_t>(group);
  return {Store("TIM1.CR2", cr2[g]),
          Store(mode_reg[g], mode[g]),
          Store("TIM1.CCER", ccer[g]),
          Store("TIM1.CNT", 0),
          Store("TIM1.PSC", 0),
          Store("TIM1.ARR", period - 1),
          Store(compare_reg[g], period / 2),
          Store("TIM1.BDTR", 0x8001),
          Or("TIM1.EGR", 0x0001)};
}

// The comparator setting of a group.
inline uint32_t CompSetting(int group) {
  static const uint32_t csr[3] = {0x00000605, 0x00000609, 0x00000607};
  return csr[static_cast<size_t>(group)];
}

inline std::vector<Op> TimersOnOps() {
  return {Store("TIM1.CNT", 0), Or("TIM1.CR1", 0x0001), Store("TIM3.CNT", 0), Or("TIM3.CR1", 0x0001),
          Or("TIM3.EGR", 0x0001)};
}

// The charge routine of a group for a channel: touch-control steps, then both timers.
inline std::vector<Op> ChargeOps(int group, int channel) {
  const unsigned s = 8u * static_cast<unsigned>(group);
  return Concat({{Or("TOUCH.CFGR", 0x18u << s), Or("TOUCH.CR", 1u << (24 + group)), Or("TOUCH.CR", 1u << channel),
                  And("TOUCH.CFGR", ~(0x18u << s)), Or("TOUCH.CFGR", 0x04u << s), Or("TOUCH.CFGR", 0x01u << s),
                  Or("TOUCH.CFGR", 0x08u << s)},
                 TimersOnOps()});
}

// Everything JudgeGroupCharge writes for a channel at a PWM period.
inline std::vector<Op> StartOps(int channel, uint32_t period) {
  const int g = channel / 8;
  return Concat(
      {AnalogOps(channel), ChannelSetupOps(g, period), {Store("COMP.CSR", CompSetting(g))}, ChargeOps(g, channel)});
}

// What a collecting TSC_Start reads: with a capture, or an empty measurement.
inline std::vector<Op> CapturedReads() {
  return {Read("TIM3.SR"), Read("TIM3.SR"), Read("TIM3.CCR1"), Read("TIM1.ARR")};
}
inline std::vector<Op> EmptyReads() { return {Read("TIM3.SR"), Read("COMP.CSR"), Read("TIM3.SR"), Read("TIM1.ARR")}; }

// Both timers stopped, then the selections of all three groups cleared.
inline std::vector<Op> StopAndClearOps() {
  return {And("TIM1.CR1", 0xFFFE),         And("TIM3.CR1", 0xFFFE),         And("TOUCH.CFGR", ~0x00000018u),
          And("TOUCH.CFGR", ~0x00001800u), And("TOUCH.CFGR", ~0x00180000u), And("TOUCH.CR", 0xF8000000u),
          And("TOUCH.CFGR", ~0x00000001u), And("TOUCH.CFGR", ~0x00000100u), And("TOUCH.CFGR", ~0x00010000u)};
}

// PWM period of each period index, in ticks.
inline constexpr uint32_t kPeriodOf[3] = {16, 18, 20};

// ---------------------------------------------------------------- the fixture

// The demonstration's configuration record, in member order.
inline constexpr std::array<uint8_t, 8> kDemoRecord{8, 80, 4, 4, 50, 50, 50, 30};

class FrontEndTest : public LibraryTest {
 protected:
  // Spare RAM above the stack, used by nothing in the image.
  static constexpr uint32_t kRecordAddress = 0x20001F00;

  void WriteRecord(const std::array<uint8_t, 8>& record) {
    board().write_memory(kRecordAddress, std::vector<uint8_t>(record.begin(), record.end()));
  }
  void Init(const std::array<uint8_t, 8>& record = kDemoRecord) {
    WriteRecord(record);
    board().call("TSC_Init", {kRecordAddress});
  }

  // ---- keys, by channel
  void Enable(int channel, uint8_t threshold = 40) {
    TK_KeyFieldsDef r = Record(channel);
    r.LINMIDU = threshold;
    StoreRecord(channel, r);
  }
  void Disable(int channel) { Enable(channel, 0); }

  // ---- trace
  size_t Mark() const { return board_.bus().trace().size(); }
  std::vector<Op> OpsFrom(size_t from) const { return tk_test::operations(board_, from); }
  bool WroteSince(size_t from) const {
    const auto& t = board_.bus().trace();
    for (size_t i = from; i < t.size(); ++i) {
      if (t[i].write) return true;
    }
    return false;
  }

  // ---- models
  vb::Models& models() { return board_.models(); }
  vb::Timer& tim1() { return board_.models().tim1(); }
  vb::Timer& tim3() { return board_.models().tim3(); }
  vb::TouchControl& touch() { return board_.models().touch_control(); }
  vb::Electrodes& electrodes() { return board_.models().electrodes(); }
  vb::Gpio& gpio(char port) { return board_.models().gpio(port); }

  // ---- the scan step
  void Start() { board_.call("TSC_Start"); }
  // Why the latest measurement can never complete (the model refused or abandoned
  // it), or "" while it can.
  std::string Stuck() {
    const vb::MeasurementRecord* m = board_.models().electrodes().current();
    if (m == nullptr) return "";
    if (m->outcome != vb::MeasurementOutcome::Refused && m->outcome != vb::MeasurementOutcome::Aborted) return "";
    return fmt::format("measurement {} (channel {}) {}: {}", m->index, m->channel, vb::to_string(m->outcome),
                       m->reason);
  }
  // Calls TSC_Start, as the main loop does, until a call collects the running
  // measurement (the first call that writes a register); returns the trace index
  // at which that call began.
  // The measurement is let finish first, with the core parked, as the main loop
  // would spend that time in calls that find it running: so the collecting call
  // never races the trip (which may otherwise land between its reads of TIM3 SR
  // and COMP CSR, a legitimate path with another sequence of reads).
  size_t Collect(int max_calls = 200000) {
    if (const vb::MeasurementRecord* m = board_.models().electrodes().current();
        m != nullptr && m->outcome == vb::MeasurementOutcome::Running && m->trip_cycle > board_.cycles()) {
      board_.run_for_cycles(m->trip_cycle - board_.cycles() + 1);
    }
    for (int i = 0; i < max_calls; ++i) {
      const size_t from = Mark();
      Start();
      if (WroteSince(from)) return from;
      if (const std::string why = Stuck(); !why.empty()) {
        ADD_FAILURE() << why;
        return Mark();
      }
    }
    ADD_FAILURE() << "no TSC_Start call collected a measurement in " << max_calls << " calls";
    return Mark();
  }
  // TIM3 as it is after the comparator's trip has been captured `ccr1` ticks
  // into the measurement: SR bit 1 set, CCR1 holding the count.
  void PrepareCapture(uint32_t ccr1) {
    tim3().poke(vb::Timer::kCCR1, ccr1);
    tim3().poke(vb::Timer::kSR, tim3().stored(vb::Timer::kSR) | vb::Timer::kCC1IF);
  }
};

}  // namespace tk
