// Whole-file read and write and runs of zero bytes. Results: 0, or the Windows
// error code negated (a missing file is -2, a missing folder -3). Stateless.
#pragma once

#include <cstdint>
#include <string>

namespace kavro::os {

// Reads the whole file into `out` (emptied first). With `trim`, trailing spaces,
// tabs, CR and LF are removed. On a read error `out` keeps what was read.
int read_file(const std::string& path, std::string& out, bool trim);

// Replaces the file's content with `text`. The text goes to a temporary file in
// the same folder, is flushed and then renamed over the old file, so a crash
// leaves the old or the new content, never a part.
int write_file(const std::string& path, const std::string& text);

// write_file in two steps, for a caller that must do more between the two:
// stage_file writes and flushes the temporary file and names it in `staged`
// (the old content is untouched); commit_file renames it over `path`, or
// removes it when that fails.
int stage_file(const std::string& path, const std::string& text, std::string& staged);
int commit_file(const std::string& staged, const std::string& path);

// Writes `data` into the existing file at `offset` and flushes the file before
// it returns: once it answers 0 the bytes and the file's new size are on
// stable media. The file must exist (a missing one is -2): its name reached
// the disk when it was made (write_file does that), so nothing of its folder
// changes here.
int write_file_at(const std::string& path, std::uint64_t offset, const std::string& data);

// Removes the temporary files that a crash left behind from write_file or
// stage_file of `path` (they never hold the file itself: the rename is the
// last step), so they only take up space.
void remove_stale_temp_files(const std::string& path);

// Creates or truncates the file and writes `length` zero bytes at `offset`.
int write_zeros(const std::string& path, std::uint64_t offset, std::uint64_t length);

}  // namespace kavro::os
