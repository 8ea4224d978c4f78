// One drive group on an emulated machine, served by the service program as a
// child process, for the fault suite: the machine is prepared once (drives,
// the group, one virtual drive, stopped cleanly) and every round runs on a
// fresh copy of it, so rounds are independent and a seed replays one exactly.
//
// A round's service shows its virtual drive's disk as a file of the disk view
// (FUSE), which is how the test does its I/O; it reaches the child's emulated
// host (hot plug, controller faults, the emulation clock) through the control
// socket with the real tool, kavro_emuctl. kill() ends the child as kill -9
// does; the disk view it leaves behind is unmounted by the next start or by
// end_round().
//
// Not thread-safe, except vd_path() and the read-only accessors, which I/O
// threads may call while the main thread drives the round.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kavro/emu/host_description.h"
#include "kavro/server/testing/server_process.h"
#include "kavroapi.grpc.pb.h"

namespace kavro::faults {

struct RigOptions {
  kvapi::DriveGroupMode mode = kvapi::DGM_RAID1;
  std::uint32_t members = 2;
  std::uint64_t drive_size = 128ull << 20;  // 64 MiB usable behind the metadata area
  std::uint64_t vd_size = 24ull << 20;
};

class FaultRig {
 public:
  // `dir`: an empty folder of the test's own.
  FaultRig(std::string dir, RigOptions options);
  ~FaultRig();
  FaultRig(const FaultRig&) = delete;
  FaultRig& operator=(const FaultRig&) = delete;

  // Makes the machine, its PDs (the members, then one spare), the group (clean,
  // no initialisation) and its virtual drive, and stops the service cleanly.
  // Empty on success, else what went wrong.
  std::string prepare();

  // A fresh copy of the prepared machine with the service running on it and,
  // with `need_view`, its virtual drive's file in view. Empty on success, else
  // why not; a machine that cannot mount FUSE sets *no_view and says why.
  std::string begin_round(bool* no_view, bool need_view = true);
  // Ends the service (kill -9) and removes what the round left.
  void end_round();

  // kill -9 of the running service; restart() starts it again over what is left
  // and, with `need_view`, waits for the virtual drive's file (a group the
  // state rules fail after the stop shows none until it is forced online).
  void kill();
  std::string restart(bool need_view = true);
  // After restart(false): waits for the virtual drive's file. Empty when it is there.
  std::string restart_view() { return wait_view("did not come back"); }
  bool running() const { return server_ && server_->running(); }

  // One command of the child's emulated host through kavro_emuctl; its exit
  // code, with what it printed in *out. Not while I/O may hang on the disk
  // view: a new process of this one cannot start while one of its threads
  // sits in a transfer there (the kernel holds the process's memory map), and
  // the command may be the one to end that transfer.
  int emuctl(const std::string& command, std::string* out = nullptr) const;
  // The same command sent on the control socket from this process, as the
  // tool sends it: 0 "ok", 1 an error reply, 2 the socket not reached.
  int control(const std::string& command, std::string* out = nullptr) const;

  // States through the management API (PDS_UNKNOWN / DGS_UNKNOWN when the call fails).
  kvapi::PhysicalDriveState pd_state(std::int32_t pd_id);
  kvapi::DriveGroupState dg_state();
  // The administrator's step for a group the state rules failed: its "marker"
  // edited to "forced_online" (as `kavroctl edit dg 0 marker forced_online`),
  // then its virtual drive's file waited for. Empty on success.
  std::string force_online();
  // Relaunches the GPU program twice while I/O may run: a group of the spare
  // drive is created and deleted again. Empty on success.
  std::string relaunch();

  // Polls `done` every 20 ms for at most `bound`.
  static bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds bound);

  const RigOptions& options() const { return options_; }
  // The member in slot i: its PD id and the emulated device name ("nvme2").
  std::int32_t member_pd(std::uint32_t slot) const { return member_pds_.at(slot); }
  const std::string& member_device(std::uint32_t slot) const { return member_devices_.at(slot); }
  // The backing image of a member in the running round's machine.
  std::string member_image(std::uint32_t slot) const;
  // The virtual drive's file and its size.
  const std::string& vd_path() const { return vd_path_; }
  std::uint64_t vd_bytes() const { return options_.vd_size; }
  // The tail of the service's log of the current round, for failure messages.
  std::string log_tail() const;

 private:
  std::string start_server(const std::string& root);
  std::unique_ptr<server::testing::ServerProcess> make_server(const std::string& root) const;
  void unmount_view() const;
  std::string wait_view(const char* what);

  std::string dir_;
  RigOptions options_;
  emu::HostDescription desc_;
  std::unique_ptr<server::testing::ServerProcess> server_;
  std::string round_root_;
  std::string vd_path_;
  std::vector<std::int32_t> member_pds_;
  std::vector<std::string> member_devices_;
  std::int32_t spare_pd_ = -1;
};

}  // namespace kavro::faults
