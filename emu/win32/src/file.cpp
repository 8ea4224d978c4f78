// CreateFile, file pointer, flush, delete, rename, folders, pipes, standard handles.
#include <fcntl.h>
#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "handles.h"
#include "kavro/emu/win32/crash_point.h"
#include "kavro/emu/win32/device.h"
#include "kavro/emu/win32/win32.h"

namespace kavro::emu::win32 {

namespace {

bool is_device_path(const std::u16string& p) {
  return p.size() >= 4 && p[0] == u'\\' && p[1] == u'\\' && (p[2] == u'.' || p[2] == u'?') && p[3] == u'\\';
}

// Changes separators only; a drive letter stays as ordinary text, so C:\a becomes C:/a, a relative
// path on Linux.
std::string linux_path(std::string p) {
  for (auto& c : p)
    if (c == '\\') c = '/';
  return p;
}

// dirname may write into its argument, hence the copy. For a name without a slash it yields the
// current folder.
bool parent_exists(const std::string& path) {
  std::string copy = path;
  std::string dir = ::dirname(copy.data());
  struct stat st{};
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Linux reports ENOENT for a missing file and for a missing folder alike, while Windows has a code
// for each, so the parent is looked up to choose. err comes in as a value because that stat can
// change errno.
DWORD open_error(int err, const std::string& path) {
  if (err == ENOENT && !parent_exists(path)) return ERROR_PATH_NOT_FOUND;
  return errno_to_win32(err);
}

// Opens a device that is already registered, so access and disposition play no part. The handle's
// object shares the slot, which keeps it alive after the device is removed from the registry.
HANDLE open_device(const std::u16string& path, DWORD flags) {
  auto slot = DeviceRegistry::instance().find_path(path);
  if (!slot || !slot->entry.device) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  auto obj = std::make_shared<DeviceObject>();
  obj->slot = std::move(slot);
  obj->overlapped = (flags & FILE_FLAG_OVERLAPPED) != 0;
  obj->write_through = (flags & FILE_FLAG_WRITE_THROUGH) != 0;
  SetLastError(ERROR_SUCCESS);
  return put_object(std::move(obj));
}

// Translates the Windows access and disposition to open flags. On success the last error is set
// too, because callers read it to learn whether the file was there before.
HANDLE open_file(const std::string& raw, DWORD access, DWORD disposition) {
  std::string path = linux_path(raw);
  int flags = O_CLOEXEC;
  bool rd = (access & (GENERIC_READ | GENERIC_ALL)) != 0;
  bool wr = (access & (GENERIC_WRITE | GENERIC_ALL)) != 0;
  // GENERIC_ALL sets both rd and wr and so gives O_RDWR. Access with none of the generic bits
  // tested above falls to O_RDONLY.
  flags |= rd && wr ? O_RDWR : wr ? O_WRONLY : O_RDONLY;
  struct stat st{};
  // Must come before the open: afterwards CREATE_ALWAYS and OPEN_ALWAYS would have made the file,
  // and old and new could not be told apart.
  bool existed = ::stat(path.c_str(), &st) == 0;
  switch (disposition) {
    case CREATE_NEW: flags |= O_CREAT | O_EXCL; break;
    case CREATE_ALWAYS: flags |= O_CREAT | O_TRUNC; break;
    case OPEN_EXISTING: break;
    case OPEN_ALWAYS: flags |= O_CREAT; break;
    case TRUNCATE_EXISTING: flags |= O_TRUNC; break;
    default: SetLastError(ERROR_INVALID_PARAMETER); return INVALID_HANDLE_VALUE;
  }
  // Refused here because Linux would let a folder be opened for reading.
  if (existed && S_ISDIR(st.st_mode)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  int fd = ::open(path.c_str(), flags, 0644);
  if (fd < 0) {
    SetLastError(open_error(errno, path));
    return INVALID_HANDLE_VALUE;
  }
  auto obj = std::make_shared<FileObject>();
  obj->fd = fd;
  HANDLE h = put_object(std::move(obj));
  // Windows tells an opened-over file apart this way for the always dispositions.
  SetLastError(existed && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS) ? ERROR_ALREADY_EXISTS
                                                                                      : ERROR_SUCCESS);
  return h;
}

// Makes the handle of a standard stream on first use and returns the same one after that. If it
// was closed in the meantime, the table no longer knows it and a new one is made.
HANDLE std_handle(DWORD which) {
  static HANDLE handles[3] = {nullptr, nullptr, nullptr};
  static std::mutex mu;
  int fd = which == STD_INPUT_HANDLE ? 0 : which == STD_OUTPUT_HANDLE ? 1 : which == STD_ERROR_HANDLE ? 2 : -1;
  if (fd < 0) return INVALID_HANDLE_VALUE;
  std::scoped_lock lock(mu);
  if (!handles[fd] || !get_object(handles[fd])) {
    auto obj = std::make_shared<FileObject>();
    obj->fd = fd;
    // Closing such a handle must leave descriptor 0, 1 or 2 open, since the rest of the process
    // still uses it.
    obj->own_fd = false;
    handles[fd] = put_object(std::move(obj));
  }
  return handles[fd];
}

}  // namespace

}  // namespace kavro::emu::win32

using namespace kavro::emu::win32;

// The device test needs the original backslashes, so it comes before open_file turns them into
// slashes. share, sa and template_file are not used.
HANDLE CreateFileW(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa, DWORD disposition,
                   DWORD flags, HANDLE template_file) {
  if (!name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  std::u16string path(name);
  if (is_device_path(path)) return open_device(path, flags);
  return open_file(to_utf8(path), access, disposition);
}

HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa, DWORD disposition,
                   DWORD flags, HANDLE template_file) {
  if (!name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  std::u16string wide = to_utf16(name);
  if (is_device_path(wide)) return open_device(wide, flags);
  // The wide copy serves only the device test; the file is opened with the caller's bytes as they
  // came.
  return open_file(name, access, disposition);
}

BOOL FlushFileBuffers(HANDLE file) {
  if (auto f = get_as<FileObject>(file)) {
    if (f->pipe) return TRUE;
    // EINVAL means that the descriptor does not support syncing, as with a terminal, and counts as
    // success.
    if (::fsync(f->fd) != 0 && errno != EINVAL) return fail_with(errno_to_win32(errno));
    return TRUE;
  }
  if (auto d = get_as<DeviceObject>(file)) return flush_device(d);
  return fail_with(ERROR_INVALID_HANDLE);
}

BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, PLARGE_INTEGER new_pos, DWORD method) {
  // -1 marks an unknown method, as SEEK_SET itself is 0.
  int whence = method == FILE_BEGIN ? SEEK_SET : method == FILE_CURRENT ? SEEK_CUR : method == FILE_END ? SEEK_END : -1;
  if (whence < 0) return fail_with(ERROR_INVALID_PARAMETER);
  if (auto f = get_as<FileObject>(file)) {
    if (f->pipe) return fail_with(ERROR_INVALID_FUNCTION);
    off_t pos = ::lseek(f->fd, static_cast<off_t>(distance.QuadPart), whence);
    if (pos < 0) return fail_with(errno == EINVAL ? ERROR_NEGATIVE_SEEK : errno_to_win32(errno));
    if (new_pos) new_pos->QuadPart = pos;
    return TRUE;
  }
  // A device's position lives in its handle object, so moving it does not touch the device. From
  // position 4096, FILE_CURRENT with -512 gives 3584, while -5000 fails and leaves the position at
  // 4096. FILE_END is refused, as no size is known here.
  if (auto d = get_as<DeviceObject>(file)) {
    if (whence == SEEK_END) return fail_with(ERROR_INVALID_FUNCTION);
    LONGLONG base = whence == SEEK_SET ? 0 : static_cast<LONGLONG>(d->position);
    LONGLONG pos = base + distance.QuadPart;
    if (pos < 0) return fail_with(ERROR_NEGATIVE_SEEK);
    d->position = static_cast<std::uint64_t>(pos);
    if (new_pos) new_pos->QuadPart = pos;
    return TRUE;
  }
  return fail_with(ERROR_INVALID_HANDLE);
}

// Works for files only: a device handle fails with ERROR_INVALID_HANDLE.
BOOL GetFileSizeEx(HANDLE file, PLARGE_INTEGER size) {
  auto f = get_as<FileObject>(file);
  if (!f) return fail_with(ERROR_INVALID_HANDLE);
  struct stat st{};
  if (::fstat(f->fd, &st) != 0) return fail_with(errno_to_win32(errno));
  size->QuadPart = st.st_size;
  return TRUE;
}

BOOL DeleteFileA(LPCSTR name) {
  std::string path = linux_path(name);
  if (::unlink(path.c_str()) != 0) return fail_with(open_error(errno, path));
  return TRUE;
}

BOOL DeleteFileW(LPCWSTR name) { return DeleteFileA(to_utf8(name).c_str()); }

BOOL MoveFileExA(LPCSTR from, LPCSTR to, DWORD flags) {
  std::string src = linux_path(from);
  std::string dst = linux_path(to);
  struct stat st{};
  // rename on Linux replaces an existing target, so without MOVEFILE_REPLACE_EXISTING the target
  // is looked for first.
  if (!(flags & MOVEFILE_REPLACE_EXISTING) && ::stat(dst.c_str(), &st) == 0) return fail_with(ERROR_ALREADY_EXISTS);
  // A kill at this point leaves both the source and the old target as they were, which is the
  // state before the rename.
  crash_point("rename " + dst);
  if (::rename(src.c_str(), dst.c_str()) != 0) return fail_with(open_error(errno, src));
  if (flags & MOVEFILE_WRITE_THROUGH) {
    // The rename itself must reach the disk: flush the folder that holds the name.
    std::string copy = dst;
    int dir = ::open(::dirname(copy.data()), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      ::fsync(dir);
      ::close(dir);
    }
  }
  return TRUE;
}

BOOL MoveFileExW(LPCWSTR from, LPCWSTR to, DWORD flags) {
  return MoveFileExA(to_utf8(from).c_str(), to_utf8(to).c_str(), flags);
}

BOOL CreateDirectoryA(LPCSTR name, LPSECURITY_ATTRIBUTES sa) {
  std::string path = linux_path(name);
  // EEXIST is handled here because errno_to_win32 would turn it into ERROR_FILE_EXISTS, whereas
  // Windows reports ERROR_ALREADY_EXISTS for folders.
  if (::mkdir(path.c_str(), 0755) != 0) return fail_with(errno == EEXIST ? ERROR_ALREADY_EXISTS : open_error(errno, path));
  return TRUE;
}

HANDLE GetStdHandle(DWORD which) { return std_handle(which); }

BOOL SetStdHandle(DWORD which, HANDLE handle) {
  int target = which == STD_INPUT_HANDLE ? 0 : which == STD_OUTPUT_HANDLE ? 1 : which == STD_ERROR_HANDLE ? 2 : -1;
  if (target < 0) return fail_with(ERROR_INVALID_PARAMETER);
  // The process's real descriptor follows the handle, so printf and the console
  // log sink write where Windows would. An unusable handle leaves it as it is.
  auto f = get_as<FileObject>(handle);
  if (!f) return fail_with(ERROR_INVALID_HANDLE);
  // dup2 makes target a second reference to the same open file, so the handle can be closed later
  // without cutting the stream. A handle from GetStdHandle follows along, as it stores just the
  // descriptor number.
  if (f->fd != target && ::dup2(f->fd, target) < 0) return fail_with(errno_to_win32(errno));
  return TRUE;
}

BOOL LockFileEx(HANDLE file, DWORD flags, DWORD reserved, DWORD bytes_low, DWORD bytes_high, LPOVERLAPPED overlapped) {
  auto f = get_as<FileObject>(file);
  if (!f || f->pipe) return fail_with(ERROR_INVALID_HANDLE);
  // Only the form that does not wait is supported, and the start of the range comes from
  // overlapped, so it must be given.
  if (!overlapped || !(flags & LOCKFILE_FAIL_IMMEDIATELY)) return fail_with(ERROR_INVALID_PARAMETER);
  // Open-file-description locks: owned by the handle, as on Windows, not by the process.
  struct flock range {};
  // F_OFD_SETLK requires l_pid to be 0, which the empty initialiser above provides.
  range.l_type = (flags & LOCKFILE_EXCLUSIVE_LOCK) ? F_WRLCK : F_RDLCK;
  range.l_whence = SEEK_SET;
  // Joins two 32-bit halves: OffsetHigh 1 with Offset 0 is 4294967296.
  const std::uint64_t start = (static_cast<std::uint64_t>(overlapped->OffsetHigh) << 32) | overlapped->Offset;
  const std::uint64_t length = (static_cast<std::uint64_t>(bytes_high) << 32) | bytes_low;
  // Also keeps INT64_MAX - start below from wrapping around.
  if (start > static_cast<std::uint64_t>(INT64_MAX)) return fail_with(ERROR_INVALID_PARAMETER);
  range.l_start = static_cast<off_t>(start);
  // A range beyond what Linux can name reaches to the end of every file (length 0).
  range.l_len = length > static_cast<std::uint64_t>(INT64_MAX) - start ? 0 : static_cast<off_t>(length);
  if (::fcntl(f->fd, F_OFD_SETLK, &range) != 0)
    return fail_with(errno == EAGAIN || errno == EACCES ? ERROR_LOCK_VIOLATION : errno_to_win32(errno));
  return TRUE;
}

// The size hint is not used. On failure neither output handle is written.
BOOL CreatePipe(PHANDLE read, PHANDLE write, LPSECURITY_ATTRIBUTES sa, DWORD size) {
  if (api_fault("CreatePipe")) return FALSE;
  int fds[2];
  // Close-on-exec: a child gets only the ends handed to it as standard handles.
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail_with(errno_to_win32(errno));
  auto r = std::make_shared<FileObject>();
  r->fd = fds[0];
  // Makes FlushFileBuffers succeed without a sync and makes SetFilePointerEx and LockFileEx refuse
  // this handle.
  r->pipe = true;
  auto w = std::make_shared<FileObject>();
  w->fd = fds[1];
  w->pipe = true;
  *read = put_object(std::move(r));
  *write = put_object(std::move(w));
  return TRUE;
}
