// The shadow must catch what the suite is there to catch: a block that no
// write made (torn, shifted or foreign), and an acknowledged write read back
// older; and must let through exactly what a promise allows.
#include "vd_shadow.h"

#include <gtest/gtest.h>

#include <vector>

using kavro::faults::BLOCK;
using kavro::faults::VdShadow;

TEST(VdShadow, ANeverWrittenDriveReadsZerosAndNothingElse) {
  VdShadow shadow(8, 1);
  std::vector<std::uint8_t> data(2 * BLOCK, 0);
  EXPECT_EQ(shadow.check(3, 2, data.data()), "");
  data[BLOCK + 100] = 1;
  EXPECT_NE(shadow.check(3, 2, data.data()).find("block 4: wrong data"), std::string::npos);
}

TEST(VdShadow, AnAcknowledgedWriteIsTheOnlyThingToReadBack) {
  VdShadow shadow(8, 2);
  std::vector<std::uint8_t> first(2 * BLOCK), second(BLOCK);
  const auto g1 = shadow.next_generation();
  shadow.fill(2, 2, g1, first.data());
  shadow.acknowledged(2, 2, g1);
  EXPECT_EQ(shadow.check(2, 2, first.data()), "");
  const auto g2 = shadow.next_generation();
  shadow.fill(3, 1, g2, second.data());
  shadow.acknowledged(3, 1, g2);
  // Block 3 read back as the first write: the second, acknowledged, was lost.
  EXPECT_NE(shadow.check(3, 1, first.data() + BLOCK).find("an acknowledged write was lost"), std::string::npos);
  std::vector<std::uint8_t> zeros(BLOCK, 0);
  EXPECT_NE(shadow.check(2, 1, zeros.data()), "");
  // The pattern names its block: the right bytes at the wrong place are wrong.
  EXPECT_NE(shadow.check(2, 1, second.data()).find("wrong data"), std::string::npos);
  // A block whose halves come from two writes is no block any write made.
  std::vector<std::uint8_t> torn(second);
  std::copy(first.begin() + BLOCK + BLOCK / 2, first.begin() + 2 * BLOCK, torn.begin() + BLOCK / 2);
  EXPECT_NE(shadow.check(3, 1, torn.data()).find("wrong data"), std::string::npos);
}

TEST(VdShadow, AnUnacknowledgedWriteMayOrMayNotBeThere) {
  VdShadow shadow(8, 3);
  std::vector<std::uint8_t> a(BLOCK), b(BLOCK), c(BLOCK), zeros(BLOCK, 0);
  const auto ga = shadow.next_generation();
  shadow.fill(1, 1, ga, a.data());
  shadow.acknowledged(1, 1, ga);
  const auto gb = shadow.next_generation();
  shadow.fill(1, 1, gb, b.data());
  shadow.unacknowledged(1, 1, gb);
  EXPECT_EQ(shadow.check(1, 1, a.data()), "");
  EXPECT_EQ(shadow.check(1, 1, b.data()), "");
  EXPECT_NE(shadow.check(1, 1, zeros.data()), "");  // older than the acknowledged write
  EXPECT_TRUE(shadow.uncertain(1));

  const auto gc = shadow.next_generation();
  shadow.fill(5, 1, gc, c.data());
  shadow.acknowledged(5, 1, gc);
  EXPECT_NE(shadow.check(5, 1, zeros.data()), "");  // an acknowledged write is never lost
  EXPECT_EQ(shadow.check(5, 1, c.data()), "");
  std::vector<std::uint8_t> c_at_1(BLOCK);
  shadow.fill(1, 1, gc, c_at_1.data());
  EXPECT_NE(shadow.check(1, 1, c_at_1.data()).find("never written here"), std::string::npos);
}
