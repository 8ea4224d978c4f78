// Auto-fix consistency checks of RAID6 groups whose blocks were corrupted
// behind the engine's back, stripe by stripe, verified on the member images:
//   - one data block bad, at every data index in every rotation of the stripe:
//     the check locates it by its two syndromes and rewrites it (its image
//     bytes are the shadow's again), P and Q stay as they were;
//   - P only or Q only bad: that parity block is rewritten from the data;
//   - two data blocks bad: the syndromes point nowhere (different bytes; an
//     exponent past the data blocks; equal errors, where P agrees and only Q
//     differs), so the parity is made to match the data, both blocks staying
//     bad. Two errors whose syndromes happen to name a third data block make
//     that block the one rewritten: no single-error locator tells them apart;
//   - a partially degraded group: the redundancy left is made to match the
//     data, the bad block stays;
//   - stop on error: the first bad stripe is reported and nothing is written.
// Every finding is one event of its stripe; the independent checker reads P
// and Q of every stripe afterwards.
//
// Layout (n members, d = n-2, stripe s on member block s): P on p = n-1 - s % n,
// Q on (p + 1) % n; data i of the stripe where the checker's layout puts group
// block s*d + i.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "bg_checks.h"
#include "bg_rig.h"
#include "kavro/gpu/testing/raid_checker.h"

namespace kavro::bg_testing {
namespace {

constexpr int ROLE_P = -1;
constexpr int ROLE_Q = -2;

// Bytes [offset, offset + len) of one block of a stripe XORed with `delta`.
struct Hit {
  int role;  // data index, ROLE_P or ROLE_Q
  std::uint32_t offset;
  std::uint32_t len;
  std::uint8_t delta;
};

struct StripePlan {
  std::string what;
  std::uint64_t stripe;         // from the first stripe the plans use
  std::vector<Hit> hits;
  std::vector<int> restored;    // roles whose image is the one before the corruption again
  std::vector<int> untouched;   // roles the check leaves as it found them
};

enum class CheckRun { AUTO_FIX, DEGRADED, STOP_ON_ERROR };

struct Raid6CheckCase {
  const char* name;
  int members;
  CheckRun run;
};

std::uint8_t gf_pow2(int e) {
  std::uint8_t v = 1;
  for (int i = 0; i < e; ++i) v = testing::gf_mul_slow(v, 2);
  return v;
}

// The error of data block 1 that, beside an error of 1 in data block 0 at the
// same bytes, gives syndromes Q' = 2^c * P' (P' = 1 ^ x, Q' = 1 ^ 2x).
std::uint8_t second_error_naming(int c) {
  for (int x = 2; x < 256; ++x) {
    const auto xb = static_cast<std::uint8_t>(x);
    if (testing::gf_mul_slow(gf_pow2(c), static_cast<std::uint8_t>(1 ^ xb)) ==
        static_cast<std::uint8_t>(1 ^ testing::gf_mul_slow(2, xb)))
      return xb;
  }
  ADD_FAILURE() << "no error names " << c;
  return 0;
}

std::vector<int> all_roles_but(int d, std::vector<int> leave_out) {
  std::vector<int> roles;
  for (int r = ROLE_Q; r < d; ++r)
    if (std::find(leave_out.begin(), leave_out.end(), r) == leave_out.end()) roles.push_back(r);
  return roles;
}

std::vector<StripePlan> auto_fix_plans(int n) {
  const int d = n - 2;
  std::vector<StripePlan> plans;
  std::uint64_t s = 0;
  // Consecutive stripes go through every rotation: n stripes a data index.
  for (int k = 0; k < n * d; ++k) {
    const int z = k / n;
    const auto offset = static_cast<std::uint32_t>((k * 328) % 4000);
    const auto delta = static_cast<std::uint8_t>((k * 37 + 1) | 1);
    plans.push_back({"data " + std::to_string(z) + " bad", s++, {{z, offset, 16, delta}}, {z}, all_roles_but(d, {z})});
  }
  for (int parity : {ROLE_P, ROLE_Q}) {
    for (int k = 0; k < n; ++k) {
      plans.push_back({parity == ROLE_P ? "P bad" : "Q bad", s++, {{parity, 200, 32, 0xFF}}, {parity},
                       all_roles_but(d, {parity})});
    }
  }
  plans.push_back({"data 0 and 1 bad at different bytes", s++, {{0, 100, 16, 0xFF}, {1, 2000, 16, 0xFF}}, {},
                   all_roles_but(d, {ROLE_P, ROLE_Q})});
  plans.push_back({"data 0 and 1 bad with syndromes past the data blocks",
                   s++,
                   {{0, 300, 64, 1}, {1, 300, 64, second_error_naming(d + 3)}},
                   {},
                   all_roles_but(d, {ROLE_P, ROLE_Q})});
  plans.push_back({"data 0 and the last bad by the same error: P agrees", s++,
                   {{0, 500, 16, 0xFF}, {d - 1, 500, 16, 0xFF}}, {}, all_roles_but(d, {ROLE_Q})});
  if (d >= 3) {
    plans.push_back({"data 0 and 1 bad with syndromes naming data 2", s++,
                     {{0, 700, 64, 1}, {1, 700, 64, second_error_naming(2)}}, {}, all_roles_but(d, {2})});
  }
  return plans;
}

class Raid6Check : public ::testing::TestWithParam<Raid6CheckCase> {};

TEST_P(Raid6Check, ReportsOrRepairsCorruptedStripes) {
  const Raid6CheckCase& c = GetParam();
  const int n = c.members;
  const int d = n - 2;
  BgRig rig(n);
  ASSERT_TRUE(rig.add_pds(n));
  const int dg = rig.create_group(kvapi::DGM_RAID6, first_pds(n), kvapi::DGIT_FORCE_CLEAN);
  ASSERT_GE(dg, 0);
  const int vd_id = rig.create_vd(dg, 8ull << 20);
  ASSERT_GE(vd_id, 0);
  auto vd = rig.open_vd(dg, vd_id);
  ASSERT_EQ(vd->write(0, vd->blocks()), 0u);

  const std::uint64_t first_stripe = (vd->first_block() + d - 1) / d + 8;
  const std::uint64_t vd_rows = (vd->first_block() + vd->blocks()) / d;
  auto offset_of = [&](std::uint64_t stripe) {
    const std::uint64_t first = stripe * d - vd->first_block();
    return std::to_string(first) + "~" + std::to_string(first + d - 1);
  };
  auto member_of = [&](std::uint64_t stripe, int role) {
    const int p = n - 1 - static_cast<int>(stripe % n);
    if (role == ROLE_P) return p;
    if (role == ROLE_Q) return (p + 1) % n;
    const auto places = testing::data_places(testing::RaidMode::RAID6, static_cast<std::uint32_t>(n),
                                             stripe * d + static_cast<std::uint64_t>(role));
    EXPECT_EQ(places.at(0).block, stripe);
    return static_cast<int>(places.at(0).member);
  };
  auto read_block = [&](int pd, std::uint64_t stripe) {
    std::vector<std::uint8_t> bytes(BLOCK);
    EXPECT_EQ(rig.image(pd)->read(stripe * BLOCK, bytes.data(), BLOCK), 0);
    return bytes;
  };

  std::vector<StripePlan> plans;
  int offline = -1;
  if (c.run == CheckRun::AUTO_FIX) {
    plans = auto_fix_plans(n);
  } else if (c.run == CheckRun::DEGRADED) {
    // The member holding P is offline: Q is the redundancy left to check with.
    plans.push_back({"data 0 bad, P's member offline", 0, {{0, 64, 16, 0xFF}}, {}, all_roles_but(d, {ROLE_Q})});
    offline = member_of(first_stripe, ROLE_P);
    ASSERT_TRUE(rig.edit_pd(offline, "marker", "offline").ok());
    ASSERT_TRUE(rig.reach_state(dg, kvapi::DGS_PARTIALLY_DEGRADED));
  } else {
    plans.push_back({"data 0 bad", 0, {{0, 64, 16, 0xFF}}, {}, all_roles_but(d, {})});
    plans.push_back({"data 1 bad", 3, {{1, 64, 16, 0xFF}}, {}, all_roles_but(d, {})});
  }

  // Every block of the planned stripes before and after the corruption, by role.
  struct Images {
    std::vector<std::vector<std::uint8_t>> before, after;
  };
  std::vector<Images> images(plans.size());
  auto image_of = [&](const std::vector<std::vector<std::uint8_t>>& set, int role) -> const std::vector<std::uint8_t>& {
    return set.at(static_cast<std::size_t>(role + 2));
  };
  for (std::size_t i = 0; i < plans.size(); ++i) {
    const std::uint64_t s = first_stripe + plans[i].stripe;
    for (int role = ROLE_Q; role < d; ++role) images[i].before.push_back(read_block(member_of(s, role), s));
    for (const Hit& h : plans[i].hits) {
      std::vector<std::uint8_t> bytes = read_block(member_of(s, h.role), s);
      for (std::uint32_t b = h.offset; b < h.offset + h.len; ++b) bytes[b] ^= h.delta;
      ASSERT_EQ(rig.image(member_of(s, h.role))->write(s * BLOCK, bytes.data(), BLOCK), 0);
    }
    for (int role = ROLE_Q; role < d; ++role) images[i].after.push_back(read_block(member_of(s, role), s));
  }
  ASSERT_NE(rig.check_parity(dg, vd_rows), "") << "the corruption did not reach the images";

  start_check(rig, dg, c.run == CheckRun::STOP_ON_ERROR ? kvapi::CCP_STOP_ON_ERROR : kvapi::CCP_AUTO_FIX);
  ASSERT_TRUE(rig.pass_until([&] { return !check_running(rig); })) << "the check never ended";
  const auto found = events(rig);
  std::vector<std::string> offsets;
  for (const auto& plan : plans) offsets.push_back(offset_of(first_stripe + plan.stripe));
  if (c.run == CheckRun::STOP_ON_ERROR) {
    EXPECT_EQ(offsets_of(found, EV_CC_VD_FOUND), std::vector<std::string>{offsets[0]});
    EXPECT_EQ(count_of(found, EV_CC_VD_FIXED), 0);
    EXPECT_EQ(count_of(found, EV_CC_STOPPED_ON_ERROR), 1);
  } else {
    std::sort(offsets.begin(), offsets.end());
    EXPECT_EQ(offsets_of(found, EV_CC_VD_FIXED), offsets);
    EXPECT_EQ(count_of(found, EV_CC_VD_FOUND), 0);
    EXPECT_EQ(count_of(found, EV_CC_COMPLETED), 1);
  }

  // Block by block, against the images before the check and the shadow.
  std::set<std::uint64_t> still_bad;  // stripes whose data the check left wrong
  for (std::size_t i = 0; i < plans.size(); ++i) {
    const StripePlan& plan = plans[i];
    const std::uint64_t s = first_stripe + plan.stripe;
    for (int role : plan.restored) {
      const auto now = read_block(member_of(s, role), s);
      EXPECT_EQ(now, image_of(images[i].before, role)) << plan.what << ": role " << role << " not restored";
      if (role >= 0) {
        EXPECT_EQ(now, vd->expected(s * d + static_cast<std::uint64_t>(role) - vd->first_block()))
            << plan.what << ": data " << role << " is not the shadow's";
      }
    }
    for (int role : plan.untouched) {
      EXPECT_EQ(read_block(member_of(s, role), s), image_of(images[i].after, role))
          << plan.what << ": role " << role << " was written";
    }
    for (const Hit& h : plan.hits) {
      if (h.role >= 0 && std::find(plan.restored.begin(), plan.restored.end(), h.role) == plan.restored.end())
        still_bad.insert(s);
    }
  }

  // The parity of every stripe matches its data again (on a degraded group the
  // redundancy left, read without the offline member).
  if (c.run == CheckRun::STOP_ON_ERROR) {
    EXPECT_NE(rig.check_parity(dg, vd_rows), "") << "a stop-on-error check repaired";
  } else {
    const auto ms = rig.members(dg);
    const auto report = testing::check_redundancy(
        testing::RaidMode::RAID6, static_cast<std::uint32_t>(n), vd_rows,
        [&](std::uint32_t member, std::uint64_t block, std::uint8_t* out) {
          return static_cast<int>(member) != offline && ms[member].image->read(block * BLOCK, out, BLOCK) == 0;
        });
    EXPECT_TRUE(report.bad_rows.empty()) << report.bad_rows.size() << " bad stripes; first: " << report.first_problem;
  }
  // Every VD block outside the stripes left bad reads back as written.
  std::uint64_t from = 0;
  for (std::uint64_t s : still_bad) {
    const std::uint64_t first = s * d - vd->first_block();
    EXPECT_EQ(vd->verify(from, first - from), "");
    from = first + d;
  }
  EXPECT_EQ(vd->verify(from, vd->blocks() - from), "");
  for (int pd = 0; pd < n; ++pd) {
    if (pd != offline) {
      EXPECT_EQ(rig.describe_pd(pd).state(), kvapi::PDS_ONLINE) << "PD" << pd;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Check, Raid6Check,
    ::testing::Values(Raid6CheckCase{"Of4AutoFix", 4, CheckRun::AUTO_FIX}, Raid6CheckCase{"Of6AutoFix", 6, CheckRun::AUTO_FIX},
                      Raid6CheckCase{"Of4Degraded", 4, CheckRun::DEGRADED}, Raid6CheckCase{"Of6Degraded", 6, CheckRun::DEGRADED},
                      Raid6CheckCase{"Of4StopOnError", 4, CheckRun::STOP_ON_ERROR},
                      Raid6CheckCase{"Of6StopOnError", 6, CheckRun::STOP_ON_ERROR}),
    [](const ::testing::TestParamInfo<Raid6CheckCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace kavro::bg_testing
