#include "bg_rig.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "kavro/emu/driver/dg_submitter.h"
#include "kavro/gpu/ipc_access.h"
#include "kavro/gpu/testing/raid_checker.h"
#include "kavro/os/driver_records.h"
#include "kavro/server/kavro_service.h"
#include "service_calls.h"

namespace kavro::bg_testing {

namespace {

constexpr auto CALL_BOUND = std::chrono::seconds(30);

void deadline(grpc::ClientContext& ctx) { ctx.set_deadline(std::chrono::system_clock::now() + CALL_BOUND); }

std::uint64_t mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

std::string vd_interface_path(int dg_id, int vd_id) {
  return "\\\\?\\scsi#disk&ven_kavro&prod_virtual_drive#" + std::to_string(dg_id) + "&" + std::to_string(vd_id) +
         "#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
}

}  // namespace

// ---- ShadowVd

ShadowVd::ShadowVd(emu::EmuDriver& driver, std::uint32_t dg_id, std::uint32_t vd_id)
    : driver_(driver), key_(os::vd_key(dg_id, vd_id)) {
  const auto vd = driver.virtual_drive(key_);
  EXPECT_TRUE(vd.has_value()) << "the driver has no VD " << dg_id << "/" << vd_id;
  if (!vd) return;
  blocks_ = vd->payload.blocks;
  first_block_ = vd->payload.first_block;
  shadow_.assign(blocks_ * BLOCK, 0);
}

std::uint32_t ShadowVd::write(std::uint64_t block, std::uint64_t count) {
  std::vector<std::uint8_t> data(count * BLOCK);
  std::uint64_t serial = 0;
  {
    std::scoped_lock lock(mutex_);
    serial = serial_++;
  }
  for (std::uint64_t b = 0; b < count; ++b) {
    std::uint8_t* p = data.data() + b * BLOCK;
    const std::uint64_t head[2] = {serial, block + b};
    std::memcpy(p, head, sizeof(head));
    std::uint64_t state = mix((serial << 24) ^ (block + b));
    for (std::uint64_t off = sizeof(head); off < BLOCK; off += 8) {
      state = mix(state);
      std::memcpy(p + off, &state, 8);
    }
  }
  emu::DgSubmitter::Transfer t;
  t.kind = emu::DgSubmitter::Kind::WRITE;
  t.offset = block * BLOCK;
  t.buffer = data.data();
  t.length = data.size();
  const auto rc = driver_.dg_submitter().transfer(key_, t);
  if (rc == 0) {
    std::scoped_lock lock(mutex_);
    std::memcpy(shadow_.data() + block * BLOCK, data.data(), data.size());
  }
  return rc;
}

std::string ShadowVd::verify(std::uint64_t block, std::uint64_t count) {
  std::vector<std::uint8_t> got(count * BLOCK);
  emu::DgSubmitter::Transfer t;
  t.kind = emu::DgSubmitter::Kind::READ;
  t.offset = block * BLOCK;
  t.buffer = got.data();
  t.length = got.size();
  if (const auto rc = driver_.dg_submitter().transfer(key_, t); rc != 0)
    return "read of VD blocks " + std::to_string(block) + "+" + std::to_string(count) + " failed: " + std::to_string(rc);
  std::scoped_lock lock(mutex_);
  for (std::uint64_t b = 0; b < count; ++b)
    if (std::memcmp(got.data() + b * BLOCK, shadow_.data() + (block + b) * BLOCK, BLOCK) != 0)
      return "VD block " + std::to_string(block + b) + " differs from what was written";
  return {};
}

std::string ShadowVd::verify_all() {
  constexpr std::uint64_t PIECE = 256;
  for (std::uint64_t b = 0; b < blocks_; b += PIECE) {
    auto problem = verify(b, std::min(PIECE, blocks_ - b));
    if (!problem.empty()) return problem;
  }
  return {};
}

std::vector<std::uint8_t> ShadowVd::expected(std::uint64_t block) const {
  std::scoped_lock lock(mutex_);
  return {shadow_.begin() + static_cast<std::ptrdiff_t>(block * BLOCK),
          shadow_.begin() + static_cast<std::ptrdiff_t>((block + 1) * BLOCK)};
}

// ---- BgRig

BgRig::BgRig(int drives) {
  server::testing::ServiceFixture::Options o;
  o.nvme_count = drives;
  o.nvme_size = DRIVE_USABLE + emu::META_RESERVED_BYTES;
  o.clock = clock_;
  f_ = std::make_unique<server::testing::ServiceFixture>(o);
  EXPECT_EQ(f_->init_result(), 0);
  EXPECT_TRUE(await([&] { return clock_->waiters() >= 1; })) << "the worker never waited";
}

BgRig::~BgRig() { f_.reset(); }

bool BgRig::add_pds(int n) {
  return static_cast<int>(server::service_calls::add_nvme_pds(*f_, n).size()) == n;
}

int BgRig::create_group(kvapi::DriveGroupMode mode, const std::vector<std::uint32_t>& pd_ids,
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

int BgRig::create_vd(int dg_id, std::uint64_t bytes) {
  kvapi::VirtualDriveCreateRequest req;
  req.set_dg_id(dg_id);
  req.set_size(bytes);
  kvapi::VirtualDriveCreateReply reply;
  grpc::ClientContext ctx;
  deadline(ctx);
  const auto status = f_->stub().VirtualDriveCreate(&ctx, req, &reply);
  EXPECT_TRUE(status.ok()) << status.error_message();
  if (!status.ok()) return -1;
  // The disk's arrival makes the service clean it: done now, before any test data.
  f_->service().handle_disk_added(vd_interface_path(dg_id, reply.vd_id()));
  return reply.vd_id();
}

std::unique_ptr<ShadowVd> BgRig::open_vd(int dg_id, int vd_id) {
  return std::make_unique<ShadowVd>(driver(), static_cast<std::uint32_t>(dg_id), static_cast<std::uint32_t>(vd_id));
}

grpc::Status BgRig::edit_dg(int dg_id, const std::string& attr, const std::string& val) {
  return server::service_calls::edit_dg(*f_, dg_id, attr, val);
}

grpc::Status BgRig::edit_pd(int pd_id, const std::string& attr, const std::string& val) {
  return server::service_calls::edit_pd(*f_, pd_id, attr, val);
}

kvapi::DriveGroupInfo BgRig::describe_group(int dg_id) { return server::service_calls::describe_dg(*f_, dg_id); }

kvapi::PhysicalDriveInfo BgRig::describe_pd(int pd_id) {
  kvapi::PhysicalDriveDescribeRequest req;
  req.set_pd_id(pd_id);
  kvapi::PhysicalDriveDescribeReply reply;
  grpc::ClientContext ctx;
  deadline(ctx);
  const auto status = f_->stub().PhysicalDriveDescribe(&ctx, req, &reply);
  EXPECT_TRUE(status.ok()) << status.error_message();
  return reply.physical_drive();
}

std::vector<int> BgRig::member_pds(int dg_id) {
  const auto info = describe_group(dg_id);
  return {info.pd_ids().begin(), info.pd_ids().end()};
}

std::shared_ptr<emu::NvmeController> BgRig::controller(int pd_id) {
  const auto ctl = driver().controller(f_->nqn("nvme" + std::to_string(pd_id)));
  return ctl ? driver().nvme_controller(ctl->instance) : nullptr;
}

std::shared_ptr<emu::ImageFile> BgRig::image(int pd_id) { return f_->machine()->image("nvme" + std::to_string(pd_id)); }

std::uint64_t BgRig::lba(int pd_id, std::uint64_t member_block) {
  const auto c = controller(pd_id);
  const std::uint32_t shift = c ? c->config().lba_shift : 9;
  return member_block << (12 - shift);
}

void BgRig::hold_write(int pd_id, std::uint64_t member_block) {
  emu::ControllerFault hold;
  hold.action = emu::ControllerFault::Action::HOLD;
  hold.opcode = 0x01;
  hold.first_lba = lba(pd_id, member_block);
  hold.lba_count = lba(pd_id, 1);
  controller(pd_id)->inject(hold);
}

bool BgRig::pass() {
  clock_->advance(std::chrono::seconds(1));
  // The advance released the worker; it waits again once its checks (and any
  // relaunch they asked for) are done.
  return await([&] { return clock_->waiters() >= 1; });
}

bool BgRig::pass_until(const std::function<bool()>& done, std::chrono::seconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end || !pass()) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

bool BgRig::stop_pending() {
  IPCPage* page = f_->service().ipc_page;
  return ipc_load(page->req_version) != ipc_load(page->run_version);
}

std::string BgRig::check_mirrors(int dg_id, std::uint64_t rows) {
  const auto info = describe_group(dg_id);
  return check_rows(dg_id, info.mode() == kvapi::DGM_RAID10 ? testing::RaidMode::RAID10 : testing::RaidMode::RAID1,
                    rows);
}

std::string BgRig::check_parity(int dg_id, std::uint64_t rows) {
  const auto info = describe_group(dg_id);
  return check_rows(dg_id, info.mode() == kvapi::DGM_RAID6 ? testing::RaidMode::RAID6 : testing::RaidMode::RAID5, rows);
}

std::string BgRig::check_rows(int dg_id, testing::RaidMode mode, std::uint64_t rows) {
  std::vector<std::shared_ptr<emu::ImageFile>> images;
  for (int pd : member_pds(dg_id)) images.push_back(image(pd));
  auto read = [&](std::uint32_t member, std::uint64_t block, std::uint8_t* out) {
    return images[member] && images[member]->read(block * BLOCK, out, BLOCK) == 0;
  };
  const auto report = testing::check_redundancy(mode, static_cast<std::uint32_t>(images.size()), rows, read);
  if (report.bad_rows.empty()) return {};
  return std::to_string(report.bad_rows.size()) + " bad member rows; first: " + report.first_problem;
}

bool BgRig::await(const std::function<bool()>& done, std::chrono::milliseconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace kavro::bg_testing
