// Faults a test injects into one emulated controller: which of the commands it
// fetches fail, come late, are held back or never complete.
//
// A fault takes a command when the command's opcode and blocks match it; the
// first matching fault in the order they were added wins, and a fault with a
// count is gone once it has taken that many commands. Commands the controller
// refuses on their own (bad opcode, field, PRP or range) never reach the table.
// Not thread-safe: the controller keeps it under its own mutex.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace kavro::emu {

struct ControllerFault {
  enum class Action : std::uint8_t {
    FAIL,   // completes at once with `status`, moving no data
    DELAY,  // moves its data and completes `delay` later on the emulation clock
    HOLD,   // moves its data now; its completion waits for release_held()
    HANG,   // nothing: only the time-out completes it
    LOST,   // nothing, not even the time-out (a controller that lost track of it); release_late()
            // moves its data and completes it, however late
  };
  Action action = Action::FAIL;
  std::uint16_t status = 0;             // FAIL: (status code type << 8) | status code
  std::chrono::nanoseconds delay{};     // DELAY
  std::uint32_t count = 1;              // commands it takes; 0: every matching one until cleared
  int opcode = -1;                      // only commands with this opcode; -1: any
  std::uint64_t first_lba = 0;          // with lba_count > 0: only commands whose blocks
  std::uint64_t lba_count = 0;          //   meet [first_lba, first_lba + lba_count)
};

class ControllerFaults {
 public:
  void add(const ControllerFault& fault) { faults_.push_back(fault); }
  void clear() { faults_.clear(); }
  bool empty() const { return faults_.empty(); }
  // The fault that takes a command, counted off; none when no fault matches.
  // `blocks` is 0 for a command that names no blocks (it then meets no range).
  std::optional<ControllerFault> take(std::uint8_t opcode, std::uint64_t slba, std::uint64_t blocks);

 private:
  std::vector<ControllerFault> faults_;
};

}  // namespace kavro::emu
