/*
 * Opens shadowed VDs on the rig and checks parity on the drive images: group_with_vd hands out a
 * VD only once the engine serves it, while check_parity reads the members' images directly.
 */
#include "bg_rig.h"

#include <gtest/gtest.h>

namespace kavro::bg_testing {

// The watchdog base is listed first, so dog exists before the shadow that takes it. The last
// argument packs both ids, distinct for each pair: group 1, VD 2 gives 0x100000002.
ShadowVd::ShadowVd(emu::EmuDriver& driver, std::uint32_t dg_id, std::uint32_t vd_id)
    : engine_testing::ShadowVd(driver, dg_id, vd_id, dog, (std::uint64_t{dg_id} << 32) | vd_id) {}

// Returns a copy, which later changes to the shadow cannot alter.
std::vector<std::uint8_t> ShadowVd::expected(std::uint64_t block) const {
  const std::uint8_t* p = engine_testing::ShadowVd::expected(block);
  return {p, p + BLOCK};
}

std::unique_ptr<ShadowVd> BgRig::open_vd(int dg_id, int vd_id) {
  return std::make_unique<ShadowVd>(driver(), static_cast<std::uint32_t>(dg_id), static_cast<std::uint32_t>(vd_id));
}

std::unique_ptr<ShadowVd> BgRig::group_with_vd(kvapi::DriveGroupMode mode, int members, std::uint64_t bytes, int& dg) {
  const int vd_id = make_group_and_vd(mode, members, bytes, dg);
  if (vd_id < 0) return nullptr;
  auto vd = open_vd(dg, vd_id);
  // ADD_FAILURE records the failure without leaving the function, so null tells the caller to
  // stop.
  if (!served(*vd)) {
    ADD_FAILURE() << "the engine does not serve the group's queues";
    return nullptr;
  }
  return vd;
}

std::string BgRig::check_parity(int dg_id, std::uint64_t rows) {
  const auto ms = members(dg_id);
  // False for an index past the members, a missing image or a failed read.
  auto read = [&](std::uint32_t member, std::uint64_t block, std::uint8_t* out) {
    return member < ms.size() && ms[member].image && ms[member].image->read(block * BLOCK, out, BLOCK) == 0;
  };
  const auto report = testing::check_redundancy(raid_mode(describe_group(dg_id).mode()),
                                                static_cast<std::uint32_t>(ms.size()), rows, read);
  if (report.bad_rows.empty()) return {};
  return std::to_string(report.bad_rows.size()) + " bad stripes; first: " + report.first_problem;
}

}  // namespace kavro::bg_testing
