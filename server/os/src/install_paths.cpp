/*
 * Builds the fixed locations of configuration, logs and data below the Program Files folder. The
 * getters pass a suffix to install_path, which asks the system for the folder on each call and
 * caches nothing. They neither create a path nor check that it exists.
 */
#include "kavro/os/install_paths.h"

#include "kavro/os/win.h"
#include "os_log.h"

namespace kavro::os {

namespace {

#ifdef _WIN32
constexpr char SEP = '\\';
#else
constexpr char SEP = '/';
#endif

std::string program_files() {
  char buf[MAX_PATH + 1] = {};
  // FALSE asks for the path without creating the folder. On failure the empty result makes
  // install_path return a path that begins with the separator.
  if (!SHGetSpecialFolderPathA(nullptr, buf, CSIDL_PROGRAM_FILES, FALSE)) {
    os_log()->error("Failed to get the Program Files folder");
    return {};
  }
  return buf;
}

// Program Files followed by the suffix; the suffixes are written with '/' and
// take the platform's separator.
std::string install_path(const char* suffix) {
  std::string path = program_files() + "/Stellamarch" + suffix;
  for (auto& c : path)
    if (c == '/') c = SEP;
  return path;
}

}  // namespace

// This has no trailing separator, whereas get_log_dir and get_led_conf_dir end in one, so file
// names are appended differently.
std::string get_install_dir() { return install_path(""); }
std::string get_kavro_conf_path() { return install_path("/conf/kavro.conf"); }
std::string get_server_conf_path() { return install_path("/conf/kavroserver.conf"); }
std::string get_event_db_path() { return install_path("/conf/event.db"); }
std::string get_failure_journal_path() { return install_path("/conf/member_failures.journal"); }
std::string get_log_dir() { return install_path("/logs/"); }
std::string get_server_log_path() { return install_path("/logs/kavro_server.log"); }
std::string get_server_stdout_log_path() { return install_path("/logs/kavro_server.stdout.log"); }
std::string get_l10n_path() { return install_path("/l10n/en-us.json"); }
std::string get_led_conf_dir() { return install_path("/led_conf/"); }
std::string get_led_vendor_conf_path() { return install_path("/led_conf/vendor.yaml"); }
std::string get_server_lock_path() { return install_path("/conf/kavro_server.lock"); }

}  // namespace kavro::os
