// What the drive methods need to know of drive groups.
#include "kavro/server/kavro_service.h"

namespace kavro::server {

bool KavroService::any_group_holds_vd() const {
  // No group can exist before group creation is built on this service.
  return false;
}

KavroService::PdGroupFacts KavroService::pd_group_facts(int) const { return {}; }

void KavroService::restart_group_resync(int) {}

void KavroService::update_group_config(int) {}

int KavroService::remove_group_member(int, const std::shared_ptr<storage::KavroPhysicalDrive>&) { return -2; }

void KavroService::put_group_member(int, const std::shared_ptr<storage::KavroPhysicalDrive>&, int, bool) {}

}  // namespace kavro::server
