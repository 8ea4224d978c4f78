/*
 * Picks the injected fault for a command: the first entry in list order whose opcode and block
 * range both match.
 */
#include "kavro/emu/driver/controller_faults.h"

namespace kavro::emu {

std::optional<ControllerFault> ControllerFaults::take(std::uint8_t opcode, std::uint64_t slba, std::uint64_t blocks) {
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->opcode >= 0 && it->opcode != opcode) continue;
    if (it->lba_count > 0) {
      if (blocks == 0) continue;
      // Overlap of [slba, slba + blocks) and [first, first + count), without overflow.
      bool meets = slba < it->first_lba ? it->first_lba - slba < blocks : slba - it->first_lba < it->lba_count;
      if (!meets) continue;
    }
    ControllerFault f = *it;
    // Only a positive count is used up; an entry that starts at 0 stays and keeps matching.
    if (it->count > 0 && --it->count == 0) faults_.erase(it);
    return f;
  }
  return std::nullopt;
}

}  // namespace kavro::emu
