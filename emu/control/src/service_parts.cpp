// Linked as an object into the service program only: when the emulated machine
// comes up in the service, its control socket opens in the install root's
// emulation folder ("control.sock") and, when the host description or
// KAVRO_EMU_DISKS asks for it, the disk view mounts. Both go when the machine
// boots again and when the process exits, an exit after a failed start
// included; a process killed outright leaves a stale socket and mount that the
// next start clears. Other programs and the tests never get them unless they
// open them themselves.
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "kavro/emu/control/control_socket.h"
#include "kavro/emu/machine.h"
#include "kavro/emu/storage/disk_view.h"

namespace kavro::emu::control {

namespace {

std::shared_ptr<spdlog::logger> log() {
  auto l = spdlog::get("kavro_server");
  return l ? l : spdlog::default_logger();
}

struct ServiceParts {
  std::mutex mu;
  std::unique_ptr<ControlSocket> control;
  std::unique_ptr<storage::DiskView> view;
  bool told_no_view = false;
};

ServiceParts& parts() {
  static auto* p = new ServiceParts;  // outlives every static destructor
  return *p;
}

void stop_service_parts() {
  auto& p = parts();
  std::scoped_lock lock(p.mu);
  p.view.reset();
  p.control.reset();
}

std::string disk_view_folder(const Machine& machine) {
  const char* env = std::getenv("KAVRO_EMU_DISKS");
  if (env && *env) return env;
  return machine.description().disk_view;
}

void start_service_parts(Machine& machine) {
  static std::once_flag at_exit;
  std::call_once(at_exit, [] { std::atexit(stop_service_parts); });
  auto& p = parts();
  std::scoped_lock lock(p.mu);
  p.view.reset();
  p.control.reset();

  const std::string socket_path = Machine::emulation_folder() + "/control.sock";
  int rc = 0;
  p.control = ControlSocket::open(socket_path, &rc);
  if (p.control)
    log()->info("emulated host: control socket at {}", socket_path);
  else
    log()->error("emulated host: cannot open the control socket {}: {}", socket_path, rc);

  const std::string folder = disk_view_folder(machine);
  if (folder.empty()) return;
  std::string reason;
  p.view = storage::DiskView::start(folder, &rc, &reason);
  if (p.view) {
    log()->info("emulated host: disks shown in {} (virtual drives as vd<dg>_<vd>)", p.view->folder());
  } else if (!p.told_no_view) {
    p.told_no_view = true;
    log()->warn("emulated host: running without the disk view: {}", reason);
  }
}

const bool provider_added = (Machine::add_provider("service-parts", start_service_parts), true);

}  // namespace

}  // namespace kavro::emu::control
