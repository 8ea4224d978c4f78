/*
 * Keeps the md drive group configuration in a protobuf file and guards changes with a lock file
 * shared between processes. MdLock takes the lock in its constructor and reports failure through
 * locked() and error() instead of throwing. load_md_config and save_md_config do not lock by
 * themselves, so a caller that changes the configuration must hold one MdLock across load, change
 * and save, as delete_dg does.
 */
#include "internal/mdutil/md_config.h"

#include "internal/kvoutput/errors.h"
#include "pkg/common/atomic_file.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#ifdef _WIN32
#include "pkg/common/windows_headers.h"

#include <system_error>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

namespace kavroctl::mdutil {

namespace fs = std::filesystem;

#ifdef _WIN32
// The Windows form of the advisory lock: the whole file, exclusively, waiting
// for another holder as flock does; the lock ends with the handle.
MdLock::MdLock(const common::Host& host) {
  std::string path = host.path(MD_LOCK_PATH);
  // Going through u8string makes the path's bytes count as UTF-8 instead of the process code page.
  fs::path wide(std::u8string(path.begin(), path.end()));
  // Sharing read and write lets a second process open the file too and then wait in LockFileEx,
  // rather than fail here.
  HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    error_ = fmt::format("open {}: {}", MD_LOCK_PATH, std::system_category().message(GetLastError()));
    return;
  }
  OVERLAPPED whole{};
  if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole)) {
    error_ = fmt::format("lock {}: {}", MD_LOCK_PATH, std::system_category().message(GetLastError()));
    CloseHandle(h);
    return;
  }
  // Set only once the lock is held, so locked() cannot be true for a file that is merely open.
  handle_ = h;
}

MdLock::~MdLock() {
  if (handle_ != nullptr) {
    OVERLAPPED whole{};
    UnlockFileEx(handle_, 0, MAXDWORD, MAXDWORD, &whole);
    CloseHandle(handle_);
  }
}

bool MdLock::locked() const { return handle_ != nullptr; }
#else
MdLock::MdLock(const common::Host& host) {
  std::string path = host.path(MD_LOCK_PATH);
  // O_CLOEXEC keeps programs started meanwhile from inheriting the descriptor, since an inherited
  // copy would keep the flock alive after a crash of this process.
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    error_ = fmt::format("open {}: {}", MD_LOCK_PATH, std::strerror(errno));
    return;
  }
  while (::flock(fd_, LOCK_EX) != 0) {
    // A signal can interrupt the wait without any real failure, so the call is repeated.
    if (errno == EINTR) continue;
    // The message is built before close, which may change errno.
    error_ = fmt::format("lock {}: {}", MD_LOCK_PATH, std::strerror(errno));
    ::close(fd_);
    // Resetting the descriptor makes locked() false and stops the destructor from closing it a
    // second time.
    fd_ = -1;
    return;
  }
}

MdLock::~MdLock() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
}

bool MdLock::locked() const { return fd_ >= 0; }
#endif

common::Parsed<::kvapi::MDConfig> load_md_config(const common::Host& host) {
  using Result = common::Parsed<::kvapi::MDConfig>;
  std::string path = host.path(MD_CONFIG_PATH);
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::error_code ec;
    // Only a file known to be absent counts as an empty configuration. If the existence check
    // itself fails, ec is set and the open error is reported, so an unreadable configuration is
    // not taken for an empty one.
    if (!fs::exists(path, ec) && !ec) return Result();
    return Result::fail(fmt::format("open {}: {}", MD_CONFIG_PATH, std::strerror(errno)));
  }
  std::stringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return Result::fail(fmt::format("read {}: {}", MD_CONFIG_PATH, std::strerror(errno)));
  Result r;
  if (!r.value.ParseFromString(buf.str())) {
    return Result::fail(fmt::format("{}: cannot parse invalid wire-format data", MD_CONFIG_PATH));
  }
  return r;
}

std::string save_md_config(const common::Host& host, const ::kvapi::MDConfig& config) {
  std::string data;
  if (!config.SerializeToString(&data)) return "cannot encode the md configuration";
  std::error_code ec;
  fs::path dir = host.path(MD_CONFIG_DIR);
  // Mode 0755 is applied only to a directory created here; an existing one keeps its permissions.
  if (!fs::exists(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec) return fmt::format("mkdir {}: {}", MD_CONFIG_DIR, ec.message());
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec,
                    ec);
  }
  return common::write_file_atomic(host.path(MD_CONFIG_PATH), data);
}

CmdError delete_dg(const common::Host& host, uint32_t dg_id) {
  // Held until the function returns, so no other MdLock holder can change the file between the
  // load and the save.
  MdLock lock(host);
  if (!lock.locked()) return CmdError::plain(lock.error());
  auto config = load_md_config(host);
  if (!config.ok()) return kvoutput::general_error("Failed to load MD config");
  auto& dgs = *config.value.mutable_dg_map();
  auto it = dgs.find(dg_id);
  // Returning before the save leaves the file untouched when the group is unknown.
  if (it == dgs.end()) return kvoutput::non_exist_error("DG{} not found", dg_id);
  // The drives must go first, because their ids are read through the iterator that the group's
  // erase invalidates.
  for (const auto& [pd_id, nqn] : it->second.pds()) {
    config.value.mutable_pd_map()->erase(static_cast<uint32_t>(pd_id));
  }
  dgs.erase(it);
  std::string why = save_md_config(host, config.value);
  if (!why.empty()) return CmdError::plain(why);
  return {};
}

}  // namespace kavroctl::mdutil
