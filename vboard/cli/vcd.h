// Value Change Dump (IEEE 1364 §18) of a run: the watched outputs, the
// strongest key and, per enabled key, its reading, working value, baseline,
// difference, flags and threshold, as integer signals over simulated time
// (1 ns steps).
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "record.h"

namespace tk {

// A small VCD writer: declare the signals in scopes, then write value changes in
// time order; a value that does not change is not written again.
class VcdWriter {
 public:
  VcdWriter(std::ostream& out, const std::string& timescale, const std::string& comment);
  void scope(const std::string& name);  // nested in the current one
  void up();                            // back to the enclosing scope
  // A wire of `width` bits (1 to 64) in the current scope; returns its index.
  size_t wire(const std::string& name, unsigned width);
  // Ends the declarations and writes every signal's initial value (x: unknown).
  void start();
  void at(uint64_t time);  // not before the last one
  void set(size_t signal, uint64_t value);
  // The end of the dump: a last time stamp, so viewers show the whole run.
  void end(uint64_t time);

 private:
  struct Signal {
    std::string id;
    unsigned width;
    bool known = false;
    uint64_t value = 0;
  };
  void emit(const Signal& s, const std::string& value);
  std::string id_for(size_t index) const;

  std::ostream& out_;
  std::vector<Signal> signals_;
  int depth_ = 0;
  bool started_ = false;
  uint64_t time_ = 0;
  bool time_written_ = false;
};

// A VCD identifier from a label: letters, digits and '_' only.
std::string vcd_name(const std::string& label);

void write_vcd(std::ostream& out, const RunRecord& record);

// A GTKWave save file for the VCD of the same run: one group of signals for the
// outputs, one for the library's pass and strongest key, one per enabled key;
// numbers in decimal, a key's flags in binary (bit 0 single, bit 1 strongest).
// `vcd_path` is the dump file it opens (absolute, so it opens from anywhere),
// `gtkw_path` the save file's own path.
void write_gtkw(std::ostream& out, const RunRecord& record, const std::string& vcd_path, const std::string& gtkw_path);
// The save file beside a VCD: FILE.vcd -> FILE.gtkw (another name: NAME.gtkw).
std::string gtkw_path_for(const std::string& vcd_path);

}  // namespace tk
