// CreateProcess: the command line is split by the rules Windows programs use and
// the program is started directly with posix_spawnp; no shell reads the line.
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "handles.h"
#include "kavro/emu/win32/emulated_programs.h"
#include "kavro/emu/win32/win32.h"

extern char** environ;

namespace kavro::emu::win32 {

// Splits a command line into arguments: the program name ends at the closing
// quote or the first blank; later arguments follow the quote and backslash rules
// of the C runtime (2n backslashes + quote: n backslashes and a quote toggle;
// 2n+1 backslashes + quote: n backslashes and a literal quote).
std::vector<std::string> split_command_line(const std::string& line) {
  std::vector<std::string> args;
  std::size_t i = 0;
  const std::size_t n = line.size();
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (i < n && blank(line[i])) ++i;
  if (i >= n) return args;
  std::string prog;
  if (line[i] == '"') {
    ++i;
    while (i < n && line[i] != '"') prog += line[i++];
    if (i < n) ++i;
  } else {
    while (i < n && !blank(line[i])) prog += line[i++];
  }
  args.push_back(prog);
  for (;;) {
    while (i < n && blank(line[i])) ++i;
    if (i >= n) break;
    std::string arg;
    bool quoted = false;
    while (i < n && (quoted || !blank(line[i]))) {
      std::size_t slashes = 0;
      while (i < n && line[i] == '\\') ++slashes, ++i;
      if (i < n && line[i] == '"') {
        arg.append(slashes / 2, '\\');
        if (slashes % 2) {
          arg += '"';
          ++i;
        } else if (quoted && i + 1 < n && line[i + 1] == '"') {
          arg += '"';  // "" inside quotes is a literal quote
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else {
        arg.append(slashes, '\\');
        if (i < n && (quoted || !blank(line[i]))) arg += line[i++];
      }
    }
    args.push_back(arg);
  }
  return args;
}

}  // namespace kavro::emu::win32

using namespace kavro::emu::win32;

namespace {

int fd_of(HANDLE h) {
  if (!h || h == INVALID_HANDLE_VALUE) return -1;
  auto f = get_as<FileObject>(h);
  return f ? f->fd : -1;
}

}  // namespace

BOOL CreateProcessA(LPCSTR application, LPSTR command_line, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES,
                    BOOL inherit_handles, DWORD, LPVOID environment, LPCSTR directory, LPSTARTUPINFOA startup,
                    LPPROCESS_INFORMATION info) {
  if (api_fault("CreateProcessA")) return FALSE;
  if (!info || !startup || (!application && !command_line)) return fail_with(ERROR_INVALID_PARAMETER);
  std::vector<std::string> args = split_command_line(command_line ? command_line : application);
  if (args.empty()) return fail_with(ERROR_INVALID_PARAMETER);
  std::string program = application ? std::string(application) : args[0];
  if (environment || directory) return fail_with(ERROR_NOT_SUPPORTED);

  // A helper program the emulated host stands in for: never started for real.
  ProgramResult emulated;
  if (EmulatedPrograms::instance().run(args, &emulated)) {
    int fd = (startup->dwFlags & STARTF_USESTDHANDLES) && inherit_handles ? fd_of(startup->hStdOutput) : -1;
    if (fd >= 0) {
      // Written before the caller reads: the pipe buffer holds it.
      const std::string& out = emulated.output;
      std::size_t done = 0;
      const std::size_t limit = std::min<std::size_t>(out.size(), 65536);
      while (done < limit) {
        ssize_t n = ::write(fd, out.data() + done, limit - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
    }
    auto proc = std::make_shared<ProcessObject>();
    proc->exited = true;
    proc->exit_code = emulated.exit_code;
    info->hProcess = put_object(std::move(proc));
    info->hThread = put_object(std::make_shared<ThreadObject>());
    info->dwProcessId = 0;
    info->dwThreadId = 0;
    return TRUE;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  bool std_handles = (startup->dwFlags & STARTF_USESTDHANDLES) != 0;
  if (std_handles) {
    // A standard handle not given leaves the child without it, as on Windows.
    HANDLE hs[3] = {startup->hStdInput, startup->hStdOutput, startup->hStdError};
    for (int target = 0; target < 3; ++target) {
      int fd = inherit_handles ? fd_of(hs[target]) : -1;
      if (fd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, fd, target);
      } else {
        posix_spawn_file_actions_addopen(&actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
      }
    }
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fail_with(rc == ENOENT ? ERROR_FILE_NOT_FOUND : errno_to_win32(rc));

  auto proc = std::make_shared<ProcessObject>();
  proc->pid = pid;
  info->hProcess = put_object(std::move(proc));
  info->hThread = put_object(std::make_shared<ThreadObject>());
  info->dwProcessId = static_cast<DWORD>(pid);
  info->dwThreadId = static_cast<DWORD>(pid);
  return TRUE;
}

BOOL GetExitCodeProcess(HANDLE process, LPDWORD code) {
  auto proc = get_as<ProcessObject>(process);
  if (!proc || !code) return fail_with(ERROR_INVALID_HANDLE);
  *code = proc->poll() ? static_cast<DWORD>(proc->exit_code) : STILL_ACTIVE;
  return TRUE;
}
