/*
 * Drives the service as a child process through two phases that share the layout of one folder
 * tree. The first builds the machine over gRPC under "prepared" and stops; each round then copies
 * that tree to "round", starts a service on the copy and waits for its disk file. round_root_
 * names the tree in use, and the log, socket, image and mount paths derive from it, so it must be
 * set before a start and changed only after the old mount is gone. Most steps report failure as
 * text, with an empty string for success.
 */
#include "fault_rig.h"

#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include "kavro/base/testing/test_support.h"

namespace kavro::faults {

namespace {

using server::testing::copy_tree_sparse;
using server::testing::ServerProcess;
using Stub = kvapi::KavroAPI::Stub;

constexpr auto CALL_DEADLINE = std::chrono::seconds(120);
// The view comes up with the machine, the virtual drive's disk once its group starts.
constexpr auto VIEW_BOUND = std::chrono::seconds(30);

// Request and Reply are deduced from the stub method passed in. The deadline runs on real time,
// not the emulation clock, so advancing that clock does not shorten a call.
template <typename Request, typename Reply>
grpc::Status call(ServerProcess& server, grpc::Status (Stub::*method)(grpc::ClientContext*, const Request&, Reply*),
                  const Request& req, Reply* reply) {
  if (!server.running()) return {grpc::StatusCode::UNAVAILABLE, "the service is not running"};
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + CALL_DEADLINE);
  return (server.stub().*method)(&ctx, req, reply);
}

std::string failed(const char* what, const grpc::Status& st) {
  return std::string(what) + ": " + std::to_string(st.error_code()) + " " + st.error_message();
}

}  // namespace

FaultRig::FaultRig(std::string dir, RigOptions options) : dir_(std::move(dir)), options_(options) {}

FaultRig::~FaultRig() { end_round(); }

std::unique_ptr<ServerProcess> FaultRig::make_server(const std::string& root) const {
  return std::make_unique<ServerProcess>(ServerProcess::Options{
      .program = KAVRO_SERVER_PATH,
      .crash_file = {},
      .env = {{"ProgramFiles", root + "/ProgramFiles"},
              {"KAVRO_EMU_HOST", root + "/host.yaml"},
              {"KAVRO_EMU_DISKS", root + "/disks"}}});
}

std::string FaultRig::start_server(const std::string& root) {
  // An existing server_ is reused and `root` is then ignored: kill() keeps the object so that
  // restart() can start it again. Moving to another root needs server_ reset first, as prepare()
  // and end_round() do.
  if (!server_) server_ = make_server(root);
  return server_->start() ? std::string() : "the service did not start (" + server_->start_failure() + ")\n" + log_tail();
}

std::string FaultRig::prepare() {
  const std::string root = dir_ + "/prepared";
  std::filesystem::create_directories(root);
  // The extra device becomes the spare: with the default 2 members the machine has 3 drives.
  desc_ = emu::default_host_description(static_cast<int>(options_.members) + 1, options_.drive_size);
  if (emu::save_host_description(root + "/host.yaml", desc_) != 0) return "cannot write the machine";
  round_root_ = root;
  if (auto why = start_server(root); !why.empty()) return why;

  kvapi::PhysicalDriveCreateRequest pds;
  for (const auto& d : desc_.devices) {
    pds.add_nvme_devs(d.nqn);
    pds.add_pd_ids(-1);
  }
  kvapi::PhysicalDriveCreateReply pds_reply;
  if (auto st = call(*server_, &Stub::PhysicalDriveCreate, pds, &pds_reply); !st.ok())
    return failed("PhysicalDriveCreate", st);
  for (int i = 0; i < pds_reply.pds_size(); ++i) {
    const auto& r = pds_reply.pds(i);
    if (r.code() != 0) return "PhysicalDriveCreate: " + r.error_message();
    // Replies are matched to devices by position. With 2 members, replies 0 and 1 fill slots 0 and
    // 1, and reply 2 is the spare. Both member vectors grow together, so one slot number indexes
    // the PD id and the device name.
    if (static_cast<std::uint32_t>(i) < options_.members) {
      member_pds_.push_back(r.pd_id());
      member_devices_.push_back(desc_.devices[static_cast<std::size_t>(i)].name);
    } else {
      spare_pd_ = r.pd_id();
    }
  }

  kvapi::DriveGroupCreateRequest dg;
  for (auto pd : member_pds_) dg.add_pd_ids(static_cast<std::uint32_t>(pd));
  dg.set_mode(options_.mode);
  // Members start as zeros (sparse images): nothing to initialise, so the group
  // starts optimal and every round starts from the same, consistent state.
  dg.set_init_type(kvapi::DGIT_FORCE_CLEAN);
  kvapi::DriveGroupCreateReply dg_reply;
  if (auto st = call(*server_, &Stub::DriveGroupCreate, dg, &dg_reply); !st.ok())
    return failed("DriveGroupCreate", st);
  // dg_state(), force_online() and the virtual drive below address the group as 0, so another id
  // has to stop the preparation here.
  if (dg_reply.dg_id() != 0) return "the group got id " + std::to_string(dg_reply.dg_id());

  kvapi::VirtualDriveCreateRequest vd;
  vd.set_dg_id(0);
  vd.set_size(options_.vd_size);
  vd.set_force_clean(true);
  kvapi::VirtualDriveCreateReply vd_reply;
  if (auto st = call(*server_, &Stub::VirtualDriveCreate, vd, &vd_reply); !st.ok())
    return failed("VirtualDriveCreate", st);
  vd_path_ = root + "/disks/vd0_" + std::to_string(vd_reply.vd_id());
  // The service must be down before the tree is used as the source of the rounds' copies; a stop
  // that fails ends the preparation.
  if (!server_->stop()) return "the service did not stop cleanly\n" + log_tail();
  server_.reset();
  unmount_view();
  return {};
}

std::string FaultRig::begin_round(bool* no_view, bool need_view) {
  *no_view = false;
  // This must come before round_root_ changes, because unmount_view() finds the old mount through
  // it, and before the copy replaces the round's folder.
  end_round();
  const std::string prepared = dir_ + "/prepared";
  round_root_ = dir_ + "/round";
  if (copy_tree_sparse(prepared, round_root_) != 0) return "cannot copy the prepared machine";
  // Only the folder changes; the file name found by prepare() is carried from round to round. For
  // example, "prepared/disks/vd0_1" becomes "round/disks/vd0_1".
  vd_path_ = round_root_ + "/disks/" + std::filesystem::path(vd_path_).filename().string();
  if (auto why = start_server(round_root_); !why.empty()) return why;
  if (!need_view) return {};
  struct stat st {};
  if (!wait_for([&] { return ::stat(vd_path_.c_str(), &st) == 0; }, VIEW_BOUND)) {
    const std::string log = log_tail();
    // The log is searched only after the wait has run out. If the message is the last text without
    // a newline, find() gives npos and substr() stops at the end of the log.
    const auto at = log.find("running without the disk view");
    if (at != std::string::npos) {
      *no_view = true;
      return log.substr(at, log.find('\n', at) - at);
    }
    return "the virtual drive's disk " + vd_path_ + " never appeared\n" + log;
  }
  // `st` holds the result of the stat() that ended the wait, so the size belongs to the file just
  // found.
  if (static_cast<std::uint64_t>(st.st_size) != options_.vd_size)
    return "the virtual drive's disk has " + std::to_string(st.st_size) + " bytes";
  return {};
}

void FaultRig::end_round() {
  if (server_) server_->kill();
  server_.reset();
  unmount_view();
}

void FaultRig::unmount_view() const {
  // Before prepare() sets a root, the path would be "/disks" on the real machine. The result of
  // the unmount is ignored, so a call with nothing mounted does no harm.
  if (round_root_.empty()) return;
  // A killed service leaves its mount; nothing may keep the folder.
  ::umount2((round_root_ + "/disks").c_str(), MNT_DETACH);
}

void FaultRig::kill() {
  if (server_) server_->kill();
}

std::string FaultRig::restart(bool need_view) {
  if (!server_) return "no service";
  if (auto why = start_server(round_root_); !why.empty()) return why;
  return need_view ? wait_view("did not come back") : std::string();
}

std::string FaultRig::wait_view(const char* what) {
  struct stat st {};
  if (!wait_for([&] { return ::stat(vd_path_.c_str(), &st) == 0; }, VIEW_BOUND))
    return std::string("the virtual drive's disk ") + what + "\n" + log_tail();
  return {};
}

std::string FaultRig::force_online() {
  kvapi::DriveGroupEditRequest req;
  req.set_dg_id(0);
  req.set_attr("marker");
  req.set_val("forced_online");
  kvapi::DriveGroupEditReply reply;
  if (auto st = call(*server_, &Stub::DriveGroupEdit, req, &reply); !st.ok()) return failed("DriveGroupEdit", st);
  return wait_view("did not come back once the group was forced online");
}

// The command passes through a shell, which splits it into arguments and merges the tool's stderr
// into the text. The pipe is read to its end before pclose(), so the tool cannot block on a full
// pipe.
int FaultRig::emuctl(const std::string& command, std::string* out) const {
  const std::string line = std::string(KAVRO_EMUCTL_PATH) + " --socket " + round_root_ +
                           "/ProgramFiles/Stellamarch/emu/control.sock " + command + " 2>&1";
  FILE* p = ::popen(line.c_str(), "r");
  if (!p) return -1;
  std::string text;
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof(buf), p)) text.append(buf, n);
  const int status = ::pclose(p);
  if (out) *out = text;
  // A tool ended by a signal has no exit code and gives -1, as a failed popen() does.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int FaultRig::control(const std::string& command, std::string* out) const {
  const std::string path = round_root_ + "/ProgramFiles/Stellamarch/emu/control.sock";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // One byte must stay for the terminating zero, which the zeroed `addr` supplies. With Linux's
  // 108-byte sun_path, a path of 107 characters fits and one of 108 returns 2.
  if (path.size() >= sizeof(addr.sun_path)) return 2;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 2;
  const std::string line = command + "\n";
  // MSG_NOSIGNAL turns a write to a service that has just died into an error return; SIGPIPE would
  // by default end the test process.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
    ::close(fd);
    return 2;
  }
  // The reply ends with its "ok" or "error: ..." line.
  std::string reply;
  int rc = 2;
  char buf[1024];
  // rc stays 2 until a closing line arrives, so a connection that closes or fails earlier also
  // returns 2, with the partial text in `out`. Testing rc first avoids another recv() that could
  // block after the reply is complete.
  for (ssize_t n; rc == 2 && (n = ::recv(fd, buf, sizeof(buf), 0)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
    // The test runs on all the text so far, so a closing line split over two reads is still found.
    // "ok" must fill its line: a reply ending in "book\n" has 'o' before the match and reading
    // goes on.
    if (reply.size() >= 3 && reply.compare(reply.size() - 3, 3, "ok\n") == 0 &&
        (reply.size() == 3 || reply[reply.size() - 4] == '\n'))
      rc = 0;
    else if (auto at = reply.rfind("error: "); at != std::string::npos && (at == 0 || reply[at - 1] == '\n') &&
                                                 reply.back() == '\n')
      rc = 1;
  }
  ::close(fd);
  if (out) *out = reply;
  return rc;
}

kvapi::PhysicalDriveState FaultRig::pd_state(std::int32_t pd_id) {
  kvapi::PhysicalDriveDescribeRequest req;
  req.set_pd_id(pd_id);
  kvapi::PhysicalDriveDescribeReply reply;
  // A killed service also ends up here as unknown, so callers that poll for a state simply try
  // again.
  if (!server_ || !call(*server_, &Stub::PhysicalDriveDescribe, req, &reply).ok()) return kvapi::PDS_UNKNOWN;
  return reply.physical_drive().state();
}

kvapi::DriveGroupState FaultRig::dg_state() {
  kvapi::DriveGroupDescribeRequest req;
  req.set_dg_id(0);
  kvapi::DriveGroupDescribeReply reply;
  if (!server_ || !call(*server_, &Stub::DriveGroupDescribe, req, &reply).ok()) return kvapi::DGS_UNKNOWN;
  return reply.drive_group().state();
}

// Needs a service started by begin_round(). Only the spare is used, so the members' group is left
// alone, and deleting the new group gives the spare back for the next call.
std::string FaultRig::relaunch() {
  kvapi::DriveGroupCreateRequest create;
  create.add_pd_ids(static_cast<std::uint32_t>(spare_pd_));
  create.set_mode(kvapi::DGM_RAID0);
  kvapi::DriveGroupCreateReply created;
  if (auto st = call(*server_, &Stub::DriveGroupCreate, create, &created); !st.ok())
    return failed("DriveGroupCreate", st);
  kvapi::DriveGroupDeleteRequest del;
  del.add_dg_ids(static_cast<std::uint32_t>(created.dg_id()));
  kvapi::DriveGroupDeleteReply deleted;
  if (auto st = call(*server_, &Stub::DriveGroupDelete, del, &deleted); !st.ok())
    return failed("DriveGroupDelete", st);
  // An OK status covers the call only; a group that could not be deleted is listed inside the
  // reply.
  if (deleted.failed_dgs_size() > 0) return "DriveGroupDelete: " + deleted.failed_dgs(0).error_message();
  return {};
}

// `done` is tested before the time, so it runs at least once even with a bound of 0, and once more
// after the last sleep. A slow `done` can overrun the bound: one that makes an RPC may take up to
// CALL_DEADLINE.
bool FaultRig::wait_for(const std::function<bool()>& done, std::chrono::milliseconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A slot past the members throws from at(). Image paths in desc_ are relative, so the description
// made in prepare() also serves each round's copy.
std::string FaultRig::member_image(std::uint32_t slot) const {
  const std::string& name = member_devices_.at(slot);
  for (const auto& d : desc_.devices)
    if (d.name == name) return round_root_ + "/" + d.image;  // relative to the description's folder
  return {};
}

std::string FaultRig::log_tail() const {
  std::string log = kavro::testing::read_text(round_root_ + "/ProgramFiles/Stellamarch/logs/kavro_server.log");
  // The cut is by bytes and may fall inside a line: a log of 10000 bytes is returned from offset
  // 4000.
  return log.size() > 6000 ? log.substr(log.size() - 6000) : log;
}

}  // namespace kavro::faults
