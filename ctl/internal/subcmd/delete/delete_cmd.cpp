/*
 * Builds the delete verb and its nouns for drive groups, virtual drives, physical drives, configs
 * and events. The bodies check the arguments, fill a request, call the service over gRPC and
 * report the result. Those that take ids allow partial success: ids reported as failed are removed
 * from the requested list, and both lists go to report_ids. Groups above MAX_SERVICE_DG_ID are md
 * groups and go to delete_md_drive_group instead of the service. The virtual and physical drives
 * of md groups are refused with a hint to delete the group.
 */
#include "internal/kvapi/call_error.h"
#include "internal/kvoutput/output.h"
#include "internal/kvapi/completion_providers.h"
#include "internal/subcmd/delete/delete_md.h"
#include "internal/subcmd/id_completion.h"
#include "internal/subcmd/id_report.h"
#include "internal/subcmd/local_time.h"
#include "internal/subcmd/subcmd_util.h"
#include "internal/subcmd/verbs.h"
#include "pkg/common/attrs.h"
#include "pkg/common/ids.h"
#include "pkg/common/parse_int.h"
#include "pkg/common/utf8_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <istream>
#include <ostream>

namespace kavroctl::subcmd {

namespace {

using kvoutput::output_command_result;
using kvoutput::Result;
using kvoutput::syntax_error;

// The id that names the md groups the tool keeps itself.
constexpr uint32_t MD_DG_ID = 4;
// PD ids from 32 on are the md groups' drives.
constexpr uint32_t FIRST_MD_PD_ID = 32;

// Derives the successful ids, since only the failed ones are reported back. The order of the input
// is kept: ids 0, 1, 2 with a failure for 1 give 0, 2. With no failures the whole list is
// returned.
std::vector<uint32_t> without_failed(const std::vector<uint32_t>& ids,
                                     const std::vector<kvoutput::FailedIdStatus>& failed) {
  std::vector<uint32_t> kept;
  for (uint32_t id : ids) {
    bool gone = std::any_of(failed.begin(), failed.end(), [id](const auto& f) { return f.id == id; });
    if (!gone) kept.push_back(id);
  }
  return kept;
}

// Ids 32 and 33 become "32,33"; an empty list gives an empty string.
std::string join_ids(const std::vector<uint32_t>& ids) {
  std::string out;
  for (size_t i = 0; i < ids.size(); ++i) out += (i > 0 ? "," : "") + std::to_string(ids[i]);
  return out;
}

// Deletes service groups in one request and md groups one by one, then merges both kinds of
// failure into a single report. The result lists the successful ids in the order of the expanded
// arguments, whichever way each was deleted.
CmdError run_delete_dg(App& app, cmdline::Command& cmd, const std::vector<std::string>& args) {
  if (auto why = common::min_args(args, 1); !why.empty()) return output_command_result(cmd, syntax_error("{}", why));
  // The upper bound includes the md group's id, which would otherwise be turned away before the
  // split below.
  auto ids = common::expand_range_id_list_args(args, 0, MD_DG_ID);
  if (!ids.ok()) return output_command_result(cmd, syntax_error("Specified DG ID incorrect: {}", ids.error));

  std::vector<uint32_t> service_ids, md_ids;
  // Each id lands in exactly one of the two lists, so no group is deleted both ways.
  for (uint32_t id : ids.value) (id <= MAX_SERVICE_DG_ID ? service_ids : md_ids).push_back(id);

  std::vector<kvoutput::FailedIdStatus> failed;
  // With only md ids given, the service is not called at all, so its state does not matter to this
  // part.
  if (!service_ids.empty()) {
    ::kvapi::DriveGroupDeleteRequest req;
    for (uint32_t id : service_ids) req.add_dg_ids(id);
    ::kvapi::DriveGroupDeleteReply reply;
    auto ctx = kvclient::ApiClient::call_context();
    grpc::Status st = app.api->get_api_client()->DriveGroupDelete(ctx.get(), req, &reply);
    // A failed call returns before the md loop, so no md group has been touched when this error is
    // reported.
    if (!st.ok()) return output_command_result(cmd, kvclient::call_error(st));
    failed = failed_from_reply(reply.failed_dgs());
  }
  for (uint32_t id : md_ids) {
    CmdError err = delete_md_drive_group(app, id);
    // A failing md group is recorded and the loop goes on, so one failure does not keep the
    // remaining groups from being tried.
    if (err.failed()) failed.push_back({id, err.code(), err.message()});
  }

  IdOutcome outcome{without_failed(ids.value, failed), failed};
  Result result = Result::object();
  result["SuccessfulDgIds"] = id_array_json(outcome.successful);
  result["FailedDgIds"] = failed_list_json(outcome.failed);
  return report_ids(
      cmd, outcome, result, [](uint32_t id) { return fmt::format("DG{}", id); }, "Failed to delete some DGs.");
}

// Takes one group id followed by VD ids or ranges, hence the minimum of two arguments. All VDs go
// to the service in one request for that group.
CmdError run_delete_vd(App& app, cmdline::Command& cmd, const std::vector<std::string>& args) {
  if (auto why = common::min_args(args, 2); !why.empty()) return output_command_result(cmd, syntax_error("{}", why));
  auto dg = common::parse_int(args[0], 10, 4);
  if (!dg.ok()) return output_command_result(cmd, syntax_error("Specified DG ID incorrect format: {}", dg.error));
  // Groups above this id are md groups, whose virtual drives cannot be deleted on their own. The
  // test comes before the VD ids are parsed, so this message wins over a malformed VD id.
  if (dg.value > static_cast<int64_t>(MAX_SERVICE_DG_ID)) {
    return output_command_result(cmd,
                                 kvoutput::general_error("Cannot delete imported VD(s). Please delete the DG directly."));
  }
  auto vds = common::parse_ranged_str_to_uint32({args.begin() + 1, args.end()});
  if (!vds.ok()) return output_command_result(cmd, syntax_error("Specified VD ID in incorrect format: {}", vds.error));
  std::vector<uint32_t> vd_ids = vds.value;
  // Highest first, so deleting one VD never moves the ones still to come.
  std::sort(vd_ids.begin(), vd_ids.end(), std::greater<>());

  const auto dg_id = static_cast<uint32_t>(dg.value);
  ::kvapi::VirtualDriveDeleteRequest req;
  req.set_dg_id(dg_id);
  for (uint32_t id : vd_ids) req.add_vd_ids(id);
  req.set_force(cmd.get_bool("force"));
  ::kvapi::VirtualDriveDeleteReply reply;
  auto ctx = kvclient::ApiClient::call_context();
  grpc::Status st = app.api->get_api_client()->VirtualDriveDelete(ctx.get(), req, &reply);
  if (!st.ok()) return output_command_result(cmd, kvclient::call_error(st));

  auto failed = failed_from_reply(reply.failed_vds());
  // Built from the sorted list, so the successful ids stand highest first here: a request for 0-2
  // without failures gives 2, 1, 0.
  IdOutcome outcome{without_failed(vd_ids, failed), failed};
  Result result = Result::object();
  result["DgId"] = dg_id;
  result["SuccessfulVdIds"] = id_array_json(outcome.successful);
  result["FailedVdIds"] = failed_list_json(outcome.failed);
  return report_ids(
      cmd, outcome, result, [dg_id](uint32_t id) { return fmt::format("DG{}/VD{}", dg_id, id); },
      "Failed to delete some VDs.");
}

// Refuses the whole command when one of the ids belongs to an md drive. For "0 32" nothing is sent
// and PD0 stays, because the test runs before the request is built.
CmdError run_delete_pd(App& app, cmdline::Command& cmd, const std::vector<std::string>& args) {
  if (auto why = common::min_args(args, 1); !why.empty()) return output_command_result(cmd, syntax_error("{}", why));
  // The bound reaches past FIRST_MD_PD_ID on purpose: ids 32 and 33 have to get through parsing to
  // receive the message below, which tells the user what to delete instead.
  auto ids = common::expand_range_id_list_args(args, 0, FIRST_MD_PD_ID + 1);
  if (!ids.ok()) return output_command_result(cmd, syntax_error("Specified PD ID in incorrect format: {}", ids.error));
  std::vector<uint32_t> md_ids;
  for (uint32_t id : ids.value) {
    if (id >= FIRST_MD_PD_ID) md_ids.push_back(id);
  }
  if (!md_ids.empty()) {
    return output_command_result(
        cmd, kvoutput::general_error("Cannot delete imported bootable PD: {}, please delete the DG directly.",
                                     join_ids(md_ids)));
  }

  ::kvapi::PhysicalDriveDeleteRequest req;
  for (uint32_t id : ids.value) req.add_pd_ids(id);
  req.set_replace(false);
  ::kvapi::PhysicalDriveDeleteReply reply;
  auto ctx = kvclient::ApiClient::call_context();
  grpc::Status st = app.api->get_api_client()->PhysicalDriveDelete(ctx.get(), req, &reply);
  if (!st.ok()) return output_command_result(cmd, kvclient::call_error(st));

  // The call as a whole can succeed while single drives fail, so the reply's own list decides
  // which ids count as deleted.
  auto failed = failed_from_reply(reply.failed_pds());
  IdOutcome outcome{without_failed(ids.value, failed), failed};
  Result result = Result::object();
  result["SuccessfulPdIds"] = id_array_json(outcome.successful);
  result["FailedPdIds"] = failed_list_json(outcome.failed);
  return report_ids(
      cmd, outcome, result, [](uint32_t id) { return fmt::format("PD{}", id); }, "Failed to delete some PDs.");
}

// Strips carriage returns and line feeds from both ends and leaves blanks alone. A text made up
// only of line ends becomes empty.
std::string trim_line_ends(std::string s) {
  auto is_end = [](char c) { return c == '\r' || c == '\n'; };
  while (!s.empty() && is_end(s.back())) s.pop_back();
  size_t lead = 0;
  while (lead < s.size() && is_end(s[lead])) ++lead;
  return s.substr(lead);
}

// The first argument selects the config: "led" takes nothing more, "sed" needs a GUID or the word
// "all". Each branch repeats the count check with its exact number, and the sed branch needs it
// before reading args[1].
CmdError run_delete_config(App& app, cmdline::Command& cmd, const std::vector<std::string>& args) {
  if (auto why = common::min_args(args, 1); !why.empty()) return output_command_result(cmd, syntax_error("{}", why));
  ::kvapi::ConfigDeleteRequest req;
  if (args[0] == "led") {
    if (auto why = common::exact_args(args, 1); !why.empty()) return output_command_result(cmd, syntax_error("{}", why));
    req.set_type(::kvapi::CT_LED);
  } else if (args[0] == "sed") {
    if (auto why = common::exact_args(args, 2); !why.empty()) return output_command_result(cmd, syntax_error("{}", why));
    req.set_type(::kvapi::CT_SED);
    ::kvapi::SedDeleteRequest* sed = req.mutable_sed_req();
    // Tested before the GUID checks, so the word "all" is never treated as a drive id.
    if (args[1] == "all") {
      cmd.out() << "Do you really want to delete all SED key?\n"
                << "Repeat IMEANTODELETEALL to continue: ";
      // The prompt has no line end, so it is flushed explicitly to be visible before the read
      // blocks.
      cmd.out().flush();
      std::string line;
      std::getline(cmd.in(), line);
      // getline drops the line feed but leaves the carriage return of a CRLF line, which the trim
      // removes. At end of input the line is empty, so the comparison fails and no request is
      // sent.
      if (trim_line_ends(line) != "IMEANTODELETEALL") {
        return output_command_result(cmd, syntax_error("Input text does not match IMEANTODELETEALL"));
      }
      sed->set_flags(1);  // every key
    } else if (auto why = common::check_utf8_device_names({args[1]}); !why.empty()) {
      return output_command_result(cmd, syntax_error("{}", why));
    } else if (common::is_valid_guid(args[1])) {
      // Only the key of this one drive is selected; the flags field is left unset, in contrast to
      // "all".
      sed->set_guid(args[1]);
    } else {
      return output_command_result(cmd, syntax_error("Invalid GUID: {}", args[1]));
    }
  } else {
    return output_command_result(cmd, syntax_error("Config not found: {}", args[0]));
  }

  ::kvapi::ConfigDeleteReply reply;
  auto ctx = kvclient::ApiClient::call_context();
  grpc::Status st = app.api->get_api_client()->ConfigDelete(ctx.get(), req, &reply);
  return output_command_result(cmd, st.ok() ? CmdError() : kvclient::call_error(st));
}

// Accepts a date, a number of entries to keep, or both, and sends both fields each time. Without a
// date the epoch is 0; without a number the entries field is -1.
CmdError run_delete_event(App& app, cmdline::Command& cmd, const std::vector<std::string>&) {
  const int32_t entries = cmd.get_int32("entries");
  const std::string date = cmd.get_string("date");
  // -1 is the flag's default and stands for "not given", so only values below it are refused here.
  if (entries < -1) return output_command_result(cmd, syntax_error("Argument 'max_entries' cannot be negative"));
  int64_t epoch = 0;
  if (!date.empty()) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
      size_t slash = date.find('/', start);
      // Splits at each slash: "2022/05/20" gives "2022", "05" and "20". For the last part no slash
      // is found and substr takes the rest of the text. A trailing slash adds an empty part, which
      // the count below takes into account.
      parts.push_back(date.substr(start, slash - start));
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    int64_t ymd[3] = {0, 0, 0};
    bool ok = parts.size() == 3;
    // Stops at the first part that is not a number. With a wrong number of parts the loop does not
    // run, so no index goes past the three slots.
    for (size_t i = 0; ok && i < 3; ++i) {
      auto n = common::parse_int(parts[i], 10, 32);
      ok = n.ok();
      ymd[i] = n.value;
    }
    // Three numbers alone do not make a date, so local_epoch has its own ok flag. A text that
    // failed earlier gets a default LocalEpoch, which brings both cases to the same error below.
    LocalEpoch at = ok ? local_epoch(ymd[0], ymd[1], ymd[2], 0) : LocalEpoch{};
    if (!at.ok) return output_command_result(cmd, syntax_error("Failed to parse date: {}", date));
    epoch = at.epoch;
  } else if (entries == -1) {
    // Neither flag was given. Stopping here keeps a request without any criterion from being sent.
    return output_command_result(cmd, syntax_error("Requires at least 1 argument(s)"));
  }

  ::kvapi::EventDeleteRequest req;
  req.set_epoch(epoch);
  req.set_entries(entries);
  ::kvapi::Void reply;
  auto ctx = kvclient::ApiClient::call_context();
  grpc::Status st = app.api->get_api_client()->EventDelete(ctx.get(), req, &reply);
  return output_command_result(cmd, st.ok() ? CmdError() : kvclient::call_error(st));
}

// Wraps a plain body function as the run step of a noun, adding the app that the command's own
// callback signature lacks. The app is held by reference and must outlive the command; the
// function pointer is copied.
std::unique_ptr<cmdline::Command> noun(const CmdText& text, App& app,
                                       CmdError (*body)(App&, cmdline::Command&, const std::vector<std::string>&)) {
  auto cmd = make_noun(text);
  cmd->run = [&app, body](cmdline::Command& c, const std::vector<std::string>& args) { return body(app, c, args); };
  return cmd;
}

}  // namespace

std::unique_ptr<cmdline::Command> new_delete_virtual_drive_cmd(App& app) {
  auto vd = noun({"virtual_drive <DG_ID> <VD_ID>...", {"vd"}, "Delete a virtual drive", "Delete a virtual drive",
                  "  # Delete VD0 and VD1 of DG0\n  kavroctl delete virtual_drive 0 0-1"},
                 app, run_delete_vd);
  vd->add_bool("force", "f", false, "Delete VD forcibly");
  // Completion has two stages: group ids first, then the VD ids of the group already typed.
  vd->complete = [&app](cmdline::Command&, const std::vector<std::string>& args, const std::string& typed) {
    std::vector<std::string> dgs = kvclient::get_exist_dg_ids(*app.api);
    if (args.empty()) {
      cmdline::Completion c = complete_untyped_ids(dgs, {}, typed);
      c.directive |= cmdline::COMP_NO_FILE;  // never file names for the group
      return c;
    }
    // An unknown group returns an empty completion before VDs are looked up for it.
    if (std::find(dgs.begin(), dgs.end(), args[0]) == dgs.end()) return cmdline::Completion{};
    auto dg = common::parse_int(args[0], 10, 32);
    // The lookup takes an unsigned id, so a negative number has to be stopped before the cast.
    if (!dg.ok() || dg.value < 0) return cmdline::Completion{};
    std::vector<std::string> vds = kvclient::get_exist_vd_ids(*app.api, static_cast<uint32_t>(dg.value));
    // VD ids already on the command line are handed over without the leading group id, which would
    // otherwise be mistaken for a VD of the same number.
    return complete_untyped_ids(vds, {args.begin() + 1, args.end()}, typed);
  };
  return vd;
}

std::unique_ptr<cmdline::Command> new_delete_event_cmd(App& app) {
  auto ev = noun({"event", {"ev"}, "Delete event entries", "Delete event entries",
                  "  # Delete the events before 2022/05/20\n  kavroctl delete event --date 2022/05/20\n"
                  "  # Keep the newest 100 events\n  kavroctl delete event --entries 100"},
                 app, run_delete_event);
  ev->add_string("date", "d", "", "Delete event entries before the date.");
  // The default of -1 is what run_delete_event reads as "flag not given", so the two have to stay
  // in step.
  ev->add_int32("entries", "e", -1, "Keep the latest number of entries.");
  return ev;
}

// Assembles the verb from its five nouns. Virtual drive and event come from their own factory
// functions because they carry flags; the others are built in place.
std::unique_ptr<cmdline::Command> new_delete_cmd(App& app) {
  auto verb =
      make_verb(app, {"delete", {"d", "del"}, "Delete KAVRO component", "Delete RAID component.", ""}, true);
  auto dg = noun({"drive_group <DG_ID>...", {"dg"}, "Delete a drive group", "Delete a drive group",
                  "  # Delete DG0 and DG1\n  kavroctl delete drive_group 0-1"},
                 app, run_delete_dg);
  dg->complete = [&app](cmdline::Command&, const std::vector<std::string>& args, const std::string& typed) {
    return complete_untyped_ids(kvclient::get_exist_dg_ids(*app.api), args, typed);
  };
  verb->add(std::move(dg));
  verb->add(new_delete_virtual_drive_cmd(app));
  auto pd = noun({"physical_drive <PD_ID>...", {"pd"}, "Delete a physical drive", "Delete a physical drive",
                  "  # Delete PD0, PD1 and PD2\n  kavroctl delete physical_drive 0-2"},
                 app, run_delete_pd);
  pd->complete = [&app](cmdline::Command&, const std::vector<std::string>& args, const std::string& typed) {
    return complete_untyped_ids(kvclient::get_exist_pd_ids(*app.api), args, typed);
  };
  verb->add(std::move(pd));
  verb->add(noun({"config <config_name>", {"conf"}, "Delete a global config", "Delete a global config",
                  "  # Delete the LED settings\n  kavroctl delete config led\n"
                  "  # Delete the SED key of one drive\n  kavroctl delete config sed nqn.2014-08.org.example\n"
                  "  # Delete every SED key\n  kavroctl delete config sed all"},
                 app, run_delete_config));
  verb->add(new_delete_event_cmd(app));
  return verb;
}

}  // namespace kavroctl::subcmd
