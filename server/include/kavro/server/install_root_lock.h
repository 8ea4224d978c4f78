// One service per install root. A second kavro_server on the same root would
// serve the same drives and the same configuration beside the first, so a
// start-up holds an exclusive lock on "conf\kavro_server.lock" for as long as it
// runs; a second start cannot take it and refuses to start. The lock belongs
// to the open file: it goes with the object (or with the process, however it ends).
#pragma once

#include <string>

#include "kavro/server/win_service.h"

namespace kavro::server {

class InstallRootLock {
 public:
  InstallRootLock() = default;
  ~InstallRootLock();
  InstallRootLock(const InstallRootLock&) = delete;
  InstallRootLock& operator=(const InstallRootLock&) = delete;

  // 0 when held; -EBUSY when another start holds it; -EIO when the lock file
  // cannot be opened (the Windows error is left as the last error).
  int acquire();
  const std::string& path() const { return path_; }

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
  std::string path_;
};

}  // namespace kavro::server
