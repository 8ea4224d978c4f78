// The kernel driver's side of its two security requests, for the emulated
// driver: it reads the request record and hands the transfer to the drive with
// that instance id.
//
// Record (little-endian): drive id u32 @0, security protocol u8 @4, reserved
// @5, ComID u16 @6, transfer length u32 @8, data from @12. A send's input is
// 16 + length bytes (the data, then 4 zero bytes) with no output; a receive's
// input is the 16-byte record and its output the caller's buffer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "kavro/emu/opal_drive.h"

namespace kavro::emu {

inline constexpr uint32_t EMU_IOCTL_SED_SECURITY_SEND = 0x42474;
inline constexpr uint32_t EMU_IOCTL_SED_SECURITY_RECV = 0x42478;

// Finds the self-encrypting drive behind an instance id; null when there is none.
using SedDriveLookup = std::function<std::shared_ptr<EmuOpalDrive>(uint32_t instance)>;

// True for the two request codes this handles.
bool is_sed_security_request(uint32_t code);

// Answers one request: 0 or the Win32 error it completes with (87 for a broken
// record, 50 when the instance has no self-encrypting drive).
uint32_t handle_sed_security_request(const SedDriveLookup& lookup, uint32_t code, const void* in, uint32_t in_size,
                                     void* out, uint32_t out_size, uint32_t* returned);

}  // namespace kavro::emu
