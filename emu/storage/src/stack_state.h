// What the emulated storage stack keeps, shared by its devices and the Win32
// functions it implements. Guarded by State::mu.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kavro/emu/storage/storage_stack.h"
#include "kavro/emu/win32/device.h"
#include "kavro/emu/win32/win32.h"

namespace kavro::emu::storage {

// Private request: the NUMA node of the device behind a handle.
inline constexpr DWORD IOCTL_EMU_GET_NUMA_NODE = CTL_CODE(0x8000u, 0x901, METHOD_BUFFERED, FILE_ANY_ACCESS);
// A node of the device tree that is no device (a PCI port) is reached through an
// interface of this class at "\\?\emu-node#<instance id>".
inline constexpr GUID EMU_NODE_INTERFACE = {0x6b3a1f2e, 0x0c4d, 0x4e61, {0x9a, 0x51, 0x2e, 0x7d, 0x33, 0x10, 0x8c, 0x42}};

inline constexpr GUID DISK_INTERFACE = {0x53F56307, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};
inline constexpr GUID STORAGE_PORT_INTERFACE = {
    0x2ACCFE60, 0xC130, 0x11D2, {0xB0, 0x82, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};

inline constexpr DEVPROPKEY PKEY_FRIENDLY_NAME = {
    {0xa45c254e, 0xdf1c, 0x4efd, {0x80, 0x20, 0x67, 0xd1, 0x46, 0xa8, 0x50, 0xe0}}, 14};
inline constexpr DEVPROPKEY PKEY_LOCATION_INFO = {
    {0xa45c254e, 0xdf1c, 0x4efd, {0x80, 0x20, 0x67, 0xd1, 0x46, 0xa8, 0x50, 0xe0}}, 15};
inline constexpr DEVPROPKEY PKEY_DRIVER_DESC = {
    {0xa8b865dd, 0x2e3d, 0x4094, {0xad, 0x97, 0xe5, 0x93, 0xa7, 0x0c, 0x75, 0xd6}}, 4};
inline constexpr DEVPROPKEY PKEY_DRIVER_INF_PATH = {
    {0xa8b865dd, 0x2e3d, 0x4094, {0xad, 0x97, 0xe5, 0x93, 0xa7, 0x0c, 0x75, 0xd6}}, 5};
inline constexpr DEVPROPKEY PKEY_PARENT = {
    {0x4340a6c5, 0x93fa, 0x4706, {0x97, 0x2c, 0x7b, 0x64, 0x80, 0x08, 0xa5, 0xa7}}, 8};
inline constexpr DEVPROPKEY PKEY_INSTANCE_ID = {
    {0x78c34fc8, 0x104a, 0x4aca, {0x9e, 0xa4, 0x52, 0x4d, 0x52, 0x99, 0x6e, 0x57}}, 256};

inline constexpr const char* INBOX_DESC = "Standard NVM Express Controller";
inline constexpr const char* INBOX_INF = "stornvme.inf";
inline constexpr const char* KAVRO_DESC = "Kavro NVMe Controller";
inline constexpr const char* KAVRO_INF = "oem12.inf";

struct NvmeDrive {
  std::string name;
  HostDevice desc;
  int index = 0;
  std::shared_ptr<ImageFile> image;
  std::array<std::uint8_t, 4096> id_ctrl{};
  std::array<std::uint8_t, 4096> id_ns{};
  std::array<std::uint8_t, 512> smart{};
  std::map<std::uint32_t, std::uint32_t> features;
  std::vector<Identifier> identifiers;
  std::vector<CompatDriver> compat;
  bool kavro = false;
  bool present = true;  // false from a surprise removal until the drive returns
  std::uint32_t disk_number = 0;
  std::uint64_t attrs = 0;
};

struct Disk {
  DiskSpec spec;
  std::uint32_t number = 0;
  std::uint64_t attrs = 0;
  int index = 0;
};

struct Volume {
  std::string name;  // "\\?\Volume{...}\"
  std::string mount;
  std::vector<VolumeExtent> extents;
  bool locked = false;
  bool mounted = true;
  int index = 0;
};

struct StorageStack::State {
  mutable std::mutex mu;
  std::map<std::string, std::shared_ptr<NvmeDrive>> nvme;
  std::map<std::string, std::shared_ptr<Disk>> disks;
  std::vector<std::shared_ptr<Volume>> volumes;
  std::uint32_t next_disk_number = 0;
  int next_index = 0;
  int next_volume = 0;
  std::vector<std::string> journal;
  std::vector<BindListener> listeners;
  bool reboot_required = false;
  std::string windows_dir = "C:\\Windows";
  std::map<std::string, std::map<std::string, std::string>> registry;  // upper-case key -> name -> text
  std::map<std::string, std::map<std::string, std::string>> wmi;       // class -> property -> text

  void note(const std::string& line) { journal.push_back(line); }  // caller holds mu
};

// Helpers shared by the devices and the Win32 functions.
std::u16string u16(const std::string& text);
std::string u8(const std::u16string& text);
std::string upper(std::string text);

// The stack of the running machine, or null.
std::shared_ptr<StorageStack> running_stack();

// Registry entries of the stack's devices.
win32::DeviceEntry nvme_controller_entry(const std::shared_ptr<StorageStack::State>& st,
                                         const std::shared_ptr<NvmeDrive>& drive);
win32::DeviceEntry nvme_port_entry(const std::shared_ptr<NvmeDrive>& drive);
win32::DeviceEntry nvme_disk_entry(const std::shared_ptr<StorageStack::State>& st,
                                   const std::shared_ptr<NvmeDrive>& drive);
win32::DeviceEntry disk_entry(const std::shared_ptr<StorageStack::State>& st, const std::shared_ptr<Disk>& disk);
win32::DeviceEntry volume_entry(const std::shared_ptr<StorageStack::State>& st, const std::shared_ptr<Volume>& vol);

std::u16string nvme_controller_path(const NvmeDrive& d);
std::u16string nvme_disk_path(const NvmeDrive& d);
std::u16string disk_path(const Disk& d);
std::string volume_device_name(const Volume& v);  // without the trailing backslash

// Identify data of a drive built from its description.
void build_identify(NvmeDrive& drive);

}  // namespace kavro::emu::storage
