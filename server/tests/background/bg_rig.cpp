#include "bg_rig.h"

namespace kavro::bg_testing {

ShadowVd::ShadowVd(emu::EmuDriver& driver, std::uint32_t dg_id, std::uint32_t vd_id)
    : engine_testing::ShadowVd(driver, dg_id, vd_id, dog, (std::uint64_t{dg_id} << 32) | vd_id) {}

std::vector<std::uint8_t> ShadowVd::expected(std::uint64_t block) const {
  const std::uint8_t* p = engine_testing::ShadowVd::expected(block);
  return {p, p + BLOCK};
}

std::unique_ptr<ShadowVd> BgRig::open_vd(int dg_id, int vd_id) {
  return std::make_unique<ShadowVd>(driver(), static_cast<std::uint32_t>(dg_id), static_cast<std::uint32_t>(vd_id));
}

}  // namespace kavro::bg_testing
