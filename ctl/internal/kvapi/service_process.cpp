/*
 * Scans a /proc-style folder for a process whose executable bears a service name, keeping "could
 * not look" apart from "looked and found none".
 */
#include "internal/kvapi/service_process.h"

#include <cctype>
#include <filesystem>

namespace kavroctl::kvclient {

namespace fs = std::filesystem;

bool is_service_process_name(const std::string& base_name) {
#ifdef _WIN32
  return base_name == SERVICE_PROCESS_NAME;
#else
  return base_name == SERVICE_PROCESS_NAME || base_name == SERVICE_PROCESS_NAME_LINUX;
#endif
}

ProcessProbeResult find_service_process(const std::string& proc_root) {
  ProcessProbeResult r;
  std::error_code ec;
  fs::directory_iterator it(proc_root, ec);
  if (ec) return r;
  r.listed = true;
  for (const auto& entry : it) {
    std::string pid = entry.path().filename().string();
    // /proc also holds entries such as "self" and "meminfo"; process folders are named by number.
    if (pid.empty() || !std::isdigit(static_cast<unsigned char>(pid[0]))) continue;
    std::error_code link_ec;
    // Processes of other users cannot be read without rights; they are not ours to see.
    fs::path exe = fs::read_symlink(entry.path() / "exe", link_ec);
    if (link_ec) continue;
    // Only the link target's last part counts, so the install folder does not matter.
    if (is_service_process_name(exe.filename().string())) {
      r.found = true;
      return r;
    }
  }
  return r;
}

}  // namespace kavroctl::kvclient
