// What the background-job tests share: members prepared with bytes of their
// own and VDs filled, the redundancy of every member row of a group read back
// (by its mode, with the independent checker), and the consistency-check calls
// and events of the management API.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bg_rig.h"

namespace kavro::bg_testing {

// Member blocks that hold bytes of their own before a member takes part (its
// junk differs per member, so a stripe of junk is never its own parity): an
// initialisation or a rebuild has to put them right.
constexpr std::uint64_t DIRTY_RUNS[][2] = {{0, 64}, {3000, 100}, {9000, 300}, {16000, 300}};

inline void dirty_member(BgRig& rig, int pd) {
  std::vector<std::uint8_t> junk(BLOCK, 0x5A);
  for (const auto& run : DIRTY_RUNS) {
    for (std::uint64_t b = run[0]; b < run[0] + run[1]; ++b) {
      junk[0] = static_cast<std::uint8_t>(b);
      junk[1] = static_cast<std::uint8_t>(1u << pd);
      ASSERT_EQ(rig.image(pd)->write(b * BLOCK, junk.data(), BLOCK), 0);
    }
  }
}

// Every block of the VD written, 1 MiB a transfer.
inline void fill_vd(ShadowVd& vd) {
  for (std::uint64_t b = 0; b < vd.blocks(); b += 256) ASSERT_EQ(vd.write(b, std::min<std::uint64_t>(256, vd.blocks() - b)), 0u);
}

inline std::vector<std::uint32_t> first_pds(int count) {
  std::vector<std::uint32_t> pds;
  for (int i = 0; i < count; ++i) pds.push_back(static_cast<std::uint32_t>(i));
  return pds;
}

// A RAID1 of PDs 0 and 1 with an 8 MiB VD opened on it; null (the failure
// recorded) when a step fails. `dg` gets the group's id.
inline std::unique_ptr<ShadowVd> raid1_pair_with_vd(BgRig& rig, int& dg) {
  dg = -1;
  if (!rig.add_pds(2)) return nullptr;
  dg = rig.create_group(kvapi::DGM_RAID1, {0, 1});
  EXPECT_GE(dg, 0);
  if (dg < 0) return nullptr;
  const int vd_id = rig.create_vd(dg, 8ull << 20);
  EXPECT_GE(vd_id, 0);
  return vd_id < 0 ? nullptr : rig.open_vd(dg, vd_id);
}

// Member blocks the group uses on each member: rows of mirrors, stripes of parity.
inline std::uint64_t member_rows(const kvapi::DriveGroupInfo& info) {
  const auto n = static_cast<std::uint64_t>(info.pd_ids_size());
  switch (info.mode()) {
    case kvapi::DGM_RAID10: return info.block_num() / (n / 2);
    case kvapi::DGM_RAID5: return info.block_num() / (n - 1);
    case kvapi::DGM_RAID6: return info.block_num() / (n - 2);
    default: return info.block_num();
  }
}

inline bool parity_mode(kvapi::DriveGroupMode mode) { return mode == kvapi::DGM_RAID5 || mode == kvapi::DGM_RAID6; }

// Empty when every member row of the group holds equal copies or correct parity.
inline std::string check_group(BgRig& rig, int dg_id) {
  const auto info = rig.describe_group(dg_id);
  const std::uint64_t rows = member_rows(info);
  return parity_mode(info.mode()) ? rig.check_parity(dg_id, rows) : rig.check_mirrors(dg_id, rows);
}

// ---- consistency checks through the API

constexpr std::uint64_t EV_CC_STOPPED_ON_ERROR = 20021;
constexpr std::uint64_t EV_CC_COMPLETED = 20030;
constexpr std::uint64_t EV_CC_VD_FIXED = 30006;
constexpr std::uint64_t EV_CC_VD_FOUND = 30007;

struct Event {
  std::uint64_t type;
  std::string vd_offset;
};

inline std::vector<Event> events(BgRig& rig) {
  kvapi::EventListRequest req;
  req.set_starttime(0);
  req.set_endtime(std::uint64_t{1} << 62);
  kvapi::EventListReply reply;
  grpc::ClientContext ctx;
  const auto status = rig.fixture().stub().EventList(&ctx, req, &reply);
  EXPECT_TRUE(status.ok()) << status.error_message();
  std::vector<Event> out;
  for (const auto& e : reply.event_list()) {
    const auto it = e.event_keys().find("vd_offset");
    out.push_back({e.event_type(), it == e.event_keys().end() ? "" : it->second});
  }
  return out;
}

inline std::vector<std::string> offsets_of(const std::vector<Event>& list, std::uint64_t type) {
  std::vector<std::string> out;
  for (const auto& e : list)
    if (e.type == type) out.push_back(e.vd_offset);
  std::sort(out.begin(), out.end());
  return out;
}

inline int count_of(const std::vector<Event>& list, std::uint64_t type) {
  return static_cast<int>(std::count_if(list.begin(), list.end(), [&](const Event& e) { return e.type == type; }));
}

inline void start_check(BgRig& rig, int dg, kvapi::CCPolicy policy) {
  kvapi::CCStartManualTaskRequest req;
  req.add_dg_ids(static_cast<std::uint32_t>(dg));
  req.set_policy(policy);
  kvapi::Void reply;
  grpc::ClientContext ctx;
  const auto status = rig.fixture().stub().CCStartManualTask(&ctx, req, &reply);
  ASSERT_TRUE(status.ok()) << status.error_message();
}

inline bool check_running(BgRig& rig) {
  kvapi::Void req;
  kvapi::CCDescribeReply reply;
  grpc::ClientContext ctx;
  const auto status = rig.fixture().stub().CCDescribe(&ctx, req, &reply);
  EXPECT_TRUE(status.ok()) << status.error_message();
  return reply.cur_task().running();
}

}  // namespace kavro::bg_testing
