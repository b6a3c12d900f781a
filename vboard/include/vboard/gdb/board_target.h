// The GDB server on the virtual board: vb::Board as a debug target, its monitor
// commands, and serve(), which a tool calls to debug a board over TCP.
//
// Monitor commands (GDB: `monitor COMMAND`):
//   help                      the commands
//   reset [keep]              the board from reset, halted at the reset entry; every
//                             finger lifted and fault cleared, unless `keep`
//   time                      simulated time (ms) and cycles since reset, core clock
//   pins                      the watched outputs (LEDs), lit or dark
//   touch KEY STRENGTH        a finger on key 1..24: its pulse count STRENGTH % lower
//   release KEY               the finger off
//   fault KEY shorted|stuck_high|lost_capture|none
//   trace on FILE | trace off every peripheral access as CSV, as the target runs
//
// Time is the board's own: while the target runs, it runs in slices of simulated
// time, and the scenario player (and a caller's between-slices callback) applies
// its events at their simulated times; while halted, nothing advances. Touches,
// releases and faults of monitor commands go through the same player, as events
// of source Monitor, so its listeners see them as they see the scenario's.
// A failed monitor command prints its reason and still answers OK, as GDB
// counts only a broken request as an error (a script goes on after a typo).
#pragma once

#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "vboard/board.h"
#include "vboard/player.h"
#include "vboard/gdb/target.h"

namespace vb::gdb {

// An output that `monitor pins` shows: "key 12" on PC14, lit when driven low.
struct WatchedPin {
  std::string label;
  char port = 'A';
  int pin = 0;
  bool active_low = true;
};

// Applies what is due at the board's present time (touches, releases, faults of a
// scenario) and returns the simulated time, in ms, of its next event (nothing
// when there is none). Called before each slice while the target runs.
using BetweenSlices = std::function<std::optional<double>(Board&)>;

struct BoardTargetOptions {
  std::vector<WatchedPin> pins;
  // The player of the board's events; none: the target has one of its own with
  // no scenario (for its monitor commands).
  ScenarioPlayer* player = nullptr;
  BetweenSlices between_slices;
  double slice_ms = 0.5;  // simulated time per slice while running
};

class BoardTarget final : public Target {
 public:
  // Attaches as the board's debugger (faults and BKPT stop a run instead of throwing).
  BoardTarget(Board& board, BoardTargetOptions options = {});
  ~BoardTarget() override;

  uint32_t read_register(int n) override;
  void write_register(int n, uint32_t value) override;
  std::vector<uint8_t> read_memory(uint32_t address, uint32_t size) override;
  bool write_memory(uint32_t address, const std::vector<uint8_t>& bytes) override;
  bool insert_breakpoint(BreakType type, uint32_t address) override;
  bool remove_breakpoint(BreakType type, uint32_t address) override;
  bool insert_watchpoint(WatchType type, uint32_t address, uint32_t size) override;
  bool remove_watchpoint(WatchType type, uint32_t address, uint32_t size) override;
  StopEvent step() override;
  std::optional<StopEvent> run_slice() override;
  bool monitor(const std::string& command, std::string& out) override;
  // Removes what the client set (a client that vanished leaves nothing behind).
  void on_detach() override;

  // The monitor's help text.
  static const char* help();

 private:
  struct Watch {
    WatchType type;
    uint32_t address;
    uint32_t size;
  };
  StopEvent stopped(Stop stop);
  std::string fault_text() const;
  std::string pins_text() const;
  std::string time_text() const;
  void trace_on(const std::string& path);
  void trace_off();

  Board& board_;
  BoardTargetOptions options_;
  std::map<uint32_t, int> breakpoints_;  // address: Z0 and Z1 inserts there
  std::vector<Watch> watches_;
  std::ofstream trace_;
  std::string trace_path_;
  std::unique_ptr<ScenarioPlayer> own_player_;
  ScenarioPlayer* player_;
};

struct ServeOptions {
  std::string host = "127.0.0.1";  // another address prints a warning
  uint16_t port = 0;               // 0: any free port (printed)
  bool once = false;               // end after the first client
  std::vector<WatchedPin> pins;
  ScenarioPlayer* player = nullptr;  // see BoardTargetOptions
  BetweenSlices between_slices;
  double slice_ms = 0.5;
  // The line to connect ("target remote :PORT"), warnings, clients coming and going.
  std::ostream* out = nullptr;
  std::string elf_hint;  // the image path in the printed line (default: the board's)
};

// Serves the board, halted where it is (after reset(): at the reset entry), to
// GDB clients one after another; with `once`, returns 0 when the first client
// has gone. vb::Error when it cannot listen.
int serve(Board& board, const ServeOptions& options);

}  // namespace vb::gdb
