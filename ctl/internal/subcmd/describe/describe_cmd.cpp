/*
 * Builds the describe command and, for drive groups, virtual drives, settings and consistency
 * checks, fetches the data and shows it. Where a noun takes arguments, its pre_run turns them into
 * a value held by a shared pointer and run reads that value, so pre_run has to come first. The
 * drive and consistency check functions fill one Result, and their print functions read it back by
 * key, so a key has to change on both sides together. Group ids above MAX_SERVICE_DG_ID are
 * answered from the local md configuration, the others by a gRPC call.
 */
#include "internal/kvapi/call_error.h"
#include "internal/kvoutput/json_encode.h"
#include "internal/kvoutput/state_text.h"
#include "internal/kvoutput/table.h"
#include "internal/mdutil/md_config.h"
#include "internal/mdutil/md_state.h"
#include "internal/subcmd/describe/describe_text.h"
#include "internal/subcmd/subcmd_util.h"
#include "internal/subcmd/verbs.h"
#include "kavro/enum_names.h"
#include "pkg/common/attrs.h"
#include "pkg/common/parse_int.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <ostream>

namespace kavroctl::subcmd {

namespace {

using describe::labelled;
using kvclient::call_error;
using kvoutput::Result;

// Naming authority of the NQNs the tool gives md virtual drives.
constexpr const char* MD_NQN_PREFIX = "nqn.2023-01.com.stellamarch:md:";

// Needs only empty() and iteration, so it takes a std::vector as well as a protobuf repeated
// field. An empty list becomes null, not an empty array, which is why the print functions test
// is_array() before they read ids.
template <typename Ids>
Result ids_json(const Ids& ids) {
  if (ids.empty()) return Result(nullptr);
  Result r = Result::array();
  for (const auto& id : ids) r.push_back(id);
  return r;
}

// ---- drive_group ----

void print_dg(cmdline::Command& cmd, const Result& r) {
  std::ostream& out = cmd.out();
  labelled(out, "DG ID:", std::to_string(r["DgId"].get<int32_t>()));
  labelled(out, "Mode:", r["Mode"].get<std::string>());
  labelled(out, "Capacity:", describe::size_with_bytes(r["Capacity"].get<uint64_t>()));
  labelled(out, "Free Space:", describe::size_with_bytes(r["Free"].get<uint64_t>()));
  labelled(out, "Used Space:", describe::size_with_bytes(r["Used"].get<uint64_t>()));
  labelled(out, "State:", kvoutput::state_with_progress(r));
  std::vector<int32_t> ids;
  // PdIds is null for a group without drives; ids then stays empty and goes to id_list_text as an
  // empty list.
  if (r["PdIds"].is_array()) ids = r["PdIds"].get<std::vector<int32_t>>();
  labelled(out, "PD IDs:", describe::id_list_text(ids));
  labelled(out, "Number of VDs:", std::to_string(r["NumOfVds"].get<int32_t>()));
  labelled(out, "Attributes:", "");
  if (r["Attrs"].is_object()) {
    for (const auto& [k, v] : r["Attrs"].items()) describe::continued(out, fmt::format("{} = {}", k, v.get<std::string>()));
  }
}

// Sets the keys that print_dg reads, for md and service groups alike, so a key renamed or given
// another type here needs the same change there. The three sizes are in bytes; pd_ids and attrs
// may be null.
Result dg_result(int32_t id, const std::string& mode, uint64_t capacity, uint64_t free, uint64_t used,
                 const kvoutput::StateTexts& s, const Result& pd_ids, int32_t vds, const Result& attrs) {
  Result r = Result::object();
  r["DgId"] = id;
  r["Mode"] = mode;
  r["Capacity"] = capacity;
  r["Free"] = free;
  r["Used"] = used;
  kvoutput::put_state_texts(r, s);
  r["PdIds"] = pd_ids;
  r["NumOfVds"] = vds;
  r["Attrs"] = attrs;
  return r;
}

// Picks the source by id, brings either answer into the same shape through dg_result and prints it
// once at the end. With service groups at 0..3, id 3 is asked of the service and id 4 is looked up
// in the md configuration.
CmdError describe_dg(App& app, cmdline::Command& cmd, int32_t id) {
  Result r;
  if (id > MAX_SERVICE_DG_ID) {
    auto md = load_md(app);
    // If loading failed, end() takes the place of the lookup, and the test below sends a failed
    // load and an unknown id to the same message.
    auto it = md.ok() ? md.value.dg_map().find(static_cast<uint32_t>(id)) : md.value.dg_map().end();
    if (!md.ok() || it == md.value.dg_map().end()) {
      return kvoutput::print_command_result(cmd, CmdError::plain(fmt::format("DG{} does not exist", id)),
                                            fmt::format("DG{}", id));
    }
    const ::kvapi::MDDriveGroup& dg = it->second;
    std::vector<int32_t> pd_ids;
    // A protobuf map iterates in no defined order, so the ids are sorted to give a stable listing.
    for (const auto& [pd_id, nqn] : dg.pds()) pd_ids.push_back(pd_id);
    std::sort(pd_ids.begin(), pd_ids.end());
    // An md group is reported as fully used: a capacity of 1000 gives free 0 and used 1000. Only
    // the first state text is filled, and attrs is null, so print_dg shows the bare label.
    r = dg_result(id, dg.mode(), dg.capacity(), 0, dg.capacity(), {mdutil::get_dg_state(app.host(), dg), "", ""},
                  ids_json(pd_ids), dg.vds_size(), Result(nullptr));
  } else {
    ::kvapi::DriveGroupDescribeRequest req;
    req.set_dg_id(id);
    ::kvapi::DriveGroupDescribeReply reply;
    // A gRPC client context serves a single call and cannot be reused, so each request gets a
    // fresh one.
    auto ctx = kvclient::ApiClient::call_context();
    grpc::Status st = api(app).DriveGroupDescribe(ctx.get(), req, &reply);
    if (!st.ok()) return kvoutput::output_command_result(cmd, call_error(st));
    const ::kvapi::DriveGroupInfo& dg = reply.drive_group();
    std::string mode = kvoutput::transform_state(::kvapi::DriveGroupMode_Name(dg.mode()));
    // Rescue mode wins: a group with both flags set is shown as "(Rescue)" only.
    if (dg.is_rescue_mode_enabled()) {
      mode += " (Rescue)";
    } else if (dg.is_readonly_mode_enabled()) {
      mode += " (Read-Only)";
    }
    Result attrs(nullptr);
    if (!dg.attrs().empty()) {
      // Going through a std::map puts the attributes in name order, which the protobuf map does
      // not guarantee. Without attributes the null set above stays.
      std::map<std::string, std::string> sorted(dg.attrs().begin(), dg.attrs().end());
      attrs = Result::object();
      for (const auto& [k, v] : sorted) attrs[k] = v;
    }
    // The reply counts in blocks while dg_result takes bytes, so all three figures are multiplied
    // by BLOCK_SIZE.
    r = dg_result(dg.dg_id(), mode, dg.block_num() * BLOCK_SIZE, dg.free_block_num() * BLOCK_SIZE,
                  dg.used_block_num() * BLOCK_SIZE, kvoutput::get_dgi_state(dg), ids_json(dg.pd_ids()), dg.vd_num(),
                  attrs);
  }
  // The lambda holds r by reference, so it is valid only until this function returns and must not
  // be kept for later.
  return kvoutput::output_command_result(cmd, {}, r, [&cmd, &r] { print_dg(cmd, r); });
}

// ---- virtual_drive ----

void print_vd(cmdline::Command& cmd, const Result& r) {
  std::ostream& out = cmd.out();
  labelled(out, "DG ID:", std::to_string(r["DgId"].get<int32_t>()));
  labelled(out, "VD ID:", std::to_string(r["VdId"].get<int32_t>()));
  labelled(out, "Model:", r["Model"].get<std::string>());
  labelled(out, "NQN:", r["NQN"].get<std::string>());
  labelled(out, "DevicePath:", r["DevicePath"].get<std::string>());
  labelled(out, "Size:", describe::size_with_bytes(r["Size"].get<uint64_t>()));
  labelled(out, "State:", r["State"].get<std::string>());
  labelled(out, "Description:", r["Description"].get<std::string>());
  // Both sources leave Exported null when there are no targets. That prints as [] on the label's
  // own line, and the early return skips the table.
  if (!r["Exported"].is_array()) {
    labelled(out, "Exported:", "[]");
    return;
  }
  labelled(out, "Exported:", "");
  std::vector<std::vector<std::string>> rows;
  for (const auto& e : r["Exported"]) {
    // The cells must stay in the order of the column headings passed to print_table below.
    rows.push_back({std::to_string(e["Port"].get<int32_t>()), e["TransportType"].get<std::string>(),
                    e["Address"].get<std::string>(), e["Interface"].get<std::string>(),
                    e["AddressFamily"].get<std::string>(), e["ServiceId"].get<std::string>()});
  }
  kvoutput::print_table(out,
                        {{"Port", true}, {"Transport Type"}, {"Address"}, {"Interface"}, {"Address Family"},
                         {"Service Id"}},
                        rows, 0, false);
}

// Works like describe_dg, but the two branches fill r directly, so each has to set every key that
// print_vd reads. The numeric and text types must match as well, because print_vd converts each
// value to a fixed type.
CmdError describe_vd(App& app, cmdline::Command& cmd, int32_t dg_id, int32_t vd_id) {
  Result r = Result::object();
  if (dg_id > MAX_SERVICE_DG_ID) {
    auto md = load_md(app);
    auto dg = md.ok() ? md.value.dg_map().find(static_cast<uint32_t>(dg_id)) : md.value.dg_map().end();
    if (!md.ok() || dg == md.value.dg_map().end()) {
      return kvoutput::output_command_result(cmd, kvoutput::non_exist_error("DG{} does not exist", dg_id));
    }
    // The group is checked before the drive, so the message names the part that is missing: DG5 if
    // the group is unknown, VD2 if the group exists without that drive.
    auto vd = dg->second.vds().find(vd_id);
    if (vd == dg->second.vds().end()) {
      return kvoutput::output_command_result(cmd, kvoutput::non_exist_error("VD{} does not exist", vd_id));
    }
    common::Host host = app.host();
    auto dev = mdutil::md_dev_path_by_uuid(host, vd->second.md_uuid());
    r["VdId"] = vd_id;
    r["DgId"] = dg_id;
    r["Model"] = "KAVRO MD";
    r["NQN"] = MD_NQN_PREFIX + vd->second.md_uuid();
    // A device path that cannot be resolved is shown blank instead of failing the command, since
    // none of the other fields depends on it.
    r["DevicePath"] = dev.ok() ? dev.value : "";
    r["Size"] = vd->second.capacity();
    r["State"] = mdutil::md_vd_state_text(host, vd->second.md_uuid());
    r["Description"] = "";
    // No export targets are looked up for md drives; null makes print_vd show [].
    r["Exported"] = nullptr;
  } else {
    ::kvapi::VirtualDriveDescribeRequest req;
    req.set_vd_id(vd_id);
    req.set_dg_id(dg_id);
    ::kvapi::VirtualDriveDescribeReply reply;
    auto ctx = kvclient::ApiClient::call_context();
    grpc::Status st = api(app).VirtualDriveDescribe(ctx.get(), req, &reply);
    if (!st.ok()) return kvoutput::output_command_result(cmd, call_error(st));
    const ::kvapi::VirtualDriveInfo& vd = reply.virtual_drive();
    r["VdId"] = vd.vd_id();
    r["DgId"] = vd.dg_id();
    r["Model"] = vd.model();
    r["NQN"] = vd.nqn();
    r["DevicePath"] = vd.dev_path();
    r["Size"] = vd.block_num() * BLOCK_SIZE;
    r["State"] = kvoutput::transform_state(::kvapi::DriveGroupState_Name(vd.state()));
    r["Description"] = vd.description();
    Result exported(nullptr);
    for (const auto& t : vd.exported_targets()) {
      // The array is created with the first target, so a drive without targets keeps null, the
      // same value the md branch sets.
      if (exported.is_null()) exported = Result::array();
      Result e = Result::object();
      e["Port"] = t.port_id();
      e["TransportType"] = t.trans_type();
      e["Address"] = t.iface_ip().ip();
      e["Interface"] = t.iface_ip().interface();
      e["AddressFamily"] = t.addr_fam();
      e["ServiceId"] = t.srvc_id();
      exported.push_back(e);
    }
    r["Exported"] = exported;
  }
  return kvoutput::output_command_result(cmd, {}, r, [&cmd, &r] { print_vd(cmd, r); });
}

// ---- config ----

CmdError describe_config(App& app, cmdline::Command& cmd, ::kvapi::ConfigType type) {
  ::kvapi::ConfigDescribeRequest req;
  req.set_type(type);
  ::kvapi::ConfigDescribeReply reply;
  auto ctx = kvclient::ApiClient::call_context();
  grpc::Status st = api(app).ConfigDescribe(ctx.get(), req, &reply);
  if (!st.ok()) return kvoutput::output_command_result(cmd, call_error(st));
  // pre_run lets only CT_LED and CT_SED through, so anything that is not LED is treated as SED
  // below. A further config type needs its own branch here.
  if (type == ::kvapi::CT_LED) {
    Result conf = describe::convert_led_conf(reply.led_conf());
    return kvoutput::output_command_result(cmd, {}, conf, [&cmd, &conf] {
      cmd.err() << describe::led_conf_yaml(conf) << "\n";
    });
  }
  const ::kvapi::SedDescribeReply& sed = reply.sed_reply();
  // sed refers into reply, so the lambda may only run while this call is active. The Result
  // carries the whole message, while the text shows the count and the GUIDs; with no keys it ends
  // after the count line.
  return kvoutput::output_command_result(cmd, {}, kvoutput::proto_to_json(sed), [&cmd, &sed] {
    cmd.out() << fmt::format("Totally {} SED keys.\n", sed.guids_size());
    if (sed.guids_size() == 0) return;
    cmd.out() << "Device GUIDs:\n";
    for (const auto& g : sed.guids()) cmd.out() << "    " << g << "\n";
  });
}

// ---- consistency_check ----

std::string sub_task_status(const Result& s) {
  // Derives the status from the flag and the two times, where 0 means not set. Aborted is tested
  // first because it overrides the times: a task started at 100, with end 0 and the flag set, is
  // "Aborted", not "Checking". Start 0 and end 0 give "Pending"; start 100 and end 250 give
  // "Completed".
  if (s["Aborted"].get<bool>()) return "Aborted";
  int64_t started = s["StartedEpoch"].get<int64_t>();
  int64_t ended = s["EndEpoch"].get<int64_t>();
  if (started == 0 && ended == 0) return "Pending";
  if (started > 0 && ended == 0) {
    uint64_t end = s["EndPos"].get<uint64_t>();
    // An end position of 0 would divide by zero, so it counts as 0%. Otherwise position 25 of 200
    // gives 12.50%; the casts to double keep the fraction that integer division would drop.
    double done = end == 0 ? 0 : 100.0 * static_cast<double>(s["CurPos"].get<uint64_t>()) / static_cast<double>(end);
    return fmt::format("Checking (progress: {:.2f}%)", done);
  }
  return "Completed";
}

// Prints the schedule settings first and the current task only while one is running. Times pass
// through time_text, so an epoch of 0 leaves the value blank.
void print_cc(cmdline::Command& cmd, const Result& r) {
  std::ostream& out = cmd.out();
  labelled(out, "Schedule Mode:", r["ScheduleMode"].get<std::string>());
  labelled(out, "Schedule Base:", describe::time_text(r["ScheduleBaseTime"].get<int64_t>()));
  std::vector<uint32_t> excluded;
  if (r["ExcludedDgs"].is_array()) excluded = r["ExcludedDgs"].get<std::vector<uint32_t>>();
  labelled(out, "Excluded DGs:", describe::id_list_text(excluded));
  labelled(out, "Policy:", r["Policy"].get<std::string>());
  labelled(out, "Next Schedule:", describe::time_text(r["NextScheduleTime"].get<int64_t>()));
  const Result& task = r["CurrentTask"];
  // The task's data stays in the Result when nothing runs; only the text view leaves it out.
  if (!task["Running"].get<bool>()) return;
  // SubTasks is null when the task has none, hence the count of 0 and the return before the loop.
  size_t n = task["SubTasks"].is_array() ? task["SubTasks"].size() : 0;
  labelled(out, "Current Task:", fmt::format("{} DG(s)", n));
  if (n == 0) return;
  for (const auto& s : task["SubTasks"]) {
    describe::continued(out, fmt::format("-DG{}: {}", s["DgId"].get<uint32_t>(), sub_task_status(s)));
    describe::continued(out, "\tStart Time: " + describe::time_text(s["StartedEpoch"].get<int64_t>()));
    describe::continued(out, "\tEnd Time: " + describe::time_text(s["EndEpoch"].get<int64_t>()));
  }
}

// Copies the reply into the nested Result that print_cc reads: the settings at the top level, the
// task under CurrentTask and its groups under SubTasks.
CmdError describe_cc(App& app, cmdline::Command& cmd) {
  ::kvapi::CCDescribeReply reply;
  auto ctx = kvclient::ApiClient::call_context();
  grpc::Status st = api(app).CCDescribe(ctx.get(), ::kvapi::Void(), &reply);
  if (!st.ok()) return kvoutput::output_command_result(cmd, call_error(st));
  Result r = Result::object();
  r["ScheduleMode"] = std::string(kavro::CC_SCHEDULE_NAMES.name(reply.schedule_mode()));
  r["ScheduleBaseTime"] = reply.schedule_base_epoch();
  r["ExcludedDgs"] = ids_json(reply.excluded_dgs());
  r["Policy"] = std::string(kavro::CC_POLICY_NAMES.name(reply.cc_policy()));
  r["NextScheduleTime"] = reply.next_schedule_epoch();
  const ::kvapi::CCTask& t = reply.cur_task();
  Result task = Result::object();
  // Of the task's own keys, print_cc reads Running and SubTasks; the times, Policy and CurIdx here
  // are in the Result without a line in the text view.
  task["Running"] = t.running();
  task["StartedEpoch"] = t.started_epoch();
  task["EndEpoch"] = t.end_epoch();
  // Stored as the plain enum number, unlike the top-level Policy, which holds the name.
  task["Policy"] = static_cast<int>(t.policy());
  task["CurIdx"] = t.cur_idx();
  Result subs(nullptr);
  for (const auto& s : t.sub_tasks()) {
    // Created on the first sub-task, so an empty list stays null and print_cc counts it as 0.
    if (subs.is_null()) subs = Result::array();
    Result e = Result::object();
    e["DgId"] = s.dg_id();
    e["CurPos"] = s.cur_pos();
    e["EndPos"] = s.end_pos();
    e["StartedEpoch"] = s.started_epoch();
    e["EndEpoch"] = s.end_epoch();
    e["Aborted"] = s.aborted();
    subs.push_back(e);
  }
  task["SubTasks"] = subs;
  r["CurrentTask"] = task;
  return kvoutput::output_command_result(cmd, {}, r, [&cmd, &r] { print_cc(cmd, r); });
}

// Checks the argument count for a pre_run. A match gives a CmdError that has not failed, and the
// caller goes on; a mismatch is reported here, so the caller only returns the error. It must run
// before args is indexed.
CmdError exact(cmdline::Command& cmd, const std::vector<std::string>& args, size_t n) {
  std::string why = common::exact_args(args, n);
  if (why.empty()) return {};
  return kvoutput::output_command_result(cmd, kvoutput::syntax_error("{}", why));
}

}  // namespace

// Assembles the verb and its nouns. The lambdas keep a reference to app, so app has to outlive the
// returned command.
std::unique_ptr<cmdline::Command> new_describe_cmd(App& app) {
  auto verb = make_verb(app,
                        {"describe", {"desc"}, "Show details of a RAID component", "Show details of a RAID component",
                         ""},
                        true);

  // Shared ownership keeps the parsed id alive after this function returns, since pre_run writes
  // it and run reads it through their own copies of the pointer.
  auto dg_id = std::make_shared<int32_t>(0);
  auto dg = make_noun({"drive_group <DG_ID>", {"dg"}, "Describe drive group information",
                       "Describe drive group information", "  # Describe DG0\n  kavroctl describe drive_group 0"});
  dg->pre_run = [dg_id](cmdline::Command& cmd, const std::vector<std::string>& args) {
    if (CmdError err = exact(cmd, args, 1); err.failed()) return err;
    // Service groups are 0..3 and md groups 4..7, so the id fits in 4 signed bits.
    auto parsed = common::parse_int(args[0], 4);
    // An id outside the 4-bit range, such as 8, stops here as a format error and never reaches
    // describe_dg.
    if (!parsed.ok()) {
      return kvoutput::output_command_result(
          cmd, kvoutput::syntax_error("Specified DG ID incorrect format: {}", parsed.error));
    }
    *dg_id = static_cast<int32_t>(parsed.value);
    return CmdError();
  };
  dg->run = [&app, dg_id](cmdline::Command& cmd, const std::vector<std::string>&) {
    return describe_dg(app, cmd, *dg_id);
  };
  verb->add(std::move(dg));

  // One pair carries both ids from pre_run to run: the group first, the drive second, in command
  // line order.
  auto vd_ids = std::make_shared<std::pair<int32_t, int32_t>>();
  auto vd = make_noun({"virtual_drive <DG_ID> <VD_ID>", {"vd"}, "Describe virtual drive information",
                       "Describe virtual drive information",
                       "  # Describe VD1 of DG0\n  kavroctl describe virtual_drive 0 1"});
  vd->pre_run = [vd_ids](cmdline::Command& cmd, const std::vector<std::string>& args) {
    if (CmdError err = exact(cmd, args, 2); err.failed()) return err;
    // Parsed with 32 bits, not the 4 used for drive_group, so an id such as 9 passes here and is
    // looked up by describe_vd, which reports it if the md configuration has no such group.
    auto d = common::parse_int(args[0], 32);
    if (!d.ok()) {
      return kvoutput::output_command_result(cmd, kvoutput::syntax_error("Specified DG ID incorrect format: {}", d.error));
    }
    auto v = common::parse_int(args[1], 32);
    if (!v.ok()) {
      return kvoutput::output_command_result(cmd, kvoutput::syntax_error("Specified VD ID incorrect format: {}", v.error));
    }
    *vd_ids = {static_cast<int32_t>(d.value), static_cast<int32_t>(v.value)};
    return CmdError();
  };
  vd->run = [&app, vd_ids](cmdline::Command& cmd, const std::vector<std::string>&) {
    return describe_vd(app, cmd, vd_ids->first, vd_ids->second);
  };
  verb->add(std::move(vd));

  verb->add(describe::new_describe_pd_cmd(app));

  // The initial value only fills the slot; pre_run overwrites it for each name it accepts and
  // returns an error for the rest.
  auto type = std::make_shared<::kvapi::ConfigType>(::kvapi::CT_LED);
  auto conf = make_noun({"config <config_name>", {"conf"}, "Describe config information", "Describe config information",
                         "  # Describe the LED settings\n  kavroctl describe config led\n"
                         "  # Describe the SED keys\n  kavroctl describe config sed"});
  conf->pre_run = [type](cmdline::Command& cmd, const std::vector<std::string>& args) {
    // args[0] is read below, so at least one argument must be present first.
    std::string why = common::min_args(args, 1);
    if (!why.empty()) return kvoutput::output_command_result(cmd, kvoutput::syntax_error("{}", why));
    if (args[0] == "led") {
      *type = ::kvapi::CT_LED;
    } else if (args[0] == "sed") {
      *type = ::kvapi::CT_SED;
    } else {
      return kvoutput::output_command_result(cmd, kvoutput::non_exist_error("Unknown config: {}", args[0]));
    }
    return CmdError();
  };
  conf->run = [&app, type](cmdline::Command& cmd, const std::vector<std::string>&) {
    return describe_config(app, cmd, *type);
  };
  verb->add(std::move(conf));

  auto cc = make_noun({"consistency_check", {"cc"}, "Describe consistency check information",
                       "Describe consistency check information",
                       "  # Describe the consistency check settings\n  kavroctl describe consistency_check"});
  // There is no id to parse, so no shared value and no pre_run are set for this noun.
  cc->run = [&app](cmdline::Command& cmd, const std::vector<std::string>&) { return describe_cc(app, cmd); };
  verb->add(std::move(cc));
  return verb;
}

}  // namespace kavroctl::subcmd
