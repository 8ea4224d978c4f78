// Member faults in the middle of a run, one table row each: the VD keeps being
// written and read by background threads while one member's controller fails
// a command, answers late, never answers or vanishes, and a transfer on the
// blocks of that member meets it.
//
// What the rows hold to: a mirror (RAID1/10) goes on with the right data; the
// member shows FAILED after errors and time-outs, MISSING after hot removal, and
// stays ONLINE after a single media error (its block read from the other copy
// and rewritten) or a late completion, but FAILED when that rewrite fails.
// A controller that stops answering altogether, one that vanishes with no
// event to tell the service, and one the service marks missing while it is
// still there end the same way: the engine gives up on the member, and its
// controller is disabled before any page of the commands it held goes back.
// A healthy member whose answer comes late, because its command was on its
// way when the clock jumped past the give-up point, is not given up with the
// silent one: the write lands on it and it stays ONLINE.
// RAID0 fails just the transfer that met the fault, with the Windows error the
// drive-group status gives (ERROR_CRC for a media error), never hands back
// wrong data, and serves the other members. Only a Data Transfer Error counts
// in the member's DMA-error counter. Each row ends with the whole VD read back
// against the shadow copy (where the group still serves) and the member images
// checked, the faulty member left out when it failed.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine_rig.h"
#include "vd_load.h"
#include "kavro/emu/driver/controller_faults.h"
#include "kavro/emu/driver/nvme_io.h"
#include "kavro/emu/emu_clock.h"
#include "kavro/emu/win32/win32_errors.h"
#include "kavro/gpu/ipc_access.h"
#include "kavro/server/kavro_service.h"
#include "test_seed.h"

namespace kavro::engine_testing {
namespace {

using emu::ControllerFault;
using emu::nvme::OP_READ;
using emu::nvme::OP_WRITE;

constexpr std::uint64_t FAULT_VD_BYTES = 5ull << 20;
constexpr std::uint64_t BACKGROUND_BLOCKS = 1024;  // VD blocks [0, 1024): the background threads'
constexpr std::uint64_t TARGET_FIRST = 1024;        // VD blocks [1024, 1088): where the fault sits
constexpr std::uint64_t TARGET_BLOCKS = 64;
constexpr int BACKGROUND_THREADS = 2;
constexpr int READ_PASSES = 4;

// WRITE_ERROR: Write Fault (a media error); TRANSFER_ERROR: Data Transfer Error,
// the one kind the engine counts in the member's DMA-error counter.
// FAILED_REWRITE: a media error on a mirror read whose rewrite from the other
// copy fails as well.
enum class Fault {
  MEDIA_READ,
  FAILED_REWRITE,
  WRITE_ERROR,
  TRANSFER_ERROR,
  WRITE_TIMEOUT,
  READ_TIMEOUT,
  LATE_WRITE,
  LATE_READ,
  HOT_REMOVAL,
  SILENT,               // no completion at all, not even the abort at the time-out
  SILENT_BESIDE_SLOW,   // SILENT, while another member answers its part of the write only after the clock jump
  VANISHED_UNREPORTED,  // surprise removal the service hears nothing of
  MARKED_MISSING_LIVE,  // the service marks the drive missing while its controller still holds commands
};

struct FaultCase {
  const char* name;
  kvapi::DriveGroupMode mode;
  int members;
  int slot;  // the member the fault hits
  Fault fault;
  kvapi::PhysicalDriveState after;  // the member's state in the listing in the end
  int slow = -1;  // SILENT_BESIDE_SLOW: the healthy member that answers late
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

// Random transfers on the background blocks, each thread on its own half; on
// RAID0 only single blocks that do not lie on `avoid`, so that they never meet
// the faulty member.
VdLoad::Pick background_pick(const ShadowVd& vd, testing::RaidMode mode, std::uint32_t members, int avoid) {
  return [&vd, mode, members, avoid](int t, std::mt19937_64& rng) {
    const std::uint64_t region = BACKGROUND_BLOCKS / BACKGROUND_THREADS;
    auto pick = [&](std::uint64_t lo, std::uint64_t hi) { return std::uniform_int_distribution<std::uint64_t>(lo, hi)(rng); };
    VdLoad::Transfer x;
    x.count = pick(1, 32);
    x.start = t * region + pick(0, region - x.count);
    if (mode == testing::RaidMode::RAID0) {
      x.count = 1;
      while (static_cast<int>(testing::data_places(mode, members, vd.first_block() + x.start)[0].member) == avoid)
        x.start = t * region + pick(0, region - 1);
    }
    x.write = pick(0, 1) == 0;
    x.fua = pick(0, 7) == 0;
    return x;
  };
}

struct ReadResult {
  std::uint64_t block;
  DWORD rc;
  std::string problem;
};

// A RAID0 transfer that met a failing member: the drive-group status is Write
// Fault / Unrecovered Read Error (a media error to a disk) when the engine
// names the lost redundancy, or the member's own failure (a device error).
bool raid0_failure_code(DWORD rc) { return rc == ERROR_CRC || rc == ERROR_IO_DEVICE; }

class RaidFaults : public ::testing::TestWithParam<FaultCase> {
 protected:
  void SetUp() override {
    const FaultCase& c = GetParam();
    seed_ = test_seed();
    rig_ = std::make_unique<EngineRig>(c.members);
    vd_ = rig_->group_with_vd(c.mode, c.members, FAULT_VD_BYTES, seed_, dg_);
    ASSERT_TRUE(vd_);
    ASSERT_GE(vd_->blocks(), TARGET_FIRST + TARGET_BLOCKS);
    members_ = rig_->members(dg_);
    ASSERT_EQ(members_.size(), static_cast<std::size_t>(c.members));
    member_ = members_[c.slot];
    ctl_ = rig_->controller(member_);
    ASSERT_TRUE(ctl_);

    // Every block written once, so that each read has something to prove.
    for (std::uint64_t b = 0; b < vd_->blocks(); b += 256)
      ASSERT_EQ(vd_->write(b, std::min<std::uint64_t>(256, vd_->blocks() - b)), 0u);

    on_member_ = target_lbas(c.slot, first_lba_, lba_count_);
    ASSERT_FALSE(on_member_.empty());
  }

  // The target blocks that have a copy on member `slot`, and that member's
  // LBAs of them (contiguous: the target range lies above the background
  // range on every member).
  std::vector<std::uint64_t> target_lbas(int slot, std::uint64_t& first_lba, std::uint64_t& lba_count) const {
    const FaultCase& c = GetParam();
    const auto mode = EngineRig::raid_mode(c.mode);
    std::vector<std::uint64_t> blocks;
    std::uint64_t lo = ~0ull, hi = 0;
    for (std::uint64_t b = TARGET_FIRST; b < TARGET_FIRST + TARGET_BLOCKS; ++b) {
      for (const auto& place : testing::data_places(mode, static_cast<std::uint32_t>(c.members), vd_->first_block() + b)) {
        if (static_cast<int>(place.member) != slot) continue;
        blocks.push_back(b);
        lo = std::min(lo, place.block);
        hi = std::max(hi, place.block);
      }
    }
    first_lba = blocks.empty() ? 0 : EngineRig::lba(members_[slot], lo);
    lba_count = blocks.empty() ? 0 : EngineRig::lba(members_[slot], hi + 1) - first_lba;
    return blocks;
  }

  ControllerFault fault(ControllerFault::Action action, int opcode, std::uint16_t status = 0) const {
    ControllerFault f;
    f.action = action;
    f.status = status;
    f.count = 1;
    f.opcode = opcode;
    f.first_lba = first_lba_;
    f.lba_count = lba_count_;
    return f;
  }

  bool mirror() const { return GetParam().mode != kvapi::DGM_RAID0; }

  // Single-block reads of the member's target blocks, READ_PASSES times over.
  std::future<std::vector<ReadResult>> read_targets() {
    return std::async(std::launch::async, [this] {
      std::vector<ReadResult> out;
      for (int pass = 0; pass < READ_PASSES; ++pass) {
        for (std::uint64_t b : on_member_) {
          ReadResult r{b, 0, {}};
          r.rc = vd_->read(b, 1, r.problem);
          out.push_back(r);
        }
      }
      return out;
    });
  }

  std::future<DWORD> write_target() {
    return std::async(std::launch::async, [this] { return vd_->write(TARGET_FIRST, TARGET_BLOCKS); });
  }

  // The target range read back in one transfer; empty when right.
  std::string reread_target() {
    std::string problem;
    const DWORD rc = vd_->read(TARGET_FIRST, TARGET_BLOCKS, problem);
    return rc != 0 ? "read failed with " + std::to_string(rc) : problem;
  }

  // The write of the target range that met the fault: a mirror completes it
  // from the other copies and reads it back; RAID0 fails it.
  void expect_target_write(DWORD rc, bool disk_may_be_stopped) {
    if (mirror()) {
      EXPECT_EQ(rc, 0u);
      EXPECT_EQ(reread_target(), "");
    } else {
      EXPECT_TRUE(raid0_failure_code(rc) || (disk_may_be_stopped && rc == ERROR_NOT_READY)) << rc;
    }
  }

  // Until the faulty member holds a command back; false when `done` came first.
  bool member_holds_a_command(const std::function<bool()>& done) {
    EngineRig::await([&] { return ctl_->outstanding() > 0 || done(); });
    return ctl_->outstanding() > 0;
  }

  std::uint64_t seed_ = 0;
  std::unique_ptr<EngineRig> rig_;
  int dg_ = -1;
  std::unique_ptr<ShadowVd> vd_;
  std::vector<EngineRig::Member> members_;
  EngineRig::Member member_;
  std::shared_ptr<emu::NvmeController> ctl_;
  std::vector<std::uint64_t> on_member_;
  std::uint64_t first_lba_ = 0;
  std::uint64_t lba_count_ = 0;
};

template <typename T>
bool ready(std::future<T>& f) {
  return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

TEST_P(RaidFaults, MemberFaultMidRun) {
  const FaultCase& c = GetParam();
  SCOPED_TRACE(seed_note(seed_));
  const auto mode = EngineRig::raid_mode(c.mode);
  VdLoad background(*vd_, BACKGROUND_THREADS, seed_,
                    background_pick(*vd_, mode, static_cast<std::uint32_t>(c.members), c.slot));
  ASSERT_TRUE(background.await_ops(16)) << "the background transfers do not move";

  switch (c.fault) {
    case Fault::MEDIA_READ:
    case Fault::FAILED_REWRITE: {
      ctl_->inject(fault(ControllerFault::Action::FAIL, OP_READ, emu::nvme::SC_UNRECOVERED_READ_ERROR));
      // The rewrite of the bad block from its other copy is held, so that the
      // test sees it, or fails.
      const bool rewrite_fails = c.fault == Fault::FAILED_REWRITE;
      if (rewrite_fails) {
        ctl_->inject(fault(ControllerFault::Action::FAIL, OP_WRITE, emu::nvme::SC_WRITE_FAULT));
      } else if (mirror()) {
        ctl_->inject(fault(ControllerFault::Action::HOLD, OP_WRITE));
      }
      auto reads = read_targets();
      bool rewritten = false;
      if (mirror() && !rewrite_fails) {
        EngineRig::await([&] {
          if (ctl_->outstanding() > 0 && ctl_->release_held() > 0) rewritten = true;
          return ready(reads);
        });
      }
      const auto results = reads.get();
      ASSERT_FALSE(results.empty());
      for (std::size_t i = 0; i < results.size(); ++i) {
        const auto& r = results[i];
        EXPECT_EQ(r.problem, "") << "read " << i << " of VD block " << r.block;
        // RAID0 has no other copy: the first read of the member meets the error and fails alone.
        const DWORD want = !mirror() && i == 0 ? ERROR_CRC : 0;
        EXPECT_EQ(r.rc, want) << "read " << i << " of VD block " << r.block;
      }
      if (mirror() && !rewrite_fails) {
        EXPECT_TRUE(rewritten) << "no read met the media error, or its block was not rewritten";
      }
      break;
    }
    case Fault::WRITE_ERROR:
    case Fault::TRANSFER_ERROR: {
      ctl_->inject(fault(ControllerFault::Action::FAIL, OP_WRITE,
                         c.fault == Fault::WRITE_ERROR ? emu::nvme::SC_WRITE_FAULT : emu::nvme::SC_DATA_TRANSFER_ERROR));
      const DWORD rc = vd_->write(TARGET_FIRST, TARGET_BLOCKS);
      expect_target_write(rc, false);
      break;
    }
    case Fault::WRITE_TIMEOUT: {
      ctl_->inject(fault(ControllerFault::Action::HANG, OP_WRITE));
      auto write = write_target();
      ASSERT_TRUE(member_holds_a_command([&] { return ready(write); })) << "the write never reached the member";
      EXPECT_FALSE(ready(write)) << "the write completed before its member did";
      emu::clock::advance(emu::DRIVE_TIMEOUT + std::chrono::seconds(1));
      const DWORD rc = write.get();
      expect_target_write(rc, false);
      break;
    }
    case Fault::READ_TIMEOUT: {
      ctl_->inject(fault(ControllerFault::Action::HANG, OP_READ));
      auto reads = read_targets();
      ASSERT_TRUE(member_holds_a_command([&] { return ready(reads); })) << "no read reached the member";
      emu::clock::advance(emu::DRIVE_TIMEOUT + std::chrono::seconds(1));
      const auto results = reads.get();
      for (std::size_t i = 0; i < results.size(); ++i) {
        const auto& r = results[i];
        EXPECT_EQ(r.problem, "") << "read " << i << " of VD block " << r.block;
        if (mirror()) {
          EXPECT_EQ(r.rc, 0u) << "read " << i << " of VD block " << r.block;
        }
      }
      // RAID0: the read that timed out fails; the member is failed from then on.
      if (!mirror()) {
        EXPECT_TRUE(raid0_failure_code(results[0].rc)) << results[0].rc;
      }
      break;
    }
    case Fault::LATE_WRITE: {
      ctl_->inject(fault(ControllerFault::Action::HOLD, OP_WRITE));
      auto write = write_target();
      ASSERT_TRUE(member_holds_a_command([&] { return ready(write); })) << "the write never reached the member";
      EXPECT_FALSE(ready(write)) << "the write completed before its member did";
      EXPECT_EQ(ctl_->release_held(), 1);
      EXPECT_EQ(write.get(), 0u);
      EXPECT_EQ(reread_target(), "");
      break;
    }
    case Fault::LATE_READ: {
      ctl_->inject(fault(ControllerFault::Action::HOLD, OP_READ));
      auto reads = read_targets();
      ASSERT_TRUE(member_holds_a_command([&] { return ready(reads); })) << "no read reached the member";
      EXPECT_FALSE(ready(reads)) << "a read completed before its member did";
      EXPECT_EQ(ctl_->release_held(), 1);
      for (const auto& r : reads.get()) {
        EXPECT_EQ(r.rc, 0u) << "VD block " << r.block;
        EXPECT_EQ(r.problem, "") << "VD block " << r.block;
      }
      break;
    }
    case Fault::SILENT:
    case Fault::SILENT_BESIDE_SLOW:
    case Fault::MARKED_MISSING_LIVE: {
      ControllerFault lost;
      lost.action = ControllerFault::Action::LOST;
      lost.count = 0;
      ctl_->inject(lost);
      std::shared_ptr<emu::NvmeController> slow;
      if (c.fault == Fault::SILENT_BESIDE_SLOW) {
        // The healthy member's part of the write moves its data and answers
        // just short of the drive time-out: after the jump below, which puts
        // it past the engine's give-up point as well, it answers only once
        // its controller gets round to it.
        slow = rig_->controller(members_[c.slow]);
        ASSERT_TRUE(slow);
        ControllerFault late;
        late.action = ControllerFault::Action::DELAY;
        late.delay = emu::DRIVE_TIMEOUT - std::chrono::seconds(1);
        late.opcode = OP_WRITE;
        ASSERT_FALSE(target_lbas(c.slow, late.first_lba, late.lba_count).empty());
        slow->inject(late);
      }
      auto write = write_target();
      ASSERT_TRUE(member_holds_a_command([&] { return ready(write); })) << "the write never reached the member";
      if (slow) {
        EngineRig::await([&] { return slow->outstanding() > 0 || ready(write); });
        ASSERT_GT(slow->outstanding(), 0u) << "the write never reached the slow member";
      }
      if (c.fault != Fault::MARKED_MISSING_LIVE) {
        // Past the drive time-out and the engine's margin (5 s) on top of it;
        // still short of the driver's I/O time-out.
        emu::clock::advance(emu::DRIVE_TIMEOUT + std::chrono::seconds(6));
      } else {
        rig_->report_removal(member_);
      }
      expect_target_write(write.get(), false);
      // Disabled before the engine gave the pages back: what it still held
      // never completes and never lands anywhere.
      EXPECT_EQ(ctl_->release_late(), 0) << "the controller still held commands the engine had given up on";
      break;
    }
    case Fault::VANISHED_UNREPORTED: {
      // Its register page reading all ones is sign enough: the write goes on
      // from the copies left without the service's help.
      ASSERT_EQ(rig_->hot_remove(member_), 0);
      expect_target_write(vd_->write(TARGET_FIRST, TARGET_BLOCKS), false);
      break;
    }
    case Fault::HOT_REMOVAL: {
      // The drive vanishes under the background transfers and a write of its
      // blocks; those of its commands that were in flight never complete until
      // the service, told by the driver's event, marks it missing.
      ASSERT_EQ(rig_->hot_remove(member_), 0);
      auto write = write_target();
      rig_->report_removal(member_);
      EXPECT_TRUE(rig_->settle_pd_state(member_.pd_id, kvapi::PDS_MISSING));
      if (!mirror()) {
        // The failed RAID0 group is served no more: a command that reached its
        // queue in the stop's window is never fetched and ends only at the
        // driver's I/O time-out.
        emu::clock::advance(emu::DRIVER_IO_TIMEOUT + std::chrono::seconds(1));
      }
      const DWORD rc = write.get();
      // On RAID0 the service may have stopped the failed group's disk first.
      expect_target_write(rc, true);
      break;
    }
  }

  // Transfer errors only, and each once.
  EXPECT_EQ(ipc_load(rig_->fixture().service().shared_ipc_page()->pd_dma_errors[member_.instance]),
            c.fault == Fault::TRANSFER_ERROR ? 1u : 0u);

  // Background transfers never met the fault: they all succeed and read right
  // (on RAID0 after a hot removal, the service may stop the disk under them; a
  // silent member swallows their commands too, and RAID0 has no other copy).
  ASSERT_TRUE(background.await_ops(64)) << "the background transfers stopped moving";
  background.stop();
  EXPECT_EQ(background.problem(), "");
  if (mirror() || (c.fault != Fault::HOT_REMOVAL && c.fault != Fault::SILENT)) {
    EXPECT_EQ(background.codes(), std::set<DWORD>{0});
  }

  if (c.after == kvapi::PDS_ONLINE) {
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(rig_->pass());
    EXPECT_EQ(rig_->pd_state(member_.pd_id), kvapi::PDS_ONLINE);
  } else {
    EXPECT_TRUE(rig_->settle_pd_state(member_.pd_id, c.after)) << "the member shows " << rig_->pd_state(member_.pd_id);
  }

  // Only the faulty member left the group.
  for (int slot = 0; slot < c.members; ++slot) {
    if (slot == c.slot) continue;
    EXPECT_EQ(rig_->pd_state(members_[slot].pd_id), kvapi::PDS_ONLINE) << "slot " << slot;
  }

  std::set<int> skip;
  if (c.after != kvapi::PDS_ONLINE) skip.insert(c.slot);
  if (mirror()) {
    // Degraded, the group goes on: the target blocks once more, then everything.
    EXPECT_EQ(vd_->write(TARGET_FIRST, TARGET_BLOCKS, true), 0u);
    EXPECT_EQ(reread_target(), "");
  }
  if (mirror() || c.after == kvapi::PDS_ONLINE) {
    EXPECT_EQ(vd_->compare_all(), "");
  }
  EXPECT_EQ(rig_->check_members(dg_, *vd_, skip), "");
  EXPECT_EQ(rig_->watchdog().fired(), 0) << "a transfer was not served within the bound";
}

using enum Fault;
INSTANTIATE_TEST_SUITE_P(
    , RaidFaults,
    ::testing::Values(
        FaultCase{"Raid1MediaErrorOnRead", kvapi::DGM_RAID1, 2, 0, MEDIA_READ, kvapi::PDS_ONLINE},
        FaultCase{"Raid1FailedRewrite", kvapi::DGM_RAID1, 2, 0, FAILED_REWRITE, kvapi::PDS_FAILED},
        FaultCase{"Raid1WriteError", kvapi::DGM_RAID1, 2, 1, WRITE_ERROR, kvapi::PDS_FAILED},
        FaultCase{"Raid1TransferError", kvapi::DGM_RAID1, 2, 1, TRANSFER_ERROR, kvapi::PDS_FAILED},
        FaultCase{"Raid1WriteTimeOut", kvapi::DGM_RAID1, 3, 1, WRITE_TIMEOUT, kvapi::PDS_FAILED},
        FaultCase{"Raid1ReadTimeOut", kvapi::DGM_RAID1, 2, 0, READ_TIMEOUT, kvapi::PDS_FAILED},
        FaultCase{"Raid1LateWrite", kvapi::DGM_RAID1, 2, 1, LATE_WRITE, kvapi::PDS_ONLINE},
        FaultCase{"Raid1LateRead", kvapi::DGM_RAID1, 2, 0, LATE_READ, kvapi::PDS_ONLINE},
        FaultCase{"Raid1HotRemoval", kvapi::DGM_RAID1, 2, 1, HOT_REMOVAL, kvapi::PDS_MISSING},
        FaultCase{"Raid10MediaErrorOnRead", kvapi::DGM_RAID10, 4, 0, MEDIA_READ, kvapi::PDS_ONLINE},
        FaultCase{"Raid10FailedRewrite", kvapi::DGM_RAID10, 4, 0, FAILED_REWRITE, kvapi::PDS_FAILED},
        FaultCase{"Raid10WriteError", kvapi::DGM_RAID10, 6, 4, WRITE_ERROR, kvapi::PDS_FAILED},
        FaultCase{"Raid10WriteTimeOut", kvapi::DGM_RAID10, 4, 3, WRITE_TIMEOUT, kvapi::PDS_FAILED},
        FaultCase{"Raid10ReadTimeOut", kvapi::DGM_RAID10, 4, 0, READ_TIMEOUT, kvapi::PDS_FAILED},
        FaultCase{"Raid10LateWrite", kvapi::DGM_RAID10, 4, 1, LATE_WRITE, kvapi::PDS_ONLINE},
        FaultCase{"Raid10HotRemoval", kvapi::DGM_RAID10, 4, 2, HOT_REMOVAL, kvapi::PDS_MISSING},
        FaultCase{"Raid0MediaErrorOnRead", kvapi::DGM_RAID0, 2, 1, MEDIA_READ, kvapi::PDS_ONLINE},
        FaultCase{"Raid0WriteError", kvapi::DGM_RAID0, 2, 0, WRITE_ERROR, kvapi::PDS_FAILED},
        FaultCase{"Raid0TransferError", kvapi::DGM_RAID0, 2, 1, TRANSFER_ERROR, kvapi::PDS_FAILED},
        FaultCase{"Raid0WriteTimeOut", kvapi::DGM_RAID0, 4, 2, WRITE_TIMEOUT, kvapi::PDS_FAILED},
        FaultCase{"Raid0ReadTimeOut", kvapi::DGM_RAID0, 2, 1, READ_TIMEOUT, kvapi::PDS_FAILED},
        FaultCase{"Raid0LateRead", kvapi::DGM_RAID0, 2, 1, LATE_READ, kvapi::PDS_ONLINE},
        FaultCase{"Raid0LateWrite", kvapi::DGM_RAID0, 2, 0, LATE_WRITE, kvapi::PDS_ONLINE},
        FaultCase{"Raid0HotRemoval", kvapi::DGM_RAID0, 2, 1, HOT_REMOVAL, kvapi::PDS_MISSING},
        FaultCase{"Raid1Silent", kvapi::DGM_RAID1, 2, 1, SILENT, kvapi::PDS_FAILED},
        FaultCase{"Raid10Silent", kvapi::DGM_RAID10, 4, 2, SILENT, kvapi::PDS_FAILED},
        FaultCase{"Raid0Silent", kvapi::DGM_RAID0, 2, 1, SILENT, kvapi::PDS_FAILED},
        FaultCase{"Raid1SilentBesideSlowMirror", kvapi::DGM_RAID1, 2, 1, SILENT_BESIDE_SLOW, kvapi::PDS_FAILED, 0},
        FaultCase{"Raid10SilentBesideSlowPair", kvapi::DGM_RAID10, 4, 2, SILENT_BESIDE_SLOW, kvapi::PDS_FAILED, 3},
        FaultCase{"Raid1VanishedUnreported", kvapi::DGM_RAID1, 2, 0, VANISHED_UNREPORTED, kvapi::PDS_MISSING},
        FaultCase{"Raid10VanishedUnreported", kvapi::DGM_RAID10, 4, 1, VANISHED_UNREPORTED, kvapi::PDS_MISSING},
        FaultCase{"Raid1MarkedMissingWhileLive", kvapi::DGM_RAID1, 2, 1, MARKED_MISSING_LIVE, kvapi::PDS_MISSING}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kavro::engine_testing
