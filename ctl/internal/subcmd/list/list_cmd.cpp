/*
 * Builds the list verb with its nouns for NVMe drives, physical drives, drive groups, virtual
 * drives and events. Where a noun has an options struct, pre_run fills it from the flags and run
 * reads it, so pre_run has to come first. The run step asks the service over gRPC, and for
 * physical drives, groups and virtual drives it can also read the MD configuration. Both sources
 * are turned into JSON rows with the same keys, which are sorted and then serve the JSON output
 * and the text output alike.
 */
#include "internal/kvapi/call_error.h"
#include "internal/kvoutput/output.h"
#include "internal/kvoutput/state_text.h"
#include "internal/kvoutput/table.h"
#include "internal/kvutils/event_text.h"
#include "internal/mdutil/md_config.h"
#include "internal/mdutil/md_state.h"
#include "internal/subcmd/subcmd_util.h"
#include "internal/subcmd/time_text.h"
#include "internal/subcmd/verbs.h"
#include "pkg/common/byte_size.h"
#include "pkg/common/ids.h"
#include "pkg/common/install_paths.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <set>

#ifdef _WIN32
#include <io.h>
#include <sys/stat.h>
#else
#include <unistd.h>
#endif

namespace kavroctl::subcmd {

namespace {

using kvclient::call_error;
using kvoutput::Result;
using Rows = std::vector<std::vector<std::string>>;

// -1 stands for "none"; 0 stays "0", because DG 0 is a real group.
std::string na_or_number(int64_t v) { return v == -1 ? "N/A" : std::to_string(v); }

// Serves as the whole pre_run of nvme_drive and as the first step of the drive and group ones. The
// error it returns has already gone through output_command_result, so callers pass it on
// unchanged.
CmdError no_argument(cmdline::Command& cmd, const std::vector<std::string>& args) {
  if (args.empty()) return {};
  return kvoutput::output_command_result(cmd, kvoutput::syntax_error("Requires no argument"));
}

// The listed rows in JSON form, and their human form when they are not empty.
CmdError output_rows(cmdline::Command& cmd, const Result& rows, const std::string& none,
                     const std::function<void()>& table) {
  // The notice for an empty list goes to the error stream, so the normal output holds no text that
  // could be taken for a row. The captures are references, which ties the callback to the duration
  // of this call.
  return kvoutput::output_command_result(cmd, {}, rows, [&cmd, &rows, &none, &table] {
    if (rows.empty()) {
      cmd.err() << none;
    } else {
      table();
    }
  });
}

// Counts bytes, not characters, and gives 0 when there are no rows. The value under the key must
// be stored as text, since it is read as a string.
size_t longest(const Result& rows, const char* key) {
  size_t n = 0;
  for (const auto& r : rows) n = std::max(n, r[key].get<std::string>().size());
  return n;
}

// Sorts a copy of the rows and rebuilds the array from it. Rows that compare equal keep the order
// in which they were gathered, which list_vd relies on because it compares group ids alone.
template <typename Less>
void stable_sort_rows(Result& rows, Less less) {
  std::vector<Result> v(rows.begin(), rows.end());
  std::stable_sort(v.begin(), v.end(), less);
  // Starting again from an explicit array keeps an empty list an array.
  rows = Result::array();
  for (auto& r : v) rows.push_back(std::move(r));
}

// ---- nvme_drive ----

CmdError list_nvme(App& app, cmdline::Command& cmd) {
  ::kvapi::NVMeDriveListReply reply;
  auto ctx = kvclient::ApiClient::call_context();
  grpc::Status st = api(app).NVMeDriveList(ctx.get(), ::kvapi::NVMeDriveListRequest(), &reply);
  if (!st.ok()) return kvoutput::output_command_result(cmd, call_error(st));
  int32_t numa = cmd.get_int32("numa-node");
  Result rows = Result::array();
  for (const auto& d : reply.nvme_drives()) {
    // A bound drive can't become a physical drive, and this list is meant to show the candidates
    // for that.
    if (d.binded()) continue;
    // A negative value, such as the default -1, turns the filter off; 0 is a real node and does
    // filter.
    if (numa >= 0 && numa != d.numa_node()) continue;
    Result r = Result::object();
    r["DevPath"] = d.dev_path();
    // NVMe model and serial fields have a fixed width and are padded with blanks, which would
    // otherwise end up in the JSON and widen the table.
    r["Model"] = mdutil::trim_right_blanks(d.model());
    r["Serial"] = mdutil::trim_right_blanks(d.serial());
    r["NQN"] = mdutil::trim_right_blanks(d.nqn());
    r["Nsid"] = d.nsid();
    r["Capacity"] = d.capacity();
    r["Numa"] = kvutils::numa_node_str(d.numa_node());
    r["Address"] = d.address();
    rows.push_back(r);
  }
  // Paths are compared as text, so "/dev/nvme10n1" comes before "/dev/nvme2n1".
  stable_sort_rows(rows, [](const Result& a, const Result& b) {
    return a["DevPath"].get<std::string>() < b["DevPath"].get<std::string>();
  });
  // The JSON rows keep the capacity as a plain number and also hold the serial; the table shows a
  // rounded size and leaves the serial out.
  return output_rows(cmd, rows, "No NVMe drives can be listed\n", [&cmd, &rows] {
    Rows cells;
    for (const auto& r : rows) {
      cells.push_back({r["DevPath"].get<std::string>(), r["Model"].get<std::string>(), r["NQN"].get<std::string>(),
                       std::to_string(r["Nsid"].get<int32_t>()),
                       common::human_size_1000(r["Capacity"].get<uint64_t>()), r["Numa"].get<std::string>(),
                       r["Address"].get<std::string>()});
    }
    kvoutput::print_table(cmd.out(),
                          {{"Device Path"}, {"Model"}, {"NQN/WWID"}, {"NSID", true}, {"Capacity"}, {"Numa Node"},
                           {"Address"}},
                          cells, static_cast<int>(longest(rows, "NQN")), false);
  });
}

// ---- physical_drive ----

struct PdOptions {
  // -1 means that no group was asked for, which keeps that case apart from DG 0.
  int32_t dg_id = -1;
  // Sent to the service as it is. Asking for a group or for free drives clears it, while locating
  // and numa leave it set because list_pd applies those two itself.
  bool all = true;
  bool free = false;
  bool locating = false;
  int32_t numa = -1;
};

CmdError list_pd_pre_run(cmdline::Command& cmd, const std::vector<std::string>& args, PdOptions& o) {
  if (CmdError err = no_argument(cmd, args); err.failed()) return err;
  // The struct is shared with run and outlives this call, so it is reset before the flags are
  // read.
  o = PdOptions();
  o.dg_id = cmd.get_int32("dg-id");
  o.free = cmd.get_bool("free");
  o.locating = cmd.get_bool("locating");
  o.numa = cmd.get_int32("numa-node");
  // A free drive belongs to no group, so the two filters exclude each other. The check comes here
  // so that the mistake is reported before the service is called.
  if (o.free && o.dg_id != -1) {
    return kvoutput::output_command_result(cmd, kvoutput::syntax_error("Cannot specify DG when listing free PDs"));
  }
  // For example, --dg-id 0 gives dg_id 0 with all false, and no flags at all gives dg_id -1 with
  // all true.
  if (o.dg_id != -1 || o.free) o.all = false;
  return {};
}

// Both sources in list_pd build their rows here, so the sort and the table find the same keys with
// the same types. The group and slot are text because they may be "N/A".
Result pd_row(uint32_t pd_id, const std::string& dg_id, const std::string& devpath, const std::string& guid,
              const std::string& model, const std::string& serial, uint64_t capacity, const std::string& slot,
              const kvoutput::StateTexts& state, const std::string& numa) {
  Result r = Result::object();
  r["PdId"] = pd_id;
  r["DgId"] = dg_id;
  r["Devpath"] = devpath;
  r["Guid"] = guid;
  r["Model"] = model;
  r["Serial"] = serial;
  r["Capacity"] = capacity;
  r["SlotId"] = slot;
  kvoutput::put_state_texts(r, state);
  r["Numa"] = numa;
  return r;
}

// Gathers drives from the service and from the MD configuration, then merges them by id. The group
// id decides which source is asked: ids up to MAX_SERVICE_DG_ID belong to the service, higher ones
// to MD.
CmdError list_pd(App& app, cmdline::Command& cmd, const PdOptions& o) {
  Result rows = Result::array();
  // The default -1 passes this test too, so a plain listing asks the service; a group id in the MD
  // range skips the call.
  if (o.dg_id <= MAX_SERVICE_DG_ID) {
    ::kvapi::PhysicalDriveListRequest req;
    req.set_dg_id(o.dg_id);
    req.set_all(o.all);
    req.set_free(o.free);
    ::kvapi::PhysicalDriveListReply reply;
    auto ctx = kvclient::ApiClient::call_context();
    grpc::Status st = api(app).PhysicalDriveList(ctx.get(), req, &reply);
    if (!st.ok()) return kvoutput::output_command_result(cmd, call_error(st));
    for (const auto& pd : reply.physical_drives()) {
      // The request has no field set for locating or NUMA node, so both filters are applied to the
      // reply.
      if (o.locating && !pd.is_locating()) continue;
      if (o.numa >= 0 && o.numa != pd.numa_node()) continue;
      rows.push_back(pd_row(pd.pd_id(), na_or_number(pd.dg_id()), pd.devpath(), mdutil::trim_right_blanks(pd.guid()),
                            mdutil::trim_right_blanks(pd.model()), mdutil::trim_right_blanks(pd.serial()),
                            pd.sector_num() * SECTOR_SIZE, na_or_number(pd.slot_id()), kvoutput::get_pda_state(pd),
                            kvutils::numa_node_str(pd.numa_node())));
    }
  }
  // MD drives belong in neither the free nor the locating list, so the configuration isn't loaded
  // for those.
  if (!o.free && !o.locating) {
    auto md = load_md(app);
    // A failed load ends the command here, even if the service has already delivered rows.
    if (!md.ok()) return kvoutput::output_command_result(cmd, kvoutput::general_error("Failed to load MD config"));
    // Without this check an unknown MD group would look like a group with no drives. The
    // comparison comes first, so the id is positive when it is cast to unsigned.
    if (o.dg_id > MAX_SERVICE_DG_ID && md.value.dg_map().count(static_cast<uint32_t>(o.dg_id)) == 0) {
      return kvoutput::output_command_result(cmd, kvoutput::non_exist_error("DG{} not found", o.dg_id));
    }
    common::Host host = app.host();
    for (const auto& [id, pd] : md.value.pd_map()) {
      // With -1 the drives of all MD groups pass.
      if (o.dg_id != -1 && pd.dg_id() != o.dg_id) continue;
      // Trimmed at both ends, because the same text is then used to look up the device path and
      // the state.
      std::string guid = mdutil::trim_space(pd.guid());
      auto dev = mdutil::get_nvme_device_path(host, guid);
      ::kvapi::MDDriveGroup none;
      // A drive whose group isn't in the map gets an empty group for the state lookup instead of
      // being dropped. A dg_id of -1, for instance, is searched as 4294967295. The reference may
      // point at `none`, so that object has to live as long as the loop body.
      auto dg = md.value.dg_map().find(static_cast<uint32_t>(pd.dg_id()));
      const ::kvapi::MDDriveGroup& group = dg == md.value.dg_map().end() ? none : dg->second;
      // If the device path can't be found the drive is still listed, with an empty path. Serial,
      // NUMA node and the two remaining state texts are left empty for MD drives.
      rows.push_back(pd_row(id, na_or_number(pd.dg_id()), dev.ok() ? dev.value : "", guid,
                            mdutil::trim_right_blanks(pd.model()), "", pd.capacity(), pd.slot_id(),
                            {mdutil::get_pd_state(host, group, guid), "", ""}, ""));
    }
  }
  // Ids are compared as numbers, so 2 comes before 10, and rows of both sources are mixed by id.
  stable_sort_rows(rows, [](const Result& a, const Result& b) {
    return a["PdId"].get<uint32_t>() < b["PdId"].get<uint32_t>();
  });
  return output_rows(cmd, rows, "No PDs can be listed\n", [&cmd, &rows] {
    Rows cells;
    for (const auto& r : rows) {
      cells.push_back({std::to_string(r["PdId"].get<uint32_t>()), r["DgId"].get<std::string>(),
                       r["Devpath"].get<std::string>(), r["Guid"].get<std::string>(), r["Model"].get<std::string>(),
                       common::human_size_1000(r["Capacity"].get<uint64_t>()), r["SlotId"].get<std::string>(),
                       r["Numa"].get<std::string>(), kvoutput::state_with_progress(r)});
    }
    // The serial number appears in the JSON rows but has no column here. The size of the longest
    // Guid is handed to print_table, whereas the group and virtual drive tables pass 0.
    kvoutput::print_table(cmd.out(),
                          {{"PD ID", true}, {"DG ID"}, {"Device Path"}, {"NQN/WWID"}, {"Model"}, {"Capacity"},
                           {"Slot ID"}, {"Numa Node"}, {"State"}},
                          cells, static_cast<int>(longest(rows, "Guid")), false);
  });
}

// ---- drive_group and virtual_drive ids ----

// Ids typed with --dg-id split into those the service holds and the md ones.
struct SplitIds {
  std::vector<int32_t> service;
  // A set is enough because these ids are just tested for membership while walking the
  // configuration; repeated ids collapse into one.
  std::set<int32_t> md;
};

// Expands the typed lists and ranges, then sorts each id by its owner. One malformed text fails
// the whole list, so no partial selection is returned.
common::Parsed<SplitIds> split_dg_ids(const std::vector<std::string>& texts) {
  auto ids = common::parse_ranged_str_to_int32(texts);
  if (!ids.ok()) return common::Parsed<SplitIds>::fail(ids.error);
  common::Parsed<SplitIds> r;
  for (int32_t id : ids.value) {
    // MAX_SERVICE_DG_ID itself still counts as a service id; the MD range starts one above it.
    if (id > MAX_SERVICE_DG_ID) r.value.md.insert(id);
    else r.value.service.push_back(id);
  }
  return r;
}

// Takes the name of the protobuf enum value and passes it through transform_state, the same way
// virtual drive states are made readable.
std::string mode_text(::kvapi::DriveGroupMode mode) { return kvoutput::transform_state(::kvapi::DriveGroupMode_Name(mode)); }

// ---- drive_group ----

struct DgOptions {
  // True until --dg-id is given. When it is false, an empty half of `ids` means that its source
  // has nothing to look up.
  bool all = true;
  SplitIds ids;
};

CmdError list_dg_pre_run(cmdline::Command& cmd, const std::vector<std::string>& args, DgOptions& o) {
  if (CmdError err = no_argument(cmd, args); err.failed()) return err;
  o = DgOptions();
  // Tests whether the flag was given rather than whether the list has entries, so leaving it out
  // is what selects all groups.
  if (cmd.changed("dg-id")) {
    o.all = false;
    auto ids = split_dg_ids(cmd.get_string_list("dg-id"));
    if (!ids.ok()) {
      return kvoutput::output_command_result(cmd,
                                             kvoutput::syntax_error("Specified DG ID in incorrect format: {}", ids.error));
    }
    o.ids = ids.value;
  }
  return {};
}

// A group waiting for or running its recovery shows that status without a progress.
std::string dg_state_cell(const Result& r) {
  const std::string status = r["Status"].get<std::string>();
  // With State "A", Status "B" and no progress the cell reads "A (B)". If a progress exists, or
  // the status is empty, state_with_progress forms the text.
  if (r["Progress"].get<std::string>().empty() && !status.empty()) {
    return r["State"].get<std::string>() + " (" + status + ")";
  }
  return kvoutput::state_with_progress(r);
}

// Queries one or both sources depending on how the ids were split, then merges the rows by group
// id. A service error ends the command before the MD configuration is looked at.
CmdError list_dg(App& app, cmdline::Command& cmd, const DgOptions& o) {
  Result rows = Result::array();
  // When the typed ids are all MD ones the service isn't called, as the request would carry
  // neither ids nor the all flag.
  if (o.all || !o.ids.service.empty()) {
    ::kvapi::DriveGroupListRequest req;
    for (int32_t id : o.ids.service) req.add_dg_ids(id);
    req.set_all(o.all);
    ::kvapi::DriveGroupListReply reply;
    auto ctx = kvclient::ApiClient::call_context();
    grpc::Status st = api(app).DriveGroupList(ctx.get(), req, &reply);
    if (!st.ok()) return kvoutput::output_command_result(cmd, call_error(st));
    for (const auto& dg : reply.drive_groups()) {
      kvoutput::StateTexts s = kvoutput::get_dga_state(dg);
      Result r = Result::object();
      r["DgId"] = dg.dg_id();
      r["Mode"] = mode_text(dg.mode());
      r["VdNum"] = dg.vd_num();
      // The service counts in blocks; multiplying by BLOCK_SIZE brings the three sizes to the unit
      // the size formatter expects.
      r["Capacity"] = dg.block_num() * BLOCK_SIZE;
      r["Free"] = dg.free_block_num() * BLOCK_SIZE;
      r["Used"] = dg.used_block_num() * BLOCK_SIZE;
      kvoutput::put_state_texts(r, s);
      rows.push_back(r);
    }
  }
  if (o.all || !o.ids.md.empty()) {
    auto md = load_md(app);
    // If the configuration can't be loaded, the rows of the service are printed on their own and
    // no error is raised.
    if (md.ok()) {
      for (const auto& [id, dg] : md.value.dg_map()) {
        if (!o.all && o.ids.md.count(static_cast<int32_t>(id)) == 0) continue;
        Result r = Result::object();
        // The map key is unsigned, while the sort and the table read DgId as int32_t, so it is
        // stored in that type.
        r["DgId"] = static_cast<int32_t>(id);
        r["Mode"] = dg.mode();
        r["VdNum"] = dg.vds_size();
        r["Capacity"] = dg.capacity();
        // MD groups are reported as fully used: a capacity of 1000 gives Free 0 and Used 1000.
        r["Free"] = 0;
        r["Used"] = dg.capacity();
        kvoutput::put_state_texts(r, {mdutil::get_dg_state(app.host(), dg), "", ""});
        rows.push_back(r);
      }
    }
  }
  // Iterating a protobuf map follows no fixed order, so this sort is also what makes the order of
  // the MD groups repeatable.
  stable_sort_rows(rows, [](const Result& a, const Result& b) {
    return a["DgId"].get<int32_t>() < b["DgId"].get<int32_t>();
  });
  return output_rows(cmd, rows, "No DGs can be listed\n", [&cmd, &rows] {
    Rows cells;
    for (const auto& r : rows) {
      cells.push_back({std::to_string(r["DgId"].get<int32_t>()), r["Mode"].get<std::string>(),
                       std::to_string(r["VdNum"].get<int32_t>()), common::human_size_1000(r["Capacity"].get<uint64_t>()),
                       common::human_size_1000(r["Free"].get<uint64_t>()),
                       common::human_size_1000(r["Used"].get<uint64_t>()), dg_state_cell(r)});
    }
    kvoutput::print_table(cmd.out(),
                          {{"DG ID", true}, {"Mode"}, {"VD Num", true}, {"Capacity"}, {"Free"}, {"Used"}, {"State"}},
                          cells, 0, false);
  });
}

// ---- virtual_drive ----

struct VdOptions {
  // Cleared by either filter, while the two flags below follow one filter each. With --vd-id 1
  // alone, all and all_vds are false but all_dgs stays true, so VD1 is looked for in every group.
  bool all = true;
  bool all_dgs = true;
  bool all_vds = true;
  SplitIds dg_ids;
  std::vector<int32_t> vd_ids;
};

// The two filters are independent and may be combined. An error in either list stops the command
// before any source is queried.
CmdError list_vd_pre_run(cmdline::Command& cmd, const std::vector<std::string>& args, VdOptions& o) {
  if (CmdError err = no_argument(cmd, args); err.failed()) return err;
  o = VdOptions();
  if (cmd.changed("dg-id")) {
    o.all = false;
    o.all_dgs = false;
    auto ids = split_dg_ids(cmd.get_string_list("dg-id"));
    if (!ids.ok()) {
      return kvoutput::output_command_result(cmd,
                                             kvoutput::syntax_error("Specified DG ID in incorrect format: {}", ids.error));
    }
    o.dg_ids = ids.value;
  }
  if (cmd.changed("vd-id")) {
    o.all = false;
    o.all_vds = false;
    auto ids = common::parse_ranged_str_to_int32(cmd.get_string_list("vd-id"));
    if (!ids.ok()) {
      return kvoutput::output_command_result(cmd,
                                             kvoutput::syntax_error("Specified VD ID in incorrect format: {}", ids.error));
    }
    o.vd_ids = ids.value;
  }
  return {};
}

// Works like list_dg, with a second filter on the VD id. The service receives both id lists in the
// request, whereas the MD drives are filtered here while walking the groups.
CmdError list_vd(App& app, cmdline::Command& cmd, const VdOptions& o) {
  Result rows = Result::array();
  // Tests all_dgs and not all, because a VD filter without a group filter still has to reach both
  // sources.
  if (o.all_dgs || !o.dg_ids.service.empty()) {
    ::kvapi::VirtualDriveListRequest req;
    for (int32_t id : o.dg_ids.service) req.add_dg_ids(id);
    for (int32_t id : o.vd_ids) req.add_vd_ids(id);
    req.set_all(o.all);
    ::kvapi::VirtualDriveListReply reply;
    auto ctx = kvclient::ApiClient::call_context();
    grpc::Status st = api(app).VirtualDriveList(ctx.get(), req, &reply);
    if (!st.ok()) return kvoutput::output_command_result(cmd, call_error(st));
    for (const auto& vd : reply.virtual_drives()) {
      Result r = Result::object();
      r["VdId"] = vd.vd_id();
      r["DgId"] = vd.dg_id();
      r["Size"] = vd.block_num() * BLOCK_SIZE;
      r["DevPath"] = vd.dev_path();
      r["State"] = kvoutput::transform_state(::kvapi::DriveGroupState_Name(vd.state()));
      r["Exported"] = vd.exported();
      rows.push_back(r);
    }
  }
  // Skipped when --dg-id names service groups alone, so the configuration isn't loaded in that
  // case.
  if (o.all_dgs || !o.dg_ids.md.empty()) {
    auto md = load_md(app);
    if (md.ok()) {
      common::Host host = app.host();
      for (const auto& [dg_id, dg] : md.value.dg_map()) {
        if (!o.all_dgs && o.dg_ids.md.count(static_cast<int32_t>(dg_id)) == 0) continue;
        for (const auto& [vd_id, vd] : dg.vds()) {
          // Applied inside each selected group, since VD ids repeat between groups: DG 0 and DG 1
          // can both have a VD1.
          if (!o.all_vds && std::find(o.vd_ids.begin(), o.vd_ids.end(), vd_id) == o.vd_ids.end()) continue;
          auto dev = mdutil::md_dev_path_by_uuid(host, vd.md_uuid());
          Result r = Result::object();
          r["VdId"] = vd_id;
          r["DgId"] = static_cast<int32_t>(dg_id);
          r["Size"] = vd.capacity();
          // A VD whose device can't be found stays in the list with an empty path.
          r["DevPath"] = dev.ok() ? dev.value : "";
          r["State"] = mdutil::md_vd_state_text(host, vd.md_uuid());
          // MD drives are always shown as not exported; the key is still set because the table
          // reads it from every row.
          r["Exported"] = false;
          rows.push_back(r);
        }
      }
    }
  }
  // The comparison covers the group id alone, so the drives of one group keep the order in which
  // they were added.
  stable_sort_rows(rows, [](const Result& a, const Result& b) {
    return a["DgId"].get<int32_t>() < b["DgId"].get<int32_t>();
  });
  return output_rows(cmd, rows, "No VDs can be listed\n", [&cmd, &rows] {
    Rows cells;
    for (const auto& r : rows) {
      cells.push_back({std::to_string(r["VdId"].get<int32_t>()), std::to_string(r["DgId"].get<int32_t>()),
                       common::human_size_1000(r["Size"].get<uint64_t>()), r["DevPath"].get<std::string>(),
                       r["State"].get<std::string>(), r["Exported"].get<bool>() ? "Yes" : "No"});
    }
    kvoutput::print_table(cmd.out(),
                          {{"VD ID", true}, {"DG ID", true}, {"Size"}, {"Device Path"}, {"State"}, {"Exported"}},
                          cells, 0, false);
  });
}

// ---- event ----

struct EventOptions {
  // Owned here because the command's output is a bare pointer to this stream. The options live
  // until run has written its rows, which a local stream in pre_run would not.
  std::shared_ptr<std::ofstream> file;  // takes the place of standard output
  ::kvapi::EventSeverity severity = ::kvapi::EVS_ALL;
  // Both bounds are seconds since the epoch. The zeros are placeholders, since pre_run stores
  // either a parsed time or a fallback in each.
  uint64_t start = 0;
  uint64_t end = 0;
};

// Made (or emptied) with owner-only access before the stream opens it; its
// handle is never passed to a program the tool starts.
CmdError open_output_file(cmdline::Command& cmd, const std::string& path, EventOptions& o) {
#ifdef _WIN32
  int fd = ::_open(path.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
  if (fd < 0) return CmdError::plain(fmt::format("open {}: {}", path, std::strerror(errno)));
  ::_close(fd);
#else
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return CmdError::plain(fmt::format("open {}: {}", path, std::strerror(errno)));
  ::close(fd);
#endif
  // Append mode reopens the file just made without truncating it again, and binary mode keeps "\n"
  // from becoming "\r\n" on Windows.
  o.file = std::make_shared<std::ofstream>(path, std::ios::binary | std::ios::app);
  if (!*o.file) return CmdError::plain(fmt::format("open {}: {}", path, std::strerror(errno)));
  return {};
}

// Redirects the output first, then turns the severity and the two times into the values of the
// request. It stops at the first value it can't read.
CmdError list_event_pre_run(cmdline::Command& cmd, EventOptions& o) {
  o = EventOptions();
  std::string output = cmd.get_string("output");
  if (!output.empty()) {
    if (CmdError err = open_output_file(cmd, output, o); err.failed()) return kvoutput::output_command_result(cmd, err);
    // From here on the event lines go to the file; the notice for an empty list still goes to the
    // error stream.
    cmd.io().out = o.file.get();
  }
  std::string severity = cmd.get_string("severity");
  std::string lower = severity;
  // The cast to unsigned char is needed because tolower has undefined behaviour for negative
  // values, which a plain char can hold for non-ASCII bytes. The typed spelling is kept in
  // `severity` for the error message.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.empty()) {
    o.severity = ::kvapi::EVS_ALL;
  } else if (lower == "info") {
    o.severity = ::kvapi::EVS_INFO;
  } else if (lower == "warn" || lower == "warning") {
    o.severity = ::kvapi::EVS_WARN;
  } else if (lower == "critical") {
    o.severity = ::kvapi::EVS_CRITICAL;
  } else if (lower == "fatal") {
    o.severity = ::kvapi::EVS_FATAL;
  } else {
    return kvoutput::output_command_result(cmd, kvoutput::syntax_error("Unknown severity: {}", severity));
  }
  // Read once and used for both fallbacks, so the default range ends now and starts exactly where
  // one_year_before puts it.
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  // One loop handles both flags: each entry pairs a flag name with the field it fills and the
  // value to use if the flag is empty.
  for (const auto& [flag, target, fallback] :
       {std::tuple<const char*, uint64_t*, int64_t>{"start-time", &o.start, one_year_before(now)},
        std::tuple<const char*, uint64_t*, int64_t>{"end-time", &o.end, now}}) {
    std::string text = cmd.get_string(flag);
    if (text.empty()) {
      *target = static_cast<uint64_t>(fallback);
      continue;
    }
    auto t = parse_utc_datetime(text);
    // Times before 1970 are refused because the field is unsigned: "1969-12-31 23:59:59" is -1 and
    // would wrap to 18446744073709551615.
    if (!t.ok() || t.value < 0) {
      return kvoutput::output_command_result(
          cmd, kvoutput::syntax_error("Parsing datetime \"{}\" as \"yyyy-MM-dd hh:mm:ss\" failed\n", text));
    }
    *target = static_cast<uint64_t>(t.value);
  }
  return {};
}

// The default case also covers EVS_ALL, which serves as a filter value, and numbers that have no
// name here.
std::string severity_text(::kvapi::EventSeverity s) {
  switch (s) {
    case ::kvapi::EVS_INFO: return "INFO";
    case ::kvapi::EVS_WARN: return "WARNING";
    case ::kvapi::EVS_ERROR: return "ERROR";
    case ::kvapi::EVS_CRITICAL: return "CRITICAL";
    case ::kvapi::EVS_FATAL: return "FATAL";
    default: return "UNKNOWN";
  }
}

// Builds the full text line of an event. A nonzero type selects a template from the catalogue by
// type and message version, and the event's keys fill it in; type 0 carries its text itself under
// "detail". If a lookup fails the message stays empty, but the time and severity are still shown.
std::string process_message(const ::kvapi::EventInfo& ev, const std::string& severity,
                            const std::map<std::string, kvutils::KavroEvent>& catalogue) {
  std::string message;
  if (ev.event_type() != 0) {
    // The catalogue is keyed by text, so type 12 is looked up as "12"; the message version works
    // the same way.
    auto entry = catalogue.find(std::to_string(ev.event_type()));
    if (entry != catalogue.end()) {
      auto text = entry->second.messages.find(std::to_string(ev.message_version()));
      if (text != entry->second.messages.end()) {
        // Copies the protobuf map into a std::map, which is what parse_and_replace is given.
        std::map<std::string, std::string> keys(ev.event_keys().begin(), ev.event_keys().end());
        message = kvutils::parse_and_replace(text->second, keys);
      }
    }
  } else {
    auto detail = ev.event_keys().find("detail");
    if (detail != ev.event_keys().end()) message = detail->second;
  }
  // The time is printed in local time, although --start-time and --end-time are read as UTC.
  return fmt::format("[{}][{}] {}", local_time_text(static_cast<int64_t>(ev.epoch())), severity, message);
}

CmdError list_event(App& app, cmdline::Command& cmd, const EventOptions& o) {
  // Loaded before the service is asked, because without the catalogue the events couldn't be put
  // into words.
  auto catalogue = kvutils::get_event_l10n_map(common::event_l10n_path());
  if (!catalogue.ok()) {
    cmd.err() << "Get Event List failed: " << catalogue.error;
    return kvoutput::output_command_result(cmd, CmdError::plain(catalogue.error));
  }
  ::kvapi::EventListRequest req;
  // The service does the filtering by time and severity; the reply is listed without a further
  // check.
  req.set_starttime(o.start);
  req.set_endtime(o.end);
  req.set_severity(o.severity);
  ::kvapi::EventListReply reply;
  auto ctx = kvclient::ApiClient::call_context();
  grpc::Status st = api(app).EventList(ctx.get(), req, &reply);
  if (!st.ok()) return kvoutput::output_command_result(cmd, call_error(st));
  Result rows = Result::array();
  for (const auto& ev : reply.event_list()) {
    std::string severity = severity_text(ev.severity());
    Result r = Result::object();
    r["Id"] = ev.id();
    r["Epoch"] = ev.epoch();
    r["Severity"] = severity;
    r["MessageVersion"] = ev.message_version();
    r["EventType"] = ev.event_type();
    r["Message"] = process_message(ev, severity, catalogue.value);
    rows.push_back(r);
  }
  // Epoch counts whole seconds, so several events can share one value; the id then settles their
  // order.
  stable_sort_rows(rows, [](const Result& a, const Result& b) {
    uint64_t ea = a["Epoch"].get<uint64_t>(), eb = b["Epoch"].get<uint64_t>();
    if (ea != eb) return ea < eb;
    return a["Id"].get<uint64_t>() < b["Id"].get<uint64_t>();
  });
  // Prints the finished messages one per line instead of a table. The separate fields, such as Id
  // and EventType, are found in the JSON rows.
  return output_rows(cmd, rows, "No events can be listed\n", [&cmd, &rows] {
    for (const auto& r : rows) cmd.out() << r["Message"].get<std::string>() << "\n";
  });
}

}  // namespace

// The lambdas keep a reference to app, so it must outlive the returned command. Each options
// struct is held by a shared pointer in both pre_run and run, which lets it survive this function
// and carry values between the two.
std::unique_ptr<cmdline::Command> new_list_cmd(App& app) {
  auto verb = make_verb(app, {"list", {"l", "ls"}, "List RAID component", "List RAID components.", ""}, true);

  auto nd = make_noun({"nvme_drive",
                       {"nd"},
                       "List NVMe drives",
                       "List NVMe drives",
                       "  # List NVMe drives that can become physical drives\n"
                       "  kavroctl list nvme_drive\n"
                       "  # List NVMe drives on NUMA node 0\n"
                       "  kavroctl list nvme_drive --numa-node 0"});
  // The default -1 matches the test in list_nvme that treats negative nodes as no filter. This
  // noun needs no options struct, as its run reads the flag directly.
  nd->add_int32("numa-node", "n", -1, "Filter by numa node");
  nd->pre_run = no_argument;
  nd->run = [&app](cmdline::Command& cmd, const std::vector<std::string>&) { return list_nvme(app, cmd); };
  verb->add(std::move(nd));

  auto pd_options = std::make_shared<PdOptions>();
  auto pd = make_noun({"physical_drive",
                       {"pd"},
                       "List physical drives",
                       "List physical drives",
                       "  # List all PDs\n"
                       "  kavroctl list physical_drive\n"
                       "  # List PDs of DG0\n"
                       "  kavroctl list physical_drive --dg-id 0\n"
                       "  # List unused PDs\n"
                       "  kavroctl list physical_drive --free\n"
                       "  # List locating PDs\n"
                       "  kavroctl list physical_drive --locating"});
  // The default has to stay -1, because list_pd_pre_run and list_pd compare against that value to
  // see whether a group was asked for.
  pd->add_int32("dg-id", "d", -1, "Filter result by drive group ID");
  pd->add_int32("numa-node", "n", -1, "Filter by numa node");
  pd->add_bool("free", "f", false, "List unused PDs");
  pd->add_bool("locating", "l", false, "List locating PDs");
  pd->pre_run = [pd_options](cmdline::Command& cmd, const std::vector<std::string>& args) {
    return list_pd_pre_run(cmd, args, *pd_options);
  };
  pd->run = [&app, pd_options](cmdline::Command& cmd, const std::vector<std::string>&) {
    return list_pd(app, cmd, *pd_options);
  };
  verb->add(std::move(pd));

  auto dg_options = std::make_shared<DgOptions>();
  auto dg = make_noun({"drive_group",
                       {"dg"},
                       "List drive groups",
                       "List drive groups",
                       "  # List all DGs\n"
                       "  kavroctl list drive_group\n"
                       "  # List DG0 and DG1\n"
                       "  kavroctl list drive_group --dg-id 0,1"});
  // A list of strings and not of numbers, so that ranges reach split_dg_ids unparsed and errors
  // can be reported there.
  dg->add_string_list("dg-id", "d", "Filter result by drive group ID");
  dg->pre_run = [dg_options](cmdline::Command& cmd, const std::vector<std::string>& args) {
    return list_dg_pre_run(cmd, args, *dg_options);
  };
  dg->run = [&app, dg_options](cmdline::Command& cmd, const std::vector<std::string>&) {
    return list_dg(app, cmd, *dg_options);
  };
  verb->add(std::move(dg));

  auto vd_options = std::make_shared<VdOptions>();
  auto vd = make_noun({"virtual_drive",
                       {"vd"},
                       "List virtual drives",
                       "List virtual drives",
                       "  # List all VDs\n"
                       "  kavroctl list virtual_drive\n"
                       "  # List the VDs of DG0\n"
                       "  kavroctl list virtual_drive --dg-id 0\n"
                       "  # List VD1 of every DG\n"
                       "  kavroctl list virtual_drive --vd-id 1"});
  vd->add_string_list("dg-id", "d", "List VDs of certain DG IDs");
  vd->add_string_list("vd-id", "v", "List certain VD IDs");
  vd->pre_run = [vd_options](cmdline::Command& cmd, const std::vector<std::string>& args) {
    return list_vd_pre_run(cmd, args, *vd_options);
  };
  vd->run = [&app, vd_options](cmdline::Command& cmd, const std::vector<std::string>&) {
    return list_vd(app, cmd, *vd_options);
  };
  verb->add(std::move(vd));

  auto ev_options = std::make_shared<EventOptions>();
  auto ev = make_noun({"event",
                       {"ev"},
                       "List events",
                       "List events",
                       "  # List events of the last year\n"
                       "  kavroctl list event\n"
                       "  # List warnings and worse since a UTC time\n"
                       "  kavroctl list event --severity warning --start-time \"2023-11-01 00:00:00\""});
  ev->add_string("severity", "s", "", "Filter events by severity, severity levels: Fatal, Critical, Warning, Info");
  ev->add_string("start-time", "", "", "Filter events by UTC datetime \"yyyy-MM-dd hh:mm:ss\"");
  ev->add_string("end-time", "", "", "Filter events by UTC datetime \"yyyy-MM-dd hh:mm:ss\"");
  ev->add_string("output", "o", "", "Output to a file");
  ev->pre_run = [ev_options](cmdline::Command& cmd, const std::vector<std::string>&) {
    return list_event_pre_run(cmd, *ev_options);
  };
  ev->run = [&app, ev_options](cmdline::Command& cmd, const std::vector<std::string>&) {
    return list_event(app, cmd, *ev_options);
  };
  // The move empties `ev`, so flags and callbacks must be set before this point.
  verb->add(std::move(ev));
  return verb;
}

}  // namespace kavroctl::subcmd
