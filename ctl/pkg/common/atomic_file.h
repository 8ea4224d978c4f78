// Whole-file writes that a crash cannot leave empty or half written: the bytes
// go to a temporary file beside the target, are flushed to the device, and the
// temporary file is renamed over the target. Where the system has modes the
// file is owner read-write, others read-only.
#pragma once

#include <string>

namespace kavroctl::common {

// Empty text on success, else what failed (the target's folder must exist).
std::string write_file_atomic(const std::string& path, const std::string& bytes);

}  // namespace kavroctl::common
