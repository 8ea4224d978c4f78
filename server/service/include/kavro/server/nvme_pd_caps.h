// Whether an NVMe controller can serve as a physical drive, from the limits
// its identify data give (the PD create and replace checks).
#pragma once

#include <string>

#include "kavro/os/nvme_admin.h"

namespace kavro::server {

// Why the controller cannot serve as a drive; empty when it can, and when its
// limits were not read (queue_len NVME_LIMITS_UNKNOWN).
std::string check_nvme_pd_caps(const os::NvmeCtrlLimits& caps);

}  // namespace kavro::server
