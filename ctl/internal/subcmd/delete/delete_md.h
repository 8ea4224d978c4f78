// Removal of a drive group that the tool keeps for a Linux md array (ids above
// the service's): it leaves the local md configuration, not the service.
#pragma once

#include "internal/app/app.h"

#include <cstdint>

namespace kavroctl::subcmd {

CmdError delete_md_drive_group(App& app, uint32_t dg_id);

}  // namespace kavroctl::subcmd
