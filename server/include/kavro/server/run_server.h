// The start-up and stop sequence shared by service and console mode.
//
// run_server() starts the service, reports running, waits until the server is
// shut down and undoes its start-up newest first. shutdown_running_server() is
// what a stop request calls; it does nothing while no server runs.
// running_service_can_stop() answers whether a stop may proceed now.
// request_stop() is the whole stop request of a control handler: unless the
// running service refuses (can_stop), it runs `on_stop` and shuts the server
// down, all under the lock that the start-up takes to decide whether it waits,
// so a stop is never lost between the two.
#pragma once

#include <functional>

#include "kavro/server/kavro_service.h"

namespace kavro::server {

int run_server();
void shutdown_running_server();
bool running_service_can_stop();
bool request_stop(const std::function<void()>& on_stop);
// Gives every NVMe controller the configuration does not name back to the inbox driver.
void unbind_unconfigured_controllers();
// Whether a server is up to be shut down (set between its start and its clean-up).
bool server_running();
// Runs `fn` with the running service, if there is one, while the service
// cannot be destroyed (the device-event routers use it).
void with_running_service(const std::function<void(KavroService&)>& fn);

}  // namespace kavro::server
