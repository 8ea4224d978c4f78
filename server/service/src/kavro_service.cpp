#include "kavro/server/kavro_service.h"

#include "kavro/base/event_db.h"
#include "kavro/led/kavro_led_manager.h"
#include "kavro/storage/kavro_config.h"
#include "kavro/storage/physical_drive.h"

namespace kavro::server {

KavroService::KavroService(std::shared_ptr<os::KavroHandle> handle, std::shared_ptr<storage::KavroConfig> config,
                           std::shared_ptr<apiv2::ResourceUpdateNotifier> notifier, int cpu_count)
    : led_manager(led::KavroLedManager::instance(handle)),
      handle(std::move(handle)),
      config(std::move(config)),
      notifier(std::move(notifier)),
      cpu_count(cpu_count > 128 ? 128 : cpu_count) {}

KavroService::~KavroService() = default;

grpc::Status KavroService::guard() const {
  if (tcc_reboot_pending) {
    return {grpc::StatusCode::UNAVAILABLE,
            "Service not activated\r\nDue to switch GPU to TCC mode, Please reboot system to active service."};
  }
  if (hags_reboot_pending) {
    return {grpc::StatusCode::UNAVAILABLE,
            "Service not activated\r\nDue to enable hardware-accelerated GPU scheduling, Please reboot system to "
            "active service."};
  }
  if (!active) return {grpc::StatusCode::UNAVAILABLE, "Service not activated"};
  return grpc::Status::OK;
}

int KavroService::init() { return -38; }

void KavroService::kick_gpu_thread(bool shutdown) {}

void KavroService::save_config_and_notify() {}

void KavroService::gpu_thread() {}

void KavroService::worker_thread() {}

void KavroService::shutdown() {}

bool KavroService::can_stop() {
  std::scoped_lock lock(service_mutex);
  return !active;
}

}  // namespace kavro::server
