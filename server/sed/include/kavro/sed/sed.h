// Entry points of the self-encrypting-drive client for the physical-drive code:
// a drive held by the kernel driver that comes up with a configured key is
// asked whether it is locked (sed_discover) and, if so, unlocked (sed_unlock:
// a read-write session on the Locking SP as Admin1, ReadLocked and WriteLocked
// of the global locking range set false, session ended). Each call builds its
// own device and transport; nothing is kept between calls. The key text is
// used only to derive the credential; it is never logged.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "kavro/sed/opal_device.h"
#include "kavro/sed/opal_invoker.h"

namespace kavro {

// 0 with `locked` set, or -13 when discovery fails ("Try SED Discovery0 failed({})").
// Through the kernel driver on the service's shared handle; `drive_id` is the
// drive's instance id there.
int sed_discover(std::shared_ptr<os::KavroHandle> handle, uint32_t drive_id, bool& locked,
                 OpalDeviceOptions options = {});
// 0 when the drive is not locked or was unlocked; -13 when discovery or the
// unlock fails ("UnlockGlobalRange failed({}) ({})").
int sed_unlock(std::shared_ptr<os::KavroHandle> handle, uint32_t drive_id, const std::string& key,
               OpalDeviceOptions options = {});

// The same over any transport.
int sed_discover(std::unique_ptr<COpalInvoker> invoker, uint32_t drive_id, bool& locked,
                 OpalDeviceOptions options = {});

int sed_unlock(std::unique_ptr<COpalInvoker> invoker, uint32_t drive_id, const std::string& key,
               OpalDeviceOptions options = {});

}  // namespace kavro
