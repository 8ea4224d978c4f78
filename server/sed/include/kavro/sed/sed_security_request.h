// The record of the kernel driver's two security requests. The driver sends a
// send's data to the drive with that instance id as a security-protocol send,
// and fills a receive's output with that drive's security-protocol answer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kavro {

// Device type 4, buffered, any access; functions 0x91D and 0x91E.
inline constexpr uint32_t IOCTL_SED_SECURITY_SEND = 0x42474;
inline constexpr uint32_t IOCTL_SED_SECURITY_RECV = 0x42478;

#pragma pack(push, 1)
// Little-endian as the driver reads it. A send is followed by its data from
// `data` on and then 4 zero bytes (16 + length bytes in all); a receive is the
// 16 bytes alone with a transfer length of 0.
struct SedSecurityRequest {
  uint32_t drive_id;
  uint8_t protocol;
  uint8_t reserved;
  uint16_t comid;
  uint32_t length;
  uint8_t data[4];
};
#pragma pack(pop)

static_assert(sizeof(SedSecurityRequest) == 16);
static_assert(offsetof(SedSecurityRequest, protocol) == 4);
static_assert(offsetof(SedSecurityRequest, comid) == 6);
static_assert(offsetof(SedSecurityRequest, length) == 8);
static_assert(offsetof(SedSecurityRequest, data) == 12);

}  // namespace kavro
