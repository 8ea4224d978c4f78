/*
 * Emulates a kernel driver as a registered device: ioctl() hands each control code to dispatch(),
 * which answers from the tables of controllers, instances, drive groups and virtual drives or
 * passes the work to the DMA memory and the submitter. The tables are shared under mu_, while the
 * security handler, disk hooks and event callbacks run with it released. A controller must be
 * taken before it has an instance, and a group must exist before its virtual drives. Hot removal
 * and return change the controller's state first, then tell subscribers and the broadcast through
 * post().
 */
#include "kavro/emu/driver/emu_driver.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "kavro/emu/driver/dg_submitter.h"
#include "kavro/emu/driver/emu_device_mapper.h"
#include "kavro/emu/win32/win32.h"
#include "drive_event_broadcast.h"

namespace kavro::emu {

using namespace kavro::driver;
using win32::DeviceEntry;
using win32::DeviceInterface;
using win32::DeviceRegistry;
using win32::DevProperty;

namespace {

// {952826E2-F467-4F78-BB22-A3EFC86C4A1D}: the class the control device registers under.
constexpr GUID CONTROL_CLASS = {0x952826E2, 0xF467, 0x4F78, {0xBB, 0x22, 0xA3, 0xEF, 0xC8, 0x6C, 0x4A, 0x1D}};
// DEVPKEY_Device_PDOName.
constexpr DEVPROPKEY PDO_NAME = {{0xA45C254E, 0xDF1C, 0x4EFD, {0x80, 0x20, 0x67, 0xD1, 0x46, 0xA8, 0x50, 0xE0}}, 16};

// The text ends at the first zero byte or at the end of the field, so a completely filled field
// needs no terminator.
std::string field_text(const char* field, std::size_t size) { return std::string(field, strnlen(field, size)); }

// Cuts text that is too long and zeroes the rest. Text of N or more characters leaves no
// terminator, which field_text copes with when reading.
template <std::size_t N>
void put_field(char (&field)[N], const std::string& text) {
  std::memset(field, 0, N);
  std::memcpy(field, text.data(), std::min(N, text.size()));
}

// Copies the record out of the buffer, so the input needs no particular alignment. Input longer
// than the record is accepted: internal_io and service_irp find their data in the bytes after it.
template <typename T>
bool read_record(const std::uint8_t* in, DWORD in_size, T& out) {
  if (!in || in_size < sizeof(T)) return false;
  std::memcpy(&out, in, sizeof(T));
  return true;
}

// What backs the disk Windows shows for a virtual drive: raw transfers on the
// group's queues. Once the VD is destroyed, the submitter refuses them; once the
// driver is gone, so does this.
class VdBackend : public DiskBackend {
 public:
  VdBackend(std::weak_ptr<EmuDriver> driver, std::uint32_t key) : driver_(std::move(driver)), key_(key) {}
  DWORD read(std::uint64_t offset, void* buffer, std::uint64_t length) override {
    return transfer({DgSubmitter::Kind::READ, offset, buffer, length, false});
  }
  DWORD write(std::uint64_t offset, const void* buffer, std::uint64_t length, bool write_through) override {
    // A transfer has a single buffer pointer for both directions, so a write has to drop the const
    // here.
    return transfer({DgSubmitter::Kind::WRITE, offset, const_cast<void*>(buffer), length, write_through});
  }
  DWORD flush() override { return transfer({DgSubmitter::Kind::FLUSH, 0, nullptr, 0, false}); }
  // Write Zeroes, not deallocation: the engine keeps deallocation advisory on
  // RAID5/6, and a trimmed range must read back zeros in every mode.
  DWORD trim(std::uint64_t offset, std::uint64_t length) override {
    return transfer({DgSubmitter::Kind::WRITE_ZEROES, offset, nullptr, length, false});
  }

 private:
  DWORD transfer(const DgSubmitter::Transfer& t) {
    // The locked pointer keeps the driver, and with it the submitter, alive until this transfer
    // has returned.
    auto drv = driver_.lock();
    return drv ? drv->dg_submitter().transfer(key_, t) : ERROR_NOT_READY;
  }
  std::weak_ptr<EmuDriver> driver_;
  std::uint32_t key_;
};

// Equal texts give equal numbers within one run. The standard does not promise the same value in
// another run or with another library, so the result must not be stored or compared across them.
std::uint64_t serial_number(const std::string& text) {
  return std::hash<std::string>{}(text);
}

}  // namespace

// Works in two passes because the DMA memory needs the number of controllers before it can give
// any of them a BAR address. The first pass numbers the usable NVMe devices, the second fills in
// addresses and PCI functions.
EmuDriver::EmuDriver(Machine& machine) : machine_(machine) {
  int slot = 0;
  for (const auto& d : machine.description().devices) {
    // Without an NQN a controller has no key in the table, so it is passed over and uses no slot.
    // With an NVMe drive, a disk and another NVMe drive in the description, the two NVMe drives
    // get slots 0 and 1.
    if (d.kind != "nvme" || d.nqn.empty()) continue;
    Controller c;
    c.desc = d;
    c.slot = slot++;
    controllers_[d.nqn] = c;
  }
  dma_ = std::make_unique<DmaMemory>(slot, machine.description().dma_kernel_pool, machine.description().dma_gpu_pool);
  // The submitter is built on the DMA memory, so that has to exist first.
  submitter_ = std::make_unique<DgSubmitter>(*dma_, machine.description().cpus);
  for (auto& [nqn, c] : controllers_) {
    c.bar = dma_->bar_paddr(c.slot);
    if (c.desc.pci_addr != NO_PCI_ADDR)
      pci_[c.desc.pci_addr] = PciConfigSpace::nvme_endpoint(c.bar, serial_number(c.desc.serial));
    // Controllers may share a port; the first one creates its config space and the others find it
    // there. The number passed on is the slot from the description, not the BAR index in c.slot.
    if (c.desc.port_addr != NO_PCI_ADDR && !pci_.count(c.desc.port_addr))
      pci_[c.desc.port_addr] = PciConfigSpace::downstream_port(c.desc.slot);
  }
}

// Defined here, where the DgSubmitter type is complete, as deleting through a unique_ptr requires.
EmuDriver::~EmuDriver() = default;

// The driver has to be owned by a shared_ptr, because vd_create hands weak_from_this() to the
// disks it makes.
void EmuDriver::provide(Machine& machine) {
  auto drv = std::make_shared<EmuDriver>(machine);
  // A failure is only logged: the device is still registered, so programs can open it and get
  // their errors from the single calls.
  if (!drv->dma_->ok()) spdlog::default_logger()->error("emulated driver: no DMA memory");
  DeviceEntry e;
  e.name = DEVICE;
  e.device = drv;
  e.instance_id = "ROOT\\KAVRO\\0000";
  e.interfaces.push_back(DeviceInterface{CONTROL_CLASS, CONTROL_PATH, true});
  DeviceRegistry::instance().add(std::move(e));
  machine.set_part("driver", drv);
  // Helper programs that talk to the kernel's device mapper are emulated too.
  EmuDeviceMapper::provide(machine);
  // Controllers the description puts under this driver are held from the start.
  for (const auto& c : drv->controllers())
    if (c.desc.props.count("driver") && c.desc.props.at("driver") == "kavro") drv->take_controller(c.desc.nqn);
}

// Zeroes the returned size before dispatching, so a handler sets it only when it has output to
// report. The result is 0 or a Win32 error code.
DWORD EmuDriver::ioctl(DWORD code, const void* in, DWORD in_size, void* out, DWORD out_size, DWORD* returned) {
  *returned = 0;
  return dispatch(code, static_cast<Bytes>(in), in_size, static_cast<std::uint8_t*>(out), out_size, returned);
}

// Handlers check the buffer sizes before they touch the buffers. Short requests are handled in
// place, longer ones in their own methods; those that use the tables take mu_ themselves, so it
// must not be held on entry.
DWORD EmuDriver::dispatch(DWORD code, Bytes in, DWORD in_size, std::uint8_t* out, DWORD out_size, DWORD* returned) {
  auto u32_in = [&](std::uint32_t& v) { return read_record(in, in_size, v); };
  auto put_u32 = [&](std::uint32_t v) -> DWORD {
    if (!out || out_size < 4) return ERROR_INSUFFICIENT_BUFFER;
    std::memcpy(out, &v, 4);
    *returned = 4;
    return 0;
  };
  switch (code) {
    case IOCTL_GET_DMA_POOL: {
      if (!out || out_size < sizeof(KAVRO_DMA_Pool)) return ERROR_INSUFFICIENT_BUFFER;
      std::memcpy(out, &dma_->pool(), sizeof(KAVRO_DMA_Pool));
      *returned = sizeof(KAVRO_DMA_Pool);
      return 0;
    }
    case IOCTL_GET_PREALLOC_MEM: {
      if (!out || out_size < sizeof(PreallocMemInfo)) return ERROR_INSUFFICIENT_BUFFER;
      std::memcpy(out, &dma_->prealloc(), sizeof(PreallocMemInfo));
      *returned = sizeof(PreallocMemInfo);
      return 0;
    }
    case IOCTL_MAP_ADDR: return map(in, in_size, out, out_size, returned);
    case IOCTL_UNMAP_ADDR: return unmap(in, in_size);
    case IOCTL_PCI_NVME_QUERY: return query(in, in_size, out, out_size, returned);
    // Makes an instance for a fake drive, backed by an image file that attach_controller_locked
    // opens. No device name or image is passed in, and the drive gets the largest queue count.
    case IOCTL_ALLOC_ID: {
      std::scoped_lock lock(mu_);
      int id = alloc_instance_locked(InstanceKind::ALLOCATED, "", nullptr);
      if (id < 0) return ERROR_NO_MORE_ITEMS;
      DWORD rc = attach_controller_locked(id, NvmeController::MAX_QUEUES) == 0 ? put_u32(static_cast<std::uint32_t>(id))
                                                                               : ERROR_NOT_ENOUGH_MEMORY;
      // The instance is given back when its controller could not be made and also when the output
      // buffer is too small for the id, since the caller would then have no id to free.
      if (rc) instances_[id] = Instance{};
      return rc;
    }
    // These five codes all take just an instance id, so they share the lookup and the kind check
    // and part ways afterwards.
    case IOCTL_FREE_ID:
    case IOCTL_BLK_DESTROY:
    case IOCTL_PCI_NVME_DEALLOC:
    case IOCTL_PCI_NVME_CTRLER_DISABLE:
    case IOCTL_DBLFW_CLEAR: {
      std::uint32_t id = 0;
      if (!u32_in(id)) return ERROR_INVALID_PARAMETER;
      std::scoped_lock lock(mu_);
      if (id >= MAX_INSTANCES) return ERROR_NOT_FOUND;
      Instance& inst = instances_[id];
      // The controllers of block and fake drives are the driver's own: they are
      // disabled the same way as an NVMe controller.
      const bool any_drive = code == IOCTL_DBLFW_CLEAR || (code == IOCTL_PCI_NVME_CTRLER_DISABLE && inst.controller);
      // The code fixes which kind the instance must have: freeing an id that belongs to a block
      // drive gives ERROR_NOT_FOUND. Where any drive will do, the wanted kind is the instance's
      // own, so the comparison below passes and only an unused slot is refused.
      InstanceKind want = code == IOCTL_FREE_ID     ? InstanceKind::ALLOCATED
                          : code == IOCTL_BLK_DESTROY ? InstanceKind::BLOCK
                          : any_drive                 ? inst.kind
                                                      : InstanceKind::NVME;
      if (inst.kind == InstanceKind::NONE || inst.kind != want) return ERROR_NOT_FOUND;
      if (code == IOCTL_FREE_ID || code == IOCTL_BLK_DESTROY) {
        // An empty Instance makes the slot available to alloc_instance_locked and drops the
        // references to the image and the controller.
        inst = Instance{};
      } else if (code == IOCTL_PCI_NVME_DEALLOC) {
        // Discards the whole image from offset 0 to its end. An instance without an image reports
        // the same error as a failed discard.
        if (!inst.image || inst.image->discard(0, inst.image->size()) != 0) return ERROR_IO_DEVICE;
      } else if (code == IOCTL_PCI_NVME_CTRLER_DISABLE) {
        // Only NVMe instances have an entry here, so for block and fake drives the loop finds
        // nothing and the controller object alone is disabled.
        for (auto& [nqn, c] : controllers_)
          if (c.instance == static_cast<int>(id)) c.disabled = true;
        if (inst.controller) inst.controller->disable();
      } else {
        inst.dblfw = false;
        if (inst.controller) inst.controller->set_forwarding(false);
      }
      return 0;
    }
    case IOCTL_PCI_NVME_RESET:
    case IOCTL_BLK_RESET: {
      DriveResetRequest req{};
      if (!read_record(in, in_size, req)) return ERROR_INVALID_PARAMETER;
      std::scoped_lock lock(mu_);
      InstanceKind want = code == IOCTL_BLK_RESET ? InstanceKind::BLOCK : InstanceKind::NVME;
      if (req.instance >= MAX_INSTANCES || instances_[req.instance].kind != want) return ERROR_NOT_FOUND;
      // The count belongs to the instance and is lost when the slot is cleared and used again.
      ++instances_[req.instance].resets;
      if (auto& c = instances_[req.instance].controller) c->reset();
      return 0;
    }
    case IOCTL_BLK_CREATE: return blk_create(in, in_size, out, out_size, returned);
    // Not capped like the NVMe queue count: with 128 CPUs this reports 128, while nvme_io_queues
    // gives 64.
    case IOCTL_GET_CPU_NR: return put_u32(static_cast<std::uint32_t>(std::max(machine_.description().cpus, 1)));
    case IOCTL_DBLFW_SETUP: {
      // The group id is only checked against its range; the group itself need not exist. Fake
      // drives are refused, since only NVMe and block instances can forward.
      DblfwSetupRequest req{};
      if (!read_record(in, in_size, req) || req.dg_id >= MAX_DGS) return ERROR_INVALID_PARAMETER;
      std::scoped_lock lock(mu_);
      if (req.instance >= MAX_INSTANCES) return ERROR_NOT_FOUND;
      Instance& inst = instances_[req.instance];
      if (inst.kind != InstanceKind::NVME && inst.kind != InstanceKind::BLOCK) return ERROR_NOT_FOUND;
      inst.dblfw = true;
      inst.dblfw_queues = req.io_queue_nr;
      inst.dblfw_dg = req.dg_id;
      if (inst.controller) inst.controller->set_forwarding(true);
      return 0;
    }
    case IOCTL_GET_DRIVER_VERSION: {
      // The reply is a fixed 64 bytes padded with zeros. A version of 64 or more characters is cut
      // and fills it without a terminator.
      if (!out || out_size < 64) return ERROR_INSUFFICIENT_BUFFER;
      std::memset(out, 0, 64);
      const std::string& v = machine_.description().driver_version;
      std::memcpy(out, v.data(), std::min<std::size_t>(64, v.size()));
      *returned = 64;
      return 0;
    }
    case IOCTL_FORCEKMEM_SET: {
      // The full 223 bytes are required even for a short name, which then ends at its first zero
      // byte. The name is matched against NQNs by query() and forced_forwarding().
      if (!in || in_size < 223) return ERROR_INVALID_PARAMETER;
      std::scoped_lock lock(mu_);
      forced_.insert(field_text(reinterpret_cast<const char*>(in), 223));
      return 0;
    }
    case IOCTL_PCI_INTERNAL_IO: return internal_io(in, in_size, out, out_size, returned);
    case IOCTL_SED_SECURITY_SEND: return security(true, in, in_size, out, out_size, returned);
    case IOCTL_SED_SECURITY_RECV: return security(false, in, in_size, out, out_size, returned);
    case IOCTL_SET_PD_DG_ID: {
      SetPdDgIdRequest req{};
      if (!read_record(in, in_size, req)) return ERROR_INVALID_PARAMETER;
      std::scoped_lock lock(mu_);
      // Setting the same guid again replaces its group id. The value is kept for pd_dg_id() and is
      // not checked against the existing groups.
      pd_dg_ids_[field_text(req.guid, sizeof(req.guid))] = req.dg_id;
      return 0;
    }
    case IOCTL_PCI_CONFIG_READ: return pci_config(false, in, in_size, out, out_size, returned);
    case IOCTL_PCI_CONFIG_WRITE: return pci_config(true, in, in_size, out, out_size, returned);
    case IOCTL_MINIPORT_PROCESS_SERVICE_IRP_CODE: return service_irp(in, in_size, out, out_size, returned);
    default: return ERROR_INVALID_FUNCTION;
  }
}

// Maps a physical range for the caller and returns the request with vaddr filled in. The range
// must lie wholly in DMA memory or in the doorbell page of a controller that is both held and
// present.
DWORD EmuDriver::map(Bytes in, DWORD in_size, std::uint8_t* out, DWORD out_size, DWORD* returned) {
  MapAddrRequest req{};
  if (!read_record(in, in_size, req) || !out || out_size < sizeof(req)) return ERROR_INVALID_PARAMETER;
  bool allowed = dma_->in_dma(req.paddr, req.length);
  if (!allowed) {
    // Of a controller's registers only its doorbell page is ever mapped.
    std::scoped_lock lock(mu_);
    // The start must not lie before the doorbell page, and the offset into that page plus the
    // length must not pass its end. A whole page from offset 0 fits; the same length from offset 8
    // does not. Testing the start first also keeps the subtraction from wrapping.
    for (const auto& [nqn, c] : controllers_)
      if (c.held && c.present && dma_->in_bar(c.slot, req.paddr, req.length) && req.paddr >= c.bar + DmaMemory::PAGE &&
          req.paddr - c.bar - DmaMemory::PAGE + req.length <= DmaMemory::PAGE)
        allowed = true;
  }
  if (!allowed) return ERROR_INVALID_PARAMETER;  // outside DMA memory and every held controller's doorbell page
  void* addr = dma_->map(req.paddr, req.length);
  if (!addr) return ERROR_NOT_ENOUGH_MEMORY;
  req.vaddr = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(addr));
  std::memcpy(out, &req, sizeof(req));
  *returned = sizeof(req);
  return 0;
}

// The caller passes back the record that map() filled in, as the address, the physical range and
// the length together identify the mapping.
DWORD EmuDriver::unmap(Bytes in, DWORD in_size) {
  MapAddrRequest req{};
  if (!read_record(in, in_size, req)) return ERROR_INVALID_PARAMETER;
  void* addr = reinterpret_cast<void*>(static_cast<std::uintptr_t>(req.vaddr));
  return dma_->unmap(req.paddr, addr, req.length) == 0 ? 0 : ERROR_INVALID_PARAMETER;
}

// Reports what a program needs to drive a held controller itself: the register address, size,
// queue limits and identity. The reply reuses the request record, so fields that are not set here
// go back as they came in.
DWORD EmuDriver::query(Bytes in, DWORD in_size, std::uint8_t* out, DWORD out_size, DWORD* returned) {
  PciNvmeQuery q{};
  if (!read_record(in, in_size, q) || !out || out_size < sizeof(q)) return ERROR_INVALID_PARAMETER;
  std::string nqn = field_text(q.nqn, sizeof(q.nqn));
  {
    std::scoped_lock lock(mu_);
    auto it = controllers_.find(nqn);
    // A controller still on the inbox driver (or gone) is answered with capacity 0.
    if (it != controllers_.end() && it->second.held && it->second.present) {
      const Controller& c = it->second;
      q.reg_paddr = c.bar;
      // Counted in 512-byte units whatever the drive's own block size: 1 MiB of usable space gives
      // 2048, also with an lba_shift of 12.
      q.capacity = usable_size(c.desc.size) / 512;
      q.instance = c.instance;
      q.io_queue_nr = nvme_io_queues();
      q.doorbell_stride = NVME_DOORBELL_STRIDE;
      q.force_forward = forced_.count(nqn) ? 1 : 0;
      q.queue_len_shift = NvmeController::MAX_QUEUE_LEN_SHIFT;  // what a drive's queue pages hold
      q.max_xfer_pages = MAX_TRANSFER_PAGES;
      // The shift is the power of two of the block size, 9 for 512 bytes and 12 for 4096.
      // attach_controller_locked reads the same property with the same default, and the two must
      // agree or the caller would address the wrong blocks.
      q.lba_shift = c.desc.props.count("lba_shift") ? static_cast<std::uint16_t>(std::stoi(c.desc.props.at("lba_shift")))
                                                    : 9;
      q.mps_min = 0;
      // NVMe identity strings are padded with spaces and have no terminator, so the fields are
      // filled with blanks before the text is copied in.
      std::memset(q.model, ' ', sizeof(q.model));
      std::memcpy(q.model, c.desc.model.data(), std::min(sizeof(q.model), c.desc.model.size()));
      std::memset(q.serial, ' ', sizeof(q.serial));
      std::memcpy(q.serial, c.desc.serial.data(), std::min(sizeof(q.serial), c.desc.serial.size()));
      q.timeout_ms = static_cast<std::uint32_t>(std::chrono::milliseconds(DRIVE_TIMEOUT).count());
      q.ipc_value = 1;
    }
  }
  std::memcpy(out, &q, sizeof(q));
  *returned = sizeof(q);
  return 0;
}

namespace {
// Declared ahead because blk_create needs it before the hooks are defined further down.
EmuDriver::VdDiskHooks current_vd_hooks();
}  // namespace

// Turns a disk that Windows shows into a block instance. The device name leads to the disk and the
// disk to its image; only then is mu_ taken, so the image hook runs without the lock.
DWORD EmuDriver::blk_create(Bytes in, DWORD in_size, std::uint8_t* out, DWORD out_size, DWORD* returned) {
  BlkCreateRequest req{};
  if (!read_record(in, in_size, req) || !out || out_size < sizeof(req) || req.queue_nr == 0)
    return ERROR_INVALID_PARAMETER;
  std::u16string pdo(req.pdo_name, std::find(req.pdo_name, req.pdo_name + 256, u'\0'));
  auto disk = DeviceRegistry::instance().find_by_property(PDO_NAME, DevProperty::string(pdo));
  if (!disk) return ERROR_FILE_NOT_FOUND;
  std::shared_ptr<ImageFile> image = machine_.image(*disk);
  if (!image) {
    // A disk the machine has no image for may belong to a virtual drive, whose image only the
    // hooks can supply.
    if (auto hooks = current_vd_hooks(); hooks.image) image = hooks.image(*disk);
  }
  if (!image) return ERROR_FILE_NOT_FOUND;
  std::scoped_lock lock(mu_);
  int id = alloc_instance_locked(InstanceKind::BLOCK, *disk, image);
  if (id < 0) return ERROR_NO_MORE_ITEMS;
  // The queue count comes from the caller here, not from the number of CPUs as for NVMe
  // controllers.
  if (attach_controller_locked(id, req.queue_nr) != 0) {
    instances_[id] = Instance{};
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  req.instance = static_cast<std::uint32_t>(id);
  std::memcpy(out, &req, sizeof(req));
  *returned = sizeof(req);
  return 0;
}

// Reads, writes or flushes an NVMe instance's image directly, without going through its queues.
DWORD EmuDriver::internal_io(Bytes in, DWORD in_size, std::uint8_t* out, DWORD out_size, DWORD* returned) {
  PciInternalIoRequest req{};
  if (!read_record(in, in_size, req)) return ERROR_INVALID_PARAMETER;
  std::shared_ptr<ImageFile> image;
  {
    std::scoped_lock lock(mu_);
    if (req.instance >= MAX_INSTANCES || instances_[req.instance].kind != InstanceKind::NVME) return ERROR_NOT_FOUND;
    // The copied pointer keeps the image open if the instance is released meanwhile, and lets the
    // file access run without holding mu_.
    image = instances_[req.instance].image;
  }
  if (!image) return ERROR_NOT_FOUND;
  const auto length = static_cast<std::uint32_t>(req.length);
  switch (req.kind) {
    case PCI_INTERNAL_IO_READ:
      if (!out || out_size < length) return ERROR_INSUFFICIENT_BUFFER;
      if (image->read(req.offset, out, length) != 0) return ERROR_INVALID_PARAMETER;
      *returned = length;
      return 0;
    case PCI_INTERNAL_IO_WRITE:
      // The data to write follows the request record directly, so the input has to hold both.
      if (in_size < sizeof(req) + length) return ERROR_INVALID_PARAMETER;
      return image->write(req.offset, in + sizeof(req), length) == 0 ? 0 : ERROR_INVALID_PARAMETER;
    case PCI_INTERNAL_IO_FLUSH: return image->flush() == 0 ? 0 : ERROR_IO_DEVICE;
    default: return ERROR_INVALID_PARAMETER;
  }
}

// Both directions find the function by its address first. A read always returns 4 bytes, whatever
// the access width, and so needs room for 4 even when it reads a single byte.
DWORD EmuDriver::pci_config(bool write, Bytes in, DWORD in_size, std::uint8_t* out, DWORD out_size, DWORD* returned) {
  PciConfigRequest req{};
  if (!read_record(in, in_size, req)) return ERROR_INVALID_PARAMETER;
  auto space = pci_function(req.address);
  if (!space) return ERROR_FILE_NOT_FOUND;  // no such function
  if (write) return space->write(req.offset, req.width, req.value) == 0 ? 0 : ERROR_INVALID_PARAMETER;
  if (!out || out_size < 4) return ERROR_INSUFFICIENT_BUFFER;
  std::uint32_t value = 0;
  if (space->read(req.offset, req.width, value) != 0) return ERROR_INVALID_PARAMETER;
  std::memcpy(out, &value, 4);
  *returned = 4;
  return 0;
}

// Unpacks the request by fixed offsets: the instance at 0, the protocol byte at 4, the com id at
// 6, the length at 8 and the data to send from 12. The handler that was set then does the actual
// work.
DWORD EmuDriver::security(bool send, Bytes in, DWORD in_size, std::uint8_t* out, DWORD out_size, DWORD* returned) {
  if (!in || in_size < 16) return ERROR_INVALID_PARAMETER;
  SecurityTransfer t{};
  std::uint32_t instance = 0;
  std::memcpy(&instance, in, 4);
  t.send = send;
  t.protocol = in[4];
  std::memcpy(&t.com_id, in + 6, 2);
  std::memcpy(&t.length, in + 8, 4);
  if (send && in_size < 16 + t.length) return ERROR_INVALID_PARAMETER;
  // These pointers go straight to the caller's buffers without a copy. A send has only input and a
  // receive only output, so the other side stays null.
  t.data = send ? in + 12 : nullptr;
  t.out = send ? nullptr : out;
  t.out_length = send ? 0 : out_size;
  std::function<DWORD(const SecurityTransfer&)> handler;
  {
    std::scoped_lock lock(mu_);
    if (instance >= MAX_INSTANCES || instances_[instance].kind == InstanceKind::NONE) return ERROR_NOT_FOUND;
    t.instance = static_cast<int>(instance);
    t.device = instances_[instance].device;
    // The handler is copied under the lock and called after it is released, so it may call driver
    // methods that take mu_, and replacing it meanwhile does not disturb this call.
    handler = security_handler_;
  }
  if (!handler) return ERROR_NOT_SUPPORTED;
  DWORD rc = handler(t);
  // A successful receive reports the whole output buffer as filled, whatever part of it the
  // handler wrote.
  if (rc == 0 && !send) *returned = out_size;
  return rc;
}

// Handles the group and virtual drive codes, which arrive wrapped in a header with their own code
// and payload length. The input size must match that length exactly, and the output must have room
// for the same envelope.
DWORD EmuDriver::service_irp(Bytes in, DWORD in_size, std::uint8_t* out, DWORD out_size, DWORD* returned) {
  ServiceIrpHeader hdr{};
  if (!read_record(in, in_size, hdr) || in_size != service_irp_size(hdr.payload_length) || !out ||
      out_size < in_size)
    return ERROR_INVALID_PARAMETER;
  // The input and output may be the same buffer, hence memmove. From here on the payload is read
  // from the output copy, so whatever a handler writes there becomes the reply.
  std::memmove(out, in, in_size);  // buffered: the reply is the same envelope
  std::uint8_t* payload = out + sizeof(hdr);
  *returned = in_size;
  auto u32 = [&](std::uint32_t& v) {
    if (hdr.payload_length < 4) return false;
    std::memcpy(&v, payload, 4);
    return true;
  };
  switch (hdr.code) {
    case IOCTL_DG_CREATE: {
      DgCreatePayload p{};
      if (hdr.payload_length != sizeof(p)) return ERROR_INVALID_PARAMETER;
      std::memcpy(&p, payload, sizeof(p));
      if (p.dg_id >= MAX_DGS || p.blocks == 0) return ERROR_INVALID_PARAMETER;
      std::scoped_lock lock(mu_);
      // A group id can be used again only after the group is destroyed. The table and the
      // submitter are changed under one lock so that they name the same groups.
      if (dgs_.count(p.dg_id)) return ERROR_ALREADY_EXISTS;
      dgs_[p.dg_id] = p.blocks;
      submitter_->add_group(p.dg_id);
      return 0;
    }
    case IOCTL_DG_DESTROY:
    case IOCTL_DG_RESET: {
      std::uint32_t dg = 0;
      if (!u32(dg)) return ERROR_INVALID_PARAMETER;
      std::scoped_lock lock(mu_);
      if (!dgs_.count(dg)) return ERROR_NOT_FOUND;
      if (hdr.code == IOCTL_DG_DESTROY) {
        for (const auto& [key, vd] : vds_)
          if (vd.dg_id == dg) return ERROR_BUSY;  // its virtual drives go first
        dgs_.erase(dg);
        submitter_->remove_group(dg);
      } else {
        submitter_->reset_group(dg);
      }
      return 0;
    }
    case IOCTL_VD_CREATE: {
      VdCreatePayload p{};
      if (hdr.payload_length != sizeof(p)) return ERROR_INVALID_PARAMETER;
      std::memcpy(&p, payload, sizeof(p));
      // vd_create fills in the driver text, so the changed payload is copied back, but only on
      // success; after an error the reply still holds the request's payload.
      DWORD rc = vd_create(p);
      if (rc == 0) std::memcpy(payload, &p, sizeof(p));
      return rc;
    }
    case IOCTL_VD_DESTROY: {
      std::uint32_t key = 0;
      if (!u32(key)) return ERROR_INVALID_PARAMETER;
      return vd_destroy(key);
    }
    case IOCTL_VD_RESUME: {
      // One 64-bit value carries two things: the low 32 bits are the virtual drive's key and bit
      // 32 is the ready flag. 0x100000005 means key 5, ready; plain 5 resumes the same drive as
      // not ready.
      std::uint64_t v = 0;
      if (hdr.payload_length != 8) return ERROR_INVALID_PARAMETER;
      std::memcpy(&v, payload, 8);
      std::scoped_lock lock(mu_);
      auto it = vds_.find(static_cast<std::uint32_t>(v));
      if (it == vds_.end()) return ERROR_NOT_FOUND;
      it->second.ready = (v >> 32) & 1;
      it->second.resumed = true;
      return 0;
    }
    default: return ERROR_INVALID_FUNCTION;
  }
}

namespace {

std::mutex vd_hooks_mu;
// Made on first use and never deleted, so the hooks stay valid while other static objects are
// destroyed at exit. Callers must hold vd_hooks_mu.
EmuDriver::VdDiskHooks& vd_hooks() {
  static auto* hooks = new EmuDriver::VdDiskHooks;
  return *hooks;
}

// Returns a copy, so the hooks can be called without holding their mutex.
EmuDriver::VdDiskHooks current_vd_hooks() {
  std::scoped_lock lock(vd_hooks_mu);
  return vd_hooks();
}

}  // namespace

// The hooks are shared by every driver in the process. A new set replaces the old one as a whole,
// and calls already under way finish with their own copy.
void EmuDriver::set_vd_disk_hooks(VdDiskHooks hooks) {
  std::scoped_lock lock(vd_hooks_mu);
  vd_hooks() = std::move(hooks);
}

// Enters the virtual drive in the table and the submitter, then asks the hooks to show its disk.
// Drive 1 of group 3 gets the disk name vd3_1 and the driver text kavro-vd-3-1.
DWORD EmuDriver::vd_create(VdCreatePayload& p) {
  const std::uint32_t key = vd_key(p.dg_id, p.vd_id);
  std::string name = "vd" + std::to_string(p.dg_id) + "_" + std::to_string(p.vd_id);
  put_field(p.driver_text, "kavro-vd-" + std::to_string(p.dg_id) + "-" + std::to_string(p.vd_id));
  {
    std::scoped_lock lock(mu_);
    auto dg = dgs_.find(p.dg_id);
    if (dg == dgs_.end()) return ERROR_NOT_FOUND;
    // The length is compared with the space left after the first block, because adding the two
    // could overflow. In a group of 1000 blocks a drive starting at 900 may have 100 blocks but
    // not 101.
    if (p.blocks == 0 || p.vd_id > 0xFFFF || p.first_block > dg->second || p.blocks > dg->second - p.first_block)
      return ERROR_INVALID_PARAMETER;
    if (vds_.count(key)) return ERROR_ALREADY_EXISTS;
    // The submitter knows the VD before its disk appears: whoever sees the disk may use it at once.
    vds_[key] = VirtualDrive{p.dg_id, p.vd_id, p, false, false, name};
    submitter_->add_vd(p);
  }
  auto hooks = current_vd_hooks();
  // Called without mu_, as adding a disk may lead straight to transfers or calls into the driver.
  // If the disk is refused, both records are undone; with no hook set, the drive exists without a
  // disk.
  if (hooks.add && hooks.add(name, p, std::make_shared<VdBackend>(weak_from_this(), key)) != 0) {
    std::scoped_lock lock(mu_);
    vds_.erase(key);
    submitter_->remove_vd(key);
    return ERROR_ALREADY_EXISTS;
  }
  return 0;
}

// The drive leaves the table and the submitter before its disk is removed, so transfers that reach
// the disk in between are refused. The disk name is saved first because erasing the entry destroys
// it.
DWORD EmuDriver::vd_destroy(std::uint32_t key) {
  std::string disk;
  {
    std::scoped_lock lock(mu_);
    auto it = vds_.find(key);
    if (it == vds_.end()) return ERROR_NOT_FOUND;
    disk = it->second.disk;
    vds_.erase(it);
    submitter_->remove_vd(key);
  }
  if (auto hooks = current_vd_hooks(); hooks.remove) hooks.remove(disk);
  return 0;
}

// The caller holds mu_. Gives out the lowest unused id, so with 0 and 2 in use the next is 1, and
// an id comes back into use after release. The instance has no controller until
// attach_controller_locked makes one.
int EmuDriver::alloc_instance_locked(InstanceKind kind, const std::string& device, std::shared_ptr<ImageFile> image) {
  for (int id = 0; id < MAX_INSTANCES; ++id) {
    if (instances_[id].kind != InstanceKind::NONE) continue;
    instances_[id] = Instance{kind, device, std::move(image)};
    return id;
  }
  return -28;
}

// Moves a present controller under this driver and returns its instance id, or a negative value.
// Taking one that is already held changes nothing and returns the same id.
int EmuDriver::take_controller(const std::string& nqn) {
  std::scoped_lock lock(mu_);
  auto it = controllers_.find(nqn);
  if (it == controllers_.end() || !it->second.present) return -2;
  Controller& c = it->second;
  if (c.held) return c.instance;
  int id = alloc_instance_locked(InstanceKind::NVME, c.desc.name, machine_.image(c.desc.name));
  if (id < 0) return id;
  c.held = true;
  c.disabled = false;
  // Has to be set before the attach below, which finds the controller's BAR slot and properties by
  // this number.
  c.instance = id;
  if (int rc = attach_controller_locked(id, nvme_io_queues()); rc != 0) {
    // A failed attach undoes the claim completely, so the slot is free again and a later call can
    // retry.
    instances_[id] = Instance{};
    c.held = false;
    c.instance = -1;
    return rc;
  }
  return id;
}

// Also works for a held controller that has been removed. Clearing the instance drops only the
// driver's reference; a caller of nvme_controller() may still keep the controller object alive.
int EmuDriver::release_controller(const std::string& nqn) {
  std::scoped_lock lock(mu_);
  auto it = controllers_.find(nqn);
  if (it == controllers_.end() || !it->second.held) return -2;
  if (it->second.instance >= 0) instances_[it->second.instance] = Instance{};
  it->second.held = false;
  it->second.instance = -1;
  return 0;
}

std::optional<EmuDriver::Controller> EmuDriver::controller(const std::string& nqn) const {
  std::scoped_lock lock(mu_);
  auto it = controllers_.find(nqn);
  return it == controllers_.end() ? std::nullopt : std::optional<Controller>(it->second);
}

// The table is ordered by its key, so the copies are sorted by slot. provide() takes controllers
// in this order, which makes their instance ids follow the description.
std::vector<EmuDriver::Controller> EmuDriver::controllers() const {
  std::scoped_lock lock(mu_);
  std::vector<Controller> out;
  for (const auto& [nqn, c] : controllers_) out.push_back(c);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.slot < b.slot; });
  return out;
}

bool EmuDriver::forced_forwarding(const std::string& nqn) const {
  std::scoped_lock lock(mu_);
  return forced_.count(nqn) != 0;
}

// Takes the drive away by its device name, not its NQN. It stays held and keeps its instance, so
// hot_add can bring the same controller back. An unheld drive's event has instance -1 and reaches
// subscribers but is not broadcast.
int EmuDriver::hot_remove(const std::string& device) {
  DriveEvent ev{DriveEvent::Kind::REMOVAL, device, "", -1};
  {
    std::scoped_lock lock(mu_);
    auto it = std::find_if(controllers_.begin(), controllers_.end(),
                           [&](const auto& kv) { return kv.second.desc.name == device; });
    if (it == controllers_.end() || !it->second.present) return -2;
    it->second.present = false;
    ev.nqn = it->first;
    ev.instance = it->second.held ? it->second.instance : -1;
    // Mid-I/O as well: nothing it had fetched completes or reaches memory.
    if (ev.instance >= 0 && instances_[ev.instance].controller) instances_[ev.instance].controller->vanish();
  }
  // Called after the block has released mu_, because post() takes it too.
  post(ev);
  return 0;
}

// Undoes hot_remove and fails for a drive that is already present. A drive still held returns
// under its old instance, with its controller revived before anyone hears of the arrival.
int EmuDriver::hot_add(const std::string& device) {
  DriveEvent ev{DriveEvent::Kind::ARRIVAL, device, "", -1};
  {
    std::scoped_lock lock(mu_);
    auto it = std::find_if(controllers_.begin(), controllers_.end(),
                           [&](const auto& kv) { return kv.second.desc.name == device; });
    if (it == controllers_.end() || it->second.present) return -2;
    it->second.present = true;
    ev.nqn = it->first;
    ev.instance = it->second.held ? it->second.instance : -1;
    if (ev.instance >= 0 && instances_[ev.instance].controller) instances_[ev.instance].controller->revive();
  }
  post(ev);
  return 0;
}

// Ids count up and are not used again, so an old id cannot remove a later subscriber.
int EmuDriver::subscribe(std::function<void(const DriveEvent&)> callback) {
  std::scoped_lock lock(mu_);
  int id = next_subscriber_++;
  subscribers_[id] = std::move(callback);
  return id;
}

void EmuDriver::unsubscribe(int id) {
  std::scoped_lock lock(mu_);
  subscribers_.erase(id);
}

std::vector<DriveEvent> EmuDriver::events() const {
  std::scoped_lock lock(mu_);
  return events_;
}

// Records the event and copies the callbacks under the lock, then calls them without it, so a
// callback may query the driver or unsubscribe. Subscribers hear of the event before the Windows
// broadcast goes out.
void EmuDriver::post(const DriveEvent& event) {
  std::vector<std::function<void(const DriveEvent&)>> callbacks;
  {
    std::scoped_lock lock(mu_);
    events_.push_back(event);
    for (const auto& [id, cb] : subscribers_) callbacks.push_back(cb);
  }
  for (auto& cb : callbacks) cb(event);
  broadcast_drive_event(event);
}

// The result is a copy whose image and controller pointers still refer to the live objects, while
// its flags and counters show the moment of the call.
std::optional<EmuDriver::Instance> EmuDriver::instance(int id) const {
  std::scoped_lock lock(mu_);
  if (id < 0 || id >= MAX_INSTANCES || instances_[id].kind == InstanceKind::NONE) return std::nullopt;
  return instances_[id];
}

std::set<std::uint32_t> EmuDriver::drive_groups() const {
  std::scoped_lock lock(mu_);
  std::set<std::uint32_t> out;
  for (const auto& [id, blocks] : dgs_) out.insert(id);
  return out;
}

std::optional<EmuDriver::VirtualDrive> EmuDriver::virtual_drive(std::uint32_t key) const {
  std::scoped_lock lock(mu_);
  auto it = vds_.find(key);
  return it == vds_.end() ? std::nullopt : std::optional<VirtualDrive>(it->second);
}

std::vector<EmuDriver::VirtualDrive> EmuDriver::virtual_drives() const {
  std::scoped_lock lock(mu_);
  std::vector<VirtualDrive> out;
  for (const auto& [key, vd] : vds_) out.push_back(vd);
  return out;
}

std::optional<std::int32_t> EmuDriver::pd_dg_id(const std::string& guid) const {
  std::scoped_lock lock(mu_);
  auto it = pd_dg_ids_.find(guid);
  return it == pd_dg_ids_.end() ? std::nullopt : std::optional<std::int32_t>(it->second);
}

// Domain, bus, device and function name a function; the bits above the 16-bit
// domain (the LED configuration's encoding flag rides at bit 40) do not.
constexpr std::uint64_t PCI_FUNCTION_BITS = 0xFFFFFFFFFFull;

// The mask keeps bits 0 to 39, so 0x10000000100, with bit 40 set, finds the same function as
// 0x100.
std::shared_ptr<PciConfigSpace> EmuDriver::pci_function(std::uint64_t address) const {
  std::scoped_lock lock(mu_);
  auto it = pci_.find(address & PCI_FUNCTION_BITS);
  return it == pci_.end() ? nullptr : it->second;
}

// Masks the address as the lookup does, so that the function can be found again. An existing
// function at that address is replaced.
void EmuDriver::add_pci_function(std::uint64_t address, std::shared_ptr<PciConfigSpace> space) {
  std::scoped_lock lock(mu_);
  pci_[address & PCI_FUNCTION_BITS] = std::move(space);
}

void EmuDriver::set_security_handler(std::function<DWORD(const SecurityTransfer&)> handler) {
  std::scoped_lock lock(mu_);
  security_handler_ = std::move(handler);
}

// Only names the provider; the driver itself is built when the machine calls provide().
void register_driver_provider() { Machine::add_provider("driver", &EmuDriver::provide); }

}  // namespace kavro::emu
