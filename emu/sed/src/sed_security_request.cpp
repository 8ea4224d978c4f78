/*
 * Decodes a packed little-endian security request and passes it to the drive that the caller's
 * lookup finds by instance number. Code and record size are checked before the lookup, and the
 * drive's own result is returned unchanged.
 */
#include "kavro/emu/sed_security_request.h"

#include <cstring>

namespace kavro::emu {

namespace {

constexpr uint32_t RECORD_SIZE = 16;
constexpr uint32_t DATA_OFFSET = 12;
constexpr uint32_t ERR_NOT_SUPPORTED = 50;

uint32_t le32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

}  // namespace

bool is_sed_security_request(uint32_t code) {
  return code == EMU_IOCTL_SED_SECURITY_SEND || code == EMU_IOCTL_SED_SECURITY_RECV;
}

uint32_t handle_sed_security_request(const SedDriveLookup& lookup, uint32_t code, const void* in, uint32_t in_size,
                                     void* out, uint32_t out_size, uint32_t* returned) {
  if (returned != nullptr) *returned = 0;
  if (!is_sed_security_request(code) || in == nullptr || in_size < RECORD_SIZE) {
    return OPAL_EMU_INVALID_PARAMETER;
  }
  const auto* rec = static_cast<const uint8_t*>(in);
  const uint32_t instance = le32(rec);
  const uint8_t protocol = rec[4];
  const uint16_t comid = static_cast<uint16_t>(rec[6] | (rec[7] << 8));
  const uint32_t length = le32(rec + 8);
  std::shared_ptr<EmuOpalDrive> drive = lookup ? lookup(instance) : nullptr;
  if (!drive) {
    return ERR_NOT_SUPPORTED;
  }
  if (code == EMU_IOCTL_SED_SECURITY_SEND) {
    // The sum is taken in 64 bits so that a length near 4 GiB cannot wrap and match. A length of
    // 512 needs 528 input bytes, with the payload in bytes 12 to 523.
    if (static_cast<uint64_t>(length) + RECORD_SIZE != in_size) {
      return OPAL_EMU_INVALID_PARAMETER;
    }
    return drive->security_send(protocol, comid, rec + DATA_OFFSET, length);
  }
  if (out == nullptr && out_size > 0) {
    return OPAL_EMU_INVALID_PARAMETER;
  }
  // The receive size comes from out_size; the record's length field counts for sends only.
  uint32_t rc = drive->security_recv(protocol, comid, static_cast<uint8_t*>(out), out_size);
  if (rc == 0 && returned != nullptr) *returned = out_size;
  return rc;
}

}  // namespace kavro::emu
