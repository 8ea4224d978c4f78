#include "kavro/os/stdout_redirect.h"

#include <cstring>
#include <ctime>

#include "kavro/os/install_paths.h"

namespace kavro::os {

StdoutRedirect::StdoutRedirect() : handle_(INVALID_HANDLE_VALUE), path_(get_server_stdout_log_path()) {
  handle_ = CreateFileA(path_.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, 0,
                        nullptr);
  char banner[256] = {};
  std::time_t now = std::time(nullptr);
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &now);
#else
  localtime_r(&now, &local);
#endif
  std::strftime(banner, sizeof(banner), "========[%Y-%m-%d.%X]========\n", &local);
  if (handle_ != INVALID_HANDLE_VALUE) {
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    SetFilePointerEx(handle_, zero, nullptr, FILE_END);
    DWORD n = 0;
    WriteFile(handle_, banner, static_cast<DWORD>(std::strlen(banner)), &n, nullptr);
  }
  SetStdHandle(STD_OUTPUT_HANDLE, handle_);
}

StdoutRedirect::~StdoutRedirect() {
  if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
}

}  // namespace kavro::os
