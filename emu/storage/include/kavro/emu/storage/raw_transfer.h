// One raw transfer on a disk the way the product makes one: the Win32 file calls
// on the disk's path (open, set the pointer, ReadFile or WriteFile, close), so it
// reaches whatever backs the disk. Offset and length must suit the disk's sectors.
#pragma once

#include <cstdint>
#include <string>

#include "kavro/emu/win32/win32_types.h"

namespace kavro::emu::storage {

// 0 or the Windows error of the step that failed.
DWORD raw_transfer(const std::string& path, std::uint64_t offset, void* buffer, DWORD length, bool read);

// A trim of one range of the disk, the Windows data-set request on its path
// (whole sectors inside the disk): afterwards the range reads back zeros.
// 0 or the Windows error of the step that failed.
DWORD raw_trim(const std::string& path, std::uint64_t offset, std::uint64_t length);

}  // namespace kavro::emu::storage
