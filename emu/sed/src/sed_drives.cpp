/*
 * Makes a machine's self-encrypting drives from its host description and routes the emulated
 * driver's security requests to them. install_sed_provider registers the step that turns each
 * device accepted by opal_config_from_device into an EmuOpalDrive, kept by device name in one
 * EmuSedDrives part. The handler it sets on the driver shares that part and looks the drive up
 * anew on each request. The map is touched only under its mutex, while drives leave it as shared
 * pointers, so a found drive outlives the lock.
 */
#include "kavro/emu/sed_drives.h"

#include <cstdlib>

#include "kavro/emu/driver/emu_driver.h"
#include "kavro/emu/machine.h"

namespace kavro::emu {

namespace {

bool parse_hex(const std::string& text, std::vector<uint8_t>& out) {
  out.clear();
  if (text.empty() || text.size() % 2 != 0) return false;
  for (size_t i = 0; i < text.size(); i += 2) {
    char* end = nullptr;
    const std::string byte = text.substr(i, 2);
    // The end pointer must pass both characters: "0g" stops after the 0 and fails. Bytes parsed
    // before a failure stay in out.
    long v = std::strtol(byte.c_str(), &end, 16);
    if (end != byte.c_str() + 2) return false;
    out.push_back(static_cast<uint8_t>(v));
  }
  return true;
}

// Base 0 lets the text choose its base: "0x7FE" gives 2046 and "010" gives 8. On failure out keeps
// its value.
bool parse_uint(const std::string& text, unsigned long max, unsigned long& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  unsigned long v = std::strtoul(text.c_str(), &end, 0);
  if (*end != '\0' || v > max) return false;
  out = v;
  return true;
}

const std::string* prop(const HostDevice& d, const char* key) {
  auto it = d.props.find(key);
  return it == d.props.end() ? nullptr : &it->second;
}

}  // namespace

std::shared_ptr<EmuOpalDrive> EmuSedDrives::find(const std::string& device_name) const {
  std::scoped_lock lock(mu_);
  auto it = drives_.find(device_name);
  return it == drives_.end() ? nullptr : it->second;
}

void EmuSedDrives::add(const std::string& device_name, std::shared_ptr<EmuOpalDrive> drive) {
  std::scoped_lock lock(mu_);
  drives_[device_name] = std::move(drive);
}

// Without the part the caller gets a fresh, empty set, so find gives null instead of a crash; that
// set is not attached to the machine.
std::shared_ptr<EmuSedDrives> EmuSedDrives::of(const Machine& machine) {
  auto part = machine.part<EmuSedDrives>(SED_PART);
  return part ? part : std::make_shared<EmuSedDrives>();
}

bool opal_config_from_device(const HostDevice& device, OpalDriveConfig& out) {
  const std::string* ssc = prop(device, "sed");
  if (device.kind != "nvme" || ssc == nullptr) return false;
  // Built in a local and moved to out only at the end, so a single bad property leaves out
  // untouched.
  OpalDriveConfig c;
  if (*ssc == "opal2") {
    c.ssc = OpalDriveConfig::Ssc::OPAL2;
  } else if (*ssc == "opal1") {
    c.ssc = OpalDriveConfig::Ssc::OPAL1;
  } else if (*ssc == "enterprise") {
    c.ssc = OpalDriveConfig::Ssc::ENTERPRISE;
  } else {
    return false;
  }
  if (const std::string* pin = prop(device, "sed_pin"); pin && !parse_hex(*pin, c.admin1_pin)) return false;
  if (const std::string* locked = prop(device, "sed_locked")) {
    if (*locked != "true" && *locked != "false") return false;
    c.locked = *locked == "true";
  }
  unsigned long v = 0;
  if (const std::string* limit = prop(device, "sed_try_limit")) {
    if (!parse_uint(*limit, 1000, v)) return false;
    c.try_limit = static_cast<uint32_t>(v);
  }
  if (const std::string* comid = prop(device, "sed_comid")) {
    // ComIDs 2 to 65535 pass; Level 0 Discovery is read on ComID 1, so a base there would clash.
    if (!parse_uint(*comid, 0xFFFF, v) || v < 2) return false;
    c.base_comid = static_cast<uint16_t>(v);
  }
  out = std::move(c);
  return true;
}

void register_driver_provider();

void install_sed_provider() {
  // The driver's provider first, so its part exists when the drives are hooked
  // to its security requests, whatever order the programs' objects start in.
  register_driver_provider();
  Machine::add_provider(SED_PART, [](Machine& machine) {
    auto drives = std::make_shared<EmuSedDrives>();
    for (const auto& device : machine.description().devices) {
      OpalDriveConfig config;
      if (opal_config_from_device(device, config)) {
        drives->add(device.name, std::make_shared<EmuOpalDrive>(std::move(config)));
      }
    }
    machine.set_part(SED_PART, drives);
    if (auto driver = machine.part<EmuDriver>("driver")) {
      // The captured shared pointer keeps the drives alive as long as the handler.
      driver->set_security_handler([drives](const SecurityTransfer& t) -> DWORD {
        auto drive = drives->find(t.device);
        if (!drive) {
          return ERROR_NOT_SUPPORTED;
        }
        return t.send ? drive->security_send(t.protocol, t.com_id, t.data, t.length)
                      : drive->security_recv(t.protocol, t.com_id, t.out, t.out_length);
      });
    }
  });
}

}  // namespace kavro::emu
