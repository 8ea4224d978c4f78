#pragma once
// The managed-resources snapshot: every physical drive, drive group, virtual
// drive and the consistency-check state the storage service holds, read under
// its service mutex so that no change is seen half done.
#include "kavroapiv2.pb.h"

namespace kavro::server {
class KavroService;
}

namespace kavro::apiv2 {

// Fills the reply's pds, dgs, vds and cc_info (always present, with the task
// key 0). Takes service.service_mutex itself: the caller must not hold it.
// The IPC page and the consistency-check manager are read only while the
// service is active; an inactive service reports no rebuilding group, no
// running check and a default consistency-check state.
void collect_managed_resources(server::KavroService& service, kvapiv2::ManagedResourcesInfo* reply);

}  // namespace kavro::apiv2
