#include "kavro/server/nvme_pd_caps.h"

#include <cstdint>

namespace kavro::server {

std::string check_nvme_pd_caps(const os::NvmeCtrlLimits& caps) {
  if (caps.queue_len == os::NVME_LIMITS_UNKNOWN) return {};
  const uint32_t mdts = caps.max_transfer_shift;
  if (mdts >= 1 && mdts <= 4) return "MDTS is too small: " + std::to_string(1u << mdts) + " pages";
  if (caps.min_page_size != 0) return "MPSMIN is not supported: " + std::to_string(caps.min_page_size);
  if (caps.queue_len <= 255) return "queue len is too small: " + std::to_string(caps.queue_len);
  if (caps.lba_shift != 9 && caps.lba_shift != 12) {
    // A shift of 64 or more cannot be a block size; show it as the driver would not.
    const uint64_t size = caps.lba_shift < 64 ? (uint64_t{1} << caps.lba_shift) : 0;
    return "LBA size is not supported: " + std::to_string(size);
  }
  return {};
}

}  // namespace kavro::server
