#pragma once
// The managed-resources snapshot: every physical drive, drive group, virtual
// drive and the consistency-check state the storage service holds, read under
// its service mutex so that no change is seen half done.
#include "kavro/server/kavro_service.h"
#include "kavroapiv2.pb.h"

namespace kavro::server {
class CCManager;
}

namespace kavro::apiv2 {

// Fills the reply's pds, dgs, vds and cc_info (always present, with the task
// key 0). Takes service.service_mutex itself: the caller must not hold it.
// The IPC page and the consistency-check manager are read only while the
// service is active; an inactive service reports no rebuilding group, no
// running check and a default consistency-check state.
void collect_managed_resources(server::KavroService& service, kvapiv2::ManagedResourcesInfo* reply);

// The consistency-check part of it: the manager's schedule, policy, excluded
// groups and current task, each group named by its uuid from `dgs` (a group
// not there is left out). A null manager (an inactive service) gives the
// defaults.
void collect_cc_info(const server::CCManager* manager, const server::KavroService::DgMap& dgs,
                     kvapiv2::ManagedResourcesInfo* reply);

}  // namespace kavro::apiv2
