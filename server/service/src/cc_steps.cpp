// The service's use of the consistency-check manager.
#include "kavro/base/resource_update_notifier.h"
#include "kavro/server/cc_groups.h"
#include "kavro/server/cc_manager.h"
#include "kavro/server/kavro_service.h"

namespace kavro::server {

int KavroService::init_cc_manager() {
  cc_manager = CCManager::instance(config);
  if (!cc_manager) return -22;
  // Schedules follow the service's clock, so a test can move them.
  cc_manager->set_clock(clock);
  cc_manager->set_progress_listener([n = notifier] {
    if (n) n->notify({kvapiv2::KAVRO_CC});
  });
  cleaner->add([this] { cc_manager.reset(); });
  return 0;
}

void KavroService::save_cc_task() {
  if (cc_manager) cc_manager->save_task();
}

// The step is saved before the restart that follows it: after a GPU assert
// the GPU thread no longer saves, and the step would be lost.
bool KavroService::tick_cc_manager() {
  if (!cc_manager || !ipc_page) return false;
  if (!cc_manager->tick(cc_groups(dg_map), *ipc_page, gpu_device.get())) return false;
  save_config_and_notify();
  return true;
}

}  // namespace kavro::server
