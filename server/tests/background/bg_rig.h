// The whole service on an emulated machine of small NVMe drives, driven the way
// the background-job tests need: groups and VDs through the management API,
// VD transfers against a shadow copy, the members' images and controllers,
// and worker passes on a manual clock (pass()), so the service takes up what
// the engine publishes only when a test says so. Drive "nvme<i>" is PD i.
// Every wait is bounded in real time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "kavro/base/clock.h"
#include "kavro/emu/driver/emu_driver.h"
#include "kavro/gpu/testing/raid_checker.h"
#include "kavro/server/service_fixture.h"
#include "kavroapi.grpc.pb.h"

namespace kavro::bg_testing {

constexpr std::uint64_t BLOCK = 4096;

// One VD: transfers through the driver's submitter and what each block must hold.
class ShadowVd {
 public:
  ShadowVd(emu::EmuDriver& driver, std::uint32_t dg_id, std::uint32_t vd_id);
  std::uint64_t blocks() const { return blocks_; }
  std::uint64_t first_block() const { return first_block_; }  // group block of VD block 0
  // Writes fresh bytes (tagged with a serial and the block) over [block, block + count); 0 or the error.
  std::uint32_t write(std::uint64_t block, std::uint64_t count);
  // Reads [block, block + count) back; empty when it matches the shadow, else the first problem.
  std::string verify(std::uint64_t block, std::uint64_t count);
  std::string verify_all();
  // The block as the shadow holds it.
  std::vector<std::uint8_t> expected(std::uint64_t block) const;

 private:
  emu::EmuDriver& driver_;
  std::uint32_t key_;
  std::uint64_t blocks_ = 0;
  std::uint64_t first_block_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::uint8_t> shadow_;
  std::uint64_t serial_ = 1;
};

class BgRig {
 public:
  static constexpr std::uint64_t DRIVE_USABLE = 64ull << 20;

  explicit BgRig(int drives);
  ~BgRig();

  server::testing::ServiceFixture& fixture() { return *f_; }
  emu::EmuDriver& driver() { return *f_->driver(); }

  bool add_pds(int n);
  int create_group(kvapi::DriveGroupMode mode, const std::vector<std::uint32_t>& pd_ids,
                   kvapi::DriveGroupInitType init = kvapi::DGIT_DEFAULT);
  int create_vd(int dg_id, std::uint64_t bytes);
  std::unique_ptr<ShadowVd> open_vd(int dg_id, int vd_id);
  grpc::Status edit_dg(int dg_id, const std::string& attr, const std::string& val);
  grpc::Status edit_pd(int pd_id, const std::string& attr, const std::string& val);

  kvapi::DriveGroupInfo describe_group(int dg_id);
  kvapi::PhysicalDriveInfo describe_pd(int pd_id);
  // PD ids of the group's members in slot order.
  std::vector<int> member_pds(int dg_id);
  std::shared_ptr<emu::NvmeController> controller(int pd_id);
  std::shared_ptr<emu::ImageFile> image(int pd_id);
  // The member LBA of a member block.
  std::uint64_t lba(int pd_id, std::uint64_t member_block);

  // The member's next write of that block moves its data but holds its
  // completion until the controller's release_held().
  void hold_write(int pd_id, std::uint64_t member_block);

  // One worker pass; false when the worker did not come back to its wait in time.
  bool pass();
  // Passes until `done` holds, bounded in real time.
  bool pass_until(const std::function<bool()>& done, std::chrono::seconds bound = std::chrono::seconds(60));
  bool reach_state(int dg_id, kvapi::DriveGroupState state) {
    return pass_until([&] { return describe_group(dg_id).state() == state; });
  }
  // The service asked for a new run of the GPU program that has not begun.
  bool stop_pending();

  // Mirror check of member rows [0, rows) read from the images; empty when all copies agree.
  std::string check_mirrors(int dg_id, std::uint64_t rows);
  // Parity check (RAID5 P, RAID6 P and Q) of stripes [0, rows) read from the images; empty when all agree.
  std::string check_parity(int dg_id, std::uint64_t rows);

  static bool await(const std::function<bool()>& done, std::chrono::milliseconds bound = std::chrono::seconds(30));

 private:
  std::string check_rows(int dg_id, testing::RaidMode mode, std::uint64_t rows);

  std::shared_ptr<ManualClock> clock_ = ManualClock::at_epoch(1800000000);
  std::unique_ptr<server::testing::ServiceFixture> f_;
};

}  // namespace kavro::bg_testing
