/*
 * Checks the metadata header format from the outside: expected bytes and checksums are built by
 * hand or with zlib and compared with what the header functions produce. Headers are made from a
 * config copy, turned into 4096 bytes, validated as raw bytes and only then parsed back. The
 * config copy is checked separately against the parsed header. Damaged and old-format buffers go
 * through the same validation to pin which result each yields.
 */
#include "kavro/storage/meta_header.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <vector>

namespace kavro::storage {
namespace {

// Takes the reference checksum from zlib rather than meta_crc32, so an error in the code under
// test cannot cancel itself out in the expected values.
uint32_t zcrc(const void* p, size_t n) {
  return static_cast<uint32_t>(crc32(0L, static_cast<const Bytef*>(p), static_cast<uInt>(n)));
}

// 0xCBF43926 is the standard check value of CRC-32 for these nine digits; the second case fixes
// the result for zero-length input.
TEST(MetaCrc, IsIeeeCrc32) {
  EXPECT_EQ(meta_crc32("123456789", 9), 0xCBF43926u);
  EXPECT_EQ(meta_crc32("", 0), 0u);
}

TEST(MetaRegions, HeaderThenTwoMiBCopy) {
  EXPECT_STREQ(META_REGIONS[0].name, "KAVRO_META_HEADER");
  EXPECT_EQ(META_REGIONS[0].offset, 0u);
  EXPECT_EQ(META_REGIONS[0].size, 4096u);
  EXPECT_STREQ(META_REGIONS[1].name, "KAVRO_META_CONFIG");
  EXPECT_EQ(META_REGIONS[1].offset, 4096u);
  EXPECT_EQ(META_REGIONS[1].size, 0x200000u);
}

TEST(MetaHeader, BytesOfASaveHeader) {
  const std::string conf = "\x50\x01\x70\x02";  // any bytes stand for the serialized config
  const KavroMetaHeader h =
      make_meta_header(0x1122334455667788ULL, 0x99AABBCCDDEEFF00ULL, conf, 0x5F5E1000ULL);
  uint8_t got[KAVRO_META_HEADER_SIZE];
  meta_header_to_bytes(h, got);

  // Expected bytes written out by hand from the format table.
  std::vector<uint8_t> want(4096, 0);
  const char magic[] = "KavroTech Magic";
  std::memcpy(want.data(), magic, 16);  // 15 characters and the NUL
  want[24] = 1;                         // Version 1
  // Multi-byte fields are little-endian, so 0x5F5E1000 is stored as 00 10 5E 5F. The upper four
  // bytes of the value stay zero from the vector's fill.
  const uint8_t ts[] = {0x00, 0x10, 0x5E, 0x5F};
  std::memcpy(&want[32], ts, 4);
  const uint8_t lo[] = {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
  const uint8_t hi[] = {0x00, 0xFF, 0xEE, 0xDD, 0xCC, 0xBB, 0xAA, 0x99};
  std::memcpy(&want[40], lo, 8);
  std::memcpy(&want[48], hi, 8);
  want[56] = 4;  // KavroConfSize
  const uint32_t ccrc = zcrc(conf.data(), conf.size());
  for (int i = 0; i < 4; ++i) want[60 + i] = static_cast<uint8_t>(ccrc >> (8 * i));
  // Must come after every field in bytes 0 to 63 is set, the config CRC at 60 included. The result
  // goes to byte 64, just outside the range it covers.
  const uint32_t hcrc = zcrc(want.data(), 64);
  for (int i = 0; i < 4; ++i) want[64 + i] = static_cast<uint8_t>(hcrc >> (8 * i));

  EXPECT_EQ(std::vector<uint8_t>(got, got + 4096), want);
  EXPECT_EQ(meta_header_check(got), MetaHeaderCheck::OK);
  const KavroMetaHeader back = meta_header_from_bytes(got);
  EXPECT_EQ(back.UuidLow, 0x1122334455667788ULL);
  EXPECT_EQ(back.UuidHigh, 0x99AABBCCDDEEFF00ULL);
  EXPECT_EQ(back.HeaderCrc, hcrc);
  EXPECT_TRUE(meta_copy_check(back, conf));
}

struct Corruption {
  const char* name;
  size_t offset;
  uint8_t value;
  bool recrc;  // recompute the header CRC after the change
  MetaHeaderCheck want;
};

TEST(MetaHeader, ValidatesBeforeAnyoneParses) {
  const std::string conf(1000, 'x');
  const Corruption cases[] = {
      {"magic first byte", 0, 'k', false, MetaHeaderCheck::BAD_MAGIC},
      {"magic NUL byte", 15, '!', false, MetaHeaderCheck::BAD_MAGIC},
      {"version 2", 24, 2, true, MetaHeaderCheck::BAD_VERSION},
      {"uuid bit flipped", 41, 0x55, false, MetaHeaderCheck::BAD_CHECKSUM},
      {"header crc", 64, 0x00, false, MetaHeaderCheck::BAD_CHECKSUM},
      {"size above 2 MiB", 58, 0x21, true, MetaHeaderCheck::BAD_SIZE},  // 0x2103E8
      {"rsvd bytes are not covered", 100, 0xAB, false, MetaHeaderCheck::OK},
  };
  for (const auto& c : cases) {
    uint8_t b[KAVRO_META_HEADER_SIZE];
    meta_header_to_bytes(make_meta_header(1, 2, conf, 3), b);
    // The stored CRC is not known to the table, so its low byte is inverted, which is certain to
    // change it; the table's value is ignored for this case.
    if (c.name == std::string("header crc")) b[c.offset] ^= 0xFF;
    else b[c.offset] = c.value;
    if (c.recrc) {
      const uint32_t crc = zcrc(b, 64);
      for (int i = 0; i < 4; ++i) b[64 + i] = static_cast<uint8_t>(crc >> (8 * i));
    }
    EXPECT_EQ(meta_header_check(b), c.want) << c.name;
  }
}

TEST(MetaHeader, OldFormatCarriesOnlyTheSize) {
  uint8_t b[KAVRO_META_HEADER_SIZE] = {};
  std::memcpy(b, KAVRO_META_MAGIC, 16);
  // Reserved_1 starts at byte 16 and is little-endian, so 0x10 in byte 17 means 0x1000. For this
  // format the copy check accepts 4096 zero bytes and refuses 4095, with no CRC set up.
  b[17] = 0x10;  // Reserved_1 = 4096
  b[24] = 0x77;  // garbage version and CRCs do not matter
  EXPECT_EQ(meta_header_check(b), MetaHeaderCheck::OLD_FORMAT);
  const KavroMetaHeader h = meta_header_from_bytes(b);
  EXPECT_EQ(meta_copy_size(h), 4096u);
  EXPECT_TRUE(meta_copy_check(h, std::string(4096, '\0')));
  EXPECT_FALSE(meta_copy_check(h, std::string(4095, '\0')));
  b[18] = 0x30;  // Reserved_1 = 0x301000: beyond the region
  EXPECT_EQ(meta_header_check(b), MetaHeaderCheck::BAD_SIZE);
}

TEST(MetaHeader, CopyCrcMismatchIsRejected) {
  const std::string conf = "abcdef";
  const KavroMetaHeader h = make_meta_header(1, 2, conf, 3);
  EXPECT_TRUE(meta_copy_check(h, conf));
  // Same length as the original, so only the CRC can tell the two apart.
  EXPECT_FALSE(meta_copy_check(h, "abcdeg"));
  EXPECT_FALSE(meta_copy_check(h, "abcde"));
}

}  // namespace
}  // namespace kavro::storage
