/*
 * Builds each path on install_root, which reads the environment on every call, so nothing is
 * cached and a changed variable shows in the next call.
 */
#include "pkg/common/install_paths.h"

#include <cstdlib>

namespace kavroctl::common {

std::filesystem::path install_root() {
  // A variable that is set but empty counts as unset; it would otherwise make the paths relative.
  const char* pf = std::getenv("ProgramFiles");
#ifdef _WIN32
  std::filesystem::path base = pf != nullptr && *pf != '\0' ? pf : "C:\\Program Files";
#else
  std::filesystem::path base = pf != nullptr && *pf != '\0' ? pf : "/opt";
#endif
  return base / "Stellamarch";
}

std::filesystem::path log_dir() { return install_root() / "logs"; }

std::filesystem::path kavro_server_bin() {
#ifdef _WIN32
  return install_root() / "bin" / "kavro_server.exe";
#else
  return install_root() / "bin" / "kavro_server";
#endif
}

std::filesystem::path event_l10n_path() { return install_root() / "l10n" / "en-us.json"; }

}  // namespace kavroctl::common
