// The start-up and stop sequence shared by service and console mode.
//
// run_server() starts the service, reports running, waits until the server is
// shut down and undoes its start-up newest first. shutdown_running_server() is
// what a stop request calls; it does nothing while no server runs.
// running_service_can_stop() answers whether a stop may proceed now.
#pragma once

namespace kavro::server {

int run_server();
void shutdown_running_server();
bool running_service_can_stop();
// Whether a server is up to be shut down (set between its start and its clean-up).
bool server_running();

}  // namespace kavro::server
