// How the storage stack and the emulated kernel driver meet: moving a controller
// to or from the kernel driver changes the driver's held set, the disks the
// driver shows for virtual drives are disks of this stack, and a drive pulled
// or put back while the inbox driver has it takes its Windows disk along, told
// to the programs that asked for disk notifications as Windows tells them.
#include <cstring>

#include "kavro/emu/driver/emu_driver.h"
#include "kavro/emu/win32/win32_devnotify.h"
#include "stack_state.h"

namespace kavro::emu::storage {

namespace {

std::string field_text(const char* field, std::size_t size) {
  std::string text(field, strnlen(field, size));
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

int add_vd_disk(const std::string& name, const kavro::driver::VdCreatePayload& vd, std::shared_ptr<DiskBackend> backend) {
  auto stack = StorageStack::current();
  if (!stack) return -2;
  DiskSpec spec;
  spec.name = name;
  spec.vendor = "KAVRO";
  spec.model = field_text(vd.model, sizeof(vd.model));
  if (spec.model.empty()) spec.model = "Virtual Drive";
  spec.friendly_name = "KAVRO Virtual Drive";
  spec.size = vd.blocks * 4096;
  spec.backend = std::move(backend);
  spec.sector_size = 4096;  // the group's block
  // A T10 vendor identifier: the 8-character vendor, then the virtual drive's NQN.
  Identifier id;
  id.type = StorageIdTypeVendorId;
  id.code_set = StorageIdCodeSetAscii;
  std::string text = "KAVRO   " + field_text(vd.nqn, sizeof(vd.nqn));
  id.bytes.assign(text.begin(), text.end());
  spec.identifiers = {id};
  std::string ids = std::to_string(vd.dg_id) + "&" + std::to_string(vd.vd_id);
  spec.interface_path = "\\\\?\\scsi#disk&ven_kavro&prod_virtual_drive#" + ids + "#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
  spec.extra_paths = {"\\\\.\\" + name};
  spec.pdo_name = "\\Device\\KavroVd" + std::to_string(vd.dg_id) + "_" + std::to_string(vd.vd_id);
  return stack->add_disk(std::move(spec));
}

void remove_vd_disk(const std::string& name) {
  if (auto stack = StorageStack::current()) stack->remove_disk(name);
}

// A drive held by the kernel driver has no Windows disk: the driver's own
// event tells of it. Whatever the driver, the drive's state is kept, so a later
// move to the inbox driver shows no disk of a drive that is not there.
void drive_hot_plugged(const std::shared_ptr<StorageStack::State>& st, const DriveEvent& event) {
  std::shared_ptr<NvmeDrive> drive;
  bool shows_disk = false;
  {
    std::scoped_lock lock(st->mu);
    auto it = st->nvme.find(event.device);
    if (it == st->nvme.end()) return;
    drive = it->second;
    drive->present = event.kind == DriveEvent::Kind::ARRIVAL;
    shows_disk = !drive->kavro;
    st->note(event.device + (drive->present ? ": arrived" : ": removed"));
  }
  if (!shows_disk) return;
  auto& registry = win32::DeviceRegistry::instance();
  const std::string path = u8(nvme_disk_path(*drive));
  if (drive->present) {
    registry.add(nvme_disk_entry(st, drive));
    win32::broadcast_interface_change(DBT_DEVICEARRIVAL, DISK_INTERFACE, path);
  } else {
    registry.remove(event.device + ".disk");
    win32::broadcast_interface_change(DBT_DEVICEREMOVECOMPLETE, DISK_INTERFACE, path);
  }
}

}  // namespace

void attach_storage_stack(Machine& machine) {
  auto stack = std::make_shared<StorageStack>(machine);
  machine.set_part("storage", stack);
  EmuDriver::set_vd_disk_hooks({add_vd_disk, remove_vd_disk, [](const std::string& name) {
                                   auto stack = StorageStack::current();
                                   return stack ? stack->disk_image(name) : nullptr;
                                 }});
  stack->add_bind_listener([&machine](const std::string& drive, bool kavro) {
    auto driver = machine.part<EmuDriver>("driver");
    const HostDevice* desc = machine.description().find(drive);
    if (!driver || !desc) return;
    if (kavro)
      driver->take_controller(desc->nqn);
    else
      driver->release_controller(desc->nqn);
  });
  // The driver comes up first (storage_autoload.cpp sees to the order).
  if (auto driver = machine.part<EmuDriver>("driver")) {
    std::weak_ptr<StorageStack::State> weak = stack->state();
    driver->subscribe([weak](const DriveEvent& event) {
      if (auto st = weak.lock()) drive_hot_plugged(st, event);
    });
  }
  stack->boot();
}

}  // namespace kavro::emu::storage
