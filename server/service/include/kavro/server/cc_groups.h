// The consistency-check manager and the service's drive groups, joined: the
// manager's view of the groups, and the port through which a group reads the
// running check when it writes its IPC entry. Both are used with the service
// mutex held (the port also from the GPU thread while the kicker holds it).
#pragma once

#include <map>
#include <memory>

#include "kavro/server/cc_manager.h"
#include "kavro/storage/dg_ports.h"

namespace kavro::storage {
class KavroDriveGroup;
}

namespace kavro::server {

CcGroupMap cc_groups(const std::map<int, std::shared_ptr<storage::KavroDriveGroup>>& dg_map);

// Null for a null manager.
std::shared_ptr<storage::DgCcPort> make_dg_cc_port(std::shared_ptr<CCManager> manager);

}  // namespace kavro::server
