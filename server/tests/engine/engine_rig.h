// The whole service on a fresh emulated machine of small NVMe drives, with the
// steps the engine and background-job tests take through its management API:
// PDs, drive groups, VDs (as ShadowVd), attribute edits, the members of a group
// with their images and emulated controllers, PD states, and an independent
// check of the member images.
//
// The worker runs on a manual clock: pass() is one worker pass, so a test sees
// the service react to what the engine reports without waiting for real time.
// Waits for the service (a pass, a relaunch) are bounded in real time; waits
// for the engine go through the transfer watchdog. Every API call has a
// deadline. Drive "nvme<i>" gets PD id i.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "kavro/base/clock.h"
#include "kavro/emu/driver/emu_driver.h"
#include "kavro/gpu/testing/raid_checker.h"
#include "kavro/server/service_fixture.h"
#include "kavroapi.grpc.pb.h"
#include "shadow_vd.h"
#include "transfer_watchdog.h"

namespace kavro::engine_testing {

class EngineRig {
 public:
  // Usable bytes of every drive (its image is that plus the metadata area; sparse).
  static constexpr std::uint64_t DRIVE_USABLE = 64ull << 20;

  struct Member {
    int slot = 0;
    int pd_id = -1;
    std::string drive;  // "nvme<pd_id>"
    int instance = -1;  // the driver's instance of the drive
    std::shared_ptr<emu::ImageFile> image;
    std::uint32_t lba_shift = 9;
  };

  // `before_init` gets the service object before it starts (seams for tests);
  // `host` changes the emulated machine before it first boots (processors, pools).
  explicit EngineRig(int drives, std::function<void(server::KavroService&)> before_init = {})
      : EngineRig(drives, {}, std::move(before_init)) {}
  EngineRig(int drives, std::function<void(emu::HostDescription&)> host,
            std::function<void(server::KavroService&)> before_init = {});
  ~EngineRig();

  server::testing::ServiceFixture& fixture() { return *f_; }
  emu::EmuDriver& driver() { return *f_->driver(); }
  TransferWatchdog& watchdog() { return dog_; }

  // PDs over nvme0 .. nvme<n-1>; false (with the failure recorded) when any is refused.
  bool add_pds(int n);
  // The new group's id, or -1 with the failure recorded.
  int create_group(kvapi::DriveGroupMode mode, const std::vector<std::uint32_t>& pd_ids,
                   kvapi::DriveGroupInitType init = kvapi::DGIT_DEFAULT);
  grpc::Status delete_group(int dg_id);
  // The new VD's id, or -1; its disk is prepared (cleaned) before this returns.
  int create_vd(int dg_id, std::uint64_t bytes);
  std::unique_ptr<ShadowVd> open_vd(int dg_id, int vd_id, std::uint64_t seed);

  // PDs over the first `pds` drives (0: `members`), a group of `mode` over the
  // first `members` of them and a VD of `bytes` on it, which the engine must
  // serve (a probe read). Null, with the failure recorded, when a step fails;
  // `dg` gets the group's id.
  std::unique_ptr<ShadowVd> group_with_vd(kvapi::DriveGroupMode mode, int members, std::uint64_t bytes,
                                          std::uint64_t seed, int& dg, int pds = 0);
  // The steps before the shadow: the new VD's id, or -1 with the failure recorded.
  int make_group_and_vd(kvapi::DriveGroupMode mode, int members, std::uint64_t bytes, int& dg, int pds = 0);

  // Attribute edits; the status as the service answers it.
  grpc::Status edit_dg(int dg_id, const std::string& attr, const std::string& val);
  grpc::Status edit_pd(int pd_id, const std::string& attr, const std::string& val);

  kvapi::DriveGroupInfo describe_group(int dg_id);
  kvapi::PhysicalDriveInfo describe_pd(int pd_id);
  // The group's members in slot order, as its description lists them.
  std::vector<Member> members(int dg_id);
  // Their PD ids alone, in slot order.
  std::vector<int> member_pds(int dg_id);
  std::shared_ptr<emu::NvmeController> controller(const Member& m) { return driver().nvme_controller(m.instance); }
  // The controller and image of the drive behind a PD id (null when there is none).
  std::shared_ptr<emu::NvmeController> controller(int pd_id);
  std::shared_ptr<emu::ImageFile> image(int pd_id);
  // The member's LBA of a member block.
  static std::uint64_t lba(const Member& m, std::uint64_t member_block) { return member_block << (12 - m.lba_shift); }
  std::uint64_t lba(int pd_id, std::uint64_t member_block);
  static std::uint64_t lbas_per_block(const Member& m) { return std::uint64_t{1} << (12 - m.lba_shift); }

  // The PD's next write of that member block moves its data but holds its
  // completion until the controller's release_held().
  void hold_write(int pd_id, std::uint64_t member_block);
  // Every read of that member block by the PD fails with an unrecovered read
  // error (a media error) until the controller's clear_faults().
  void fail_reads(int pd_id, std::uint64_t member_block);

  // Surprise removal of the member's drive; 0 or the driver's negative code.
  int hot_remove(const Member& m) { return driver().hot_remove(m.drive); }
  // Hands the driver's removal event of the member's drive to the service, as
  // the service host's device notifications do (the fixture has none); returns
  // once the service has reacted, its relaunch included.
  void report_removal(const Member& m);

  // The PD's state as the PD listing shows it (PDS_UNKNOWN when it is not listed).
  kvapi::PhysicalDriveState pd_state(int pd_id);
  // Worker passes until the PD shows `state`; false after `passes` passes without it.
  bool settle_pd_state(int pd_id, kvapi::PhysicalDriveState state, int passes = 10);
  // One worker pass, ended when the worker waits again; false when it did not within the bound.
  bool pass();
  // Passes until `done` holds, bounded in real time; what it answered last.
  bool pass_until(const std::function<bool()>& done, std::chrono::seconds bound = std::chrono::seconds(60));
  bool reach_state(int dg_id, kvapi::DriveGroupState state) {
    return pass_until([&] { return describe_group(dg_id).state() == state; });
  }

  // A probe read of one block, bounded in real time: false (moving the emulation
  // clock so that nothing stays waiting) when the engine did not serve it.
  bool served(ShadowVd& vd, std::chrono::milliseconds bound = std::chrono::seconds(10));
  // The service asked the GPU program for a new run that has not begun yet (a stop in progress).
  bool stop_pending();

  // Every copy of every known block of the VD on the members where the layout
  // puts it, and the mirrors of every member row the VD touches, read from the
  // images; members in `skip` (failed, missing) are left out. Empty when all holds.
  std::string check_members(int dg_id, const ShadowVd& vd, const std::set<int>& skip = {});

  // The mirrors of member rows [0, rows) of a RAID1 or RAID10 group read from
  // the images, whatever VDs hold; empty when every copy agrees.
  std::string check_mirrors(int dg_id, std::uint64_t rows);

  static testing::RaidMode raid_mode(kvapi::DriveGroupMode mode);

  // Polls `done` until it holds or `bound` passes in real time; what it answered
  // last. For states that have no event to wait on (a controller's outstanding
  // commands, the service's versions); never a fixed sleep.
  static bool await(const std::function<bool()>& done, std::chrono::milliseconds bound = std::chrono::seconds(30));

 private:
  static void deadline(grpc::ClientContext& ctx);

  std::shared_ptr<ManualClock> clock_ = ManualClock::at_epoch(1800000000);
  TransferWatchdog dog_{std::chrono::seconds(20)};
  std::unique_ptr<server::testing::ServiceFixture> f_;
};

}  // namespace kavro::engine_testing
