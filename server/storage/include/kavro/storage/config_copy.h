// A configuration copy as a save lays it on a drive: the metadata header, then
// the serialized record in the configuration region. Only a current-format
// header whose checksums hold and whose record parses counts as a copy.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "kavro/storage/meta_header.h"
#include "kavroapi.pb.h"

namespace kavro::storage {

// Reads `length` bytes of the configuration region into `out`; 0 or negative.
using CopyReader = std::function<int(uint32_t length, std::string& out)>;

// 0 and the record; -ENODATA when the header is no copy's header at all (blank
// or foreign), -EINVAL when it is damaged, the reader's error when it fails.
int parse_config_copy(const uint8_t header[KAVRO_META_HEADER_SIZE], const CopyReader& read_copy,
                      kvapi::KavroConfig& out);

}  // namespace kavro::storage
