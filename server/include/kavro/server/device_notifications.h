// Device notifications of the service host: the two registrations (disk
// interfaces, the kernel driver's drive events) and the routers that hand
// device and power events to the running service.
//
// In service mode the recipient is the service's control handler, which calls
// the routers on the dispatcher's thread; in console mode it is a hidden window
// whose own thread calls them from its message loop. Each registration is
// unregistered at most once and then forgotten; the routers take no lock of
// their own (the service's handlers lock it). A record is read only within the
// size its header states.
#pragma once

#include "kavro/server/win_service.h"

namespace kavro::server {

// Registers both notifications for the service's control handler (console
// mode: for the hidden window); false (logged) when one cannot be registered.
bool register_device_notifications(HANDLE driver);
void unregister_device_notifications();

// Console mode: starts the hidden window's thread and returns once its window
// exists (or could not be created). Stop posts the quit message to the window
// and waits for the thread, which unregisters the notifications first; it does
// nothing when no thread runs.
void start_console_device_events(HANDLE driver);
void stop_console_device_events();
// The thread's body: window, registrations, message loop until the quit message.
DWORD ConsoleRegisterDeviceEvents(HANDLE driver);
LRESULT CALLBACK device_event_wndproc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

// `record` is the broadcast record Windows hands over (its own size in its header).
void HandleDeviceEvent(DWORD event_type, LPVOID record);
void HandlePowerEvent(DWORD event_type, LPVOID data);

}  // namespace kavro::server
