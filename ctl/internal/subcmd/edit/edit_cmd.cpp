/*
 * Builds the edit verb with its drive_group, physical_drive and config nouns and carries out their
 * requests. Each run function checks its arguments before it sends anything, so bad input ends
 * with an error and no change. The attribute tables of edit_attrs.h feed the check, the help text
 * and the completion alike, which keeps the three in step. Drives are edited one request at a time
 * and reported together, while a group or config edit is a single call.
 */
#include "internal/kvapi/call_error.h"
#include "internal/kvoutput/output.h"
#include "internal/kvapi/completion_providers.h"
#include "internal/subcmd/edit/edit_attrs.h"
#include "internal/subcmd/edit/secret_input.h"
#include "internal/subcmd/edit/sed_key_file.h"
#include "internal/subcmd/id_completion.h"
#include "internal/subcmd/id_report.h"
#include "internal/subcmd/subcmd_util.h"
#include "internal/subcmd/verbs.h"
#include "pkg/common/attrs.h"
#include "pkg/common/ids.h"
#include "pkg/common/parse_int.h"
#include "pkg/common/utf8_text.h"

#include <fmt/format.h>

#include <ostream>

namespace kavroctl::subcmd {

namespace {

using kvoutput::output_command_result;
using kvoutput::syntax_error;

CmdError run_edit_dg(App& app, cmdline::Command& cmd, const std::vector<std::string>& args) {
  if (auto why = common::exact_args(args, 3); !why.empty()) return output_command_result(cmd, syntax_error("{}", why));
  // Base 10 and 32 bits, to fit the int32_t cast that fills the request.
  auto dg = common::parse_int(args[0], 10, 32);
  if (!dg.ok()) return output_command_result(cmd, syntax_error("Specified DG ID incorrect format: {}", dg.error));
  // Attribute and value are checked as a pair, since each attribute has its own list of accepted
  // values.
  if (auto why = common::check_valid_attr(edit_drive_group_attrs(), args[1], args[2]); !why.empty()) {
    return output_command_result(cmd, syntax_error("{}", why));
  }
  ::kvapi::DriveGroupEditRequest req;
  req.set_dg_id(static_cast<int32_t>(dg.value));
  req.set_attr(args[1]);
  req.set_val(args[2]);
  ::kvapi::DriveGroupEditReply reply;
  auto ctx = kvclient::ApiClient::call_context();
  grpc::Status st = app.api->get_api_client()->DriveGroupEdit(ctx.get(), req, &reply);
  return output_command_result(cmd, st.ok() ? CmdError() : kvclient::call_error(st));
}

// The value `edit physical_drive` sends, or the reason it cannot be sent.
CmdError pd_edit_value(const common::AttrTable& table, const std::vector<std::string>& args, std::string& value) {
  const std::string& attr = args[1];
  if (attr == "hotspare") {
    // Everything from the third argument on is read as one id list with ids from 0 to 3: "0-1"
    // expands to 0 and 1 and is sent as "0,1". A text that does not parse is not an error yet,
    // because "none" and "global" are words; they fall through to the plain check below.
    auto dgs = common::expand_range_id_list_args({args.begin() + 2, args.end()}, 0, 3);
    if (dgs.ok()) {
      // A failed check in the loop returns with value partly filled, so callers may use it only
      // after success.
      value.clear();
      for (uint32_t id : dgs.value) {
        const std::string text = std::to_string(id);
        // Only groups that exist now may take the drive as a hot spare.
        if (auto why = common::check_valid_attr(table, attr, text); !why.empty()) return syntax_error("{}", why);
        value += (value.empty() ? "" : ",") + text;
      }
      return {};
    }
  }
  if (auto why = common::check_valid_attr(table, attr, args[2]); !why.empty()) return syntax_error("{}", why);
  value = args[2];
  return {};
}

CmdError run_edit_pd(App& app, cmdline::Command& cmd, const std::vector<std::string>& args) {
  // A minimum rather than an exact count, because hotspare may be followed by several group ids.
  if (auto why = common::min_args(args, 3); !why.empty()) return output_command_result(cmd, syntax_error("{}", why));
  auto pds = common::expand_range_id_list(args[0], 0, 31);
  if (!pds.ok()) return output_command_result(cmd, syntax_error("Specified PD ID incorrect format: {}", pds.error));
  common::AttrTable table = edit_physical_drive_attrs();
  // The table is a local copy, so the group ids put in here last for this run only and are fetched
  // again for the next.
  common::replace_exist_ids(table, kvclient::get_exist_dg_ids(*app.api), {});
  std::string value;
  // The value is the same for every drive and is settled before the loop, so a bad one leaves all
  // drives untouched.
  if (CmdError err = pd_edit_value(table, args, value); err.failed()) return output_command_result(cmd, err);

  IdOutcome outcome;
  // A failed drive does not stop the loop or undo the earlier edits; its id, code and message are
  // kept for the report at the end.
  for (uint32_t pd : pds.value) {
    ::kvapi::PhysicalDriveEditRequest req;
    req.set_pd_id(static_cast<int32_t>(pd));
    req.set_attr(args[1]);
    req.set_val(value);
    ::kvapi::PhysicalDriveEditReply reply;
    // A gRPC client context serves one call only, so each drive gets a new one.
    auto ctx = kvclient::ApiClient::call_context();
    grpc::Status st = app.api->get_api_client()->PhysicalDriveEdit(ctx.get(), req, &reply);
    if (st.ok()) {
      outcome.successful.push_back(pd);
    } else {
      outcome.failed.push_back({pd, static_cast<uint32_t>(st.error_code()), st.error_message()});
    }
  }
  kvoutput::Result result = kvoutput::Result::object();
  result["SuccessfulPdIds"] = id_list_json(outcome.successful);
  result["FailedPdIds"] = failed_list_json(outcome.failed);
  return report_ids(
      cmd, outcome, result, [](uint32_t id) { return fmt::format("PD{}", id); }, "Failed to edit some PDs.");
}

CmdError run_edit_config(App& app, cmdline::Command& cmd, const std::vector<std::string>& args) {
  // The count is checked in stages: one argument to name the config, two to choose between a file
  // and a drive identity, then the exact number for that form.
  if (auto why = common::min_args(args, 1); !why.empty()) return output_command_result(cmd, syntax_error("{}", why));
  if (args[0] != "sed") return output_command_result(cmd, kvoutput::non_exist_error("Unknown config:  {}", args[0]));
  if (auto why = common::min_args(args, 2); !why.empty()) return output_command_result(cmd, syntax_error("{}", why));
  ::kvapi::ConfigEditRequest req;
  req.set_type(::kvapi::CT_SED);
  ::kvapi::SedConfig* conf = req.mutable_sed_conf();
  if (args[1] == "file") {
    if (auto why = common::exact_args(args, 3); !why.empty()) return output_command_result(cmd, syntax_error("{}", why));
    // Parse errors return before the request is sent, so a file with one bad line stores none of
    // its keys.
    if (auto why = read_sed_key(args[2], *conf); !why.empty()) {
      return output_command_result(cmd, syntax_error("{}: {}", why, args[2]));
    }
  } else {
    if (auto why = common::exact_args(args, 2); !why.empty()) return output_command_result(cmd, syntax_error("{}", why));
    // Comes before the GUID check, whose error message prints the argument.
    if (auto why = common::check_utf8_device_names({args[1]}); !why.empty()) {
      return output_command_result(cmd, syntax_error("{}", why));
    }
    if (!common::is_valid_guid(args[1])) {
      return output_command_result(cmd, kvoutput::general_error("Invalid GUID: {}", args[1]));
    }
    cmd.out() << "Enter Key: ";
    // The prompt ends without a line feed, so without the flush it could sit in the buffer while
    // the read below waits.
    cmd.out().flush();
    std::string key;
    // The key is read from the input and not taken as an argument, which keeps it out of the shell
    // history and the process list.
    if (!read_secret_line(cmd, key)) return output_command_result(cmd, syntax_error("Failed to read key"));
    // Never shown: a key is named, not echoed.
    if (!common::is_valid_utf8(key)) return output_command_result(cmd, syntax_error("Invalid UTF-8 in key"));
    (*(*conf->mutable_key_map())[args[1]].mutable_range_key())[0] = key;
  }
  ::kvapi::ConfigEditReply reply;
  auto ctx = kvclient::ApiClient::call_context();
  grpc::Status st = app.api->get_api_client()->ConfigEdit(ctx.get(), req, &reply);
  return output_command_result(cmd, st.ok() ? CmdError() : kvclient::call_error(st));
}

}  // namespace

std::unique_ptr<cmdline::Command> new_edit_drive_group_cmd(App& app) {
  // The example text is generated from the attribute table, so an attribute added there appears in
  // the help without a change here.
  auto dg = make_noun({"drive_group <DG_ID> <Attribute> <Value>", {"dg"}, "Edit drive group setting",
                       "Edit drive group setting",
                       "  # Set the rebuild speed of DG0\n  kavroctl edit drive_group 0 rebuild_speed high\n" +
                           common::generate_valid_attr_str(edit_drive_group_attrs())});
  // The handlers hold app by reference, so it has to outlive the command.
  dg->run = [&app](cmdline::Command& c, const std::vector<std::string>& args) { return run_edit_dg(app, c, args); };
  dg->complete = [&app](cmdline::Command&, const std::vector<std::string>& args, const std::string& typed) {
    // args holds the words already finished and typed the one in progress. With no finished word
    // the group id is being typed, and the ids are asked from the service.
    if (args.empty()) {
      cmdline::Completion c;
      c.candidates = common::get_all_matched_prefix(kvclient::get_exist_dg_ids(*app.api), typed);
      c.directive = cmdline::COMP_NO_FILE;
      return c;
    }
    // The id is dropped, since the completion expects the attribute as the first word.
    return common::complete_valid_attr(edit_drive_group_attrs(), {args.begin() + 1, args.end()}, typed);
  };
  return dg;
}

std::unique_ptr<cmdline::Command> new_edit_physical_drive_cmd(App& app) {
  auto pd = make_noun({"physical_drive <PD_ID> <Attribute> <Value>", {"pd"}, "Edit physical drive setting",
                       "Edit physical drive setting",
                       "  # Make PD3 a hot spare of DG0 and DG1\n  kavroctl edit physical_drive 3 hotspare 0-1\n" +
                           common::generate_valid_attr_str(edit_physical_drive_attrs())});
  pd->run = [&app](cmdline::Command& c, const std::vector<std::string>& args) { return run_edit_pd(app, c, args); };
  pd->complete = [&app](cmdline::Command&, const std::vector<std::string>& args, const std::string& typed) {
    if (args.empty()) {
      cmdline::Completion c;
      c.candidates = common::get_all_matched_prefix(kvclient::get_exist_pd_ids(*app.api), typed);
      c.directive = cmdline::COMP_NO_FILE;
      return c;
    }
    common::AttrTable table = edit_physical_drive_attrs();
    // The same replacement as in run_edit_pd, so the group ids offered are those that the command
    // would accept.
    common::replace_exist_ids(table, kvclient::get_exist_dg_ids(*app.api), {});
    return common::complete_valid_attr(table, {args.begin() + 1, args.end()}, typed);
  };
  return pd;
}

std::unique_ptr<cmdline::Command> new_edit_cmd(App& app) {
  auto verb = make_verb(
      app, {"edit", {"e"}, "Edit a KAVRO component settings", "Edit a KAVRO component setting.", ""}, true);
  verb->add(new_edit_drive_group_cmd(app));
  verb->add(new_edit_physical_drive_cmd(app));
  auto conf = make_noun({"config <config_name> <value>", {"conf"}, "Edit a global config", "Edit a global config",
                         "  # Store the SED key of one drive (typed without echo)\n"
                         "  kavroctl edit config sed nqn.2014-08.org.example\n"
                         "  # Store the SED keys of a file of \"NQN/WWID,KEY\" lines\n"
                         "  kavroctl edit config sed file keys.txt"});
  // The handler is set before conf is moved into the verb, as conf is null after the move.
  conf->run = [&app](cmdline::Command& c, const std::vector<std::string>& args) {
    return run_edit_config(app, c, args);
  };
  verb->add(std::move(conf));
  return verb;
}

}  // namespace kavroctl::subcmd
