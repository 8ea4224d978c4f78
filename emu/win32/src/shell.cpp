// Shell folders: the Program Files folder of the emulated machine, with the
// product installed in it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>

#include "handles.h"
#include "kavro/emu/win32/win32.h"

namespace {

// The last folder of `path` gets `mode`, those above it 0755.
void make_dirs(const std::string& path, mode_t mode = 0755) {
  std::string partial;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      if (!partial.empty()) ::mkdir(partial.c_str(), i == path.size() ? mode : 0755);
    }
    if (i < path.size()) partial += path[i];
  }
}

std::string program_files() {
  const char* env = std::getenv("ProgramFiles");
  if (env && *env) return env;
  const char* home = std::getenv("HOME");
  return std::string(home && *home ? home : "/tmp") + "/.kavro/ProgramFiles";
}

// Owner-only: the file at `path` when it exists, or a new empty one when `create`.
void limit_to_owner(const std::string& path, mode_t mode, bool create) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (create ? O_CREAT : 0), mode);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0) ::fchmod(fd, st.st_mode & 0700);
  ::close(fd);
}

// Logs and events name drives, groups and their faults; other local users have
// no business reading them (a Windows install keeps them so by their folder's
// ACL). Existing ones from before are tightened too. The event database is
// created empty here so that it never exists with a wider mode; SQLite takes
// an empty file as a new database and gives its journal the database's mode.
void keep_private(const std::string& product) {
  namespace fs = std::filesystem;
  const std::string logs = product + "/logs";
  struct stat st {};
  if (::lstat(logs.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 077) != 0)
    ::chmod(logs.c_str(), st.st_mode & 0700);
  std::error_code ec;
  for (auto it = fs::directory_iterator(logs, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code kind;
    if (it->is_regular_file(kind)) limit_to_owner(it->path().string(), 0600, false);
  }
  limit_to_owner(product + "/conf/event.db", 0600, true);
  for (const char* side : {"-journal", "-wal", "-shm"}) limit_to_owner(product + "/conf/event.db" + side, 0600, false);
}

// What the installer lays down, put into an install root the first time this
// process uses it; files already there (an administrator's own) are kept.
void install_product(const std::string& root) {
  static std::mutex mutex;
  static std::set<std::string> installed;
  std::scoped_lock lock(mutex);
  if (!installed.insert(root).second) return;
  namespace fs = std::filesystem;
  const fs::path image(KAVRO_INSTALL_IMAGE);
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(image, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::path target = fs::path(root) / "Stellamarch" / it->path().lexically_relative(image);
    std::error_code step;
    if (fs::exists(fs::symlink_status(target, step))) continue;
    if (it->is_symlink(step)) fs::copy_symlink(it->path(), target, step);
    else if (it->is_directory(step)) fs::create_directories(target, step);
    else fs::copy_file(it->path(), target, step);
  }
  keep_private(root + "/Stellamarch");
}

}  // namespace

BOOL SHGetSpecialFolderPathA(HWND, LPSTR path, int csidl, BOOL) {
  if (!path || csidl != CSIDL_PROGRAM_FILES) return FALSE;
  std::string root = program_files();
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  if (root.size() >= MAX_PATH) return FALSE;
  // The product is installed on the emulated machine: its folders exist.
  for (const char* sub : {"conf", "l10n", "led_conf"}) make_dirs(root + "/Stellamarch/" + sub);
  make_dirs(root + "/Stellamarch/logs", 0700);
  install_product(root);
  std::memcpy(path, root.c_str(), root.size() + 1);
  return TRUE;
}
