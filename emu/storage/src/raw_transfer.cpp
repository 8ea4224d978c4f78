#include "kavro/emu/storage/raw_transfer.h"

#include "kavro/emu/win32/win32.h"

namespace kavro::emu::storage {

DWORD raw_transfer(const std::string& path, std::uint64_t offset, void* buffer, DWORD length, bool read) {
  const std::u16string wide(path.begin(), path.end());
  HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return GetLastError();
  DWORD rc = ERROR_SUCCESS;
  LARGE_INTEGER distance{};
  distance.QuadPart = static_cast<LONGLONG>(offset);
  DWORD done = 0;
  if (!SetFilePointerEx(h, distance, nullptr, FILE_BEGIN) ||
      !(read ? ReadFile(h, buffer, length, &done, nullptr) : WriteFile(h, buffer, length, &done, nullptr)))
    rc = GetLastError();
  else if (done != length)
    rc = ERROR_GEN_FAILURE;
  CloseHandle(h);
  return rc;
}

}  // namespace kavro::emu::storage
