// How the storage stack and the emulated kernel driver meet: moving a controller
// to or from the kernel driver changes the driver's held set, and the disks the
// driver shows for virtual drives are disks of this stack.
#include <cstring>

#include "kavro/emu/driver/emu_driver.h"
#include "stack_state.h"

namespace kavro::emu::storage {

namespace {

std::string field_text(const char* field, std::size_t size) {
  std::string text(field, strnlen(field, size));
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

int add_vd_disk(const std::string& name, const kavro::os::VdCreatePayload& vd, std::shared_ptr<DiskBackend> backend) {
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
  stack->boot();
}

}  // namespace kavro::emu::storage
