/*
 * Fills the protobuf messages for creating physical drives, drive groups and virtual drives from
 * plain values, without validating them or calling the service.
 */
#include "internal/subcmd/create/create_requests.h"

namespace kavroctl::subcmd {

::kvapi::PhysicalDriveCreateRequest pd_create_request(const std::vector<std::string>& devices, bool doorbell_forward,
                                                      uint64_t restricted_size) {
  ::kvapi::PhysicalDriveCreateRequest req;
  for (const auto& d : devices) {
    req.add_nvme_devs(d);
    // One entry per device keeps both lists the same length, so two devices send the ids -1 and
    // -1.
    req.add_pd_ids(-1);
  }
  req.set_door_bell_forward(doorbell_forward);
  req.set_replace(false);
  req.set_restricted_size(restricted_size);
  return req;
}

::kvapi::DriveGroupCreateRequest dg_create_request(const std::vector<uint32_t>& pd_ids, ::kvapi::DriveGroupMode mode,
                                                   ::kvapi::DriveGroupInitType init) {
  ::kvapi::DriveGroupCreateRequest req;
  for (uint32_t id : pd_ids) req.add_pd_ids(id);
  req.set_mode(mode);
  req.set_description("");
  req.set_init_type(init);
  return req;
}

::kvapi::VirtualDriveCreateRequest vd_create_request(int32_t dg_id, uint64_t size, bool all_size, bool force_clean) {
  ::kvapi::VirtualDriveCreateRequest req;
  req.set_name("");
  req.set_dg_id(dg_id);
  // The flag wins over the number: with all_size set, a size of 500 is still sent as 0.
  req.set_size(all_size ? 0 : size);
  req.set_all_size(all_size);
  req.set_description("");
  req.set_force_clean(force_clean);
  return req;
}

}  // namespace kavroctl::subcmd
