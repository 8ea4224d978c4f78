// The emulated Windows storage stack of the emulated machine: NVMe controllers
// (identify data, SMART log, features, a trim that zeroes), the disks Windows
// shows (NVMe namespaces on the inbox driver, SCSI disks with their device-id
// descriptors, the system disk; a trim of a disk's ranges zeroes them, on a
// virtual drive's disk as Write Zeroes on its group), the device tree SetupAPI reports (driver
// properties, PCI locations, parent ports, compatible drivers), volumes with
// their extents, and the registry values and WMI classes of the machine.
//
// It comes up with the machine (a provider of emu/host) and is reached as the
// machine part "storage": StorageStack::current(). Devices are registered in the
// Win32 device registry, so every request gets its operation log and failure
// injection there; the stack adds a journal of state changes across devices
// (lock, dismount, attributes, driver moves, trims) so tests can check their
// order. Moving a controller between "inbox" and the kernel driver ("kavro")
// removes or restores its Windows disk and takes the controller into, or out
// of, the emulated kernel driver's held set; the disks the driver shows for
// virtual drives are disks of this stack too. Disk entries in the Win32 device
// registry are named as the disk (NVMe disks "<drive>.disk", controllers
// "<drive>.ctrl", volumes "volume<n>"). All members are
// thread-safe; listeners are called without the stack's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kavro/emu/disk_backend.h"
#include "kavro/emu/host_description.h"
#include "kavro/emu/image_file.h"
#include "kavro/emu/machine.h"

namespace kavro::emu::storage {

// One STORAGE_IDENTIFIER as a disk reports it.
struct Identifier {
  std::uint32_t code_set = 1;  // binary
  std::uint32_t type = 0;
  std::uint32_t association = 0;  // the device itself
  std::vector<std::uint8_t> bytes;
  // When set, the NextOffset the entry reports (a device that lies about it);
  // otherwise the entry's real length.
  std::optional<std::uint16_t> next_offset;
  // When set, the IdentifierSize the entry reports.
  std::optional<std::uint16_t> reported_size;
};

// A disk that is not an NVMe namespace (SCSI, SAS, SATA, the system disk, or a
// disk of the kernel driver).
struct DiskSpec {
  std::string name;            // unique
  std::string vendor = "EMU";  // goes into the interface path ("ven_...")
  std::string model = "Emulated Disk";
  std::string friendly_name;   // empty: vendor + " " + model
  std::string interface_path;  // empty: "\\?\scsi#disk&ven_<vendor>&prod_<model>#..."
  std::optional<std::uint32_t> number;  // the Windows disk number; empty: the next free one
  std::vector<std::string> extra_paths;  // further names the disk opens by
  std::string pdo_name;                  // empty: "\Device\EmuDisk<n>"
  std::uint32_t sector_size = 512;       // raw transfers start and end on whole sectors
  std::uint64_t size = 0;
  std::shared_ptr<ImageFile> image;  // null and no backend: reads give zeros, writes are refused
  // What stores the bytes when it is not `image` (a virtual drive's queues).
  std::shared_ptr<DiskBackend> backend;
  std::vector<Identifier> identifiers;
  int numa_node = 0;
  // Raw StorageDeviceIdProperty reply; when set it is answered instead of the
  // one built from `identifiers`.
  std::optional<std::vector<std::uint8_t>> raw_id_reply;
  // Raw StorageDeviceProperty reply, likewise.
  std::optional<std::vector<std::uint8_t>> raw_device_reply;
};

struct CompatDriver {
  std::string description;
  std::string inf_file;  // full path, e.g. "C:\Windows\INF\stornvme.inf"
};

struct VolumeExtent {
  std::string disk;  // disk name
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

struct VolumeState {
  std::string name;  // "\\?\Volume{...}\"
  bool locked = false;
  bool mounted = true;
};

class StorageStack {
 public:
  // The stack of the running machine (boots the machine); null without one.
  static std::shared_ptr<StorageStack> current();

  explicit StorageStack(Machine& machine);
  ~StorageStack();
  StorageStack(const StorageStack&) = delete;
  StorageStack& operator=(const StorageStack&) = delete;

  // Registers the machine's devices (called once by the provider).
  void boot();

  // NVMe drives, by the device names of the machine description.
  std::vector<std::string> nvme_names() const;
  // "inbox" or "kavro"; empty for an unknown drive.
  std::string nvme_driver(const std::string& name) const;
  // Moves a controller as DiInstallDevice does; -2 for an unknown drive.
  int set_nvme_driver(const std::string& name, bool kavro);
  // Paths of the controller's storage-port interface and of its disk.
  std::string nvme_controller_path(const std::string& name) const;
  std::string nvme_disk_path(const std::string& name) const;
  // Lets a test change the drive's identify data, SMART log or features.
  void edit_nvme(const std::string& name, const std::function<void(std::uint8_t* id_ctrl, std::uint8_t* id_ns,
                                                                    std::uint8_t* smart)>& edit);
  std::uint32_t nvme_feature(const std::string& name, std::uint32_t fid) const;
  void set_compatible_drivers(const std::string& name, std::vector<CompatDriver> drivers);
  void set_reboot_required(bool required);
  // The drive's backing image.
  std::shared_ptr<ImageFile> nvme_image(const std::string& name) const;

  using BindListener = std::function<void(const std::string& drive, bool kavro)>;
  void add_bind_listener(BindListener listener);

  // Disks. add_disk: 0, -17 name taken, -22 bad spec. The number is the disk's
  // Windows device number (\\.\PhysicalDriveN).
  int add_disk(DiskSpec spec, std::uint32_t* number = nullptr);
  int remove_disk(const std::string& name);
  std::string disk_path(const std::string& name) const;
  // The image behind a disk, by its device entry name (a disk's own name, or
  // "<drive>.disk" for an NVMe disk); null when none.
  std::shared_ptr<ImageFile> disk_image(const std::string& entry_name) const;
  std::optional<std::uint32_t> disk_number(const std::string& name) const;
  // Attribute bits (1 offline, 2 read-only) of a disk, NVMe disks included.
  std::uint64_t disk_attributes(const std::string& name) const;
  // Every disk Windows shows now (NVMe disks on the inbox driver by their drive
  // name, other disks by theirs), in name order: what the disk view lists.
  struct ShownDisk {
    std::string name;
    std::string path;  // the path a raw transfer opens
    std::uint64_t size = 0;
    int index = 0;     // unique per disk for the stack's life
    std::uint32_t sector_size = 512;  // raw transfers move whole sectors
  };
  std::vector<ShownDisk> shown_disks() const;
  // The system disk's name ("sysdisk").
  static constexpr const char* SYSTEM_DISK = "sysdisk";

  // Volumes. add_volume returns the volume's name ("\\?\Volume{...}\").
  std::string add_volume(const std::vector<VolumeExtent>& extents, const std::string& mount_point = "");
  int remove_volume(const std::string& name);
  std::vector<VolumeState> volumes() const;
  // Where Windows lives: its folder and the volume holding it. An empty folder
  // makes GetWindowsDirectoryW fail.
  void set_windows_directory(const std::string& dir);

  // Ordered record of state changes ("vol1: lock", "disk1: set read-only", ...).
  std::vector<std::string> journal() const;
  void clear_journal();

  // Registry values (key without "HKLM\", case-insensitive), as text.
  std::optional<std::string> registry_value(const std::string& key, const std::string& name) const;
  void set_registry_value(const std::string& key, const std::string& name, const std::string& value);
  void remove_registry_value(const std::string& key, const std::string& name);
  // WMI: one object per class; properties as text.
  void set_wmi(const std::string& cls, const std::string& property, const std::string& value);
  void remove_wmi_class(const std::string& cls);

  struct State;  // used by the emulated devices and Win32 functions

  const std::shared_ptr<State>& state() const { return state_; }

 private:
  Machine& machine_;
  std::shared_ptr<State> state_;
};

}  // namespace kavro::emu::storage
