// What the host tools' parsers promise for any input, checked on one input: either a
// result that keeps the format's rules, or a vb::Error of one line that names the
// input. Each check returns an empty string when the promise holds, else what broke.
// The fuzz targets abort on a broken promise; the board tests replay the seeds and
// regression inputs through the same checks.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <set>
#include <span>
#include <string>

#include "vboard/elf_image.h"
#include "vboard/error.h"
#include "vboard/library_settings.h"
#include "vboard/scenario.h"

namespace tk_fuzz {

// Judges the message of a rejected input for the other checks. For the name "fuzz.elf" the prefix
// with its colon and space is 10 characters, so what() has to be at least 11 long to say anything.
inline std::string check_error(const vb::Error& e, const std::string& name) {
  const std::string what = e.what();
  if (what.find('\n') != std::string::npos || what.find('\r') != std::string::npos) return "error of more than one line: " + what;
  if (what.rfind(name + ": ", 0) != 0) return "error does not start with the input's name: " + what;
  if (what.size() <= name.size() + 2) return "error says nothing after the name: " + what;
  return "";
}

// A rejected text is judged by its message alone. An accepted one is walked event by event, then
// its duration and its own electrode settings are checked. Only vb::Error is caught: any other
// exception passes through to the caller.
inline std::string check_scenario_text(const std::string& text, const std::string& name) {
  vb::Scenario s;
  try {
    s = vb::Scenario::parse(text, name);
  } catch (const vb::Error& e) {
    return check_error(e, name);
  }
  static const std::set<std::string> faults = {"shorted", "stuck_high", "lost_capture", "none"};
  double previous = 0;
  for (size_t i = 0; i < s.events.size(); ++i) {
    const vb::ScenarioEvent& ev = s.events[i];
    const std::string at = fmt::format("accepted event {}: ", i);
    // Written as a negated comparison so that a NaN time fails too, as every comparison with NaN
    // is false. Equal times pass, and starting from 0 rules out a negative first time.
    if (!(ev.at_ms >= previous)) return at + "out of time order";
    previous = ev.at_ms;
    using Kind = vb::ScenarioEvent::Kind;
    const bool keyed = ev.kind != Kind::Setting && ev.kind != Kind::Electrodes;
    // One comparison covers both mistakes: a keyed event with no keys (true == true) and a setting
    // or electrodes event that has some (false == false).
    if (keyed == ev.keys.empty()) return at + (keyed ? "names no key" : "a setting or electrodes event with keys");
    // The set drops repeats, so keys 3, 3 leave one element against two in the list.
    if (std::set<int>(ev.keys.begin(), ev.keys.end()).size() != ev.keys.size()) return at + "names a key twice";
    for (int k : ev.keys) {
      if (k < 1 || k > 24) return at + fmt::format("key {}", k);
    }
    if (ev.kind == vb::ScenarioEvent::Kind::Touch) {
      if (ev.strengths.size() != ev.keys.size()) return at + "strengths and keys differ in number";
      for (double p : ev.strengths) {
        if (!(p > 0 && p <= 90)) return at + fmt::format("strength {}", p);
      }
    } else if (!ev.strengths.empty()) {
      return at + "strength on a release or fault";
    }
    // The fault name must be in the set exactly when the event is a fault. "none" is in the set as
    // well, so an event of another kind may not carry it.
    if ((ev.kind == vb::ScenarioEvent::Kind::Fault) != (faults.count(ev.fault) == 1)) return at + "fault '" + ev.fault + "'";
    if (ev.kind == Kind::Threshold && !(ev.value >= vb::kMinThreshold && ev.value <= vb::kMaxThreshold)) {
      return at + fmt::format("threshold {}", ev.value);
    }
    if (ev.kind == Kind::Setting) {
      const vb::LibrarySetting* setting = vb::find_library_setting(ev.setting);
      // The null test has to come first, since the range on the next line is read from the table
      // entry.
      if (setting == nullptr) return at + "setting '" + ev.setting + "'";
      if (ev.value < setting->min || ev.value > setting->max) return at + fmt::format("{} = {}", ev.setting, ev.value);
    } else if (!ev.setting.empty()) {
      return at + "a setting's name on another event";
    }
    if (ev.kind == Kind::Electrodes) {
      const auto& e = ev.electrodes;
      if (e.count) return at + "an electrodes event with a count";
      if (!e.noise && !e.drift && !e.noisy_period) return at + "an electrodes event that changes nothing";
      if (e.noisy_period.has_value() != e.period_noise.has_value()) return at + "half a period_noise";
      // A period of 0 is accepted here, in an event, but not in the scenario's own electrodes
      // further down.
      if (e.noisy_period && *e.noisy_period != 0 && *e.noisy_period != 16 && *e.noisy_period != 18 && *e.noisy_period != 20) {
        return at + fmt::format("noisy period {}", *e.noisy_period);
      }
      if (e.noise && !(*e.noise >= 0 && *e.noise <= 100)) return at + fmt::format("noise {}", *e.noise);
      if (e.drift && !(*e.drift >= -100 && *e.drift <= 100)) return at + fmt::format("drift {}", *e.drift);
      if (e.period_noise && !(*e.period_noise >= 0 && *e.period_noise <= 100)) return at + fmt::format("period noise {}", *e.period_noise);
    }
  }
  // After the loop, previous is the time of the last event: with that at 500 ms, a duration of 500
  // passes and 499 fails. A NaN duration fails the first half.
  if (!(s.duration_ms > 0) || s.duration_ms < previous) return fmt::format("accepted duration {} ms", s.duration_ms);
  const auto& el = s.electrodes;
  if (el.noisy_period.has_value() != el.period_noise.has_value()) return "accepted half a period_noise";
  if (el.noisy_period && *el.noisy_period != 16 && *el.noisy_period != 18 && *el.noisy_period != 20) {
    return fmt::format("accepted noisy period {}", *el.noisy_period);
  }
  if (el.count && !(*el.count >= 20 && *el.count <= 1800)) return fmt::format("accepted count {}", *el.count);
  return "";
}

// Besides the segments' bounds, this checks the symbol table against both lookups: each entry must
// be found by its name, and each one with a size by its start address.
inline std::string check_elf_image(std::span<const uint8_t> bytes, const std::string& name) {
  vb::ElfImage image;
  try {
    image = vb::ElfImage::parse(bytes, name);
  } catch (const vb::Error& e) {
    return check_error(e, name);
  }
  if (image.path() != name) return "image named '" + image.path() + "'";
  if (image.segments().empty()) return "accepted an image without a loadable segment";
  for (const vb::Segment& seg : image.segments()) {
    if (seg.bytes.size() > seg.memsz) return fmt::format("segment at 0x{:08X}: more bytes than its size", seg.vaddr);
    // The sums are made in 64 bits because in 32 bits 0xFFFFFF00 + 0x200 would wrap to 0x100 and
    // look small. A segment ending exactly at 2^32 is refused too. The virtual range counts memsz,
    // the physical one only the bytes held.
    if (uint64_t{seg.vaddr} + seg.memsz >= (uint64_t{1} << 32) || uint64_t{seg.paddr} + seg.bytes.size() >= (uint64_t{1} << 32)) {
      return fmt::format("segment at 0x{:08X} wraps the address space", seg.vaddr);
    }
  }
  if (image.symbols().empty()) return "accepted an image without symbols";
  for (const auto& [key, sym] : image.symbols()) {
    if (key.empty() || key != sym.name) return "symbol table entry '" + key + "' holds '" + sym.name + "'";
    const auto found = image.find(key);
    if (!found || found->address != sym.address) return "find('" + key + "') misses its symbol";
    // A symbol of size 0 covers no address, so the range test below could not hold for it.
    if (sym.size == 0) continue;
    // On Thumb, bit 0 of a function's address marks the instruction set and is not part of the
    // location: 0x08000101 starts at 0x08000100.
    const uint32_t start = sym.function ? (sym.address & ~1u) : sym.address;
    const auto at = image.symbol_at(start);
    if (!at) return fmt::format("symbol_at(0x{:08X}) finds nothing, '{}' starts there", start, key);
    const uint32_t at_start = at->function ? (at->address & ~1u) : at->address;
    // Symbols may overlap or share an address, so another name is fine as long as its range holds
    // start. The order matters: start < at_start is tested first because the unsigned subtraction
    // would wrap. With at_start 0x100 and size 8, 0x107 is inside and 0x108 is not.
    if (start < at_start || start - at_start >= at->size) return fmt::format("symbol_at(0x{:08X}) gives '{}', which does not hold it", start, at->name);
  }
  return "";
}

}  // namespace tk_fuzz
