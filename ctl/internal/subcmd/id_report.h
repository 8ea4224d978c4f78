// The report of a command that acts on several ids at once (delete of DGs, VDs
// and PDs, edit of PDs): the status line of the whole command, then one
// "CreateResult" line per id (successful ids first, then the failed ones with
// their own messages), or the JSON record holding both lists. When any id
// failed the command ends with code 1001 and `partial_message`.
#pragma once

#include "internal/cmdline/command.h"
#include "internal/kvoutput/output.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kavroctl::subcmd {

struct IdOutcome {
  std::vector<uint32_t> successful;
  std::vector<kvoutput::FailedIdStatus> failed;
};

// A list of ids as JSON: null when empty (an absent list).
kvoutput::Result id_list_json(const std::vector<uint32_t>& ids);
// Always a JSON array: the ids left once the failed ones are taken out are an
// empty list, not an absent one, when every id failed.
kvoutput::Result id_array_json(const std::vector<uint32_t>& ids);
kvoutput::Result failed_list_json(const std::vector<kvoutput::FailedIdStatus>& failed);

// `result` is the command's JSON record (it holds the two lists under the
// command's own keys); `object_name` names one id in its line ("DG0").
CmdError report_ids(cmdline::Command& cmd, const IdOutcome& outcome, const kvoutput::Result& result,
                    const std::function<std::string(uint32_t)>& object_name, const std::string& partial_message);

// Failure entries of a service reply.
template <typename FailedStatuses>
std::vector<kvoutput::FailedIdStatus> failed_from_reply(const FailedStatuses& failed) {
  std::vector<kvoutput::FailedIdStatus> out;
  for (const auto& f : failed) out.push_back({f.id(), f.code(), f.error_message()});
  return out;
}

}  // namespace kavroctl::subcmd
