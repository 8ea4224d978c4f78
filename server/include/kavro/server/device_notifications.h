// Device notifications of the service host: the two registrations (disk
// interfaces, the kernel driver's drive events) and the routers that hand
// device and power events to the running service.
//
// In service mode the recipient is the service's control handler, which calls
// the routers on the dispatcher's thread. Each registration is unregistered at
// most once and then forgotten; the routers take no lock of their own (the
// service's handlers lock it).
#pragma once

#include "kavro/server/win_service.h"

namespace kavro::server {

// Registers both notifications for the service's control handler; false (logged)
// when one cannot be registered.
bool register_device_notifications(HANDLE driver);
void unregister_device_notifications();

// `record` is the broadcast record Windows hands over (its own size in its header).
void HandleDeviceEvent(DWORD event_type, LPVOID record);
void HandlePowerEvent(DWORD event_type, LPVOID data);

}  // namespace kavro::server
