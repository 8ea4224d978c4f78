// Whether the service's process runs: a process whose executable's base name is
// exactly "kavro_server.exe" (byte-exact; on Linux also "kavro_server", the
// name of the program built there). The probe is injectable so tests can stand a
// fake service in for the process.
#pragma once

#include <functional>
#include <string>

namespace kavroctl::kvclient {

inline constexpr const char* SERVICE_PROCESS_NAME = "kavro_server.exe";
inline constexpr const char* SERVICE_PROCESS_NAME_LINUX = "kavro_server";

struct ProcessProbeResult {
  bool listed = false;  // the process list could be read
  bool found = false;   // a service process is among them
};
using ProcessProbe = std::function<ProcessProbeResult()>;

bool is_service_process_name(const std::string& base_name);
// Reads /proc/<pid>/exe of every process under `proc_root`.
ProcessProbeResult find_service_process(const std::string& proc_root = "/proc");

}  // namespace kavroctl::kvclient
