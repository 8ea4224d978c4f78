/*
 * Creates physical drives, drive groups and virtual drives by asking questions at the terminal.
 * Each flow lists what the service has to offer, lets the user pick, asks for confirmation with
 * "no" as the default, and only then sends the create request. Answers come back as positions in
 * the option list, so options must be built in the same order as the data they stand for. The
 * requests themselves come from the shared builders of the create command.
 */
#include "internal/kvapi/call_error.h"
#include "internal/kvoutput/output.h"
#include "internal/kvutils/event_text.h"
#include "internal/subcmd/create/create_requests.h"
#include "internal/subcmd/enum_args.h"
#include "internal/mdutil/md_state.h"
#include "internal/subcmd/prompt.h"
#include "internal/subcmd/subcmd_util.h"
#include "internal/subcmd/verbs.h"
#include "pkg/common/byte_size.h"

#include <fmt/format.h>

#include <ostream>

namespace kavroctl::subcmd {

namespace {

using kvclient::call_error;

std::string nvme_option(const ::kvapi::NVMeDrive& d) {
  return fmt::format("NUMA:{}, Device Path:{}, NQN/WWID:{}, Model:{}, Capacity:{}",
                     kvutils::numa_node_str(d.numa_node()), d.dev_path(), d.nqn(),
                     mdutil::trim_right_blanks(d.model()), common::human_size_1024(d.capacity()));
}

std::string pd_option(const ::kvapi::PhysicalDriveAbstract& pd) {
  // The service counts in sectors, so the number is turned into bytes before it is formatted.
  return fmt::format("PD ID:{}, NQN/WWID:{}, Model:{}, Capacity:{}", pd.pd_id(), pd.guid(),
                     mdutil::trim_right_blanks(pd.model()), common::human_size_1000(pd.sector_num() * SECTOR_SIZE));
}

std::string dg_option(const ::kvapi::DriveGroupAbstract& dg) {
  return fmt::format("DG ID: {}, Mode: {}, VD Num: {}, Capacity: {}, Free: {}, Used: {}", dg.dg_id(),
                     ::kvapi::DriveGroupMode_Name(dg.mode()), dg.vd_num(),
                     common::human_size_1000(dg.block_num() * BLOCK_SIZE),
                     common::human_size_1000(dg.free_block_num() * BLOCK_SIZE),
                     common::human_size_1000(dg.used_block_num() * BLOCK_SIZE));
}

// The NQNs of the chosen free NVMe drives.
CmdError select_nvme_drives(App& app, cmdline::Command& cmd, Prompter& prompt, std::vector<std::string>& nqns) {
  ::kvapi::NVMeDriveListReply reply;
  auto ctx = kvclient::ApiClient::call_context();
  grpc::Status st = api(app).NVMeDriveList(ctx.get(), ::kvapi::NVMeDriveListRequest(), &reply);
  if (!st.ok()) return call_error(st);
  // -1 is the flag's default and means no filter; any other number keeps only the drives of that
  // node.
  int32_t numa = cmd.get_int32("numa-node");
  // These pointers refer to entries inside reply, so reply must stay alive and unchanged until the
  // last use below.
  std::vector<const ::kvapi::NVMeDrive*> free;
  for (const auto& d : reply.nvme_drives()) {
    // A drive that is already bound is left out of the list.
    if (d.binded()) continue;
    if (numa != -1 && d.numa_node() != numa) continue;
    free.push_back(&d);
  }
  // Ends before the prompt, so the user never gets an empty list to choose from.
  if (free.empty()) return CmdError::status(kvoutput::CODE_CANCELED, "No available NVMe drives");
  std::vector<std::string> options;
  for (const auto* d : free) options.push_back(nvme_option(*d));
  auto chosen = prompt.multi_select("Choose one or more NVMe devices:", options);
  if (!chosen.ok()) return CmdError::plain(chosen.error);
  // Options were built one for one from free, not from reply, so the positions have to be looked
  // up in free: with drives A (bound), B and C, position 0 is B.
  for (size_t i : chosen.value) nqns.push_back(free[i]->nqn());
  return {};
}

CmdError icreate_pd(App& app, cmdline::Command& cmd) {
  Prompter prompt(cmd.in(), cmd.out());
  std::vector<std::string> nqns;
  if (CmdError err = select_nvme_drives(app, cmd, prompt, nqns); err.failed()) {
    return kvoutput::print_command_result(cmd, err);
  }
  bool yes = false;
  // Choosing nothing skips the question, leaves yes false and ends as canceled.
  if (!nqns.empty()) {
    auto answer = prompt.confirm("Create new physical drive now?", false);
    if (!answer.ok()) return kvoutput::print_command_result(cmd, CmdError::plain(answer.error));
    yes = answer.value;
  }
  if (!yes) return kvoutput::print_operation_canceled(cmd, "operation canceled");

  ::kvapi::PhysicalDriveCreateRequest req = pd_create_request(nqns, cmd.get_bool("dblfwd"), 0);
  ::kvapi::PhysicalDriveCreateReply reply;
  auto ctx = kvclient::ApiClient::call_context();
  grpc::Status st = api(app).PhysicalDriveCreate(ctx.get(), req, &reply);
  if (!st.ok()) return kvoutput::print_command_result(cmd, call_error(st));
  // The call can succeed while single drives fail, so each entry carries its own code. Every
  // result is printed, and one failure is enough to make the whole command return the partial
  // error.
  bool any_failed = false;
  for (const auto& pd : reply.pds()) {
    if (pd.code() != 0) {
      any_failed = true;
      kvoutput::print_command_result(cmd, CmdError::status(static_cast<uint32_t>(pd.code()), pd.error_message()),
                                     pd.guid());
    } else {
      kvoutput::print_command_result(cmd, {}, fmt::format("PD{} ({})", pd.pd_id(), pd.guid()));
    }
  }
  if (any_failed) return kvoutput::print_command_result(cmd, kvoutput::command_partial_error("Failed to create some PDs"));
  return {};
}

CmdError icreate_dg(App& app, cmdline::Command& cmd) {
  Prompter prompt(cmd.in(), cmd.out());
  ::kvapi::DriveGroupMode mode = ::kvapi::DGM_UNKNOWN;
  auto chosen_mode = prompt.select("Drive group RAID mode:", enum_value_names(kavro::RAID_MODE_NAMES));
  if (chosen_mode.ok()) {
    // The options were the names of this same table in its order, so the chosen position is also
    // the row index.
    mode = kavro::RAID_MODE_NAMES.rows[chosen_mode.value].value;
  } else {
    // A failed choice does not end the command here: mode stays DGM_UNKNOWN and the remaining
    // questions follow.
    cmd.err() << chosen_mode.error << "\n";
  }

  std::vector<uint32_t> pd_ids;
  ::kvapi::PhysicalDriveListRequest list_req;
  list_req.set_dg_id(-1);
  list_req.set_all(false);
  list_req.set_free(true);
  ::kvapi::PhysicalDriveListReply pds;
  auto ctx = kvclient::ApiClient::call_context();
  grpc::Status st = api(app).PhysicalDriveList(ctx.get(), list_req, &pds);
  if (!st.ok()) {
    // A failed listing is reported as well, and pd_ids stays empty; the confirmation below decides
    // whether a request goes out.
    cmd.err() << "List physical drive failed: " << st.error_message() << "\n";
  } else {
    std::vector<std::string> options;
    for (const auto& pd : pds.physical_drives()) options.push_back(pd_option(pd));
    auto chosen = prompt.multi_select("Choose one or more physical drives:", options);
    if (!chosen.ok()) {
      cmd.out() << chosen.error << "\n";
    } else {
      // Options and reply have the same order and nothing is filtered in between, so the position
      // leads straight to the drive.
      for (size_t i : chosen.value) pd_ids.push_back(pds.physical_drives(static_cast<int>(i)).pd_id());
    }
  }

  auto answer = prompt.confirm("Create new drive group now?", false);
  if (!answer.ok()) cmd.out() << answer.error << "\n";
  // An answer that could not be read counts as a refusal, so nothing is created without an
  // explicit yes.
  if (!answer.ok() || !answer.value) return kvoutput::print_operation_canceled(cmd, "operation canceled");

  ::kvapi::DriveGroupCreateRequest req = dg_create_request(pd_ids, mode, ::kvapi::DGIT_DEFAULT);
  ::kvapi::DriveGroupCreateReply reply;
  // The list call above has used up ctx, and a gRPC client context must not serve a second call.
  auto create_ctx = kvclient::ApiClient::call_context();
  st = api(app).DriveGroupCreate(create_ctx.get(), req, &reply);
  if (!st.ok()) return kvoutput::print_command_result(cmd, call_error(st));
  return kvoutput::print_command_result(cmd, {}, fmt::format("DG{}", reply.dg_id()));
}

CmdError select_drive_group(App& app, cmdline::Command& cmd, Prompter& prompt, ::kvapi::DriveGroupAbstract& dg) {
  ::kvapi::DriveGroupListRequest req;
  req.set_all(true);
  ::kvapi::DriveGroupListReply reply;
  auto ctx = kvclient::ApiClient::call_context();
  grpc::Status st = api(app).DriveGroupList(ctx.get(), req, &reply);
  if (!st.ok()) {
    cmd.err() << "List drive group failed: " << st.error_message() << "\n";
    return call_error(st);
  }
  std::vector<std::string> options;
  for (const auto& g : reply.drive_groups()) options.push_back(dg_option(g));
  auto chosen = prompt.select("Select drive group:", options);
  if (!chosen.ok()) {
    cmd.err() << chosen.error << "\n";
    return CmdError::plain(chosen.error);
  }
  // Copied out, because reply ends with this function. On any error dg keeps what the caller
  // passed in.
  dg = reply.drive_groups(static_cast<int>(chosen.value));
  return {};
}

CmdError icreate_vd(App& app, cmdline::Command& cmd) {
  Prompter prompt(cmd.in(), cmd.out());
  ::kvapi::DriveGroupAbstract dg;
  if (CmdError err = select_drive_group(app, cmd, prompt, dg); err.failed()) {
    // The message is passed as an argument of "{}", so braces inside it are not taken for format
    // fields.
    return kvoutput::print_syntax_error(cmd, "{}", err.message());
  }
  std::string in_dg = fmt::format("in DG{}", dg.dg_id());
  // Free blocks become bytes here; this number is both shown as the default and used when the
  // answer is blank.
  uint64_t free_size = dg.free_block_num() * BLOCK_SIZE;
  auto answer = prompt.input(fmt::format("Virtual drive size (default: {}):", free_size));
  if (!answer.ok()) return kvoutput::print_command_result(cmd, CmdError::plain(answer.error), in_dg);
  uint64_t size = free_size;
  // A blank answer, or one of blanks only, keeps the free size and never reaches parse_size.
  if (!mdutil::trim_space(answer.value).empty()) {
    auto parsed = common::parse_size(answer.value);
    if (!parsed.ok()) return kvoutput::print_command_result(cmd, CmdError::plain(parsed.error), in_dg);
    size = parsed.value;
  }
  // Placed after both ways of getting a size: it stops a typed 0 as well as a blank answer for a
  // group with no free blocks.
  if (size == 0) return kvoutput::print_command_result(cmd, CmdError::plain("VD size MUST greater than 0"), in_dg);

  auto yes = prompt.confirm("Create new virtual drive now?", false);
  if (!yes.ok()) cmd.out() << yes.error << "\n";
  // As for drive groups, a read error is shown and then handled like a "no".
  if (!yes.ok() || !yes.value) return kvoutput::print_operation_canceled(cmd, "operation canceled");

  ::kvapi::VirtualDriveCreateRequest req = vd_create_request(dg.dg_id(), size, false, false);
  ::kvapi::VirtualDriveCreateReply reply;
  auto ctx = kvclient::ApiClient::call_context();
  grpc::Status st = api(app).VirtualDriveCreate(ctx.get(), req, &reply);
  if (!st.ok()) return kvoutput::print_command_result(cmd, call_error(st), in_dg);
  return kvoutput::print_command_result(cmd, {}, fmt::format("VD{} in DG{}", reply.vd_id(), dg.dg_id()));
}

}  // namespace

// Puts the icreate verb together from its three nouns. The handlers ignore their argument list,
// since the choices come from the prompts, and they capture app by reference, so it must outlive
// the command tree.
std::unique_ptr<cmdline::Command> new_icreate_cmd(App& app) {
  auto verb = make_verb(app,
                        {"icreate",
                         {"ic", "icre", "icrt"},
                         "Create a RAID component in interactive mode",
                         "Create a RAID component in interactive mode.",
                         "  # Create physical drives\n"
                         "  kavroctl icreate physical_drive\n"
                         "  # Create a drive group\n"
                         "  kavroctl icreate drive_group\n"
                         "  # Create a virtual drive\n"
                         "  kavroctl icreate virtual_drive"},
                        true);

  auto pd = make_noun({"physical_drive", {"pd"}, "Create physical drives with interactive mode",
                       "Create physical drives with interactive mode", ""});
  // icreate_pd and select_nvme_drives fetch these two flags by name, so a name changed here must
  // change there too.
  pd->add_bool("dblfwd", "f", false, "Door Bell Forwarding");
  pd->add_int32("numa-node", "n", -1, "Filter available NVMe drives by NUMA node");
  pd->run = [&app](cmdline::Command& cmd, const std::vector<std::string>&) { return icreate_pd(app, cmd); };
  // Ownership passes to the verb here, so flags and handler have to be set before this line.
  verb->add(std::move(pd));

  auto dg = make_noun({"drive_group", {"dg"}, "Create a drive group with interactive mode",
                       "Create a drive group with interactive mode", ""});
  // This noun and the virtual drive one have no flags: everything they need is asked for at the
  // prompt.
  dg->run = [&app](cmdline::Command& cmd, const std::vector<std::string>&) { return icreate_dg(app, cmd); };
  verb->add(std::move(dg));

  auto vd = make_noun({"virtual_drive", {"vd"}, "Create a virtual drive with interactive mode",
                       "Create a virtual drive with interactive mode", ""});
  vd->run = [&app](cmdline::Command& cmd, const std::vector<std::string>&) { return icreate_vd(app, cmd); };
  verb->add(std::move(vd));
  return verb;
}

}  // namespace kavroctl::subcmd
