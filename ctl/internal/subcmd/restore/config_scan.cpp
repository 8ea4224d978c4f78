/*
 * Looks on a disk for a stored configuration and returns it only if every check passes. scan_disk
 * opens the disk, queries its size, has metadata_offset work out where the header lies and seeks
 * there. It then reads the header and, from the position where that read ended, the configuration,
 * so nothing may move the file position in between. The size field is used only after the header's
 * magic and checksum match, and the bytes are decoded only after their own checksum matches.
 * newest_config later picks among the results of several disks.
 */
#include "internal/subcmd/restore/config_scan.h"

#include "internal/windowslib/windowslib.h"
#include "kavro/storage/meta_header.h"

#include <fmt/format.h>

#include <climits>
#include <cstring>
#include <ctime>
#include <ostream>

namespace kavroctl::subcmd {

namespace {

using kavro::storage::KAVRO_META_HEADER_SIZE;

constexpr uint64_t ALIGN = 4096;
constexpr uint64_t META_AREA = 64ull << 20;
constexpr char MAGIC_TEXT[] = "KavroTech Magic";

}  // namespace

bool metadata_offset(uint64_t blocks, uint32_t block_length, int64_t& offset) {
  if (block_length == 0) return false;
  const uint64_t bl = block_length;
  // Whole 4 KiB of blocks; a block larger than that is its own unit.
  uint64_t unit = ALIGN / bl;
  if (unit == 0) unit = 1;
  // With 512-byte blocks the unit is 8, so 1000003 blocks are rounded down to 1000000.
  const uint64_t rounded = blocks - blocks % unit;
  const uint64_t meta_blocks = META_AREA / bl;
  // Dividing the limit instead of multiplying the size makes the test itself free of overflow, and
  // the signed product below then fits.
  if (rounded > static_cast<uint64_t>(INT64_MAX) / bl) return false;
  offset = (static_cast<int64_t>(rounded) - static_cast<int64_t>(meta_blocks)) * static_cast<int64_t>(bl);
  return true;
}

std::string uuid_text(const uint8_t b[16]) {
  std::string hex;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) hex += '-';
    hex += fmt::format("{:02x}", b[i]);
  }
  return hex;
}

std::optional<KavroConfigInfo> scan_disk(const std::string& name, std::ostream& out, std::ostream& err) {
  windowslib::DiskHandle disk;
  if (auto why = disk.open(name); !why.empty()) {
    err << fmt::format("Skip {}: CreateFile() failed: {}\n", name, why);
    return std::nullopt;
  }
  uint64_t blocks = 0;
  uint32_t block_length = 0;
  if (auto why = windowslib::query_disk_size_by_handle(disk, blocks, block_length); !why.empty()) {
    out << fmt::format("IOCTL_STORAGE_READ_CAPACITY failed. errmsg={}\n", why);
    err << fmt::format("Skip {}: QueryDiskSizeByHandle() failed: {}\n", name, why);
    return std::nullopt;
  }
  int64_t offset = 0;
  if (!metadata_offset(blocks, block_length, offset)) return std::nullopt;
  if (auto why = windowslib::seek_file(disk, offset); !why.empty()) {
    err << fmt::format("Skip {}: SeekFile() failed: {}\n", name, why);
    return std::nullopt;
  }
  uint8_t header[KAVRO_META_HEADER_SIZE];
  if (auto why = windowslib::read_file(disk, header, sizeof(header)); !why.empty()) {
    err << fmt::format("Skip {}: ReadFile() failed: {}\n", name, why);
    return std::nullopt;
  }
  // The 15 characters may start at byte 0 or 1 of these 16. The explicit length takes in all 16
  // bytes, even with zero bytes among them.
  if (std::string(reinterpret_cast<const char*>(header), 16).find(MAGIC_TEXT) == std::string::npos) {
    err << fmt::format("Skip {}: no config found\n", name);
    return std::nullopt;
  }
  const kavro::storage::KavroMetaHeader h = kavro::storage::meta_header_from_bytes(header);
  // The checksum covers the first 64 bytes of the header and must match before KavroConfSize is
  // used for the read below.
  const uint32_t header_crc = kavro::storage::meta_crc32(header, 64);
  if (header_crc != h.HeaderCrc) {
    err << fmt::format("Skip {}: header CRC mismatch ({} != {})\n", name, header_crc, h.HeaderCrc);
    return std::nullopt;
  }
  const uint64_t region = kavro::storage::META_REGIONS[kavro::storage::META_REGION_CONFIG].size;
  const uint64_t size = h.KavroConfSize;
  if (size > region) {
    err << fmt::format("Skip {}: config size too large ({} > {})\n", name, size, region);
    return std::nullopt;
  }
  // Rounds up to whole 4 KiB: a size of 5000 reads 8192 bytes. The resize after the read drops the
  // rest, so the checksum and the decoder see just the 5000. A size of 0 reads nothing.
  const uint64_t to_read = (size + ALIGN - 1) / ALIGN * ALIGN;
  std::string copy(static_cast<size_t>(to_read), '\0');
  if (to_read > 0) {
    if (auto why = windowslib::read_file(disk, copy.data(), static_cast<uint32_t>(to_read)); !why.empty()) {
      err << fmt::format("Skip {}: ReadFile() failed: {}\n", name, why);
      return std::nullopt;
    }
  }
  copy.resize(static_cast<size_t>(size));
  const uint32_t copy_crc = kavro::storage::meta_crc32(copy.data(), copy.size());
  if (copy_crc != h.KavroConfCrc) {
    err << fmt::format("Skip {}: config CRC mismatch ({} != {})\n", name, copy_crc, h.KavroConfCrc);
    return std::nullopt;
  }
  KavroConfigInfo info;
  if (!info.config.ParseFromString(copy)) {
    err << fmt::format("Skip {}: failed to decode config\n", name);
    return std::nullopt;
  }
  info.devpath = name;
  info.timestamp = static_cast<int64_t>(h.Timestamp);
  // Bytes 40 to 55 of the raw header, which lie within the 64 bytes checksummed above.
  info.uuid = uuid_text(header + 40);
  return info;
}

std::string config_time_text(int64_t timestamp) {
  if (timestamp == 0) return "";
  std::time_t t = static_cast<std::time_t>(timestamp);
  std::tm tm{};
#ifdef _WIN32
  // The Windows function takes the result first, the POSIX one the time first. A time that cannot
  // be converted gives an empty text in both cases.
  if (localtime_s(&tm, &t) != 0) return "";
#else
  if (localtime_r(&t, &tm) == nullptr) return "";
#endif
  char text[96];
  // 0 means that the text did not fit, and the buffer's contents are then unspecified.
  if (std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S %z %Z", &tm) == 0) return "";
  return text;
}

size_t newest_config(const std::vector<KavroConfigInfo>& infos) {
  // An empty list gives 0 as well, so the caller must know that there is an element before using
  // the index.
  size_t best = 0;
  for (size_t i = 1; i < infos.size(); ++i) {
    // Strictly greater, so the earlier of two equals stays: stamps 5, 9, 9 give index 1.
    if (infos[i].timestamp > infos[best].timestamp) best = i;
  }
  return best;
}

}  // namespace kavroctl::subcmd
