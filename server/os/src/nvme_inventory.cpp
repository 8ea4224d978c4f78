/*
 * Builds an inventory of NVMe disks and finds the Windows drive name of a disk from its nqn.
 * list_nvme_disks identifies each disk path, then uses the nqn it reports to fetch the PCI address
 * and NUMA node through the binding code, and stores the result per nqn with an index by wwid.
 * get_vd_physicaldrive goes the other way, opening disks until wwid_match accepts one.
 */
#include "kavro/os/nvme_inventory.h"

#include <cstdio>
#include <set>

#include "device_open.h"
#include "kavro/os/disk_identity.h"
#include "kavro/os/nvme_admin.h"
#include "kavro/os/nvme_binding.h"
#include "os_log.h"

namespace kavro::os {

namespace {

// Unpacks the layout made by parse_pci_location: 0x3B0000 becomes "0000:3b:00.0".
std::string pci_text(std::uint64_t bdf) {
  char text[64] = {};
  std::snprintf(text, sizeof(text), "%.4x:%.2x:%.2x.%.1x", static_cast<unsigned>((bdf >> 24) & 0x1FFFF),
                static_cast<unsigned>((bdf >> 16) & 0xFF), static_cast<unsigned>((bdf >> 8) & 0xFF),
                static_cast<unsigned>(bdf & 0xFF));
  return text;
}

}  // namespace

std::string NvmeSubsysInfo::first_ctrl_address() const {
  return controllers.empty() ? std::string() : controllers.begin()->second.address;
}

// -1 stands for an unknown node, the same value list_nvme_disks stores when the lookup fails.
int NvmeSubsysInfo::first_ctrl_numa_node() const {
  return controllers.empty() ? -1 : controllers.begin()->second.numa_node;
}

// Also true for a subsystem without controllers, as the loop then finds nothing.
bool NvmeSubsysInfo::has_no_pcie_ctrl() const {
  for (const auto& [name, ctrl] : controllers)
    if (ctrl.transport == "pcie") return false;
  return true;
}

// Adds to list without clearing it. A disk that fails identification, the address lookup or the
// disk query is skipped and the rest continue; a missing NUMA node is tolerated.
int list_nvme_disks(NvmeDiskList& list) {
  std::set<std::string> disks;
  int rc = list_disk_interfaces(disks, false, true);
  if (rc < 0) {
    os_log()->error("Failed to list disks");
    return rc;
  }
  for (const auto& path : disks) {
    std::string nqn, model, serial, fw, transport;
    std::uint64_t capacity = 0;
    if (kavro_os_nvme_get_info(path, nqn, model, serial, fw, capacity, transport) != 0) {
      os_log()->debug("Failed to identify nvme ctrl/ns: {}", path);
      continue;
    }
    std::uint64_t bdf = 0;
    // The false flag limits the lookup to controllers on the inbox driver, so a disk whose nqn is
    // not found there is left out.
    if (get_bdf_by_nqn(nqn, bdf, false) != 0) {
      os_log()->warn("Failed to get slot bdf: {}", nqn);
      continue;
    }
    int numa = -1;
    if (get_numa_node_by_nqn(nqn, numa) != 0) numa = -1;
    NvmeCtrlInfo ctrl{"ctrl", pci_text(bdf), transport, path, numa};

    std::string wwid, product;
    std::uint64_t length = capacity;
    bool is_nvme = false;
    if (get_disk_info(path, wwid, product, length, is_nvme) != 0) {
      os_log()->warn("Failed to get disk info: {}", path);
      continue;
    }
    // A product name from the disk query takes precedence over the model from the identify step.
    if (!product.empty()) model = product;
    NvmeNsInfo ns{"ns", 1, wwid, length, path};

    NvmeSubsysInfo& subsys = list.subsystems[nqn];
    subsys.nqn = nqn;
    subsys.model = model;
    subsys.serial = serial;
    subsys.fw_rev = fw;
    subsys.namespaces = {{1, ns}};
    subsys.controllers = {{"ctrl", ctrl}};
    list.index[wwid] = {nqn, 1};
  }
  return 0;
}

// Pass text in empty, since both fallbacks fill it only when it is. Device number 2 gives
// \\.\PHYSICALDRIVE2; if the number cannot be read, the interface path is used, and without a
// match "N/A".
void get_vd_physicaldrive(const std::string& nqn, std::string& text) {
  std::set<std::string> disks;
  list_disk_interfaces(disks, true, false);
  for (const auto& path : disks) {
    ScopedHandle disk(open_device(path, GENERIC_READ | GENERIC_WRITE));
    if (!disk.valid()) continue;
    std::string wwid;
    if (scsi_get_dev_wwid(disk.get(), wwid) != 0 || !wwid_match(wwid, nqn)) continue;
    STORAGE_DEVICE_NUMBER number{};
    DWORD returned = 0;
    if (DeviceIoControl(disk.get(), IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &number, sizeof(number), &returned,
                        nullptr))
      text = "\\\\.\\PHYSICALDRIVE" + std::to_string(number.DeviceNumber);
    else
      os_log()->error("error: {}", GetLastError());
    if (text.empty()) text = path;
    break;
  }
  if (text.empty()) text = "N/A";
}

// Accepts equality, a leading 'i' in found where wanted has another first character ("iqn.x"
// matches "nqn.x"), or wanted preceded by exactly 12 other characters.
bool wwid_match(const std::string& found, const std::string& wanted) {
  if (found == wanted) return true;
  if (!found.empty() && found[0] == 'i' && !wanted.empty() && found.compare(1, std::string::npos, wanted, 1) == 0)
    return true;
  if (found.size() >= 12 && found.compare(12, std::string::npos, wanted) == 0) return true;
  return false;
}

}  // namespace kavro::os
