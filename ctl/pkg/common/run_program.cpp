/*
 * Runs a program without a shell, collects its standard output and waits for it to end. Both
 * platform forms keep the same order: make a pipe, start the child with the pipe as its output and
 * the null device as its input, close the parent's write end, read to the end, then fetch the exit
 * status. With merge_stderr the error stream joins the same pipe; otherwise it goes where the
 * tool's own does. Failures to start and nonzero exits are told in result.error, and output
 * already read is kept.
 */
#include "pkg/common/run_program.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#ifdef _WIN32
#include "pkg/common/windows_headers.h"

#include <system_error>

#include "kavro/os/command_line.h"
#else
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace kavroctl::common {

#ifdef _WIN32
namespace {

// Calls MultiByteToWideChar twice, first for the length and then for the text. Empty text returns
// early because the call treats a zero length as an error.
std::wstring utf16(const std::string& text) {
  if (text.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string error_text(DWORD code) { return std::system_category().message(static_cast<int>(code)); }

// Closes what it holds when the run ends, however it ends.
struct OwnedHandle {
  HANDLE h = nullptr;
  OwnedHandle() = default;
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  ~OwnedHandle() { reset(); }
  // Clearing h lets a handle be closed early without the destructor closing it again.
  void reset() {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    h = nullptr;
  }
  // CreateFileW reports failure as INVALID_HANDLE_VALUE and not as null, so both mean "no handle".
  bool valid() const { return h != nullptr && h != INVALID_HANDLE_VALUE; }
};

}  // namespace

// The Windows form: the command line is quoted for the C runtime's parser (no
// shell), and the child inherits its three standard handles and nothing else of
// the tool's.
ProgramResult run_program(const std::vector<std::string>& argv, bool merge_stderr) {
  ProgramResult result;
  if (argv.empty()) {
    result.error = "no program given";
    return result;
  }
  // The C runtime's parser knows no escape for a quote inside the program name, so such a name
  // cannot be passed on.
  if (argv[0].find('"') != std::string::npos) {
    result.error = fmt::format("exec \"{}\": {}", argv[0], error_text(ERROR_INVALID_PARAMETER));
    return result;
  }
  SECURITY_ATTRIBUTES inheritable{};
  inheritable.nLength = sizeof(inheritable);
  inheritable.bInheritHandle = TRUE;
  OwnedHandle out_read;
  OwnedHandle out_write;
  // CreatePipe makes both ends inheritable; the read end is taken back because it belongs to the
  // parent alone.
  if (!CreatePipe(&out_read.h, &out_write.h, &inheritable, 0) ||
      !SetHandleInformation(out_read.h, HANDLE_FLAG_INHERIT, 0)) {
    result.error = fmt::format("pipe: {}", error_text(GetLastError()));
    return result;
  }
  OwnedHandle null_in;
  null_in.h = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
  OwnedHandle err_copy;
  // The tool's own error handle may not be inheritable, so the child gets an inheritable
  // duplicate. If that fails, the child runs without an error stream.
  if (!merge_stderr) {
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    if (err != nullptr && err != INVALID_HANDLE_VALUE &&
        !DuplicateHandle(GetCurrentProcess(), err, GetCurrentProcess(), &err_copy.h, 0, TRUE,
                         DUPLICATE_SAME_ACCESS)) {
      err_copy.h = nullptr;
    }
  }
  HANDLE child_err = merge_stderr ? out_write.h : err_copy.h;

  // When the streams are merged, the error handle is out_write.h itself, which is already in the
  // list and is not added twice.
  std::vector<HANDLE> inherited = {out_write.h};
  if (null_in.valid()) inherited.push_back(null_in.h);
  if (!merge_stderr && err_copy.valid()) inherited.push_back(err_copy.h);
  SIZE_T list_size = 0;
  // This first call is expected to fail; it only reports the size the buffer needs.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
  std::vector<char> list_buf(list_size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_buf.data());
  if (!InitializeProcThreadAttributeList(list, 1, 0, &list_size)) {
    result.error = fmt::format("exec \"{}\": {}", argv[0], error_text(GetLastError()));
    return result;
  }
  // Declared after list_buf and inherited, so it is destroyed before them: the attribute list
  // refers to both until it is deleted.
  struct ListEnd {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~ListEnd() { DeleteProcThreadAttributeList(list); }
  } list_end{list};
  if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                 inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
    result.error = fmt::format("exec \"{}\": {}", argv[0], error_text(GetLastError()));
    return result;
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = null_in.valid() ? null_in.h : nullptr;
  startup.StartupInfo.hStdOutput = out_write.h;
  startup.StartupInfo.hStdError = child_err;
  startup.lpAttributeList = list;
  // Kept in a variable because CreateProcessW may write into the command line it is given.
  std::wstring line =
      utf16(kavro::os::build_command_line(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end())));
  PROCESS_INFORMATION child{};
  // Handle inheritance must be on for the handle list to work, and the
  // EXTENDED_STARTUPINFO_PRESENT flag makes the call read that list.
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                      &startup.StartupInfo, &child)) {
    result.error = fmt::format("exec \"{}\": {}", argv[0], error_text(GetLastError()));
    return result;
  }
  OwnedHandle process;
  process.h = child.hProcess;
  CloseHandle(child.hThread);
  // Only the child holds the write end now, so the pipe ends when the child does.
  out_write.reset();
  null_in.reset();
  err_copy.reset();
  char buf[4096];
  DWORD n = 0;
  while (ReadFile(out_read.h, buf, sizeof(buf), &n, nullptr) && n > 0) result.output.append(buf, n);
  // Waiting comes after the pipe is drained; a child with more output than the pipe holds would
  // otherwise block while the tool waits for it.
  WaitForSingleObject(process.h, INFINITE);
  DWORD code = 0;
  if (!GetExitCodeProcess(process.h, &code)) {
    result.error = fmt::format("wait: {}", error_text(GetLastError()));
  } else if (code != 0) {
    result.error = fmt::format("exit status {}", code);
  }
  return result;
}
#else
ProgramResult run_program(const std::vector<std::string>& argv, bool merge_stderr) {
  ProgramResult result;
  if (argv.empty()) {
    result.error = "no program given";
    return result;
  }
  int out_pipe[2];
  int err_pipe[2];  // reports a failed exec to the parent
  // With O_CLOEXEC a successful exec closes the child's end of err_pipe, so the parent reads
  // nothing from it. The dup2 copies do not carry the flag and stay open in the new program.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    result.error = fmt::format("pipe: {}", std::strerror(errno));
    return result;
  }
  std::vector<char*> args;
  // The pointers lead into argv's own strings, which outlive the call.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) {
    result.error = fmt::format("fork: {}", std::strerror(errno));
    close(out_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[0]);
    close(err_pipe[1]);
    return result;
  }
  if (pid == 0) {
    dup2(out_pipe[1], STDOUT_FILENO);
    if (merge_stderr) dup2(out_pipe[1], STDERR_FILENO);
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, STDIN_FILENO);
    execv(args[0], args.data());
    if (std::strchr(args[0], '/') == nullptr) execvp(args[0], args.data());
    int e = errno;
    ssize_t n = write(err_pipe[1], &e, sizeof(e));
    (void)n;
    // _exit skips the exit handlers and buffered output that the child copied from the parent.
    _exit(127);
  }
  // As long as the parent kept its write ends open, the reads below would not see the end of
  // either pipe.
  close(out_pipe[1]);
  close(err_pipe[1]);
  char buf[4096];
  while (true) {
    ssize_t n = read(out_pipe[0], buf, sizeof(buf));
    // A signal may interrupt the read without ending the output, so it is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.output.append(buf, static_cast<size_t>(n));
  }
  close(out_pipe[0]);
  int exec_errno = 0;
  ssize_t got = read(err_pipe[0], &exec_errno, sizeof(exec_errno));
  close(err_pipe[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Tested first because a child whose exec failed also exits with 127, which would otherwise be
  // told as a plain "exit status 127".
  if (got == static_cast<ssize_t>(sizeof(exec_errno))) {
    result.error = fmt::format("exec \"{}\": {}", argv[0], std::strerror(exec_errno));
  } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    result.error = fmt::format("exit status {}", WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    result.error = fmt::format("signal: {}", strsignal(WTERMSIG(status)));
  }
  return result;
}

#endif

}  // namespace kavroctl::common
