#include "kavro/storage/config_copy.h"

#include <cerrno>

namespace kavro::storage {

int parse_config_copy(const uint8_t header[KAVRO_META_HEADER_SIZE], const CopyReader& read_copy,
                      kvapi::KavroConfig& out) {
  switch (meta_header_check(header)) {
    case MetaHeaderCheck::OK: break;
    case MetaHeaderCheck::BAD_MAGIC: return -ENODATA;
    // An old-format header has no checksum to tell a copy from stale bytes.
    default: return -EINVAL;
  }
  const KavroMetaHeader h = meta_header_from_bytes(header);
  std::string copy;
  if (int rc = read_copy(meta_copy_size(h), copy); rc < 0) return rc;
  if (!meta_copy_check(h, copy) || !out.ParseFromString(copy)) return -EINVAL;
  return 0;
}

}  // namespace kavro::storage
