/*
 * Converts the header of a drive's configuration copy between a struct and its fixed little-endian
 * bytes, and decides whether a header and its copy can be believed. KavroConfig::save builds one
 * header with make_meta_header and hands it to each eligible drive. For reading, meta_header_check
 * judges the raw bytes, meta_copy_size tells how long the copy is, and meta_copy_check compares
 * the copy with the header. A non-zero Reserved_1 marks the older format in all three.
 */
#include "kavro/storage/meta_header.h"

#include <cstring>

#include <zlib.h>

#include "kavro/byte_order.h"

namespace kavro::storage {

// The regions adjoin: the header fills bytes 0 to 4095 and the copy may use the 2 MiB after it.
// The second size is also the limit that save and meta_header_check apply.
const MetaRegion META_REGIONS[META_REGION_COUNT] = {
    {"KAVRO_META_HEADER", 0, 4096},
    {"KAVRO_META_CONFIG", 4096, 0x200000},
};

uint32_t meta_crc32(const void* data, size_t len) {
  uLong crc = crc32(0L, Z_NULL, 0);
  const auto* p = static_cast<const Bytef*>(data);
  // zlib takes at most 4 GiB a call; the copy is far smaller, but stay exact.
  while (len > 0) {
    const uInt chunk = len > 0x40000000u ? 0x40000000u : static_cast<uInt>(len);
    crc = crc32(crc, p, chunk);
    p += chunk;
    len -= chunk;
  }
  return static_cast<uint32_t>(crc);
}

// Each field goes to a fixed offset, so struct padding and host byte order never reach the drive.
// meta_header_from_bytes must use the same offsets.
void meta_header_to_bytes(const KavroMetaHeader& h, uint8_t out[KAVRO_META_HEADER_SIZE]) {
  std::memset(out, 0, KAVRO_META_HEADER_SIZE);
  std::memcpy(out, h.Magic, 16);
  put_le32(out + 16, h.Reserved_1);
  put_le32(out + 20, h.Reserved_2);
  put_le64(out + 24, h.Version);
  put_le64(out + 32, h.Timestamp);
  put_le64(out + 40, h.UuidLow);
  put_le64(out + 48, h.UuidHigh);
  put_le32(out + 56, h.KavroConfSize);
  put_le32(out + 60, h.KavroConfCrc);
  put_le32(out + 64, h.HeaderCrc);
  std::memcpy(out + 68, h.Rsvd, sizeof(h.Rsvd));
}

KavroMetaHeader meta_header_from_bytes(const uint8_t in[KAVRO_META_HEADER_SIZE]) {
  KavroMetaHeader h{};
  std::memcpy(h.Magic, in, 16);
  h.Reserved_1 = get_le32(in + 16);
  h.Reserved_2 = get_le32(in + 20);
  h.Version = get_le64(in + 24);
  h.Timestamp = get_le64(in + 32);
  h.UuidLow = get_le64(in + 40);
  h.UuidHigh = get_le64(in + 48);
  h.KavroConfSize = get_le32(in + 56);
  h.KavroConfCrc = get_le32(in + 60);
  h.HeaderCrc = get_le32(in + 64);
  std::memcpy(h.Rsvd, in + 68, sizeof(h.Rsvd));
  return h;
}

KavroMetaHeader make_meta_header(uint64_t uuid_low, uint64_t uuid_high, const std::string& conf,
                                 uint64_t timestamp) {
  KavroMetaHeader h{};
  std::memcpy(h.Magic, KAVRO_META_MAGIC, 16);
  h.Version = KAVRO_META_VERSION;
  h.Timestamp = timestamp;
  h.UuidLow = uuid_low;
  h.UuidHigh = uuid_high;
  h.KavroConfSize = static_cast<uint32_t>(conf.size());
  h.KavroConfCrc = meta_crc32(conf.data(), conf.size());
  uint8_t bytes[KAVRO_META_HEADER_SIZE];
  meta_header_to_bytes(h, bytes);
  // Covers bytes 0 to 63, which is all that precedes HeaderCrc at offset 64, so it must come after
  // every other field is set. Rsvd, from byte 68, is not covered.
  h.HeaderCrc = meta_crc32(bytes, 64);
  return h;
}

MetaHeaderCheck meta_header_check(const uint8_t bytes[KAVRO_META_HEADER_SIZE]) {
  if (std::memcmp(bytes, KAVRO_META_MAGIC, 16) != 0) return MetaHeaderCheck::BAD_MAGIC;
  const KavroMetaHeader h = meta_header_from_bytes(bytes);
  const uint64_t region = META_REGIONS[META_REGION_CONFIG].size;
  // Tested before version and checksum because the older format is accepted without either; here
  // Reserved_1 itself holds the copy's size.
  if (h.Reserved_1 != 0) {
    return h.Reserved_1 > region ? MetaHeaderCheck::BAD_SIZE : MetaHeaderCheck::OLD_FORMAT;
  }
  if (h.Version != KAVRO_META_VERSION) return MetaHeaderCheck::BAD_VERSION;
  if (meta_crc32(bytes, 64) != h.HeaderCrc) return MetaHeaderCheck::BAD_CHECKSUM;
  if (h.KavroConfSize == 0 || h.KavroConfSize > region) return MetaHeaderCheck::BAD_SIZE;
  return MetaHeaderCheck::OK;
}

uint32_t meta_copy_size(const KavroMetaHeader& h) {
  return h.Reserved_1 != 0 ? h.Reserved_1 : h.KavroConfSize;
}

bool meta_copy_check(const KavroMetaHeader& h, const std::string& copy) {
  // A short or overlong read fails here for both formats; for the older one it is the only test.
  if (copy.size() != meta_copy_size(h)) return false;
  if (h.Reserved_1 != 0) return true;  // the older format carries no checksum
  return meta_crc32(copy.data(), copy.size()) == h.KavroConfCrc;
}

}  // namespace kavro::storage
