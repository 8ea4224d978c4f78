// The create requests that both `create` and its interactive form `icreate`
// send, so the two verbs never disagree on a field the service reads.
#pragma once

#include "kavroapi.pb.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kavroctl::subcmd {

// One new PD per device (NQN, WWID or path), each asking for the next free id.
::kvapi::PhysicalDriveCreateRequest pd_create_request(const std::vector<std::string>& devices, bool doorbell_forward,
                                                      uint64_t restricted_size);
::kvapi::DriveGroupCreateRequest dg_create_request(const std::vector<uint32_t>& pd_ids, ::kvapi::DriveGroupMode mode,
                                                   ::kvapi::DriveGroupInitType init);
// `all_size` takes the group's whole free space and sends a size of 0.
::kvapi::VirtualDriveCreateRequest vd_create_request(int32_t dg_id, uint64_t size, bool all_size, bool force_clean);

}  // namespace kavroctl::subcmd
