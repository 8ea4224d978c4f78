// The NVMe namespace inventory of the disks Windows shows through the inbox NVMe
// driver, keyed by subsystem NQN, and the lookup of the Windows disk that shows a
// virtual drive.
//
// The inventory is rebuilt on every call and never cached; each caller fills a
// fresh NvmeDiskList of its own.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>

namespace kavro::os {

struct NvmeNsInfo {
  std::string name;  // always "ns"
  int nsid = 0;      // always 1: Windows shows one disk per namespace
  std::string wwid;
  std::uint64_t size = 0;  // disk length in bytes
  std::string path;        // the disk's interface path
};

struct NvmeCtrlInfo {
  std::string name;       // always "ctrl"
  std::string address;    // "%.4x:%.2x:%.2x.%.1x"
  std::string transport;  // "pcie"
  std::string path;       // the disk's interface path
  int numa_node = -1;
};

struct NvmeSubsysInfo {
  std::string nqn;
  std::string model;
  std::string serial;
  std::string fw_rev;
  std::map<int, NvmeNsInfo> namespaces;
  std::map<std::string, NvmeCtrlInfo> controllers;

  // The first controller in key order: its address (empty when none) and NUMA node (-1).
  std::string first_ctrl_address() const;
  int first_ctrl_numa_node() const;
  // False when some controller's transport is exactly "pcie".
  bool has_no_pcie_ctrl() const;
};

struct NvmeDiskList {
  std::map<std::string, NvmeSubsysInfo> subsystems;             // by NQN
  std::map<std::string, std::pair<std::string, int>> index;     // disk WWID -> {NQN, nsid}
};

// 0, or the negative code of the disk listing.
int list_nvme_disks(NvmeDiskList& list);
// "\\.\PHYSICALDRIVE<n>" of the kernel driver's disk that shows the virtual drive
// with this NQN, its interface path when the number cannot be read, or "N/A".
void get_vd_physicaldrive(const std::string& nqn, std::string& text);
bool wwid_match(const std::string& found, const std::string& wanted);

}  // namespace kavro::os
