/*
 * Turns the outcome of a command on several ids into JSON lists and status lines. The overall
 * error, the record and the callback that prints the id lines go to one output call.
 */
#include "internal/subcmd/id_report.h"

namespace kavroctl::subcmd {

kvoutput::Result id_list_json(const std::vector<uint32_t>& ids) {
  if (ids.empty()) return kvoutput::Result(nullptr);
  return id_array_json(ids);
}

kvoutput::Result id_array_json(const std::vector<uint32_t>& ids) {
  kvoutput::Result list = kvoutput::Result::array();
  for (uint32_t id : ids) list.push_back(id);
  return list;
}

kvoutput::Result failed_list_json(const std::vector<kvoutput::FailedIdStatus>& failed) {
  if (failed.empty()) return kvoutput::Result(nullptr);
  kvoutput::Result list = kvoutput::Result::array();
  for (const auto& f : failed) list.push_back(kvoutput::to_json(f));
  return list;
}

CmdError report_ids(cmdline::Command& cmd, const IdOutcome& outcome, const kvoutput::Result& result,
                    const std::function<std::string(uint32_t)>& object_name, const std::string& partial_message) {
  CmdError err;
  // err stays a success as long as no id failed; successful ids don't change it.
  if (!outcome.failed.empty()) err = kvoutput::command_partial_error("{}", partial_message);
  // The callback holds references to the caller's objects, so it must run before this function
  // returns.
  return kvoutput::output_command_result(cmd, err, result, [&cmd, &outcome, &object_name] {
    for (uint32_t id : outcome.successful) kvoutput::print_command_result(cmd, {}, object_name(id));
    for (const auto& f : outcome.failed) {
      kvoutput::print_command_result(cmd, CmdError::status(f.error_code, f.error_message), object_name(f.id));
    }
  });
}

}  // namespace kavroctl::subcmd
