// The service's walks over its drive groups and virtual drives at start-up,
// stop and in the kick.
#include "kavro/base/logger.h"
#include "kavro/server/kavro_service.h"
#include "kavro/storage/kavro_config.h"

namespace kavro::server {

int KavroService::start_groups() {
  // Groups are not built on this service yet: a configuration with groups does not start.
  if (config->record().dg_map_size() > 0) return -38;
  return 0;
}

void KavroService::link_stripe_caches() {}

void KavroService::take_vd_disks_offline() {}

void KavroService::remove_stripe_caches() {}

void KavroService::stop_groups() {}

bool KavroService::any_vd_busy() { return false; }

void KavroService::stage_groups() {}

void KavroService::reset_new_groups(const std::vector<int>& ids, std::set<int>& changes) {}

void KavroService::flush_groups() {}

void KavroService::resume_vds_by_group_state() {}

void KavroService::restage_group(int dg_id) {}

bool KavroService::update_sync_progress() { return false; }

bool KavroService::auto_replace_failed_pds() { return false; }

bool KavroService::rejoin_group(const std::shared_ptr<storage::KavroPhysicalDrive>& pd) { return false; }

void KavroService::prepare_vd_disks(const std::string& raw_path) {}

}  // namespace kavro::server
