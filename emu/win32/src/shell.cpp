// Shell folders: the Program Files folder of the emulated machine, with the
// product installed in it.
#include <sys/stat.h>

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

void make_dirs(const std::string& path) {
  std::string partial;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      if (!partial.empty()) ::mkdir(partial.c_str(), 0755);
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
}

}  // namespace

BOOL SHGetSpecialFolderPathA(HWND, LPSTR path, int csidl, BOOL) {
  if (!path || csidl != CSIDL_PROGRAM_FILES) return FALSE;
  std::string root = program_files();
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  if (root.size() >= MAX_PATH) return FALSE;
  // The product is installed on the emulated machine: its folders exist.
  for (const char* sub : {"conf", "logs", "l10n", "led_conf"}) make_dirs(root + "/Stellamarch/" + sub);
  install_product(root);
  std::memcpy(path, root.c_str(), root.size() + 1);
  return TRUE;
}
