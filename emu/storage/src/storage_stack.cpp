/*
 * Keeps the emulated machine's NVMe drives, other disks and volumes in one shared State and shows
 * them to Win32 callers as entries of the device registry. boot fills both from the host
 * description, and later calls add, remove or rebind single devices. Such a change goes into State
 * under its mutex first and reaches the registry and the listeners after the mutex is released.
 * The mutex is not recursive, so code that holds it must not call back into the public methods
 * that lock it. Lookups that find nothing return an empty value, zero or null, while the int
 * methods return negative codes.
 */
#include "kavro/emu/storage/storage_stack.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "stack_state.h"

namespace kavro::emu::storage {

namespace {

using win32::DeviceRegistry;

// True for an empty string as well, so callers check the length separately.
bool is_hex(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

// Takes the digits in pairs, so "0025" gives the bytes 00 25, and a last odd digit is dropped.
// std::stoul throws on text that is not a number, so callers check with is_hex first.
std::vector<std::uint8_t> from_hex(const std::string& s) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
  return out;
}

// The identifier a disk reports for a WWID text of the description.
Identifier identifier_for(const std::string& wwid) {
  Identifier id;
  // The recognised prefixes are all four characters long, and rest is what follows.
  auto rest = wwid.size() > 4 ? wwid.substr(4) : std::string();
  // Only 16 or 32 hex digits, 8 or 16 bytes, make a binary NAA name. Other lengths fall through to
  // the name string at the end.
  if (wwid.rfind("naa.", 0) == 0 && is_hex(rest) && (rest.size() == 16 || rest.size() == 32)) {
    id.type = StorageIdTypeFCPHName;
    id.bytes = from_hex(rest);
  } else if (wwid.rfind("eui.", 0) == 0 && is_hex(rest) && (rest.size() == 16 || rest.size() == 24 || rest.size() == 32)) {
    id.type = StorageIdTypeEUI64;
    id.bytes = from_hex(rest);
  } else if (wwid.rfind("eui.", 0) == 0 && rest.size() <= 16) {
    // Text after "eui." that is not hex, or is hex of another length, is kept as ASCII and padded
    // with zero bytes to the next EUI-64 size of 8, 12 or 16. Ten characters become 12 bytes.
    id.type = StorageIdTypeEUI64;
    id.code_set = StorageIdCodeSetAscii;
    id.bytes.assign(rest.begin(), rest.end());
    id.bytes.resize(rest.size() <= 8 ? 8 : rest.size() <= 12 ? 12 : 16, 0);
  } else if (wwid.rfind("t10.", 0) == 0) {
    id.type = StorageIdTypeVendorId;
    id.code_set = StorageIdCodeSetAscii;
    id.bytes.assign(rest.begin(), rest.end());
  } else {
    // The fallback keeps the whole text, prefix included, and ends it with a null byte.
    id.type = StorageIdTypeScsiNameString;
    id.code_set = StorageIdCodeSetUtf8;
    id.bytes.assign(wwid.begin(), wwid.end());
    id.bytes.push_back(0);
  }
  return id;
}

// The index fills the last twelve digits in decimal, so volume 3 ends in 000000000003 and
// different indexes give different names.
std::string volume_guid_name(int index) {
  char text[64];
  std::snprintf(text, sizeof(text), "\\\\?\\Volume{5a1d0000-0000-4000-8000-%012d}\\", index);
  return text;
}

// Brings a key to the form used in State::registry: upper case, without the root.
// "HKLM\Software\X" and "HKEY_LOCAL_MACHINE\software\x" both become "SOFTWARE\X", so every read
// and write of that map must go through here.
std::string registry_key(std::string key) {
  std::string u = upper(key);
  for (const char* prefix : {"HKLM\\", "HKEY_LOCAL_MACHINE\\"})
    if (u.rfind(prefix, 0) == 0) u.erase(0, std::strlen(prefix));
  return u;
}

}  // namespace

// Decodes UTF-8 to UTF-16. A lead byte whose sequence is cut off by the end of the text is passed
// on as a single unit, so the loop never reads past the end.
std::u16string u16(const std::string& text) {
  std::u16string out;
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    std::uint32_t cp = c;
    std::size_t n = 1;
    if (c >= 0xF0 && i + 3 < text.size()) {
      cp = ((c & 0x07u) << 18) | ((text[i + 1] & 0x3Fu) << 12) | ((text[i + 2] & 0x3Fu) << 6) | (text[i + 3] & 0x3Fu);
      n = 4;
    } else if (c >= 0xE0 && i + 2 < text.size()) {
      cp = ((c & 0x0Fu) << 12) | ((text[i + 1] & 0x3Fu) << 6) | (text[i + 2] & 0x3Fu);
      n = 3;
    } else if (c >= 0xC0 && i + 1 < text.size()) {
      cp = ((c & 0x1Fu) << 6) | (text[i + 1] & 0x3Fu);
      n = 2;
    }
    // Code points above the basic plane need a surrogate pair. U+1F600 less 0x10000 is 0xF600,
    // whose upper part 0x3D gives D83D and whose lower ten bits 0x200 give DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
    i += n;
  }
  return out;
}

std::string u8(const std::u16string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::uint32_t cp = text[i];
    // Joins a surrogate pair and steps over its second half: D83D DE00 gives 0x10000 + 0xF400 +
    // 0x200 = 0x1F600. A high surrogate at the very end has no partner and is encoded alone in
    // three bytes.
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < text.size()) cp = 0x10000 + ((cp - 0xD800) << 10) + (text[++i] - 0xDC00);
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

std::string upper(std::string text) {
  // The cast to unsigned char matters because std::toupper is undefined for negative values, which
  // bytes above 0x7F can be.
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::shared_ptr<StorageStack> running_stack() { return StorageStack::current(); }

// Null when no machine is running or the machine has no part named "storage", so callers must
// check the result.
std::shared_ptr<StorageStack> StorageStack::current() {
  auto machine = Machine::instance();
  return machine ? machine->part<StorageStack>("storage") : nullptr;
}

// State sits behind a shared_ptr because device entries and the driver's event subscription are
// given it directly, apart from the stack object.
StorageStack::StorageStack(Machine& machine) : machine_(machine), state_(std::make_shared<State>()) {}

StorageStack::~StorageStack() = default;

void StorageStack::boot() {
  const HostDescription& desc = machine_.description();
  {
    // The lock ends with this block, since add_disk and add_volume below take the same mutex
    // themselves.
    std::scoped_lock lock(state_->mu);
    for (const auto& [key, values] : desc.registry)
      for (const auto& [name, value] : values) state_->registry[registry_key(key)][upper(name)] = value;
    for (const auto& [key, value] : desc.wmi) {
      // A WMI key is split at its first dot into class and property. A key without a dot is
      // skipped.
      auto dot = key.find('.');
      if (dot != std::string::npos) state_->wmi[key.substr(0, dot)][key.substr(dot + 1)] = value;
    }
  }
  std::string system_disk;
  // If several devices are marked as the system disk, the last one wins.
  for (const auto& d : desc.devices)
    if (auto it = d.props.find("system"); it != d.props.end() && it->second == "true") system_disk = d.name;
  if (system_disk.empty()) {
    // Windows lives on a disk of its own that no test and no drive image owns.
    DiskSpec sys;
    sys.name = SYSTEM_DISK;
    sys.vendor = "EMU";
    sys.model = "System Disk";
    sys.size = 64ull << 30;
    sys.identifiers = {identifier_for("naa.600140550000000000000000000000AA")};
    // Added before the described devices, so it draws its disk number and index ahead of them.
    add_disk(std::move(sys));
    system_disk = SYSTEM_DISK;
  }
  for (const auto& d : desc.devices) {
    if (d.kind == "nvme") {
      auto drive = std::make_shared<NvmeDrive>();
      drive->name = d.name;
      drive->desc = d;
      drive->image = machine_.image(d.name);
      auto driver = d.props.find("driver");
      // Only the exact value "kavro" selects the kernel driver. A missing property or another
      // value leaves the drive with the inbox driver.
      drive->kavro = driver != d.props.end() && driver->second == "kavro";
      drive->compat = {{INBOX_DESC, "C:\\Windows\\INF\\stornvme.inf"}, {KAVRO_DESC, "C:\\Windows\\INF\\oem12.inf"}};
      {
        std::scoped_lock lock(state_->mu);
        drive->index = state_->next_index++;
        // The disk number is drawn even for a drive held by the kernel driver, so it already has
        // one if it later moves to the inbox driver.
        drive->disk_number = state_->next_disk_number++;
        if (!d.wwid.empty()) {
          drive->identifiers = {identifier_for(d.wwid)};
        } else {
          // An EUI-64 as NVMe disks report it: an IEEE OUI and the drive's number, in binary.
          Identifier eui;
          eui.type = StorageIdTypeEUI64;
          // The last byte is the count of drives already stored plus one. The drive itself is
          // inserted further down, so the first one gets 1.
          eui.bytes = {0x00, 0x25, 0x38, 0xB0, 0x00, 0x00, 0x00, static_cast<std::uint8_t>(state_->nvme.size() + 1)};
          drive->identifiers = {eui};
        }
        build_identify(*drive);
        state_->nvme[d.name] = drive;
      }
      // The controller is registered under either driver, the port only when the description gives
      // a PCI address, and the Windows disk only under the inbox driver.
      DeviceRegistry::instance().add(nvme_controller_entry(state_, drive));
      if (d.port_addr != NO_PCI_ADDR) DeviceRegistry::instance().add(nvme_port_entry(drive));
      if (!drive->kavro) DeviceRegistry::instance().add(nvme_disk_entry(state_, drive));
    } else if (d.kind == "scsi") {
      DiskSpec spec;
      spec.name = d.name;
      auto vendor = d.props.find("vendor");
      spec.vendor = vendor != d.props.end() ? vendor->second : "EMU";
      spec.model = d.model.empty() ? "Emulated Disk" : d.model;
      spec.size = d.size;
      spec.image = machine_.image(d.name);
      spec.numa_node = d.numa_node;
      std::string wwid = d.wwid;
      if (wwid.empty()) {
        char text[40];
        // Derives the tail from the length and last character of the name, so it is the same on
        // each run: "sda" gives 3 * 131 + 97 = 490, written as 00000001EA.
        std::snprintf(text, sizeof(text), "naa.60014050000000000000%010X", static_cast<unsigned>(d.name.size() * 131 + d.name.back()));
        wwid = text;
      }
      spec.identifiers = {identifier_for(wwid)};
      add_disk(std::move(spec));
    }
  }
  std::uint64_t size = 0;
  {
    std::scoped_lock lock(state_->mu);
    // The system disk may be in either map. If it is in neither, size stays 0 and the volume below
    // gets a length of 0.
    if (auto it = state_->disks.find(system_disk); it != state_->disks.end()) size = it->second->spec.size;
    if (auto it = state_->nvme.find(system_disk); it != state_->nvme.end()) size = it->second->desc.size;
  }
  // The C: volume starts 1 MiB into the disk and takes the rest. The test avoids an unsigned wrap
  // on a disk of 1 MiB or less.
  add_volume({{system_disk, 1ull << 20, size > (1ull << 20) ? size - (1ull << 20) : 0}}, "C:\\");
}

std::vector<std::string> StorageStack::nvme_names() const {
  std::scoped_lock lock(state_->mu);
  std::vector<std::string> names;
  for (const auto& [name, d] : state_->nvme) names.push_back(name);
  return names;
}

std::string StorageStack::nvme_driver(const std::string& name) const {
  std::scoped_lock lock(state_->mu);
  auto it = state_->nvme.find(name);
  if (it == state_->nvme.end()) return "";
  return it->second->kavro ? "kavro" : "inbox";
}

// Moves a drive between the inbox and the kernel driver. An unknown name gives -2, and asking for
// the driver it already has gives 0 without a journal line, a registry change or a listener call.
int StorageStack::set_nvme_driver(const std::string& name, bool kavro) {
  std::shared_ptr<NvmeDrive> drive;
  std::vector<BindListener> listeners;
  bool present = true;
  {
    std::scoped_lock lock(state_->mu);
    auto it = state_->nvme.find(name);
    if (it == state_->nvme.end()) return -2;
    drive = it->second;
    if (drive->kavro == kavro) return 0;
    drive->kavro = kavro;
    present = drive->present;
    state_->note(name + ": driver " + (kavro ? "kavro" : "inbox"));
    // The listeners are copied so they can run without the mutex, which lets them call the stack
    // again.
    listeners = state_->listeners;
  }
  auto& registry = DeviceRegistry::instance();
  registry.remove(name + ".ctrl");
  registry.add(nvme_controller_entry(state_, drive));
  // The kernel driver hides the Windows disk. Going back to the inbox driver shows it only if the
  // drive is present; for a pulled drive, the later arrival event adds it.
  if (kavro)
    registry.remove(name + ".disk");
  else if (present)
    registry.add(nvme_disk_entry(state_, drive));
  // Listeners run last, when State and the registry already show the new driver.
  for (auto& l : listeners) l(name, kavro);
  return 0;
}

std::string StorageStack::nvme_controller_path(const std::string& name) const {
  std::scoped_lock lock(state_->mu);
  auto it = state_->nvme.find(name);
  // The storage:: qualifier is needed because this member function hides the free function of the
  // same name.
  return it == state_->nvme.end() ? "" : u8(storage::nvme_controller_path(*it->second));
}

std::string StorageStack::nvme_disk_path(const std::string& name) const {
  std::scoped_lock lock(state_->mu);
  auto it = state_->nvme.find(name);
  return it == state_->nvme.end() ? "" : u8(storage::nvme_disk_path(*it->second));
}

// The callback gets the controller data (4096 bytes), namespace data (4096) and SMART data (512)
// to change in place. It runs with the mutex held, so it must not call the stack's locking methods
// or keep the pointers. An unknown name means it is not called.
void StorageStack::edit_nvme(const std::string& name,
                             const std::function<void(std::uint8_t*, std::uint8_t*, std::uint8_t*)>& edit) {
  std::scoped_lock lock(state_->mu);
  auto it = state_->nvme.find(name);
  if (it != state_->nvme.end()) edit(it->second->id_ctrl.data(), it->second->id_ns.data(), it->second->smart.data());
}

// Returns 0 both for an unknown drive and for a feature with no stored value, so the two cannot be
// told apart.
std::uint32_t StorageStack::nvme_feature(const std::string& name, std::uint32_t fid) const {
  std::scoped_lock lock(state_->mu);
  auto it = state_->nvme.find(name);
  if (it == state_->nvme.end()) return 0;
  auto f = it->second->features.find(fid);
  return f == it->second->features.end() ? 0 : f->second;
}

void StorageStack::set_compatible_drivers(const std::string& name, std::vector<CompatDriver> drivers) {
  std::scoped_lock lock(state_->mu);
  auto it = state_->nvme.find(name);
  if (it != state_->nvme.end()) it->second->compat = std::move(drivers);
}

void StorageStack::set_reboot_required(bool required) {
  std::scoped_lock lock(state_->mu);
  state_->reboot_required = required;
}

std::shared_ptr<ImageFile> StorageStack::nvme_image(const std::string& name) const {
  std::scoped_lock lock(state_->mu);
  auto it = state_->nvme.find(name);
  return it == state_->nvme.end() ? nullptr : it->second->image;
}

// Listeners hear of changes made through set_nvme_driver. The drivers that boot assigns are not
// announced to them.
void StorageStack::add_bind_listener(BindListener listener) {
  std::scoped_lock lock(state_->mu);
  state_->listeners.push_back(std::move(listener));
}

int StorageStack::add_disk(DiskSpec spec, std::uint32_t* number) {
  // The sector size must be a power of two of at least 512. 4096 & 4095 is 0 and passes, while 520
  // & 519 is 512 and is refused with -22.
  if (spec.name.empty() || spec.sector_size < 512 || (spec.sector_size & (spec.sector_size - 1))) return -22;
  auto disk = std::make_shared<Disk>();
  {
    std::scoped_lock lock(state_->mu);
    // NVMe drives and other disks share one set of names, which lets the lookups below try one map
    // and then the other.
    if (state_->disks.count(spec.name) || state_->nvme.count(spec.name)) return -17;
    disk->spec = std::move(spec);
    // A number given in the spec is used as it stands and does not advance the counter.
    disk->number = disk->spec.number ? *disk->spec.number : state_->next_disk_number++;
    disk->index = state_->next_index++;
    state_->disks[disk->spec.name] = disk;
  }
  if (number) *number = disk->number;
  return DeviceRegistry::instance().add(disk_entry(state_, disk));
}

// Removes only disks that came in through add_disk. The name of an NVMe drive gives -2, since its
// disk entry follows the driver binding instead.
int StorageStack::remove_disk(const std::string& name) {
  {
    std::scoped_lock lock(state_->mu);
    if (!state_->disks.erase(name)) return -2;
  }
  return DeviceRegistry::instance().remove(name);
}

std::string StorageStack::disk_path(const std::string& name) const {
  std::scoped_lock lock(state_->mu);
  auto it = state_->disks.find(name);
  if (it != state_->disks.end()) return u8(storage::disk_path(*it->second));
  auto n = state_->nvme.find(name);
  return n == state_->nvme.end() ? "" : u8(storage::nvme_disk_path(*n->second));
}

// Takes the name of a registry entry, not of a drive: "nvme0.disk" is cut to "nvme0" to find the
// drive, while a bare "nvme0" gives null.
std::shared_ptr<ImageFile> StorageStack::disk_image(const std::string& entry_name) const {
  std::scoped_lock lock(state_->mu);
  if (auto it = state_->disks.find(entry_name); it != state_->disks.end()) return it->second->spec.image;
  const std::string suffix = ".disk";
  if (entry_name.size() > suffix.size() && entry_name.ends_with(suffix)) {
    auto n = state_->nvme.find(entry_name.substr(0, entry_name.size() - suffix.size()));
    if (n != state_->nvme.end()) return n->second->image;
  }
  return nullptr;
}

std::vector<StorageStack::ShownDisk> StorageStack::shown_disks() const {
  std::vector<ShownDisk> out;
  {
    // The list is gathered under the mutex, and the registry is asked only after it is released.
    std::scoped_lock lock(state_->mu);
    for (const auto& [name, d] : state_->nvme)
      if (!d->kavro) out.push_back({name, u8(storage::nvme_disk_path(*d)), d->desc.size, d->index, 512});
    for (const auto& [name, d] : state_->disks)
      out.push_back({name, u8(storage::disk_path(*d)), d->spec.size, d->index, d->spec.sector_size});
  }
  // A disk whose device left the registry (a surprise removal) is no longer shown.
  auto& registry = DeviceRegistry::instance();
  // Other disks are registered under their plain name and NVMe disks with ".disk" added, so an
  // entry stays if either is found.
  std::erase_if(out, [&](const ShownDisk& d) {
    return !registry.contains(d.name) && !registry.contains(d.name + ".disk");
  });
  // Each map is ordered by name already, but the two were appended one after the other.
  std::sort(out.begin(), out.end(), [](const ShownDisk& a, const ShownDisk& b) { return a.name < b.name; });
  return out;
}

// An NVMe drive reports its number even while the kernel driver holds it and no Windows disk is
// shown.
std::optional<std::uint32_t> StorageStack::disk_number(const std::string& name) const {
  std::scoped_lock lock(state_->mu);
  if (auto it = state_->disks.find(name); it != state_->disks.end()) return it->second->number;
  if (auto n = state_->nvme.find(name); n != state_->nvme.end()) return n->second->disk_number;
  return std::nullopt;
}

std::uint64_t StorageStack::disk_attributes(const std::string& name) const {
  std::scoped_lock lock(state_->mu);
  if (auto it = state_->disks.find(name); it != state_->disks.end()) return it->second->attrs;
  if (auto n = state_->nvme.find(name); n != state_->nvme.end()) return n->second->attrs;
  return 0;
}

std::string StorageStack::add_volume(const std::vector<VolumeExtent>& extents, const std::string& mount_point) {
  auto vol = std::make_shared<Volume>();
  {
    std::scoped_lock lock(state_->mu);
    // Volume indexes come from their own counter and are not reused after a removal, so names stay
    // unique.
    vol->index = state_->next_volume++;
    vol->name = volume_guid_name(vol->index);
    vol->mount = mount_point;
    vol->extents = extents;
    state_->volumes.push_back(vol);
  }
  DeviceRegistry::instance().add(volume_entry(state_, vol));
  return vol->name;
}

int StorageStack::remove_volume(const std::string& name) {
  int index = -1;
  {
    std::scoped_lock lock(state_->mu);
    auto it = std::find_if(state_->volumes.begin(), state_->volumes.end(), [&](const auto& v) { return v->name == name; });
    if (it == state_->volumes.end()) return -2;
    // The index is saved before the erase because the registry entry is named by it, as in
    // "volume0", and not by the volume's GUID name.
    index = (*it)->index;
    state_->volumes.erase(it);
  }
  return DeviceRegistry::instance().remove("volume" + std::to_string(index));
}

// Returns copies, so later locks or dismounts do not show in a list already handed out.
std::vector<VolumeState> StorageStack::volumes() const {
  std::scoped_lock lock(state_->mu);
  std::vector<VolumeState> out;
  for (const auto& v : state_->volumes) out.push_back({v->name, v->locked, v->mounted});
  return out;
}

void StorageStack::set_windows_directory(const std::string& dir) {
  std::scoped_lock lock(state_->mu);
  state_->windows_dir = dir;
}

std::vector<std::string> StorageStack::journal() const {
  std::scoped_lock lock(state_->mu);
  return state_->journal;
}

void StorageStack::clear_journal() {
  std::scoped_lock lock(state_->mu);
  state_->journal.clear();
}

// Key and value names match without regard to case because both are upper-cased here and when
// stored. A missing value gives nullopt, which differs from a stored empty text.
std::optional<std::string> StorageStack::registry_value(const std::string& key, const std::string& name) const {
  std::scoped_lock lock(state_->mu);
  auto k = state_->registry.find(registry_key(key));
  if (k == state_->registry.end()) return std::nullopt;
  auto v = k->second.find(upper(name));
  if (v == k->second.end()) return std::nullopt;
  return v->second;
}

void StorageStack::set_registry_value(const std::string& key, const std::string& name, const std::string& value) {
  std::scoped_lock lock(state_->mu);
  state_->registry[registry_key(key)][upper(name)] = value;
}

void StorageStack::remove_registry_value(const std::string& key, const std::string& name) {
  std::scoped_lock lock(state_->mu);
  auto k = state_->registry.find(registry_key(key));
  // Only the value goes; its key stays in the map even when nothing is left under it.
  if (k != state_->registry.end()) k->second.erase(upper(name));
}

void StorageStack::set_wmi(const std::string& cls, const std::string& property, const std::string& value) {
  std::scoped_lock lock(state_->mu);
  // Class and property names are stored as given, without the upper-casing used for the registry.
  state_->wmi[cls][property] = value;
}

void StorageStack::remove_wmi_class(const std::string& cls) {
  std::scoped_lock lock(state_->mu);
  state_->wmi.erase(cls);
}

}  // namespace kavro::emu::storage
