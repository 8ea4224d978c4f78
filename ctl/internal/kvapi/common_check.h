// The pre-run check of the verbs that talk to the service: the root's pre-run hook
// first (a verb's own hook replaces the root's), then the service must answer the
// liveness check ("KAVRO service is not running", code 9) and --format must be
// "default" or "json" ("output format '%s' not supported", code 9). A failure is
// reported through the standard output path and returned.
#pragma once

#include "internal/cmdline/command.h"
#include "internal/kvapi/api_client.h"

#include <google/protobuf/repeated_field.h>

#include <string>
#include <vector>

namespace kavroctl::kvclient {

CmdError common_check(cmdline::Command& cmd, const std::vector<std::string>& args, ApiClient& api);

// The ids that no failed status names, in input order.
template <typename FailedStatus>
std::vector<uint32_t> filter_failed_ids(const std::vector<uint32_t>& ids,
                                        const google::protobuf::RepeatedPtrField<FailedStatus>& failed) {
  std::vector<uint32_t> kept;
  for (uint32_t id : ids) {
    bool gone = false;
    for (const auto& f : failed) {
      if (f.id() == id) gone = true;
    }
    if (!gone) kept.push_back(id);
  }
  return kept;
}

}  // namespace kavroctl::kvclient
