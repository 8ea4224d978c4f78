// Finding the configuration copies on disks: the metadata header near the end of
// each disk, its magic and CRC, the copy behind it, its CRC and decoding. A disk
// that fails any step is skipped with one "Skip" line on the error stream.
//
// The copy size comes from the disk, so it is rounded in 64 bits and held to the
// metadata region before anything is read or checksummed: a damaged header
// never makes the tool read, allocate or checksum more than the region holds.
#pragma once

#include "kavroapi.pb.h"

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace kavroctl::subcmd {

struct KavroConfigInfo {
  std::string devpath;
  int64_t timestamp = 0;
  std::string uuid;
  ::kvapi::KavroConfig config;
};

// Byte offset of the metadata header on a disk of `blocks` blocks of
// `block_length` bytes: the size rounded down to 4 KiB, less 64 MiB (negative
// on a disk too small to hold it). False when the block length is 0 or the
// size does not fit.
bool metadata_offset(uint64_t blocks, uint32_t block_length, int64_t& offset);

// The 16 bytes as lower-case 8-4-4-4-12 UUID text.
std::string uuid_text(const uint8_t bytes[16]);

// Reads one disk ("\\.\PhysicalDrive<n>"). `out` takes the Windows failures
// the platform prints, `err` the "Skip" lines.
std::optional<KavroConfigInfo> scan_disk(const std::string& name, std::ostream& out, std::ostream& err);

// The time text of a copy: empty for 0, else local "YYYY-MM-DD HH:MM:SS +zzzz ZONE".
std::string config_time_text(int64_t timestamp);

// The copy `--auto` takes: the greatest time stamp, the first of equals.
size_t newest_config(const std::vector<KavroConfigInfo>& infos);

}  // namespace kavroctl::subcmd
