/*
 * Builds the create verb with its nouns for physical drives, drive groups and virtual drives. Each
 * noun works in two steps: a pre-run function checks the arguments and fills an argument struct,
 * then a run function turns that struct into a request, calls the service over gRPC and reports
 * the reply. Both steps reach the struct through a shared_ptr held by their lambdas, so the
 * pre-run step has to go first. Errors from either step are reported through
 * output_command_result. The completion lambdas look up drives, groups and ids through app.api.
 */
#include "internal/kvapi/call_error.h"
#include "internal/kvapi/completion_providers.h"
#include "internal/kvoutput/output.h"
#include "internal/subcmd/create/create_requests.h"
#include "internal/subcmd/enum_args.h"
#include "internal/subcmd/progress_dots.h"
#include "internal/subcmd/subcmd_util.h"
#include "internal/subcmd/verbs.h"
#include "pkg/common/attrs.h"
#include "pkg/common/byte_size.h"
#include "pkg/common/ids.h"
#include "pkg/common/parse_int.h"
#include "pkg/common/utf8_text.h"

#include <fmt/format.h>

#ifdef _WIN32
#include "pkg/common/windows_headers.h"

#include <filesystem>
#else
#include <glob.h>
#endif

#include <memory>
#include <optional>

namespace kavroctl::subcmd {

namespace {

using kvclient::call_error;
using kvoutput::Result;

// Lower bound for the size flag, 100 * 1024 * 1024 bytes. The bound itself is accepted, since the
// check is a strict less-than.
constexpr uint64_t MIN_RESTRICTED_SIZE = 104857600;  // 100 MiB

// Device arguments are checked against these prefixes. Only names under /dev/nvme and /dev/sd are
// looked up in the file system afterwards; the other forms go into the request without a lookup.
const std::vector<std::string> PD_PREFIXES = {"/dev/nvme", "/dev/sd", "nqn.", "uuid.", "\\\\?\\scsi#disk&ven_nvme"};

// rfind with position 0 can match only at the start, so the rest of the string is not searched. An
// empty prefix matches any text.
bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// Whether the name, used as a file-name pattern, matches exactly one file.
#ifdef _WIN32
// Windows matches wildcards in the last part of the name only.
bool one_device(const common::Host& host, const std::string& name) {
  std::string pattern = host.path(name);
  // The bytes go through u8string so that the path is built from UTF-8; on Windows a plain narrow
  // string would be read in the system's code page.
  std::filesystem::path wide(std::u8string(pattern.begin(), pattern.end()));
  WIN32_FIND_DATAW found;
  HANDLE h = FindFirstFileW(wide.c_str(), &found);
  // This is also the result when nothing matches. No search handle is open at this point, so there
  // is nothing to close.
  if (h == INVALID_HANDLE_VALUE) return false;
  // Counting stops at two, since a second match already settles the answer.
  int matches = 0;
  do {
    // A wildcard can also return the directory entries "." and "..", which are not devices and
    // must not count.
    const std::wstring_view leaf(found.cFileName);
    if (leaf != L"." && leaf != L"..") ++matches;
  } while (matches < 2 && FindNextFileW(h, &found));
  FindClose(h);
  return matches == 1;
}
#else
bool one_device(const common::Host& host, const std::string& name) {
  // Zeroed so that globfree below gets a well-defined structure whatever glob returned.
  glob_t g{};
  std::string pattern = host.path(name);
  int rc = glob(pattern.c_str(), 0, nullptr, &g);
  // Without GLOB_NOCHECK a name that matches nothing gives an error code, so a missing device
  // yields false. A pattern that matches two drives yields false as well.
  bool one = rc == 0 && g.gl_pathc == 1;
  globfree(&g);
  return one;
}
#endif

// Parsed arguments of one run, filled by the pre-run step.
struct PdArgs {
  // Names after range expansion, in the order they were given.
  std::vector<std::string> devices;
  // In bytes; 0 when the size flag was not given.
  uint64_t restricted_size = 0;
};
struct DgArgs {
  ::kvapi::DriveGroupMode mode = ::kvapi::DGM_UNKNOWN;
  ::kvapi::DriveGroupInitType init = ::kvapi::DGIT_DEFAULT;
  std::vector<uint32_t> pd_ids;
};
// After a successful pre-run either all_size is true and size is 0, or all_size is false and size
// is a non-zero byte count.
struct VdArgs {
  int32_t dg_id = 0;
  uint64_t size = 0;
  bool all_size = false;
};

// Each check runs only while the earlier ones left the text empty, so the first problem found is
// the one reported. The output struct is reset before it is filled and may hold only part of the
// devices when a later name is rejected; it is complete only when the final return is reached.
CmdError create_pd_pre_run(App& app, cmdline::Command& cmd, const std::vector<std::string>& args, PdArgs& out) {
  std::string why = common::min_args(args, 1);
  if (why.empty()) why = common::check_utf8_device_names(args);
  if (why.empty()) why = common::check_valid_prefix(PD_PREFIXES, args);
  if (!why.empty()) return kvoutput::output_command_result(cmd, kvoutput::syntax_error("{}", why));
  out = PdArgs();
  std::string size = cmd.get_string("size");
  if (!size.empty()) {
    auto parsed = common::parse_size(size);
    // 104857599 bytes is refused and 104857600 is accepted. Without the flag this check is skipped
    // and the restricted size stays 0.
    if (!parsed.ok() || parsed.value < MIN_RESTRICTED_SIZE) {
      return kvoutput::output_command_result(cmd, kvoutput::syntax_error("Size is not valid"));
    }
    out.restricted_size = parsed.value;
  }
  for (const auto& arg : args) {
    // One argument can stand for several /dev/nvme names, so each expanded name is tested and
    // stored on its own.
    auto names = common::expand_range_arg({"/dev/nvme"}, arg, 0, 127);
    if (!names.ok()) return kvoutput::output_command_result(cmd, kvoutput::syntax_error("{}", names.error));
    for (const auto& name : names.value) {
      // An NQN or uuid names no file, so only device paths are tested here. The first path that
      // fails ends the step before a request is built.
      if ((starts_with(name, "/dev/nvme") || starts_with(name, "/dev/sd")) && !one_device(app.host(), name)) {
        return kvoutput::output_command_result(cmd, kvoutput::general_error("Device does not exist: {}", name));
      }
      out.devices.push_back(name);
    }
  }
  return {};
}

// Sends all devices in one request. A failed call ends the run with that error, whereas the
// failure of a single drive arrives inside the reply and is reported next to the drives that
// succeeded.
CmdError create_pd_run(App& app, cmdline::Command& cmd, const PdArgs& in) {
  ::kvapi::PhysicalDriveCreateRequest req = pd_create_request(in.devices, cmd.get_bool("dblfwd"), in.restricted_size);
  ::kvapi::PhysicalDriveCreateReply reply;
  grpc::Status st;
  {
    // The inner block ties the lifetime of the dots to the call, so the object is destroyed before
    // a result is printed.
    ProgressDots dots(cmd.out(), cmd.get_bool("quiet"), app.dot_pacer);
    auto ctx = kvclient::ApiClient::call_context();
    st = app.api->get_api_client()->PhysicalDriveCreate(ctx.get(), req, &reply);
  }
  if (!st.ok()) return kvoutput::output_command_result(cmd, call_error(st));

  Result list = Result::array();
  bool any_failed = false;
  for (const auto& pd : reply.pds()) {
    Result r = Result::object();
    r["RequestedDevice"] = pd.reqname();
    r["ErrorCode"] = pd.code();
    r["ErrorMessage"] = pd.error_message();
    r["PdId"] = pd.pd_id();
    list.push_back(r);
    if (pd.code() != 0) any_failed = true;
  }
  // One non-zero code is enough to make the whole command a partial error; the list still carries
  // the entries of the drives that were created.
  CmdError err = any_failed ? kvoutput::command_partial_error("Failed to create some PD(s)") : CmdError();
  // The reply is captured by reference, so the callback has to run before this function returns.
  return kvoutput::output_command_result(cmd, err, list, [&cmd, &reply] {
    for (const auto& pd : reply.pds()) {
      if (pd.code() != 0) {
        kvoutput::print_command_result(cmd, CmdError::status(static_cast<uint32_t>(pd.code()), pd.error_message()),
                                       pd.reqname());
      } else {
        // If /dev/nvme0n1 was requested and the guid is nqn.x, PD3 is shown as "PD3 (/dev/nvme0n1:
        // nqn.x)". When both texts are equal it is shown once.
        std::string name = pd.guid() == pd.reqname() ? pd.guid() : fmt::format("{}: {}", pd.reqname(), pd.guid());
        kvoutput::print_command_result(cmd, {}, fmt::format("PD{} ({})", pd.pd_id(), name));
        // A created drive can still carry a note (it held another configuration's copy).
        if (!pd.error_message().empty()) cmd.err() << "  " << pd.error_message() << "\n";
      }
    }
  });
}

// The first argument is the mode and the rest are PD ids, hence the minimum of two. Nothing is
// sent to the service from here.
CmdError create_dg_pre_run(cmdline::Command& cmd, const std::vector<std::string>& args, DgArgs& out) {
  std::string why = common::min_args(args, 2);
  if (!why.empty()) return kvoutput::output_command_result(cmd, kvoutput::syntax_error("{}", why));
  out = DgArgs();
  const std::optional<::kvapi::DriveGroupMode> mode = raid_mode_arg(args[0]);
  if (!mode) {
    return kvoutput::output_command_result(cmd, kvoutput::syntax_error("Unsupported DG mode {}", args[0]));
  }
  out.mode = *mode;
  bool bg = cmd.get_bool("background-init");
  bool fg = cmd.get_bool("foreground-init");
  bool clean = cmd.get_bool("force-clean");
  // Each flag that is set adds 1, so -b with -z gives 2 and is refused. No flag gives 0 and ends
  // in DGIT_DEFAULT below.
  if (int(bg) + int(fg) + int(clean) > 1) {
    return kvoutput::output_command_result(
        cmd, kvoutput::syntax_error("Invalid init flag: -b -z -f are mutually exclusive"));
  }
  out.init = bg ? ::kvapi::DGIT_BACKGROUND
                : fg ? ::kvapi::DGIT_FOREGROUND : clean ? ::kvapi::DGIT_FORCE_CLEAN : ::kvapi::DGIT_DEFAULT;
  // Expansion starts behind the mode. For "RAID5 0-2 5" the ids become 0, 1, 2 and 5.
  auto ids = common::expand_range_id_list_args({args.begin() + 1, args.end()}, 0, 31);
  if (!ids.ok()) {
    return kvoutput::output_command_result(cmd, kvoutput::syntax_error("Specified PD ID incorrect: {}", ids.error));
  }
  out.pd_ids = ids.value;
  return {};
}

CmdError create_dg_run(App& app, cmdline::Command& cmd, const DgArgs& in) {
  ::kvapi::DriveGroupCreateRequest req = dg_create_request(in.pd_ids, in.mode, in.init);
  ::kvapi::DriveGroupCreateReply reply;
  grpc::Status st;
  {
    ProgressDots dots(cmd.out(), cmd.get_bool("quiet"), app.dot_pacer);
    auto ctx = kvclient::ApiClient::call_context();
    st = app.api->get_api_client()->DriveGroupCreate(ctx.get(), req, &reply);
  }
  if (!st.ok()) return kvoutput::output_command_result(cmd, call_error(st));
  Result r = Result::object();
  r["DgId"] = static_cast<uint32_t>(reply.dg_id());
  // Copied out of the reply so that the callback can hold the id by value.
  int32_t dg_id = reply.dg_id();
  return kvoutput::output_command_result(
      cmd, {}, r, [&cmd, dg_id] { kvoutput::print_command_result(cmd, {}, fmt::format("DG{}", dg_id)); });
}

// A lone group id asks for all free space; a second argument gives the size.
CmdError create_vd_pre_run(cmdline::Command& cmd, const std::vector<std::string>& args, VdArgs& out) {
  std::string why = common::min_args(args, 1);
  if (!why.empty()) return kvoutput::output_command_result(cmd, kvoutput::syntax_error("{}", why));
  out = VdArgs();
  auto dg = common::parse_int(args[0], 32);
  if (!dg.ok()) {
    return kvoutput::output_command_result(cmd, kvoutput::syntax_error("Specified DG ID incorrect format: {}", dg.error));
  }
  out.dg_id = static_cast<int32_t>(dg.value);
  if (args.size() == 1) {
    out.all_size = true;
    return {};
  }
  auto size = common::parse_size(args[1]);
  if (!size.ok()) {
    return kvoutput::output_command_result(cmd,
                                           kvoutput::syntax_error("Specified VD size in incorrect format: {}", size.error));
  }
  // Zero has its own error code instead of a syntax error. It must not pass as a size, because the
  // request also carries 0 when all free space is wanted.
  if (size.value == 0) {
    return kvoutput::output_command_result(cmd,
                                           CmdError::status(kvoutput::CODE_ZERO_SIZE, "Can not create zero size VD"));
  }
  out.size = size.value;
  return {};
}

// This call shows no progress dots, unlike the other two run functions. The group id in the output
// comes from the arguments; only the VD id is taken from the reply.
CmdError create_vd_run(App& app, cmdline::Command& cmd, const VdArgs& in) {
  ::kvapi::VirtualDriveCreateRequest req =
      vd_create_request(in.dg_id, in.size, in.all_size, cmd.get_bool("force-clean"));
  ::kvapi::VirtualDriveCreateReply reply;
  auto ctx = kvclient::ApiClient::call_context();
  grpc::Status st = app.api->get_api_client()->VirtualDriveCreate(ctx.get(), req, &reply);
  if (!st.ok()) return kvoutput::output_command_result(cmd, call_error(st));
  Result r = Result::object();
  r["DgId"] = static_cast<uint32_t>(in.dg_id);
  r["VdId"] = static_cast<uint32_t>(reply.vd_id());
  int32_t dg_id = in.dg_id;
  int32_t vd_id = reply.vd_id();
  return kvoutput::output_command_result(cmd, {}, r, [&cmd, dg_id, vd_id] {
    kvoutput::print_command_result(cmd, {}, fmt::format("DG{}/VD{}", dg_id, vd_id));
  });
}

}  // namespace

// The lambdas keep a reference to the app, so it has to outlive the returned command.
std::unique_ptr<cmdline::Command> new_create_cmd(App& app) {
  auto verb = make_verb(app,
                        {"create",
                         {"c", "cre", "crt"},
                         "Create a RAID component",
                         "Create a RAID component.",
                         "  # Create a physical drive from an NVMe drive by its NQN\n"
                         "  kavroctl create physical_drive nqn.2014-08.org.nvmexpress:uuid:0000\n"
                         "  # Create a RAID0 drive group of PD0 and PD1\n"
                         "  kavroctl create drive_group RAID0 0 1\n"
                         "  # Create a 10GB virtual drive on DG0\n"
                         "  kavroctl create virtual_drive 0 10GB"},
                        true);

  // Shared by the pre-run and run lambdas, which are called after this function has returned; a
  // local struct captured by reference would be gone by then.
  auto pd_args = std::make_shared<PdArgs>();
  auto pd = make_noun({"physical_drive <nqn or devpath>...", {"pd"}, "Create a physical drive",
                       "Create a physical drive.", ""});
  pd->add_bool("dblfwd", "f", false, "Door Bell Forwarding");
  pd->add_bool("quiet", "q", false, "Disable printing of dots");
  // Marked hidden, yet create_pd_pre_run still reads it. The empty default is what tells that step
  // that no size was given.
  pd->add_string("size", "s", "", "specify restricted size for pd").hidden = true;
  pd->pre_run = [&app, pd_args](cmdline::Command& cmd, const std::vector<std::string>& args) {
    return create_pd_pre_run(app, cmd, args, *pd_args);
  };
  pd->run = [&app, pd_args](cmdline::Command& cmd, const std::vector<std::string>&) {
    return create_pd_run(app, cmd, *pd_args);
  };
  pd->complete = [&app](cmdline::Command&, const std::vector<std::string>& args, const std::string& typed) {
    // Drives already on the command line are taken out first, then the rest is narrowed to the
    // typed prefix.
    auto left = common::get_all_matched_prefix(
        common::remove_exist_args(kvclient::get_available_nvmes(*app.api), args), typed);
    return cmdline::Completion{left, left.size() < 2 ? cmdline::COMP_NO_SPACE : cmdline::COMP_NO_FILE};
  };
  verb->add(std::move(pd));

  auto dg_args = std::make_shared<DgArgs>();
  auto dg = make_noun({"drive_group <Mode> <PD_ID>...",
                       {"dg"},
                       "Create a drive group",
                       "Create a drive group.",
                       "  # Create a RAID10 drive group of PD0 and PD1\n"
                       "  kavroctl create drive_group RAID10 0 1\n"
                       "  # Create a RAID5 drive group of PD0, PD1, PD2 and PD5\n"
                       "  kavroctl create drive_group RAID5 0 1 2 5\n"
                       "  kavroctl create drive_group RAID5 0-2 5\n"
                       "  # Modes: RAID0, RAID1, RAID10, RAID5, RAID6"});
  dg->add_bool("background-init", "b", false, "Background initialization");
  dg->add_bool("force-clean", "f", false, "Ignore initialization(Danger)");
  dg->add_bool("foreground-init", "z", false, "Foreground initialization(Write Zeros)");
  dg->add_bool("quiet", "q", false, "Disable printing of dots");
  dg->pre_run = [dg_args](cmdline::Command& cmd, const std::vector<std::string>& args) {
    return create_dg_pre_run(cmd, args, *dg_args);
  };
  dg->run = [&app, dg_args](cmdline::Command& cmd, const std::vector<std::string>&) {
    return create_dg_run(app, cmd, *dg_args);
  };
  dg->complete = [&app](cmdline::Command&, const std::vector<std::string>& args, const std::string& typed) {
    // The first position completes mode names and later positions complete PD ids. The mode is
    // skipped when ids already given are removed.
    if (args.empty()) {
      return cmdline::Completion{
          common::get_all_matched_prefix(enum_value_names(kavro::RAID_MODE_NAMES), typed),
          cmdline::COMP_NO_FILE};
    }
    auto left = common::get_all_matched_prefix(
        common::remove_exist_args(kvclient::get_exist_pd_ids(*app.api), {args.begin() + 1, args.end()}), typed);
    return cmdline::Completion{left, left.size() < 2 ? cmdline::COMP_NO_SPACE : cmdline::COMP_NO_FILE};
  };
  verb->add(std::move(dg));

  auto vd_args = std::make_shared<VdArgs>();
  auto vd = make_noun({"virtual_drive <DG_ID> [size]",
                       {"vd"},
                       "Create a virtual drive",
                       "Create a virtual drive.",
                       "  # Create a virtual drive with all free size of DG0\n"
                       "  kavroctl create virtual_drive 0\n"
                       "  # Create a 500GB virtual drive on DG0\n"
                       "  kavroctl create virtual_drive 0 500GB"});
  vd->add_bool("force-clean", "f", false, "Ignore initialization");
  vd->pre_run = [vd_args](cmdline::Command& cmd, const std::vector<std::string>& args) {
    return create_vd_pre_run(cmd, args, *vd_args);
  };
  vd->run = [&app, vd_args](cmdline::Command& cmd, const std::vector<std::string>&) {
    return create_vd_run(app, cmd, *vd_args);
  };
  vd->complete = [&app](cmdline::Command&, const std::vector<std::string>& args, const std::string& typed) {
    if (args.empty()) {
      return cmdline::Completion{common::get_all_matched_prefix(kvclient::get_exist_dg_ids(*app.api), typed),
                                 cmdline::COMP_NO_FILE};
    }
    // There is nothing to look up for a size, so one empty entry is returned and file names are
    // turned off.
    return cmdline::Completion{{""}, cmdline::COMP_NO_FILE};
  };
  verb->add(std::move(vd));
  return verb;
}

}  // namespace kavroctl::subcmd
