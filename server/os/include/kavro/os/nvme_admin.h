// NVMe admin commands through the Windows storage stack, for NVMe drives that the
// inbox NVMe driver serves: Identify, the SMART / health log, Get and Set
// Features, and a trim of the whole device.
//
// The handle operations take a handle the caller opened on the NVMe disk or
// controller; the path operations open and close the device themselves. Nothing
// is shared between calls, so any thread may call them at any time. Results: 0,
// or a negative code (-22 refused request or unusable reply, -5 refused feature
// request, -12 no memory, minus the Windows error when the path does not open).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "kavro/os/win.h"

namespace kavro::os {

inline constexpr std::size_t NVME_IDENTIFY_SIZE = 4096;
inline constexpr std::size_t NVME_SMART_LOG_SIZE = 512;
inline constexpr std::uint32_t NVME_FEAT_VOLATILE_WC = 6;

// Capability bits of kavro_os_nvme_get_caps.
inline constexpr std::uint64_t NVME_CAP_NS_MGMT = 0x01;
inline constexpr std::uint64_t NVME_CAP_DEALLOCATE = 0x02;
inline constexpr std::uint64_t NVME_CAP_DEALLOC_READS_ZERO = 0x04;
inline constexpr std::uint64_t NVME_CAP_WRITE_ZEROES = 0x08;
inline constexpr std::uint64_t NVME_CAP_COMPARE = 0x10;
inline constexpr std::uint64_t NVME_CAP_VWC = 0x20;

// Controller limits the PD checks read. On this platform none are known:
// kavro_os_nvme_get_info zeroes the record and sets queue_len to
// NVME_LIMITS_UNKNOWN.
struct NvmeCtrlLimits {
  std::uint32_t unused;
  std::uint32_t max_transfer_shift;  // largest transfer as a power of two of pages
  std::uint32_t lba_shift;
  std::uint32_t min_page_size;
  std::uint32_t queue_len;
};
inline constexpr std::uint32_t NVME_LIMITS_UNKNOWN = 0xDEADBEEF;

// Handle operations. `out` buffers hold NVME_IDENTIFY_SIZE or NVME_SMART_LOG_SIZE bytes.
int nvme_identify_ctrl(HANDLE handle, void* out);
int nvme_identify_ns(HANDLE handle, std::uint32_t nsid, void* out);
int nvme_get_smart_log(HANDLE handle, void* out);
int nvme_get_feature(HANDLE handle, std::uint32_t fid, std::uint32_t cdw11, std::uint32_t& cdw0);
int nvme_set_feature(HANDLE handle, std::uint32_t fid, std::uint32_t value);
int nvme_dealloc(HANDLE handle);

// Path operations (UTF-8 device paths).
int kavro_os_nvme_get_info(const std::string& path, std::string& nqn, std::string& model, std::string& serial,
                           std::string& fw_rev, std::uint64_t& capacity, std::string& transport,
                           NvmeCtrlLimits* limits = nullptr);
int kavro_os_nvme_get_caps(const std::string& path, std::uint64_t& caps);
int kavro_os_nvme_get_smart(const std::string& path, void* out);
int kavro_os_nvme_get_write_cache(const std::string& path, bool& enabled);
int kavro_os_nvme_set_write_cache(const std::string& path, std::uint32_t value);
int kavro_os_nvme_dealloc(const std::string& path);

// What the identify data say, read from the raw structures (no device needed).
// The drive's NQN: SUBNQN, or for a controller without one (empty SUBNQN or
// version 0) the NQN built from VID, SSVID, SN and MN; trailing spaces removed.
std::string nvme_nqn_from_identify(const std::uint8_t* ctrl);
// NSZE times the block size of the LBA format FLBAS selects (LBADS 0 counts as 512 bytes).
std::uint64_t nvme_capacity_from_identify(const std::uint8_t* ns);
// The controller bits of the capability set.
std::uint64_t nvme_ctrl_caps(const std::uint8_t* ctrl);
// The namespace bits of the capability set.
std::uint64_t nvme_ns_caps(const std::uint8_t* ns);

}  // namespace kavro::os
