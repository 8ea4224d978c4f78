// What the management API shows of the drives, drive groups and virtual
// drives of a running service, in a form that two runs can compare: a test
// that restarts the service after a crash reads it and checks that it equals
// the state from before or from after the interrupted request.
//
// Progress that a restart may or may not have reached is left out: a member
// that rebuilds counts as in use like an online one, and a group is only
// "active" or "inactive" (a group stopped uncleanly resynchronises).
#pragma once

#include <string>
#include <vector>

#include "kavroapi.grpc.pb.h"

namespace kavro::server::testing {

struct StorageState {
  bool ok = false;                    // every call answered OK
  std::string error;                  // the first call that did not
  std::string text;                   // one line per PD, DG and VD, in id order
  std::vector<std::string> unusable;  // "PD1 PDS_OFFLINE" per drive that cannot serve
};

StorageState read_storage_state(kvapi::KavroAPI::Stub& stub);

}  // namespace kavro::server::testing
