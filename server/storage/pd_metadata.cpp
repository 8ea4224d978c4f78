// The metadata area of a drive: header and configuration copy behind the
// usable sectors, read, written, checked against the running configuration
// and wiped through the kind's internal I/O.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "kavro/storage/config_copy.h"
#include "kavro/storage/meta_header.h"
#include "kavro/storage/physical_drive.h"
#include "kavro/storage/state_text.h"
#include "kavro/storage/storage_log.h"

namespace kavro::storage {

int KavroPhysicalDrive::read_metadata(int region, void* buf, uint64_t length) {
  if (region < 0 || region >= META_REGION_COUNT) return -22;
  const MetaRegion& r = META_REGIONS[region];
  if (flags_ & kvapi::PDF_NO_METADATA) {
    slog()->error("PD{}: can not internal read metadata in legacy PD", pd_id_);
    return -1;
  }
  if (length > r.size) {
    slog()->warn("PD{}: Internal read {} size = {} too large. Need <= {}", pd_id_, r.name, length, r.size);
    return PD_ERR_META_LENGTH;
  }
  if (length == 0) {
    slog()->warn("PD{}: Internal read size = 0", pd_id_);
    return 0;
  }
  if (length > nr_sects_ * 512) {
    slog()->error("PD{}: Internal read size = {} exceeds PD size = {}", pd_id_, length, nr_sects_ * 512);
    return PD_ERR_META_LENGTH;
  }
  InternalIoRequest req;
  req.type = INTERNAL_IO_READ;
  req.buf = reinterpret_cast<uint64_t>(buf);
  req.offset = nr_sects_ * 512 + r.offset;
  req.length = length;
  return internal_io(req);
}

int KavroPhysicalDrive::write_metadata(int region, const void* buf, uint64_t length) {
  if (region < 0 || region >= META_REGION_COUNT) return -22;
  const MetaRegion& r = META_REGIONS[region];
  if (flags_ & kvapi::PDF_NO_METADATA) {
    slog()->debug("PD{}: skip internal write metadata in legacy PD", pd_id_);
    return 0;
  }
  if (length > r.size) {
    slog()->warn("PD{}: Internal write {} size = {} too large. Need <= {}", pd_id_, r.name, length, r.size);
    return PD_ERR_META_LENGTH;
  }
  return internal_write(buf, nr_sects_ * 512 + r.offset, length);
}

int KavroPhysicalDrive::internal_write(const void* buf, uint64_t offset, uint64_t length) {
  if (length == 0) {
    slog()->warn("PD{}: Internal write size = 0", pd_id_);
    return 0;
  }
  if (length > nr_sects_ * 512) {
    slog()->error("PD{}: Internal write size = {} exceeds PD size = {}", pd_id_, length, nr_sects_ * 512);
    return PD_ERR_META_LENGTH;
  }
  InternalIoRequest req;
  req.type = INTERNAL_IO_WRITE;
  req.buf = reinterpret_cast<uint64_t>(buf);
  req.offset = offset;
  req.length = length;
  return internal_io(req);
}

int KavroPhysicalDrive::check_metadata(uint64_t epoch, uint64_t uuid_high, uint64_t uuid_low) {
  // A fake drive has no medium: a save never writes it a copy, so there is
  // nothing to find and no reason to take it offline.
  if (pd_type_ == kvapi::PDT_FAKE) {
    slog()->debug("PD{}: skip checking metadata in fake PD", pd_id_);
    return 0;
  }
  if (flags_ & kvapi::PDF_NO_METADATA) {
    slog()->debug("PD{}: skip checking metadata in legacy PD", pd_id_);
    return 0;
  }
  if (!pd_state_is_usable(state_)) {
    slog()->debug("PD{}: skip checking metadata in {} state", pd_id_, pd_state_str(state_));
    return 0;
  }

  std::vector<uint8_t> hb(KAVRO_META_HEADER_SIZE, 0);
  if (read_metadata(META_REGION_HEADER, hb.data(), hb.size()) != 0) {
    slog()->error("PD{}: failed to read metadata header; mark offline", pd_id_);
    mark_offline();
    return -22;
  }
  // A blank header is what the service itself leaves for a moment: a deleted
  // drive's metadata is wiped, and the deallocation that initialises a new
  // group clears its members whole. A stop in that moment must not cost a
  // drive that holds no group's data its use; the next save writes it a copy.
  // On a group member a blank header still means its blocks went missing.
  if (dg_id_ < 0 && std::all_of(hb.begin(), hb.end(), [](uint8_t b) { return b == 0; })) {
    slog()->warn("PD{}: no metadata header", pd_id_);
    return -22;
  }
  if (std::memcmp(hb.data(), KAVRO_META_MAGIC, sizeof(KAVRO_META_MAGIC)) != 0) {
    slog()->error("PD{}: invalid metadata header; mark offline", pd_id_);
    mark_offline();
    return -22;
  }
  const KavroMetaHeader h = meta_header_from_bytes(hb.data());
  const bool old_format = h.Reserved_1 != 0;
  if (old_format) {
    slog()->debug("PD{}: detected old metadata format", pd_id_);
  } else {
    if (h.Version != KAVRO_META_VERSION) {
      slog()->warn("PD{}: invalid metadata version", pd_id_);
      return -22;
    }
    if (meta_crc32(hb.data(), 64) != h.HeaderCrc) {
      slog()->warn("PD{}: invalid metadata checksum", pd_id_);
      return -22;
    }
    if (h.UuidHigh != uuid_high || h.UuidLow != uuid_low) {
      slog()->error("PD{}: config UUID mismatch; mark offline", pd_id_);
      mark_offline();
      return -22;
    }
  }

  const uint32_t len = meta_copy_size(h);
  if (len == 0) {
    // A save never writes an empty copy; there is nothing to check it against.
    slog()->warn("PD{}: invalid config size in metadata", pd_id_);
    return -22;
  }
  // A length beyond the region is refused by read_metadata before any I/O, so
  // a damaged header never makes us allocate, read or parse more than 2 MiB.
  std::string copy;
  int rc;
  if (len > META_REGIONS[META_REGION_CONFIG].size) {
    rc = read_metadata(META_REGION_CONFIG, nullptr, len);
  } else {
    copy.assign(len, '\0');
    rc = read_metadata(META_REGION_CONFIG, copy.data(), len);
  }
  if (rc != 0) {
    slog()->error("PD{}: failed to read config in metadata; mark offline", pd_id_);
    mark_offline();
    return -22;
  }
  if (!old_format && !meta_copy_check(h, copy)) {
    slog()->warn("PD{}: invalid config checksum in metadata", pd_id_);
    return -22;
  }
  kvapi::KavroConfig conf;
  if (!conf.ParseFromString(copy)) {
    slog()->warn("PD{}: failed to parse config in metadata", pd_id_);
    return -22;
  }
  const uint64_t got = conf.config_epoch();
  if (got < epoch) {
    slog()->warn("PD{}: config in metadata valid but outdated ({} < {})", pd_id_, got, epoch);
    return -22;
  }
  if (got > epoch) {
    slog()->warn("PD{}: config in metadata valid but epoch invalid ({} > {})", pd_id_, got, epoch);
    return -22;
  }
  slog()->debug("PD{}: config in metadata valid and up-to-date", pd_id_);
  return 0;
}

int KavroPhysicalDrive::read_config_copy(kvapi::KavroConfig& out) {
  if (pd_type_ == kvapi::PDT_FAKE || (flags_ & kvapi::PDF_NO_METADATA) || !pd_state_is_usable(state_)) return -ENODATA;
  std::vector<uint8_t> header(KAVRO_META_HEADER_SIZE, 0);
  if (int rc = read_metadata(META_REGION_HEADER, header.data(), header.size()); rc != 0) return rc < 0 ? rc : -EIO;
  return parse_config_copy(header.data(), [this](uint32_t length, std::string& copy) {
    copy.assign(length, '\0');
    const int rc = read_metadata(META_REGION_CONFIG, copy.data(), length);
    return rc == 0 ? 0 : rc < 0 ? rc : -EIO;
  }, out);
}

int KavroPhysicalDrive::wipe_metadata() {
  if (!pd_state_is_usable(state_)) {
    slog()->info("PD{}: Skip wiping PD metadata in {} state", pd_id_, pd_state_str(state_));
    return 0;
  }
  std::vector<uint8_t> zeros(32768, 0);
  return internal_write(zeros.data(), nr_sects_ * 512, zeros.size());
}

bool KavroPhysicalDrive::metadata_save_eligible() const {
  return pd_type_ != kvapi::PDT_FAKE && pd_state_is_usable(state_) && !(flags_ & kvapi::PDF_NO_METADATA);
}

int KavroPhysicalDrive::write_config_copy(const KavroMetaHeader& header, const std::string& conf) {
  // A header announcing a copy that cannot follow it would make the drive's
  // metadata unreadable: such a copy is not started at all.
  if (conf.size() > META_REGIONS[META_REGION_CONFIG].size) {
    slog()->error("Failed to write config to PD{} ", pd_id_);
    return -ENOSPC;
  }
  uint8_t bytes[KAVRO_META_HEADER_SIZE];
  meta_header_to_bytes(header, bytes);
  int rc = write_metadata(META_REGION_HEADER, bytes, sizeof(bytes));
  if (rc < 0) {
    slog()->error("Failed to write meta header to PD{} ", pd_id_);
    return rc;
  }
  rc = write_metadata(META_REGION_CONFIG, conf.data(), conf.size());
  if (rc < 0) {
    slog()->error("Failed to write config to PD{} ", pd_id_);
    return rc;
  }
  slog()->debug("PD{}: metadata updated successfully", pd_id_);
  return rc;
}

}  // namespace kavro::storage
