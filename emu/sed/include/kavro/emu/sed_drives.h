// The self-encrypting drives of the emulated machine. At every boot one
// EmuOpalDrive is made for each NVMe device whose description marks it
// self-encrypting, through its `props`:
//
//   props:
//     sed: opal2            # opal2, opal1 or enterprise: the drive's SSC
//     sed_pin: "d8c7...4b"  # hex of Admin1's credential (32 bytes: the key text
//                           # run through the service's credential derivation)
//     sed_locked: "true"    # comes up locked (default true)
//     sed_try_limit: "5"    # failed authentications before lock-out (default 5)
//     sed_comid: "4096"     # base ComID (default 4096)
//
// The drives are kept in the machine as the part "sed", by device name, and
// answer the emulated kernel driver's security requests for the instance the
// device has there (instances without a drive get ERROR_NOT_SUPPORTED).
// Thread-safe.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "kavro/emu/host_description.h"
#include "kavro/emu/opal_drive.h"

namespace kavro::emu {

class Machine;

inline constexpr const char* SED_PART = "sed";

class EmuSedDrives {
 public:
  std::shared_ptr<EmuOpalDrive> find(const std::string& device_name) const;
  void add(const std::string& device_name, std::shared_ptr<EmuOpalDrive> drive);

  // The machine's drives (an empty set when the part is missing).
  static std::shared_ptr<EmuSedDrives> of(const Machine& machine);

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<EmuOpalDrive>> drives_;
};

// The drive a device description asks for; false when the device is not marked
// self-encrypting or its marks cannot be read.
bool opal_config_from_device(const HostDevice& device, OpalDriveConfig& out);

// Adds the machine provider that builds the drives at boot (idempotent).
void install_sed_provider();

}  // namespace kavro::emu
