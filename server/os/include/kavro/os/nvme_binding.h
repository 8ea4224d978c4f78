// NVMe controller discovery and driver binding.
//
// An NVMe drive becomes a physical drive by moving its controller from the inbox
// NVMe driver ("stornvme.inf") to the kernel driver ("Kavro NVMe Controller"),
// and goes back when the drive is deleted or refused. Controllers are named by the
// device path of their storage-port interface and found by NQN; lookups walk them
// in path order and the first match wins.
//
// Every move made through kavro_os_nvme_bind, kavro_os_nvme_unbind and
// kavro_os_nvme_unbind_devpath runs under nvme_bind_lock, a process-wide mutex,
// together with the shell commands around it. Which driver holds a controller is
// Windows state; nothing else is kept here.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "kavro/os/win.h"

namespace kavro::os {

inline constexpr const char* KAVRO_NVME_DRIVER_DESC = "Kavro NVMe Controller";

// Adds the paths of active controller interfaces on the kernel driver
// (`driver_bound`) or on the inbox driver. 0.
int kavro_os_nvme_list(std::set<std::string>& paths, bool driver_bound);
// 0 and the path of the controller with that NQN (trailing blanks of the wanted
// NQN ignored); -2 when none.
int kavro_os_nvme_get_devpath(const std::string& nqn, std::string& path, bool driver_bound);
int kavro_os_nvme_bind(const std::string& nqn);
int kavro_os_nvme_unbind(const std::string& nqn);
int kavro_os_nvme_unbind_devpath(const std::string& label, const std::string& path);
// Returns to the inbox driver every controller the kernel driver holds whose NQN
// is not among `configured` (start-up only; no lock, no shell commands). 0, or
// the code of the controller listing.
int kavro_os_nvme_unbind_unused(const std::vector<std::string>& configured);

// Moves one controller: bind true to the kernel driver, false to the inbox
// driver. 0 when no step failed (not a proof that it moved), -2 or -22.
int bind_nvme_driver(const wstring& path, bool bind);

// A Windows PCI location text ("PCI bus 3, device 0, function 0") as a packed
// PCI address (domain << 24 | bus << 16 | device << 8 | function); 0 when the
// text does not match.
void parse_pci_location(const wstring& location, std::uint64_t& bdf);
int get_bdf_by_nqn(const std::string& nqn, std::uint64_t& bdf, bool driver_bound);
// The PCI address of the bridge port above the controller.
int get_slot_bdf_by_nqn(const std::string& nqn, std::uint64_t& bdf, bool driver_bound);
int get_numa_node_by_nqn(const std::string& nqn, int& node);

}  // namespace kavro::os
