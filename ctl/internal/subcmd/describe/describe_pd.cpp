/*
 * Builds the physical_drive noun of describe and shows one drive. pre_run parses the id into a
 * shared integer, run passes it to describe_pd, and that either asks the service or turns to the
 * local md configuration for ids above MAX_SERVICE_PD_ID. Both paths build their Result through
 * pd_result, and print_pd reads it back by key, so these two functions have to agree on names and
 * types.
 */
#include "internal/kvapi/call_error.h"
#include "internal/kvoutput/state_text.h"
#include "internal/kvutils/event_text.h"
#include "internal/mdutil/md_config.h"
#include "internal/mdutil/md_state.h"
#include "internal/subcmd/describe/describe_text.h"
#include "internal/subcmd/subcmd_util.h"
#include "pkg/common/attrs.h"
#include "pkg/common/byte_size.h"
#include "pkg/common/parse_int.h"

#include <fmt/format.h>

#include <map>
#include <ostream>

namespace kavroctl::subcmd::describe {

namespace {

using kvoutput::Result;

// Highest id that is asked of the service: PD31 goes there, PD32 is looked up in the md
// configuration.
constexpr int32_t MAX_SERVICE_PD_ID = 31;

// Taking a std::map puts the attributes in name order. An empty map becomes null, and print_pd
// then shows only the label.
Result attrs_json(const std::map<std::string, std::string>& attrs) {
  if (attrs.empty()) return Result(nullptr);
  Result r = Result::object();
  for (const auto& [k, v] : attrs) r[k] = v;
  return r;
}

void print_pd(cmdline::Command& cmd, const Result& r) {
  std::ostream& out = cmd.out();
  labelled(out, "PD ID:", std::to_string(r["PdId"].get<int32_t>()));
  labelled(out, "DG ID:", std::to_string(r["DgId"].get<int32_t>()));
  labelled(out, "Slot ID:", std::to_string(r["SlotId"].get<int32_t>()));
  labelled(out, "GUID:", r["GUID"].get<std::string>());
  labelled(out, "Model:", r["Model"].get<std::string>());
  labelled(out, "Serial:", r["Serial"].get<std::string>());
  labelled(out, "Capacity:", common::human_size_1000(r["Capacity"].get<uint64_t>()));
  labelled(out, "State:", kvoutput::state_with_progress(r));
  labelled(out, "Device Path:", r["DevicePath"].get<std::string>());
  labelled(out, "Numa Node:", r["NumaNode"].get<std::string>());
  labelled(out, "Attributes:", "");
  if (r["Attributes"].is_object()) {
    for (const auto& [k, v] : r["Attributes"].items()) continued(out, fmt::format("{} = {}", k, v.get<std::string>()));
  }
  labelled(out, "SMART Log:", "");
  // Null for md drives, so only the heading appears. The 20 blanks in front of each row match the
  // label column, and keys are padded to 40 characters to line up the colons.
  if (r["SMARTLog"].is_array()) {
    for (const auto& e : r["SMARTLog"]) {
      out << fmt::format("{:>20}{:<40} : {:<30}\n", "", e["Key"].get<std::string>(), e["Value"].get<std::string>());
    }
  }
}

// Gathers the fields of both kinds of drive under the keys print_pd expects. Capacity is in bytes;
// attrs and smart may be null, but the strings must be real strings, since print_pd converts them
// without a check.
Result pd_result(int32_t slot, int32_t dg, int32_t pd, const std::string& guid, const std::string& model,
                 const std::string& serial, uint64_t capacity, const kvoutput::StateTexts& state,
                 const std::string& devpath, const Result& attrs, const std::string& numa, const Result& smart) {
  Result r = Result::object();
  r["SlotId"] = slot;
  r["DgId"] = dg;
  r["PdId"] = pd;
  r["GUID"] = guid;
  r["Model"] = model;
  r["Serial"] = serial;
  r["Capacity"] = capacity;
  kvoutput::put_state_texts(r, state);
  r["DevicePath"] = devpath;
  r["Attributes"] = attrs;
  r["NumaNode"] = numa;
  r["SMARTLog"] = smart;
  return r;
}

// Describes a drive known only to the md configuration, taking its state and device path from the
// host.
CmdError describe_md_pd(App& app, cmdline::Command& cmd, int32_t id) {
  common::Host host = app.host();
  common::Parsed<::kvapi::MDConfig> md;
  {
    // The inner block limits the lock to the loading; md is declared outside it, so the loaded
    // configuration is still there after the lock object is destroyed.
    mdutil::MdLock lock(host);
    md = mdutil::load_md_config(host);
  }
  // The lookup runs only on a loaded configuration; a failed load and an unknown id lead to the
  // same message.
  auto it = md.ok() ? md.value.pd_map().find(static_cast<uint32_t>(id)) : md.value.pd_map().end();
  if (!md.ok() || it == md.value.pd_map().end()) {
    return kvoutput::print_command_result(cmd, CmdError::plain(fmt::format("PD{} does not exist", id)),
                                          fmt::format("PD{}", id));
  }
  const ::kvapi::MDPhysicalDrive& pd = it->second;
  // The trimmed GUID is used for both lookups below as well as for the output, so all three work
  // with the same text.
  std::string guid = mdutil::trim_space(pd.guid());
  ::kvapi::MDDriveGroup none;
  auto dg = md.value.dg_map().find(static_cast<uint32_t>(pd.dg_id()));
  // A drive whose group is not in the configuration is judged against the empty group, so the
  // lookup result is never dereferenced at end().
  std::string state = mdutil::get_pd_state(host, dg == md.value.dg_map().end() ? none : dg->second, guid);
  auto dev = mdutil::get_nvme_device_path(host, guid);
  // Values without an md source here get placeholders: slot -1, an empty serial and NUMA node, and
  // null for attributes and SMART log. An unresolved device path is shown blank.
  Result r = pd_result(-1, pd.dg_id(), id, guid, mdutil::trim_right_blanks(pd.model()), "", pd.capacity(),
                       {state, "", ""}, dev.ok() ? dev.value : "", Result(nullptr), "", Result(nullptr));
  return kvoutput::output_command_result(cmd, {}, r, [&cmd, &r] { print_pd(cmd, r); });
}

// The comparison is signed. An input of 4294967295 is kept by pre_run as -1, which is not above
// 31, so it goes to the service, not to the md lookup.
CmdError describe_pd(App& app, cmdline::Command& cmd, int32_t id) {
  if (id > MAX_SERVICE_PD_ID) return describe_md_pd(app, cmd, id);
  ::kvapi::PhysicalDriveDescribeRequest req;
  req.set_pd_id(id);
  ::kvapi::PhysicalDriveDescribeReply reply;
  auto ctx = kvclient::ApiClient::call_context();
  grpc::Status st = app.api->get_api_client()->PhysicalDriveDescribe(ctx.get(), req, &reply);
  if (!st.ok()) return kvoutput::output_command_result(cmd, kvclient::call_error(st));
  const ::kvapi::PhysicalDriveInfo& pd = reply.physical_drive();
  Result smart = Result::array();
  // An array of key and value pairs keeps the rows in the order parse_smart_log returns them.
  for (const auto& [k, v] : parse_smart_log(pd.smart_log())) {
    Result e = Result::object();
    e["Key"] = k;
    e["Value"] = v;
    smart.push_back(e);
  }
  // The size arrives in 512-byte sectors and is turned into bytes: 1000 sectors become 512000.
  Result r = pd_result(pd.slot_id(), pd.dg_id(), pd.pd_id(), pd.guid(), mdutil::trim_right_blanks(pd.model()),
                       mdutil::trim_right_blanks(pd.serial()), pd.sector_num() * 512, kvoutput::get_pdi_state(pd),
                       pd.devpath(), attrs_json({pd.attrs().begin(), pd.attrs().end()}),
                       kvutils::numa_node_str(pd.numa_node()), smart);
  return kvoutput::output_command_result(cmd, {}, r, [&cmd, &r] { print_pd(cmd, r); });
}

}  // namespace

// The id is shared between the two lambdas and lives as long as the command does; app is held by
// reference and must outlive it.
std::unique_ptr<cmdline::Command> new_describe_pd_cmd(App& app) {
  auto id = std::make_shared<int32_t>(0);
  auto pd = make_noun({"physical_drive <PD_ID>", {"pd"}, "Describe physical drive", "Describe physical drive",
                       "  # Describe PD0\n  kavroctl describe physical_drive 0"});
  pd->pre_run = [id](cmdline::Command& cmd, const std::vector<std::string>& args) {
    std::string why = common::exact_args(args, 1);
    if (!why.empty()) return kvoutput::output_command_result(cmd, kvoutput::syntax_error("{}", why));
    // The id travels as a signed 32-bit value; from -2^32 to 2^32-1 its low 32 bits are kept.
    auto parsed = common::parse_int(args[0], 33);
    if (!parsed.ok()) {
      return kvoutput::output_command_result(
          cmd, kvoutput::syntax_error("Specified PD ID incorrect format: {}", parsed.error));
    }
    *id = static_cast<int32_t>(static_cast<uint32_t>(parsed.value));
    return CmdError();
  };
  pd->run = [&app, id](cmdline::Command& cmd, const std::vector<std::string>&) { return describe_pd(app, cmd, *id); };
  return pd;
}

}  // namespace kavroctl::subcmd::describe
