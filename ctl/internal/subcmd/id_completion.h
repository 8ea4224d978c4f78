// Completion of id arguments from the ids that exist now: the ids not typed yet
// that begin with the typed text. The shell adds no blank when fewer than two
// candidates are left and offers no file names otherwise.
#pragma once

#include "internal/cmdline/command.h"

#include <string>
#include <vector>

namespace kavroctl::subcmd {

cmdline::Completion complete_untyped_ids(const std::vector<std::string>& existing,
                                         const std::vector<std::string>& typed_args, const std::string& typed);

}  // namespace kavroctl::subcmd
