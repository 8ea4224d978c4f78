/*
 * Checks the put and get functions of both byte orders one byte into a buffer, against literal
 * patterns. Nothing is checked by a round trip, so a mistake that store and load share still
 * shows.
 */
#include "kavro/byte_order.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace kavro {
namespace {

using Bytes = std::array<std::uint8_t, 10>;

// Every value is stored one byte into a buffer of 0xEE so that a store that
// runs past its width, or one that assumes alignment, shows.
TEST(ByteOrder, StoresTheStatedOrderAndTouchesOnlyItsWidth) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*store)(std::uint8_t*);
    Bytes want;
  } cases[] = {
      {"le16", [](std::uint8_t* p) { put_le16(p, 0x1234); },
       {0xEE, 0x34, 0x12, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}},
      {"le32", [](std::uint8_t* p) { put_le32(p, 0x12345678u); },
       {0xEE, 0x78, 0x56, 0x34, 0x12, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}},
      {"le64", [](std::uint8_t* p) { put_le64(p, 0x0102030405060708ull); },
       {0xEE, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0xEE}},
      {"be16", [](std::uint8_t* p) { put_be16(p, 0x1234); },
       {0xEE, 0x12, 0x34, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}},
      {"be32", [](std::uint8_t* p) { put_be32(p, 0x12345678u); },
       {0xEE, 0x12, 0x34, 0x56, 0x78, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}},
      {"be64", [](std::uint8_t* p) { put_be64(p, 0x0102030405060708ull); },
       {0xEE, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0xEE}},
  };
  for (const auto& c : cases) {
    Bytes b;
    b.fill(0xEE);
    c.store(b.data() + 1);
    // Comparing the whole array checks the guard bytes too: le16 may change bytes 1 and 2 only,
    // le64 bytes 1 to 8, leaving 0 and 9 at 0xEE.
    EXPECT_EQ(b, c.want) << c.name;
  }
}

TEST(ByteOrder, LoadsTheStatedOrderWithHighBitsSet) {
  // Each byte is distinct and has its top bit set, so both a swapped order and a sign extension
  // would change the result.
  const std::uint8_t b[] = {0xEE, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8};
  EXPECT_EQ(get_le16(b + 1), 0xF2F1u);
  EXPECT_EQ(get_le32(b + 1), 0xF4F3F2F1u);
  EXPECT_EQ(get_le64(b + 1), 0xF8F7F6F5F4F3F2F1ull);
  EXPECT_EQ(get_be16(b + 1), 0xF1F2u);
  EXPECT_EQ(get_be32(b + 1), 0xF1F2F3F4u);
  EXPECT_EQ(get_be64(b + 1), 0xF1F2F3F4F5F6F7F8ull);
}

}  // namespace
}  // namespace kavro
