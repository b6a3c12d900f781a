// Recorded pulse counts: replaying them through the electrode model, and
// recording them from a run.
//
// The file is CSV: a header `time_ms,chN,chM,...` naming the channels (0 to 23;
// key = channel + 1), then one row per moment a count changes: the time in ms
// since reset, then each channel's pulse count (a whole number, 1 to 100000),
// which holds from that time until the next row. Rows are in rising time order.
//
//   time_ms,ch8,ch9
//   0,400,401
//   12.674,399,401
//
// A replay sets each listed channel's untouched count at the row's time; every
// measurement of the channel then gives that count exactly (the scenario's
// noise, drift and touches are not applied to the electrodes). A recording
// (--record) writes the count of every measurement of each enabled channel, a
// row wherever it changes, placed before the measurement starts: replaying it
// makes every measurement give the count, and so take the time, that it had in
// the recorded run, which the replay then repeats cycle for cycle.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "record.h"
#include "vboard/player.h"

namespace tk {

// The channels are the columns after time_ms; the board's player replays the rows.
struct Replay : vb::ReplayCounts {
  std::string name;
};

// vb::Error "NAME: line L, column C (HEADER): WHAT" on any bad input.
Replay parse_replay(const std::string& text, const std::string& name);
Replay load_replay(const std::string& path);

void write_recording(std::ostream& out, const RunRecord& record);

}  // namespace tk
