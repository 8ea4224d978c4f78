// Shell folders: the Program Files folder of the emulated machine.
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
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

}  // namespace

BOOL SHGetSpecialFolderPathA(HWND, LPSTR path, int csidl, BOOL) {
  if (!path || csidl != CSIDL_PROGRAM_FILES) return FALSE;
  std::string root = program_files();
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  if (root.size() >= MAX_PATH) return FALSE;
  // The product is installed on the emulated machine: its folders exist.
  for (const char* sub : {"conf", "logs", "l10n", "led_conf"}) make_dirs(root + "/Stellamarch/" + sub);
  std::memcpy(path, root.c_str(), root.size() + 1);
  return TRUE;
}
