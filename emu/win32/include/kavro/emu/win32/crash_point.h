// Power cut for crash tests: ends the process as SIGKILL does, just before the
// N-th lasting write that follows the arming. A lasting write is one that
// outlives the process: a drive image written or deallocated, a file renamed
// over another (the commit of a whole-file rewrite).
//
// Only a process started with KAVRO_EMU_CRASH_FILE set can be armed. A test
// arms it by writing N (decimal) into that file while the program is idle; the
// next lasting write reads and removes the file and counts as the first. Just
// before ending the process the N-th write leaves "<N> <what>\n" in the file
// named KAVRO_EMU_CRASH_FILE with ".hit" appended, so the test can say where it
// cut. Thread-safe; costs nothing when the variable is not set.
#pragma once

#include <string>

namespace kavro::emu::win32 {

inline constexpr const char* CRASH_FILE_ENV = "KAVRO_EMU_CRASH_FILE";

// True when this process was started with KAVRO_EMU_CRASH_FILE set; callers on
// hot paths test it before they build the text for crash_point.
bool crash_points_armable();
// Called by the emulation before a lasting write; `what` names it for the
// ".hit" file ("image write nvme0.img@1048576+4096", "rename .../kavro.conf").
void crash_point(const std::string& what);

}  // namespace kavro::emu::win32
