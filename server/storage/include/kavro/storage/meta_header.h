#pragma once
// On-drive metadata format, shared with kavroctl's restore.
//
// The metadata area of a drive starts right behind its usable sectors
// (byte nr_sects * 512). Region 0 holds the 4096-byte KavroMetaHeader, region
// 1 (at 4096, at most 2 MiB) the serialized KavroConfig. All integers are
// little-endian; CRCs are zlib crc32 started from 0.
//
// Readers must validate a header (magic, version, header CRC) and the copy's
// size and CRC before they parse anything behind it: meta_header_check and
// meta_copy_check do exactly that.
#include <cstddef>
#include <cstdint>
#include <string>

namespace kavro::storage {

constexpr size_t KAVRO_META_HEADER_SIZE = 4096;
constexpr uint64_t KAVRO_META_VERSION = 1;
// The disk kinds keep this much behind their usable sectors for metadata.
constexpr uint64_t KAVRO_META_AREA_SIZE = 64ull << 20;
// "KavroTech Magic" and its NUL: all 16 bytes are compared.
constexpr char KAVRO_META_MAGIC[16] = "KavroTech Magic";

struct MetaRegion {
  const char* name;
  uint64_t offset;  // from the start of the metadata area
  uint64_t size;    // bytes
};

constexpr int META_REGION_HEADER = 0;
constexpr int META_REGION_CONFIG = 1;
constexpr int META_REGION_COUNT = 2;
extern const MetaRegion META_REGIONS[META_REGION_COUNT];

// In-memory image of the header; the layout equals the on-drive bytes on a
// little-endian host, but code converts through the two functions below.
struct KavroMetaHeader {
  char Magic[16];
  uint32_t Reserved_1;  // non-zero: older format, holds the copy's size, no CRC valid
  uint32_t Reserved_2;
  uint64_t Version;
  uint64_t Timestamp;  // seconds since 1970 UTC
  uint64_t UuidLow;
  uint64_t UuidHigh;
  uint32_t KavroConfSize;
  uint32_t KavroConfCrc;
  uint32_t HeaderCrc;  // over bytes 0..63
  uint8_t Rsvd[4028];
};
static_assert(sizeof(KavroMetaHeader) == KAVRO_META_HEADER_SIZE);
static_assert(offsetof(KavroMetaHeader, Reserved_1) == 16);
static_assert(offsetof(KavroMetaHeader, Version) == 24);
static_assert(offsetof(KavroMetaHeader, Timestamp) == 32);
static_assert(offsetof(KavroMetaHeader, UuidLow) == 40);
static_assert(offsetof(KavroMetaHeader, UuidHigh) == 48);
static_assert(offsetof(KavroMetaHeader, KavroConfSize) == 56);
static_assert(offsetof(KavroMetaHeader, KavroConfCrc) == 60);
static_assert(offsetof(KavroMetaHeader, HeaderCrc) == 64);
static_assert(offsetof(KavroMetaHeader, Rsvd) == 68);

uint32_t meta_crc32(const void* data, size_t len);

// The header a save writes in front of `conf` (the serialized configuration).
KavroMetaHeader make_meta_header(uint64_t uuid_low, uint64_t uuid_high, const std::string& conf,
                                 uint64_t timestamp);

void meta_header_to_bytes(const KavroMetaHeader& h, uint8_t out[KAVRO_META_HEADER_SIZE]);
KavroMetaHeader meta_header_from_bytes(const uint8_t in[KAVRO_META_HEADER_SIZE]);

// Outcome of validating header bytes read from a drive.
enum class MetaHeaderCheck {
  OK,            // current format, magic, version and header CRC good
  OLD_FORMAT,    // magic good, Reserved_1 gives the copy size, nothing else to check
  BAD_MAGIC,
  BAD_VERSION,
  BAD_CHECKSUM,
  BAD_SIZE,      // the copy size is 0 or larger than the config region
};
MetaHeaderCheck meta_header_check(const uint8_t bytes[KAVRO_META_HEADER_SIZE]);
// Byte size of the copy that a validated header announces.
uint32_t meta_copy_size(const KavroMetaHeader& h);
// True when `copy` matches the header's size and (current format) CRC.
bool meta_copy_check(const KavroMetaHeader& h, const std::string& copy);

}  // namespace kavro::storage
