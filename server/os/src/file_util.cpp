/*
 * Reads, replaces and patches files through Win32 calls, returning 0 or the negated system error.
 * A full rewrite goes in two steps: stage_file writes and flushes a temporary file beside the
 * target, then commit_file moves it over the target, so the old content stays until the new is
 * complete. write_file joins the two, and remove_stale_temp_files clears what an interrupted run
 * left behind. write_file_at and write_zeros work on the named file directly and have no such
 * protection.
 */
#include "kavro/os/file_util.h"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "kavro/os/win.h"
#include "os_log.h"

namespace kavro::os {

namespace {

// Process id and counter keep names apart between processes and threads: "a.conf" in process 1234
// gives "a.conf.tmp1234_0", then "a.conf.tmp1234_1". The name stays in the target's directory, so
// the later move stays on one volume, and the ".tmp" part must match the prefix in
// remove_stale_temp_files.
std::string temp_name_for(const std::string& path) {
  static std::atomic<unsigned> counter{0};
  return path + ".tmp" + std::to_string(GetCurrentProcessId()) + "_" + std::to_string(counter++);
}

// Share mode 0 keeps others from opening the file while it is written, and CREATE_ALWAYS empties a
// file that already exists.
HANDLE create_for_write(const std::string& path) {
  return CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

int read_file(const std::string& path, std::string& out, bool trim) {
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    // The error is saved before logging, since the log call may itself change the thread's last
    // error.
    DWORD e = GetLastError();
    os_log()->debug("Failed to open file {}: {}", path, e);
    return -static_cast<int>(e);
  }
  // out is cleared only once the file is open: a failed open leaves it unchanged, while a failed
  // read leaves the part read so far.
  out.clear();
  char buf[4096];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h, buf, sizeof(buf), &n, nullptr)) {
      DWORD e = GetLastError();
      os_log()->debug("Failed to read file {}: {}", path, e);
      CloseHandle(h);
      return -static_cast<int>(e);
    }
    if (n == 0) break;
    out.append(buf, n);
  }
  if (trim) {
    // Only trailing blanks go, so " key \r\n" becomes " key". Text made of blanks alone finds no
    // last character and is erased entirely.
    std::size_t end = out.find_last_not_of(" \t\r\n");
    out.erase(end == std::string::npos ? 0 : end + 1);
  }
  CloseHandle(h);
  return 0;
}

// On success staged names a complete, flushed file that the caller must pass to commit_file or
// delete. On failure staged is empty and the temporary file has been removed.
int stage_file(const std::string& path, const std::string& text, std::string& staged) {
  staged.clear();
  const std::string tmp = temp_name_for(path);
  HANDLE h = create_for_write(tmp);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD e = GetLastError();
    std::fputs("Failed to CreateFile\n", stdout);
    return -static_cast<int>(e);
  }
  std::size_t done = 0;
  while (done < text.size()) {
    DWORD n = 0;
    // WriteFile takes a 32-bit count, so long text is written in pieces of at most 1 GiB.
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(text.size() - done, 0x40000000u));
    if (!WriteFile(h, text.data() + done, want, &n, nullptr)) {
      DWORD e = GetLastError();
      os_log()->error("Failed to write file {}: {}", path, e);
      // The handle must be closed before the delete, because share mode 0 blocks deletion while it
      // is open.
      CloseHandle(h);
      DeleteFileA(tmp.c_str());
      return -static_cast<int>(e);
    }
    done += n;
  }
  // The data must be on disk before the move, or a crash could leave the target's name on
  // incomplete content.
  if (!FlushFileBuffers(h)) {
    DWORD e = GetLastError();
    os_log()->error("Failed to flush file {}: {}", path, e);
    CloseHandle(h);
    DeleteFileA(tmp.c_str());
    return -static_cast<int>(e);
  }
  CloseHandle(h);
  staged = tmp;
  return 0;
}

int commit_file(const std::string& staged, const std::string& path) {
  if (!MoveFileExA(staged.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DWORD e = GetLastError();
    os_log()->error("Failed to replace file {}: {}", path, e);
    // The staged file is dropped on failure, so a retry has to start again from stage_file.
    DeleteFileA(staged.c_str());
    return -static_cast<int>(e);
  }
  return 0;
}

int write_file(const std::string& path, const std::string& text) {
  std::string staged;
  if (int rc = stage_file(path, text, staged); rc < 0) return rc;
  return commit_file(staged, path);
}

// Overwrites bytes in an existing file without truncating it. Content outside the range is kept,
// and writing past the end extends the file.
int write_file_at(const std::string& path, std::uint64_t offset, const std::string& data) {
  HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD e = GetLastError();
    os_log()->error("Failed to open file {}: {}", path, e);
    return -static_cast<int>(e);
  }
  LARGE_INTEGER pos;
  pos.QuadPart = static_cast<LONGLONG>(offset);
  // e holds the first failure and makes the later steps skip, so the handle is closed in one
  // place. Pieces written before a failure stay in the file.
  DWORD e = 0;
  if (!SetFilePointerEx(h, pos, nullptr, FILE_BEGIN)) {
    e = GetLastError();
    os_log()->error("Failed to seek file {} to {}: {}", path, offset, e);
  }
  std::size_t done = 0;
  while (e == 0 && done < data.size()) {
    DWORD n = 0;
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 0x40000000u));
    if (!WriteFile(h, data.data() + done, want, &n, nullptr)) {
      e = GetLastError();
      os_log()->error("Failed to write file {}: {}", path, e);
    }
    done += n;
  }
  if (e == 0 && !FlushFileBuffers(h)) {
    e = GetLastError();
    os_log()->error("Failed to flush file {}: {}", path, e);
  }
  CloseHandle(h);
  return -static_cast<int>(e);
}

// Matches by name prefix alone, whatever process id follows, so a file staged but not yet
// committed would be removed as well. Run it before staging to the same path begins.
void remove_stale_temp_files(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path file(path);
  const std::string prefix = file.filename().string() + ".tmp";
  for (const auto& entry : std::filesystem::directory_iterator(file.parent_path(), ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) != 0) continue;
    std::error_code rm_ec;
    if (std::filesystem::remove(entry.path(), rm_ec)) os_log()->info("Removed stale temp file {}", name);
  }
}

// The file is emptied first, then length zeros are written from offset on. With a length of 10000
// the pieces are 4096, 4096 and 1808 bytes; with 0 nothing is written and the file stays empty.
int write_zeros(const std::string& path, std::uint64_t offset, std::uint64_t length) {
  HANDLE h = create_for_write(path);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD e = GetLastError();
    std::fputs("Failed to CreateFile\n", stdout);
    return -static_cast<int>(e);
  }
  LARGE_INTEGER pos;
  pos.QuadPart = static_cast<LONGLONG>(offset);
  if (!SetFilePointerEx(h, pos, nullptr, FILE_BEGIN)) {
    DWORD e = GetLastError();
    os_log()->error("Failed to seek file to {}", offset);
    CloseHandle(h);
    return -static_cast<int>(e);
  }
  static const char zeros[4096] = {};
  std::uint64_t left = length;
  while (left > 0) {
    DWORD piece = static_cast<DWORD>(std::min<std::uint64_t>(left, sizeof(zeros)));
    DWORD n = 0;
    if (!WriteFile(h, zeros, piece, &n, nullptr)) {
      DWORD e = GetLastError();
      os_log()->error("Failed to write file {}: {}", path, e);
      CloseHandle(h);
      return -static_cast<int>(e);
    }
    left -= n;
  }
  FlushFileBuffers(h);
  CloseHandle(h);
  return 0;
}

}  // namespace kavro::os
