// The product's kernel driver, emulated in user space behind its control device.
//
// At boot of the emulated machine it registers the control device (interface
// class GUID_DEVINTERFACE_KAVRO, device name EmuDriver::DEVICE) and is kept as the
// machine part "driver":
//   auto drv = kavro::emu::Machine::instance()->part<kavro::emu::EmuDriver>("driver");
// The device registry records every request (code, bytes in) and injects
// failures and late completions (DeviceRegistry::fail_next / pend_next with
// EmuDriver::DEVICE).
//
// It keeps: DMA memory (dma_memory.h) and its mappings; instance ids 0-31 shared
// by held NVMe controllers, block devices and IOCTL_ALLOC_ID; the NVMe controllers
// of the machine keyed by NQN, each on the inbox driver or held by this one;
// block devices over emulated Windows disks (found by PDO name); drive groups and
// virtual drives (each VD shows as an emulated disk, "vd<dg>_<vd>"); forced and
// doorbell forwarding; the PCI functions of the machine; a drive-event channel;
// the emulated controller of every instance (nvme_controller.h) that serves its
// I/O queues: over the controller's image, the block device's disk image, or for
// an allocated id a fake drive's sparse image of its own;
// the drive-group submitter (dg_submitter.h), the way raw transfers of a VD reach
// its group's queues: a VD's disk has no image, every transfer on it goes there
// (a trim as Write Zeroes).
// Usable drive size: the 4 KiB-aligned size less 64 MiB.
// One mutex guards the state; callbacks run without it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kavro/emu/driver/dma_memory.h"
#include "kavro/emu/driver/nvme_controller.h"
#include "kavro/emu/driver/pci_config_space.h"
#include "kavro/emu/disk_backend.h"
#include "kavro/emu/image_file.h"
#include "kavro/emu/machine.h"
#include "kavro/emu/win32/device.h"

namespace kavro::emu {

inline constexpr std::uint64_t META_RESERVED_BYTES = 64ull << 20;

// A drive's command time-out: an emulated controller aborts a command not
// completed within it. A drive-group caller waits at most twice as long.
inline constexpr std::chrono::seconds DRIVE_TIMEOUT{30};
inline constexpr std::chrono::seconds DRIVER_IO_TIMEOUT = 2 * DRIVE_TIMEOUT;

// What the driver reports as a drive's usable size.
constexpr std::uint64_t usable_size(std::uint64_t size) {
  std::uint64_t aligned = size & ~std::uint64_t{4095};
  return aligned > META_RESERVED_BYTES ? aligned - META_RESERVED_BYTES : 0;
}

struct DriveEvent {
  enum class Kind { ARRIVAL, REMOVAL };
  Kind kind;
  std::string device;  // host device name
  std::string nqn;
  int instance;        // -1 when the drive has none
};

// One security-protocol transfer for a drive (IOCTL_SED_SECURITY_SEND / _RECV).
struct SecurityTransfer {
  bool send;
  int instance;
  std::string device;  // host device name of the instance
  std::uint8_t protocol;
  std::uint16_t com_id;
  const std::uint8_t* data;  // send: the data
  std::uint32_t length;
  std::uint8_t* out;         // receive: the caller's buffer
  std::uint32_t out_length;
};

class DgSubmitter;

class EmuDriver : public win32::EmuDevice, public std::enable_shared_from_this<EmuDriver> {
 public:
  static constexpr const char* DEVICE = "kavro_ctl";
  static constexpr const char16_t* CONTROL_PATH =
      u"\\\\?\\root#kavro#0000#{952826e2-f467-4f78-bb22-a3efc86c4a1d}";
  static constexpr int MAX_INSTANCES = 32;
  static constexpr int MAX_DGS = 4;
  // What the driver reports of every NVMe controller it holds.
  static constexpr std::uint16_t NVME_DOORBELL_STRIDE = 4;
  static constexpr std::uint16_t MAX_TRANSFER_PAGES = 64;  // 256 KiB

  enum class InstanceKind { NONE, NVME, BLOCK, ALLOCATED };

  struct Controller {
    HostDevice desc;
    bool present = true;
    bool held = false;
    bool disabled = false;
    int instance = -1;
    int slot = 0;  // BAR slot
    std::uint64_t bar = 0;
  };
  struct Instance {
    InstanceKind kind = InstanceKind::NONE;
    std::string device;  // host device (NVMe) or disk device name (block)
    std::shared_ptr<ImageFile> image;
    bool dblfw = false;
    std::uint32_t dblfw_queues = 0;
    std::uint32_t dblfw_dg = 0;
    int resets = 0;
    std::shared_ptr<NvmeController> controller;
  };
  struct VirtualDrive {
    std::uint32_t dg_id;
    std::uint32_t vd_id;
    kavro::driver::VdCreatePayload payload;
    bool ready = false;
    bool resumed = false;
    std::string disk;  // device name of its emulated disk
  };

  explicit EmuDriver(Machine& machine);
  ~EmuDriver() override;

  // Registers the control device, the VD disks' owner and the PCI functions.
  static void provide(Machine& machine);

  DWORD ioctl(DWORD code, const void* in, DWORD in_size, void* out, DWORD out_size, DWORD* returned) override;

  // --- controllers (the storage stack moves them between drivers) ---
  // Takes the controller into the driver: its instance id, or -2 / -28.
  int take_controller(const std::string& nqn);
  // Gives it back to the inbox driver; its instance id is freed. 0 or -2.
  int release_controller(const std::string& nqn);
  std::optional<Controller> controller(const std::string& nqn) const;
  std::vector<Controller> controllers() const;
  bool forced_forwarding(const std::string& nqn) const;

  // How a virtual drive's Windows disk comes and goes. The emulated storage
  // stack (emu/storage) sets these once per process so that the disk answers
  // the storage queries like every other disk; without them a VD shows no disk
  // (its raw transfers still go through dg_submitter()). The disk's bytes go
  // through `backend`: the group's queues, never a file. `add` returns 0 or a
  // negative code. `image` gives the backing image of a disk the stack shows (by
  // its device entry name; null for a VD's disk), so that a block device can be
  // made over any drive's disk.
  struct VdDiskHooks {
    std::function<int(const std::string& name, const kavro::driver::VdCreatePayload& vd,
                      std::shared_ptr<DiskBackend> backend)>
        add;
    std::function<void(const std::string& name)> remove;
    std::function<std::shared_ptr<ImageFile>(const std::string& name)> image;
  };
  static void set_vd_disk_hooks(VdDiskHooks hooks);

  // --- drive events ---
  // Surprise removal / arrival of a drive: the controller leaves / comes back and
  // an event is posted to every subscriber; for a drive this driver holds it is
  // also raised as the driver's drive event to the programs registered for it
  // (drive_event_broadcast.h).
  int hot_remove(const std::string& device);
  int hot_add(const std::string& device);
  int subscribe(std::function<void(const DriveEvent&)> callback);
  void unsubscribe(int id);
  std::vector<DriveEvent> events() const;

  // --- state for tests and other emulated parts ---
  std::optional<Instance> instance(int id) const;
  // The controller serving instance `id`'s queues (faults are injected there), or null.
  std::shared_ptr<NvmeController> nvme_controller(int id) const;
  std::set<std::uint32_t> drive_groups() const;
  std::optional<VirtualDrive> virtual_drive(std::uint32_t key) const;
  std::vector<VirtualDrive> virtual_drives() const;
  std::optional<std::int32_t> pd_dg_id(const std::string& guid) const;
  DmaMemory& dma() { return *dma_; }
  // Raw transfers on a VD through its group's queues.
  DgSubmitter& dg_submitter() { return *submitter_; }
  std::shared_ptr<PciConfigSpace> pci_function(std::uint64_t address) const;
  void add_pci_function(std::uint64_t address, std::shared_ptr<PciConfigSpace> space);
  void set_security_handler(std::function<DWORD(const SecurityTransfer&)> handler);

 private:
  using Bytes = const std::uint8_t*;
  DWORD dispatch(DWORD code, Bytes in, DWORD in_size, std::uint8_t* out, DWORD out_size, DWORD* returned);
  DWORD service_irp(Bytes in, DWORD in_size, std::uint8_t* out, DWORD out_size, DWORD* returned);
  DWORD query(Bytes in, DWORD in_size, std::uint8_t* out, DWORD out_size, DWORD* returned);
  DWORD map(Bytes in, DWORD in_size, std::uint8_t* out, DWORD out_size, DWORD* returned);
  DWORD unmap(Bytes in, DWORD in_size);
  DWORD blk_create(Bytes in, DWORD in_size, std::uint8_t* out, DWORD out_size, DWORD* returned);
  DWORD internal_io(Bytes in, DWORD in_size, std::uint8_t* out, DWORD out_size, DWORD* returned);
  DWORD pci_config(bool write, Bytes in, DWORD in_size, std::uint8_t* out, DWORD out_size, DWORD* returned);
  DWORD security(bool send, Bytes in, DWORD in_size, std::uint8_t* out, DWORD out_size, DWORD* returned);
  DWORD vd_create(kavro::driver::VdCreatePayload& p);
  DWORD vd_destroy(std::uint32_t key);
  int alloc_instance_locked(InstanceKind kind, const std::string& device, std::shared_ptr<ImageFile> image);
  // Starts the controller of a new instance (driver_controllers.cpp); 0 or a negative errno.
  int attach_controller_locked(int id, std::uint32_t queues);
  std::uint32_t nvme_io_queues() const;
  void post(const DriveEvent& event);

  Machine& machine_;
  std::unique_ptr<DmaMemory> dma_;
  std::unique_ptr<DgSubmitter> submitter_;  // after dma_: it uses the DMA memory
  mutable std::mutex mu_;
  std::map<std::string, Controller> controllers_;  // by NQN
  std::set<std::string> forced_;                   // NQNs with forced forwarding
  std::array<Instance, MAX_INSTANCES> instances_{};
  std::map<std::uint32_t, std::uint64_t> dgs_;     // id -> blocks
  std::map<std::uint32_t, VirtualDrive> vds_;      // by key
  std::map<std::string, std::int32_t> pd_dg_ids_;
  std::map<std::uint64_t, std::shared_ptr<PciConfigSpace>> pci_;
  std::vector<DriveEvent> events_;
  std::map<int, std::function<void(const DriveEvent&)>> subscribers_;
  int next_subscriber_ = 1;
  std::function<DWORD(const SecurityTransfer&)> security_handler_;
};

}  // namespace kavro::emu
