// The md configuration of the drive groups that the tool keeps for Linux md
// arrays: "/etc/kavro/kavro_md.conf", one serialized kvapi::MDConfig without a
// header; a missing file is an empty configuration. Changes are made while
// holding the exclusive advisory lock on "/var/lock/kavro_md.lock" (MdLock), so
// two processes never lose each other's changes. Every path is taken under the
// host's root.
#pragma once

#include "internal/cmdline/cmd_error.h"
#include "pkg/common/host.h"
#include "pkg/common/parsed.h"

#include "kavroapi.pb.h"

#include <cstdint>
#include <string>

namespace kavroctl::mdutil {

inline constexpr const char* MD_CONFIG_DIR = "/etc/kavro";
inline constexpr const char* MD_CONFIG_PATH = "/etc/kavro/kavro_md.conf";
inline constexpr const char* MD_LOCK_PATH = "/var/lock/kavro_md.lock";

// Holds the exclusive lock on the lock file for its lifetime.
class MdLock {
 public:
  explicit MdLock(const common::Host& host);
  ~MdLock();
  MdLock(const MdLock&) = delete;
  MdLock& operator=(const MdLock&) = delete;

  bool locked() const;
  const std::string& error() const { return error_; }

 private:
#ifdef _WIN32
  void* handle_ = nullptr;  // the lock file's HANDLE, held with its lock
#else
  int fd_ = -1;
#endif
  std::string error_;
};

common::Parsed<::kvapi::MDConfig> load_md_config(const common::Host& host);
// Written whole to a temporary file, flushed and renamed over the old one, so a
// crash never leaves the file empty or half written. Empty text on success.
std::string save_md_config(const common::Host& host, const ::kvapi::MDConfig& config);
// Removes the drive group and its drives: code 9 "Failed to load MD config",
// code 5 "DG%d not found", or the save's plain error.
CmdError delete_dg(const common::Host& host, uint32_t dg_id);

}  // namespace kavroctl::mdutil
