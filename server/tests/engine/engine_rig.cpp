#include "engine_rig.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "kavro/emu/emu_clock.h"
#include "kavro/gpu/ipc_access.h"
#include "kavro/server/kavro_service.h"
#include "service_calls.h"

namespace kavro::engine_testing {

namespace {

constexpr auto SERVICE_BOUND = std::chrono::seconds(30);

std::string vd_interface_path(int dg_id, int vd_id) {
  return "\\\\?\\scsi#disk&ven_kavro&prod_virtual_drive#" + std::to_string(dg_id) + "&" + std::to_string(vd_id) +
         "#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
}

}  // namespace

EngineRig::EngineRig(int drives, std::function<void(emu::HostDescription&)> host,
                     std::function<void(server::KavroService&)> before_init) {
  server::testing::ServiceFixture::Options o;
  o.before_init = std::move(before_init);
  o.nvme_count = drives;
  o.edit = std::move(host);
  o.nvme_size = DRIVE_USABLE + emu::META_RESERVED_BYTES;
  o.clock = clock_;
  f_ = std::make_unique<server::testing::ServiceFixture>(o);
  EXPECT_EQ(f_->init_result(), 0);
  EXPECT_TRUE(await([&] { return clock_->waiters() >= 1; })) << "the worker never waited";
}

EngineRig::~EngineRig() {
  f_.reset();
}

void EngineRig::deadline(grpc::ClientContext& ctx) {
  ctx.set_deadline(std::chrono::system_clock::now() + SERVICE_BOUND);
}

bool EngineRig::add_pds(int n) {
  kvapi::PhysicalDriveCreateRequest req;
  for (int i = 0; i < n; ++i) {
    req.add_nvme_devs(f_->nqn("nvme" + std::to_string(i)));
    req.add_pd_ids(i);
  }
  kvapi::PhysicalDriveCreateReply reply;
  grpc::ClientContext ctx;
  deadline(ctx);
  const auto status = f_->stub().PhysicalDriveCreate(&ctx, req, &reply);
  EXPECT_TRUE(status.ok()) << status.error_message();
  int made = 0;
  for (const auto& pd : reply.pds()) {
    EXPECT_EQ(pd.code(), 0) << pd.error_message();
    made += pd.code() == 0;
  }
  EXPECT_EQ(made, n);
  return status.ok() && made == n;
}

int EngineRig::create_group(kvapi::DriveGroupMode mode, const std::vector<std::uint32_t>& pd_ids,
                            kvapi::DriveGroupInitType init) {
  kvapi::DriveGroupCreateRequest req;
  req.set_mode(mode);
  req.set_init_type(init);
  for (std::uint32_t id : pd_ids) req.add_pd_ids(id);
  kvapi::DriveGroupCreateReply reply;
  grpc::ClientContext ctx;
  deadline(ctx);
  const auto status = f_->stub().DriveGroupCreate(&ctx, req, &reply);
  EXPECT_TRUE(status.ok()) << status.error_message();
  return status.ok() ? reply.dg_id() : -1;
}

grpc::Status EngineRig::delete_group(int dg_id) {
  kvapi::DriveGroupDeleteRequest req;
  req.add_dg_ids(static_cast<std::uint32_t>(dg_id));
  kvapi::DriveGroupDeleteReply reply;
  grpc::ClientContext ctx;
  deadline(ctx);
  return f_->stub().DriveGroupDelete(&ctx, req, &reply);
}

int EngineRig::create_vd(int dg_id, std::uint64_t bytes) {
  kvapi::VirtualDriveCreateRequest req;
  req.set_dg_id(dg_id);
  req.set_size(bytes);
  kvapi::VirtualDriveCreateReply reply;
  grpc::ClientContext ctx;
  deadline(ctx);
  const auto status = f_->stub().VirtualDriveCreate(&ctx, req, &reply);
  EXPECT_TRUE(status.ok()) << status.error_message();
  if (!status.ok()) return -1;
  // The disk's arrival makes the service clean it; done here, it cannot land
  // on the test's data later (a second arrival finds nothing left to do).
  f_->service().handle_disk_added(vd_interface_path(dg_id, reply.vd_id()));
  return reply.vd_id();
}

std::unique_ptr<ShadowVd> EngineRig::open_vd(int dg_id, int vd_id, std::uint64_t seed) {
  return std::make_unique<ShadowVd>(driver(), static_cast<std::uint32_t>(dg_id), static_cast<std::uint32_t>(vd_id),
                                    dog_, seed);
}

int EngineRig::make_group_and_vd(kvapi::DriveGroupMode mode, int members, std::uint64_t bytes, int& dg, int pds) {
  if (!add_pds(pds > 0 ? pds : members)) return -1;
  std::vector<std::uint32_t> ids;
  for (int i = 0; i < members; ++i) ids.push_back(static_cast<std::uint32_t>(i));
  dg = create_group(mode, ids);
  if (dg < 0) return -1;
  return create_vd(dg, bytes);
}

std::unique_ptr<ShadowVd> EngineRig::group_with_vd(kvapi::DriveGroupMode mode, int members, std::uint64_t bytes,
                                                   std::uint64_t seed, int& dg, int pds) {
  const int vd_id = make_group_and_vd(mode, members, bytes, dg, pds);
  if (vd_id < 0) return nullptr;
  auto vd = open_vd(dg, vd_id, seed);
  if (!served(*vd)) {
    ADD_FAILURE() << "the engine does not serve the group's queues";
    return nullptr;
  }
  return vd;
}

kvapi::DriveGroupInfo EngineRig::describe_group(int dg_id) {
  kvapi::DriveGroupDescribeRequest req;
  req.set_dg_id(dg_id);
  kvapi::DriveGroupDescribeReply reply;
  grpc::ClientContext ctx;
  deadline(ctx);
  const auto status = f_->stub().DriveGroupDescribe(&ctx, req, &reply);
  EXPECT_TRUE(status.ok()) << status.error_message();
  return reply.drive_group();
}

kvapi::PhysicalDriveInfo EngineRig::describe_pd(int pd_id) {
  kvapi::PhysicalDriveDescribeRequest req;
  req.set_pd_id(pd_id);
  kvapi::PhysicalDriveDescribeReply reply;
  grpc::ClientContext ctx;
  deadline(ctx);
  const auto status = f_->stub().PhysicalDriveDescribe(&ctx, req, &reply);
  EXPECT_TRUE(status.ok()) << status.error_message();
  return reply.physical_drive();
}

grpc::Status EngineRig::edit_dg(int dg_id, const std::string& attr, const std::string& val) {
  return server::service_calls::edit_dg(*f_, dg_id, attr, val);
}

grpc::Status EngineRig::edit_pd(int pd_id, const std::string& attr, const std::string& val) {
  return server::service_calls::edit_pd(*f_, pd_id, attr, val);
}

std::vector<int> EngineRig::member_pds(int dg_id) {
  const auto info = describe_group(dg_id);
  return {info.pd_ids().begin(), info.pd_ids().end()};
}

std::shared_ptr<emu::NvmeController> EngineRig::controller(int pd_id) {
  const auto ctl = driver().controller(f_->nqn("nvme" + std::to_string(pd_id)));
  return ctl ? driver().nvme_controller(ctl->instance) : nullptr;
}

std::shared_ptr<emu::ImageFile> EngineRig::image(int pd_id) {
  return f_->machine()->image("nvme" + std::to_string(pd_id));
}

std::uint64_t EngineRig::lba(int pd_id, std::uint64_t member_block) {
  const auto c = controller(pd_id);
  const std::uint32_t shift = c ? c->config().lba_shift : 9;
  return member_block << (12 - shift);
}

void EngineRig::hold_write(int pd_id, std::uint64_t member_block) {
  emu::ControllerFault hold;
  hold.action = emu::ControllerFault::Action::HOLD;
  hold.opcode = 0x01;
  hold.first_lba = lba(pd_id, member_block);
  hold.lba_count = lba(pd_id, 1);
  const auto c = controller(pd_id);
  ASSERT_TRUE(c) << "PD " << pd_id << " has no controller";
  c->inject(hold);
}

void EngineRig::fail_reads(int pd_id, std::uint64_t member_block) {
  emu::ControllerFault unreadable;
  unreadable.opcode = 0x02;
  unreadable.status = 0x0281;  // media errors type, unrecovered read error
  unreadable.count = 0;
  unreadable.first_lba = lba(pd_id, member_block);
  unreadable.lba_count = lba(pd_id, 1);
  const auto c = controller(pd_id);
  ASSERT_TRUE(c) << "PD " << pd_id << " has no controller";
  c->inject(unreadable);
}

std::vector<EngineRig::Member> EngineRig::members(int dg_id) {
  std::vector<Member> out;
  const auto info = describe_group(dg_id);
  for (int slot = 0; slot < info.pd_ids_size(); ++slot) {
    Member m;
    m.slot = slot;
    m.pd_id = info.pd_ids(slot);
    m.drive = "nvme" + std::to_string(m.pd_id);
    const auto ctl = driver().controller(f_->nqn(m.drive));
    EXPECT_TRUE(ctl && ctl->held) << m.drive << " is not held by the driver";
    if (ctl) m.instance = ctl->instance;
    if (auto inst = driver().instance(m.instance)) m.image = inst->image;
    if (auto c = driver().nvme_controller(m.instance)) m.lba_shift = c->config().lba_shift;
    EXPECT_TRUE(m.image) << m.drive << " has no image";
    out.push_back(m);
  }
  return out;
}

void EngineRig::report_removal(const Member& m) {
  constexpr std::uint32_t DRIVER_EVENT_REMOVED = 1;
  f_->service().handle_pd_event(DRIVER_EVENT_REMOVED, f_->nqn(m.drive));
}

kvapi::PhysicalDriveState EngineRig::pd_state(int pd_id) {
  kvapi::PhysicalDriveListRequest req;
  req.set_all(true);
  kvapi::PhysicalDriveListReply reply;
  grpc::ClientContext ctx;
  deadline(ctx);
  const auto status = f_->stub().PhysicalDriveList(&ctx, req, &reply);
  EXPECT_TRUE(status.ok()) << status.error_message();
  for (const auto& pd : reply.physical_drives())
    if (static_cast<int>(pd.pd_id()) == pd_id) return pd.state();
  return kvapi::PDS_UNKNOWN;
}

bool EngineRig::settle_pd_state(int pd_id, kvapi::PhysicalDriveState state, int passes) {
  for (int i = 0;; ++i) {
    if (pd_state(pd_id) == state) return true;
    if (i == passes || !pass()) return false;
  }
}

bool EngineRig::pass() {
  clock_->advance(std::chrono::seconds(1));
  // The advance released the worker's wait at once; it counts again once the
  // worker has done its checks (and any relaunch they asked for) and waits anew.
  return await([&] { return clock_->waiters() >= 1; });
}

bool EngineRig::pass_until(const std::function<bool()>& done, std::chrono::seconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end || !pass()) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

bool EngineRig::served(ShadowVd& vd, std::chrono::milliseconds bound) {
  std::vector<std::uint8_t> block(ShadowVd::BLOCK);
  auto probe = std::async(std::launch::async, [&] { return vd.transfer(ShadowVd::Kind::READ, 0, block.data(), 1); });
  if (probe.wait_for(bound) == std::future_status::ready) return probe.get() == 0;
  emu::clock::advance(emu::DRIVER_IO_TIMEOUT + std::chrono::seconds(1));
  probe.get();
  return false;
}

bool EngineRig::await(const std::function<bool()>& done, std::chrono::milliseconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

bool EngineRig::stop_pending() {
  IPCPage* page = f_->service().shared_ipc_page();
  return ipc_load(page->req_version) != ipc_load(page->run_version);
}

testing::RaidMode EngineRig::raid_mode(kvapi::DriveGroupMode mode) {
  switch (mode) {
    case kvapi::DGM_RAID1: return testing::RaidMode::RAID1;
    case kvapi::DGM_RAID10: return testing::RaidMode::RAID10;
    case kvapi::DGM_RAID5: return testing::RaidMode::RAID5;
    case kvapi::DGM_RAID6: return testing::RaidMode::RAID6;
    default: return testing::RaidMode::RAID0;
  }
}

namespace {

// Reads member blocks from the images; members in `skip` and members without
// an image read as unavailable.
auto image_reader(const std::vector<EngineRig::Member>& ms, const std::set<int>& skip) {
  return [&ms, &skip](std::uint32_t member, std::uint64_t block, std::uint8_t* out) {
    if (skip.count(static_cast<int>(member)) || !ms[member].image) return false;
    return ms[member].image->read(block * ShadowVd::BLOCK, out, ShadowVd::BLOCK) == 0;
  };
}

std::string redundancy_problem(testing::RaidMode mode, const std::vector<EngineRig::Member>& ms, std::uint64_t rows,
                               const std::set<int>& skip) {
  const auto report =
      testing::check_redundancy(mode, static_cast<std::uint32_t>(ms.size()), rows, image_reader(ms, skip));
  if (report.bad_rows.empty()) return {};
  return std::to_string(report.bad_rows.size()) + " bad member rows; first: " + report.first_problem;
}

}  // namespace

std::string EngineRig::check_mirrors(int dg_id, std::uint64_t rows) {
  return redundancy_problem(raid_mode(describe_group(dg_id).mode()), members(dg_id), rows, {});
}

std::string EngineRig::check_members(int dg_id, const ShadowVd& vd, const std::set<int>& skip) {
  const auto info = describe_group(dg_id);
  const auto mode = raid_mode(info.mode());
  const auto ms = members(dg_id);
  const auto n = static_cast<std::uint32_t>(ms.size());
  const auto read = image_reader(ms, skip);

  std::vector<std::uint8_t> got(ShadowVd::BLOCK);
  for (std::uint64_t b = 0; b < vd.blocks(); ++b) {
    if (!vd.known(b)) continue;
    const std::uint64_t g = vd.first_block() + b;
    for (const auto& place : testing::data_places(mode, n, g)) {
      if (!read(place.member, place.block, got.data())) continue;
      if (std::memcmp(got.data(), vd.expected(b), ShadowVd::BLOCK) != 0)
        return "group block " + std::to_string(g) + " on member " + std::to_string(place.member) + " block " +
               std::to_string(place.block) + ": expected " + ShadowVd::describe(vd.expected(b)) + ", found " +
               ShadowVd::describe(got.data());
    }
  }
  const std::uint32_t per_row = testing::blocks_per_row(mode, n);
  const std::uint64_t rows = (vd.first_block() + vd.blocks() + per_row - 1) / per_row;
  return redundancy_problem(mode, ms, rows, skip);
}

}  // namespace kavro::engine_testing
