/*
 * Runs a program with a hidden window, collects its standard output through a pipe and waits for
 * it to end. The return value tells only whether the launch worked, 0 or -40; the program's own
 * result goes to exit_code, which may be null.
 */
#include "kavro/os/os_exec.h"

#include <cstring>
#include <vector>

#include "kavro/os/win.h"
#include "os_log.h"

namespace kavro::os {

int os_exec(const std::string& program, const std::vector<std::string>& args, std::string& output,
            int* exit_code) {
  if (program.empty() || program.find('"') != std::string::npos) {
    os_log()->error("os_exec launch failed. ({})\n", ERROR_INVALID_PARAMETER);
    return -40;
  }
  std::string command = build_command_line(program, args);

  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof(sa);
  // The child can write to the pipe only if it inherits the handle, which also needs the TRUE
  // passed to CreateProcessA.
  sa.bInheritHandle = TRUE;
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &sa, 0)) {
    os_log()->error("Create stdout pipe pair failed.({})\n", GetLastError());
    return -40;
  }

  STARTUPINFOA si{};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES;
  si.wShowWindow = SW_HIDE;
  si.hStdOutput = write_end;
  PROCESS_INFORMATION pi{};
  std::vector<char> line(command.begin(), command.end());
  line.push_back('\0');
  if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
    // Saved at once, because the logging that follows could change the last error.
    DWORD e = GetLastError();
    os_log()->debug("os_exec ({})\n", command);
    os_log()->error("os_exec launch failed. ({})\n", e);
    CloseHandle(read_end);
    CloseHandle(write_end);
    return -40;
  }
  CloseHandle(pi.hThread);
  // Only the child holds the write end now, so the pipe ends when the child does.
  CloseHandle(write_end);

  output.clear();
  // Output is drained before the wait: a child blocked on a full pipe would never exit if the
  // order were reversed.
  for (;;) {
    char piece[65] = {};
    DWORD n = 0;
    if (!ReadFile(read_end, piece, 64, &n, nullptr) || n == 0) break;
    // Each piece is cut at its first NUL byte, so output is treated as text.
    output.append(piece, strnlen(piece, n));
  }
  WaitForSingleObject(pi.hProcess, INFINITE);
  if (exit_code) {
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    *exit_code = static_cast<int>(code);
  }
  CloseHandle(pi.hProcess);
  CloseHandle(read_end);
  return 0;
}

}  // namespace kavro::os
