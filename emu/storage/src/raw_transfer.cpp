/*
 * Opens a disk by its path for a single trim, read or write at a byte offset and hands back a
 * Win32 error code. Both calls use a handle of their own and close it before returning, so nothing
 * carries over from one call to the next.
 */
#include "kavro/emu/storage/raw_transfer.h"

#include <cstddef>

#include "kavro/emu/win32/win32.h"

namespace kavro::emu::storage {

namespace {

HANDLE open_disk(const std::string& path) {
  // Each byte becomes one UTF-16 unit without decoding, which is right for plain ASCII device
  // paths only.
  const std::u16string wide(path.begin(), path.end());
  return CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                     OPEN_EXISTING, 0, nullptr);
}

}  // namespace

DWORD raw_trim(const std::string& path, std::uint64_t offset, std::uint64_t length) {
  HANDLE h = open_disk(path);
  if (h == INVALID_HANDLE_VALUE) return GetLastError();
  // The ranges follow the header at the next 8-byte boundary, as Windows lays them out.
  struct {
    DEVICE_MANAGE_DATA_SET_ATTRIBUTES head;
    DWORD pad;
    DEVICE_DATA_SET_RANGE range;
  } request{};
  // The header is seven DWORDs, 28 bytes, and pad brings the range to 32, a multiple of 8.
  static_assert(offsetof(decltype(request), range) == 32);
  request.head.Size = sizeof(request.head);
  request.head.Action = DeviceDsmAction_Trim;
  request.head.DataSetRangesOffset = offsetof(decltype(request), range);
  request.head.DataSetRangesLength = sizeof(request.range);
  request.range.StartingOffset = static_cast<LONGLONG>(offset);
  request.range.LengthInBytes = length;
  DWORD returned = 0;
  // The error is read before CloseHandle, which could overwrite it.
  const DWORD rc = DeviceIoControl(h, IOCTL_STORAGE_MANAGE_DATA_SET_ATTRIBUTES, &request, sizeof(request), nullptr, 0,
                                   &returned, nullptr)
                       ? ERROR_SUCCESS
                       : GetLastError();
  CloseHandle(h);
  return rc;
}

DWORD raw_transfer(const std::string& path, std::uint64_t offset, void* buffer, DWORD length, bool read) {
  HANDLE h = open_disk(path);
  if (h == INVALID_HANDLE_VALUE) return GetLastError();
  DWORD rc = ERROR_SUCCESS;
  LARGE_INTEGER distance{};
  distance.QuadPart = static_cast<LONGLONG>(offset);
  DWORD done = 0;
  // A call can succeed and still move fewer bytes than asked, so a short count is reported as a
  // failure too.
  if (!SetFilePointerEx(h, distance, nullptr, FILE_BEGIN) ||
      !(read ? ReadFile(h, buffer, length, &done, nullptr) : WriteFile(h, buffer, length, &done, nullptr)))
    rc = GetLastError();
  else if (done != length)
    rc = ERROR_GEN_FAILURE;
  CloseHandle(h);
  return rc;
}

}  // namespace kavro::emu::storage
