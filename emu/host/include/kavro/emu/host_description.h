// What the emulated machine consists of, as its YAML file describes it.
//
//   cpus: 8                       # processors the kernel driver reports
//   driver_version: "..."         # the kernel driver's version text
//   dma_kernel_pool: 256MiB       # the driver's kernel-pool pages (bounce pages, PRP lists)
//   dma_gpu_pool: 64MiB           # the pool the GPU program takes its own buffers from
//   devices:                      # drives, each backed by a sparse image file
//     - name: nvme0               # unique; also the image's default file name
//       kind: nvme                # nvme or scsi
//       size: 4GiB                # bytes, or a number with KiB/MiB/GiB/TiB
//       image: images/nvme0.img   # relative to the YAML file's folder
//       model / serial / firmware / nqn (nvme) / wwid (scsi)
//       pci: "0000:10:00.0"       # the drive's PCI function (nvme)
//       port: "0000:00:01.0"      # the slot port above it
//       slot: 1                   # physical slot number, -1 for none
//       numa_node: 0
//       props: {key: value}       # further device-tree properties
//   disk_view: disks              # show every disk as a file in this folder (FUSE),
//                                 # relative to the YAML file's folder; KAVRO_EMU_DISKS
//                                 # overrides it; absent: no view
//   wmi: {"Win32_ComputerSystem.Manufacturer": "..."}
//   registry: {'HKLM\...\GraphicsDrivers': {HwSchMode: "2"}}
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kavro::emu {

inline constexpr std::uint64_t NO_PCI_ADDR = ~std::uint64_t{0};

struct HostDevice {
  std::string name;
  std::string kind = "nvme";
  std::uint64_t size = 0;
  std::string image;  // absolute once loaded
  std::string model;
  std::string serial;
  std::string firmware;
  std::string nqn;
  std::string wwid;
  std::uint64_t pci_addr = NO_PCI_ADDR;   // packed: domain << 24 | bus << 16 | device << 8 | function
  std::uint64_t port_addr = NO_PCI_ADDR;
  int slot = -1;
  int numa_node = 0;
  std::map<std::string, std::string> props;
};

// Default pools: room for 128 drive-group commands of 1 MiB in flight, each with
// its PRP list page, and the GPU program's buffers.
inline constexpr std::uint64_t DEFAULT_DMA_KERNEL_POOL = 128 * ((1ull << 20) + 4096);
inline constexpr std::uint64_t DEFAULT_DMA_GPU_POOL = 64ull << 20;

struct HostDescription {
  int cpus = 8;
  std::string driver_version = "1.0.0.0-emu";
  std::uint64_t dma_kernel_pool = DEFAULT_DMA_KERNEL_POOL;  // bytes of usable pages
  std::uint64_t dma_gpu_pool = DEFAULT_DMA_GPU_POOL;
  std::vector<HostDevice> devices;
  std::string disk_view;  // absolute once loaded; empty: no disk view
  std::map<std::string, std::string> wmi;
  std::map<std::string, std::map<std::string, std::string>> registry;

  const HostDevice* find(const std::string& name) const;
};

// A machine of `nvme_count` NVMe drives of `nvme_size` bytes each, with the
// standard WMI facts and registry values.
HostDescription default_host_description(int nvme_count = 4, std::uint64_t nvme_size = 4ull << 30);

// 0, -2 (no file) or -22 (not a valid description, logged). Relative image paths
// are resolved against the file's folder.
int load_host_description(const std::string& path, HostDescription& out);
// 0 or the negated errno; written whole through a temporary file.
int save_host_description(const std::string& path, const HostDescription& desc);

// "0000:10:00.0" <-> packed PCI address; NO_PCI_ADDR for an unreadable text.
std::uint64_t parse_pci_addr(const std::string& text);
std::string pci_addr_text(std::uint64_t addr);
// "4GiB", "512MiB", "1048576" -> bytes; 0 for an unreadable text.
std::uint64_t parse_size(const std::string& text);

}  // namespace kavro::emu
