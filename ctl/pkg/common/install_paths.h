// Paths under the product's install folder: the environment variable ProgramFiles,
// then "Stellamarch". Without the variable: "C:\Program Files" on Windows, "/opt"
// elsewhere.
#pragma once

#include <filesystem>

namespace kavroctl::common {

std::filesystem::path install_root();
std::filesystem::path log_dir();
// The service program: bin/kavro_server.exe (bin/kavro_server off Windows).
std::filesystem::path kavro_server_bin();
// The event catalogue l10n/en-us.json.
std::filesystem::path event_l10n_path();

}  // namespace kavroctl::common
