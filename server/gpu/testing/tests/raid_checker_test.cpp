#include "kavro/gpu/testing/raid_checker.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>

using namespace kavro::testing;

namespace {

// Members as 4 KiB blocks in memory; a block never written reads as zeros.
struct Members {
  uint32_t n;
  std::map<std::pair<uint32_t, uint64_t>, std::vector<uint8_t>> blocks;
  std::vector<bool> gone;
  explicit Members(uint32_t count) : n(count), gone(count, false) {}
  void fill(uint32_t member, uint64_t block, uint8_t value) {
    blocks[{member, block}] = std::vector<uint8_t>(RAID_BLOCK, value);
  }
  MemberReader reader() {
    return [this](uint32_t m, uint64_t b, uint8_t* out) {
      if (gone[m]) return false;
      auto it = blocks.find({m, b});
      if (it == blocks.end())
        std::memset(out, 0, RAID_BLOCK);
      else
        std::memcpy(out, it->second.data(), RAID_BLOCK);
      return true;
    };
  }
};

}  // namespace

TEST(RaidChecker, PlacesFollowTheLayout) {
  struct Case {
    RaidMode mode;
    uint32_t n;
    uint64_t g;
    std::vector<std::pair<uint32_t, uint64_t>> want;
  };
  const Case cases[] = {
      {RaidMode::RAID0, 3, 4, {{1, 1}}},
      {RaidMode::RAID1, 2, 5, {{0, 5}, {1, 5}}},
      {RaidMode::RAID10, 4, 0, {{0, 0}, {3, 0}}},
      {RaidMode::RAID10, 4, 1, {{1, 0}, {2, 0}}},
      {RaidMode::RAID10, 6, 7, {{1, 2}, {4, 2}}},
      // RAID5 of 3: stripe 0 has P on member 2, data 0 and 1 on members 0 and 1;
      // stripe 1 has P on member 1, data 0 on member 2, data 1 on member 0.
      {RaidMode::RAID5, 3, 0, {{0, 0}}},
      {RaidMode::RAID5, 3, 1, {{1, 0}}},
      {RaidMode::RAID5, 3, 2, {{2, 1}}},
      {RaidMode::RAID5, 3, 3, {{0, 1}}},
      // RAID6 of 4: stripe 0 has P on 3, Q on 0, data on 1 and 2; stripe 1 P on 2, Q on 3, data on 0 and 1.
      {RaidMode::RAID6, 4, 0, {{1, 0}}},
      {RaidMode::RAID6, 4, 1, {{2, 0}}},
      {RaidMode::RAID6, 4, 2, {{0, 1}}},
      {RaidMode::RAID6, 4, 3, {{1, 1}}},
  };
  for (const Case& c : cases) {
    auto got = data_places(c.mode, c.n, c.g);
    ASSERT_EQ(got.size(), c.want.size()) << "g=" << c.g;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].member, c.want[i].first) << "n=" << c.n << " g=" << c.g;
      EXPECT_EQ(got[i].block, c.want[i].second) << "n=" << c.n << " g=" << c.g;
    }
  }
}

// The stripes of the cases above: P (and Q) where their comments put them.
TEST(RaidChecker, ParityPlacesFollowTheLayout) {
  using Places = std::vector<std::pair<uint32_t, uint64_t>>;
  auto places = [](RaidMode mode, uint32_t n, uint64_t g) {
    Places out;
    for (const auto& p : parity_places(mode, n, g)) out.push_back({p.member, p.block});
    return out;
  };
  EXPECT_EQ(places(RaidMode::RAID5, 3, 1), (Places{{2, 0}}));
  EXPECT_EQ(places(RaidMode::RAID5, 3, 3), (Places{{1, 1}}));
  EXPECT_EQ(places(RaidMode::RAID6, 4, 0), (Places{{3, 0}, {0, 0}}));
  EXPECT_EQ(places(RaidMode::RAID6, 4, 3), (Places{{2, 1}, {3, 1}}));
  EXPECT_TRUE(places(RaidMode::RAID1, 2, 5).empty());
  EXPECT_TRUE(places(RaidMode::RAID10, 4, 1).empty());
}

TEST(RaidChecker, FieldProducts) {
  EXPECT_EQ(gf_mul_slow(2, 0x80), 0x1D);
  EXPECT_EQ(gf_mul_slow(0x8E, 2), 0x01);
  EXPECT_EQ(gf_mul_slow(4, 0x80), 0x3A);
  EXPECT_EQ(gf_mul_slow(0, 0x55), 0x00);
}

TEST(RaidChecker, Raid6RowWithRightParityPassesAndAWrongQIsFound) {
  // Row 0 of RAID6 of 4: D0 = 01 on member 1, D1 = 80 on member 2,
  // P = 81 on member 3, Q = 1*01 ^ 2*80 = 01 ^ 1D = 1C on member 0.
  Members m(4);
  m.fill(1, 0, 0x01);
  m.fill(2, 0, 0x80);
  m.fill(3, 0, 0x81);
  m.fill(0, 0, 0x1C);
  auto ok = check_redundancy(RaidMode::RAID6, 4, 2, m.reader());  // row 1 all zeros is consistent too
  EXPECT_EQ(ok.rows_checked, 2u);
  EXPECT_TRUE(ok.bad_rows.empty()) << ok.first_problem;

  m.blocks[{0, 0}][100] ^= 0x04;
  auto bad = check_redundancy(RaidMode::RAID6, 4, 2, m.reader());
  EXPECT_EQ(bad.bad_rows, std::vector<uint64_t>{0});
  EXPECT_EQ(bad.first_problem, "Q on member 0 is wrong at row 0");

  m.gone[0] = true;  // with Q gone only P is judged, and P is right
  EXPECT_TRUE(check_redundancy(RaidMode::RAID6, 4, 2, m.reader()).bad_rows.empty());
}

TEST(RaidChecker, Raid6WithOneMemberGoneIsCheckedOnTheSyndromeLeft) {
  // The same row 0 of RAID6 of 4: Q = 1C on 0, D0 = 01 on 1, D1 = 80 on 2, P = 81 on 3.
  struct Case {
    uint32_t gone;
    uint32_t corrupt;  // member whose block gets one bit flipped; 4: none
    std::string problem;
  };
  const Case cases[] = {
      {1, 4, ""},                                      // D0 rebuilt from P (81 ^ 80) and Q agrees
      {1, 0, "Q on member 0 is wrong at row 0"},       // D0 rebuilt, Q does not match
      {1, 2, "Q on member 0 is wrong at row 0"},       // a wrong D1 makes the rebuilt D0 wrong too
      {3, 1, "Q on member 0 is wrong at row 0"},       // P gone: Q alone finds the wrong data
      {0, 3, "P on member 3 is wrong at row 0"},       // Q gone: P alone
      {2, 3, "Q on member 0 is wrong at row 0"},       // a wrong P rebuilds a wrong D1
  };
  for (const Case& c : cases) {
    Members m(4);
    m.fill(1, 0, 0x01);
    m.fill(2, 0, 0x80);
    m.fill(3, 0, 0x81);
    m.fill(0, 0, 0x1C);
    if (c.corrupt < 4) m.blocks[{c.corrupt, 0}][7] ^= 0x10;
    m.gone[c.gone] = true;
    auto report = check_redundancy(RaidMode::RAID6, 4, 1, m.reader());
    EXPECT_EQ(report.rows_checked, 1u);
    EXPECT_EQ(report.first_problem, c.problem) << "gone " << c.gone << ", corrupt " << c.corrupt;
  }

  // Two gone in RAID6, or one in RAID5: no redundancy left, nothing to judge.
  Members two(4);
  two.fill(3, 0, 0x55);  // P wrong
  two.gone[0] = two.gone[1] = true;
  EXPECT_TRUE(check_redundancy(RaidMode::RAID6, 4, 1, two.reader()).bad_rows.empty());
  Members r5(3);
  r5.fill(2, 0, 0x55);  // P of row 0 wrong
  r5.gone[0] = true;
  EXPECT_TRUE(check_redundancy(RaidMode::RAID5, 3, 1, r5.reader()).bad_rows.empty());
}

TEST(RaidChecker, Raid5WrongParityAndMirrorsThatDiffer) {
  Members r5(3);
  r5.fill(0, 1, 0x0F);  // row 1: P on member 1, data on 2 and 0
  r5.fill(2, 1, 0xF0);
  r5.fill(1, 1, 0xFE);  // should be FF
  auto report = check_redundancy(RaidMode::RAID5, 3, 3, r5.reader());
  EXPECT_EQ(report.bad_rows, std::vector<uint64_t>{1});
  EXPECT_EQ(report.first_problem, "P on member 1 is wrong at row 1");

  Members r1(3);
  r1.fill(0, 2, 0x11);
  r1.fill(1, 2, 0x11);
  r1.fill(2, 2, 0x12);
  EXPECT_EQ(check_redundancy(RaidMode::RAID1, 3, 4, r1.reader()).bad_rows, std::vector<uint64_t>{2});
  r1.gone[2] = true;  // the stale copy is missing: the readable ones agree
  EXPECT_TRUE(check_redundancy(RaidMode::RAID1, 3, 4, r1.reader()).bad_rows.empty());

  Members r10(4);
  r10.fill(1, 0, 0x22);  // pair 1 is members 1 and 2
  r10.fill(2, 0, 0x23);
  auto pairs = check_redundancy(RaidMode::RAID10, 4, 1, r10.reader());
  EXPECT_EQ(pairs.first_problem, "pair 1 differs at row 0");
}
