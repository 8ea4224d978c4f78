// The emulated service control manager: installed services persist in a small
// text file in the Program Files folder, the status of each started service in
// a file beside it; the manager's start runs the installed command line as a
// detached process; the dispatcher connects only in a process started that way,
// runs the service's main function on its own thread and delivers controls on
// the dispatcher's thread.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include "handles.h"
#include "kavro/emu/win32/win32_service.h"
#include "kavro/emu/win32/win32_shell.h"

// Emulates service installation, start, control and dispatch across separate processes, with files
// as their meeting point. StartServiceW writes a START_PENDING status with a fresh token, hands
// the same token to the new process in its environment, and polls until that process's dispatcher
// writes its pid. The dispatcher then runs the service main on a thread and loops on a pipe that
// SIGTERM and queued events write to. SetServiceStatus rewrites the status file, and the shell
// that wraps the program writes an exit file, so other processes can tell a stopped service from a
// lost one.
struct SC_HANDLE__ {
  bool manager = false;
  std::string name;  // service name (UTF-8) for a service handle
  DWORD access = 0;
};

struct SERVICE_STATUS_HANDLE__ {
  std::string name;
};

namespace kavro::emu::win32 {

namespace {

struct ServiceRecord {
  std::string display_name;
  std::string binary_path;
  DWORD service_type = 0;
  DWORD start_type = 0;
  DWORD preshutdown_timeout = 0;
};

// Folds ASCII letters only; the bytes of other UTF-8 characters pass unchanged. Names are folded
// before they become keys, file names or grants, so "MySvc" and "mysvc" are one service.
std::string lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

std::string wide_arg(LPCWSTR text) { return text ? to_utf8(std::u16string(text)) : std::string(); }

// The database: one service a line, fields separated by tabs, names compared
// without regard to case as Windows does.
class ServiceDatabase {
 public:
  static ServiceDatabase& instance() {
    static ServiceDatabase db;
    return db;
  }

  // load and save take no lock, so a caller that changes the database holds this from load to
  // save; otherwise two threads could each write back a map without the other's change.
  std::mutex mutex;

  std::string path() const {
    char root[MAX_PATH + 1] = {};
    // Without a Program Files folder the database falls back to the current directory, which is
    // why remove_exit_files handles a path with no parent.
    if (!SHGetSpecialFolderPathA(nullptr, root, CSIDL_PROGRAM_FILES, FALSE)) return ".emulated_scm";
    return std::string(root) + "/.emulated_scm";
  }
  // The status of a started service, and the exit status of the process of
  // each start (`token`): a process that outlives its stop ends after the next
  // start and must not end that start's run.
  std::string status_path(const std::string& name) const { return path() + "." + name + ".status"; }
  std::string exit_path(const std::string& name, const std::string& token) const {
    return path() + "." + name + "." + token + ".exit";
  }

  std::map<std::string, ServiceRecord> load() const {
    std::map<std::string, ServiceRecord> services;
    std::ifstream in(path());
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string name, type, start, preshutdown;
      ServiceRecord record;
      // All six fields must be present; a shorter line is skipped rather than loaded half filled.
      if (!std::getline(fields, name, '\t') || !std::getline(fields, record.display_name, '\t') ||
          !std::getline(fields, record.binary_path, '\t') || !std::getline(fields, type, '\t') ||
          !std::getline(fields, start, '\t') || !std::getline(fields, preshutdown, '\t'))
        continue;
      record.service_type = static_cast<DWORD>(std::stoul(type));
      record.start_type = static_cast<DWORD>(std::stoul(start));
      record.preshutdown_timeout = static_cast<DWORD>(std::stoul(preshutdown));
      services[lower(name)] = record;
    }
    return services;
  }

  bool save(const std::map<std::string, ServiceRecord>& services) const {
    // The new text is written beside the database and renamed over it, so a reader in another
    // process sees the whole old file or the whole new one.
    std::string target = path();
    std::string temp = target + ".tmp";
    {
      std::ofstream out(temp, std::ios::trunc);
      for (const auto& [name, r] : services)
        out << name << '\t' << r.display_name << '\t' << r.binary_path << '\t' << r.service_type << '\t'
            << r.start_type << '\t' << r.preshutdown_timeout << '\n';
      out.flush();
      if (!out) return false;
    }
    return ::rename(temp.c_str(), target.c_str()) == 0;
  }
};

// What a started service last reported, the process that reports it (0 until
// its dispatcher connects) and the token of the start that made it.
struct StartedService {
  // This default is also the answer for a service that has no status file: stopped, with no error.
  SERVICE_STATUS status = {SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, 0, 0, 0, 0};
  long pid = 0;
  std::string token;
};

std::optional<StartedService> read_started(const std::string& name) {
  std::ifstream in(ServiceDatabase::instance().status_path(name));
  StartedService s;
  // The order must match write_started_at. The service type and the service-specific exit code are
  // not stored, so they come back as the defaults above; a missing or short file counts as never
  // started.
  if (!(in >> s.status.dwCurrentState >> s.status.dwWin32ExitCode >> s.status.dwCheckPoint >> s.status.dwWaitHint >>
        s.status.dwControlsAccepted >> s.pid >> s.token))
    return std::nullopt;
  return s;
}

bool write_started_at(const std::string& target, const StartedService& s) {
  std::string temp = target + ".tmp" + std::to_string(::getpid());
  {
    std::ofstream out(temp, std::ios::trunc);
    out << s.status.dwCurrentState << ' ' << s.status.dwWin32ExitCode << ' ' << s.status.dwCheckPoint << ' '
        << s.status.dwWaitHint << ' ' << s.status.dwControlsAccepted << ' ' << s.pid << ' ' << s.token << '\n';
    out.flush();
    if (!out) return false;
  }
  return ::rename(temp.c_str(), target.c_str()) == 0;
}

bool write_started(const std::string& name, const StartedService& s) {
  return write_started_at(ServiceDatabase::instance().status_path(name), s);
}

// The exit status of the process of the start `token`: -1 while it runs.
int read_process_exit(const std::string& name, const std::string& token) {
  std::ifstream in(ServiceDatabase::instance().exit_path(name, token));
  int status = -1;
  // The shell creates the file before echo fills it, so an empty file still means the process is
  // running.
  if (!(in >> status)) return -1;
  return status;
}

// The same for the service's last start: -1 also when none was started.
int read_process_exit(const std::string& name) {
  std::optional<StartedService> s = read_started(name);
  return s ? read_process_exit(name, s->token) : -1;
}

// Removes the exit files of earlier starts of `name` under `base` (the
// database's path). One whose process ends after this is removed by the next
// start.
void remove_exit_files(const std::string& base, const std::string& name) {
  namespace fs = std::filesystem;
  const fs::path database(base);
  const std::string prefix = database.filename().string() + "." + name + ".";
  const std::string suffix = ".exit";
  std::error_code ec;
  for (fs::directory_iterator it(database.parent_path().empty() ? fs::path(".") : database.parent_path(), ec), end;
       !ec && it != end; it.increment(ec)) {
    const std::string file = it->path().filename().string();
    if (file.size() <= prefix.size() + suffix.size() || file.rfind(prefix, 0) != 0 ||
        file.compare(file.size() - suffix.size(), suffix.size(), suffix) != 0)
      continue;
    // For service "foo", the file of service "foo.bar" also has the right prefix, but what remains
    // is "bar.1a2b"; the dot and the r are not hex digits, so it is kept.
    const std::string token = file.substr(prefix.size(), file.size() - prefix.size() - suffix.size());
    if (token.find_first_not_of("0123456789abcdef") != std::string::npos) continue;  // another service's
    fs::remove(it->path(), ec);
    // A failed removal must not end the loop, whose condition tests ec.
    ec.clear();
  }
}

// The service as another process sees it: a process that ended without
// reporting STOPPED was lost, as the manager of Windows reports it.
SERVICE_STATUS observed_status(const std::string& name) {
  std::optional<StartedService> s = read_started(name);
  if (!s) return StartedService().status;
  // An exit file with this start's token proves the process has ended. The correction is made in
  // the returned copy; the status file keeps what the service last reported.
  if (s->status.dwCurrentState != SERVICE_STOPPED && read_process_exit(name, s->token) >= 0) {
    s->status.dwCurrentState = SERVICE_STOPPED;
    s->status.dwWin32ExitCode = ERROR_PROCESS_ABORTED;
    s->status.dwControlsAccepted = 0;
    s->status.dwCheckPoint = 0;
    s->status.dwWaitHint = 0;
  }
  return s->status;
}

// Two random numbers in lower-case hex. remove_exit_files relies on that alphabet to recognise
// tokens.
std::string new_token() {
  std::random_device random;
  std::ostringstream text;
  text << std::hex << random() << random();
  return text.str();
}

// The start the manager granted this process: the environment of a process it
// started (read once, and not handed on to children), or a test's grant.
constexpr const char* START_GRANT_VARIABLE = "KAVRO_EMU_SCM_START";
struct StartGrant {
  std::string name;
  std::string token;
};
std::mutex g_grant_mutex;
std::optional<StartGrant> g_grant;
bool g_grant_env_read = false;

std::optional<StartGrant> take_grant() {
  std::scoped_lock lock(g_grant_mutex);
  if (!g_grant_env_read) {
    g_grant_env_read = true;
    if (const char* text = std::getenv(START_GRANT_VARIABLE)) {
      std::string value(text);
      size_t colon = value.find(':');
      // "mysvc:1a2b" splits into name "mysvc" and token "1a2b"; text without a colon grants
      // nothing.
      if (colon != std::string::npos) g_grant = StartGrant{value.substr(0, colon), value.substr(colon + 1)};
      ::unsetenv(START_GRANT_VARIABLE);
    }
  }
  std::optional<StartGrant> grant = std::move(g_grant);
  // A moved-from optional still holds a value, so it has to be reset to spend the grant.
  g_grant.reset();
  return grant;
}

// The installed command line: the program (quoted or up to the first blank),
// then its arguments separated by blanks.
std::vector<std::string> split_installed_command_line(const std::string& line) {
  std::vector<std::string> args;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    if (i >= line.size()) break;
    std::string arg;
    // A quote counts only at the start of an argument, and a backslash is an ordinary character.
    // "/opt/my app/svc" -k run, with the quotes, gives /opt/my app/svc, -k and run.
    if (line[i] == '"') {
      size_t end = line.find('"', i + 1);
      // An unclosed quote takes the rest of the line; i then passes the end, and the loop
      // condition stops on it.
      if (end == std::string::npos) end = line.size();
      arg = line.substr(i + 1, end - i - 1);
      i = end + 1;
    } else {
      size_t end = line.find(' ', i);
      if (end == std::string::npos) end = line.size();
      arg = line.substr(i, end - i);
      i = end;
    }
    args.push_back(arg);
  }
  return args;
}

// The one dispatcher of the process.
struct Dispatcher {
  // Guards the fields below, which the dispatcher's thread, the service's thread and callers of
  // send_service_control share.
  std::mutex mutex;
  bool running = false;
  std::string service_name;
  LPHANDLER_FUNCTION_EX handler = nullptr;
  LPVOID context = nullptr;
  struct Control {
    DWORD control;
    DWORD event_type;
    std::vector<std::uint8_t> data;
  };
  std::deque<Control> controls;
  bool service_returned = false;
  int wake[2] = {-1, -1};  // the SIGTERM handler and every queued event write here
  std::vector<SERVICE_STATUS> reports;
  SERVICE_STATUS_HANDLE__ status_handle;
  std::string token;  // of the start this dispatcher connected for
};

Dispatcher& dispatcher() {
  static Dispatcher d;
  return d;
}

constexpr char WAKE_TERM = 'T';
constexpr char WAKE_EVENT = 'E';
// A signal handler may portably read only a lock-free atomic or a volatile sig_atomic_t, so the
// pipe's write end is mirrored here.
volatile sig_atomic_t g_wake_fd = -1;

// Locking the mutex or growing the queue is not allowed in a signal handler, so it just writes a
// byte; the dispatcher loop turns that into a STOP control.
void on_sigterm(int) {
  int fd = g_wake_fd;
  if (fd >= 0) {
    char c = WAKE_TERM;
    ssize_t ignored = ::write(fd, &c, 1);
    (void)ignored;
  }
}

// Called with d.mutex held, so the dispatcher cannot close the pipe between the test and the
// write.
void wake_dispatcher(Dispatcher& d) {
  char c = WAKE_EVENT;
  if (d.wake[1] >= 0) {
    ssize_t ignored = ::write(d.wake[1], &c, 1);
    (void)ignored;
  }
}

}  // namespace

std::vector<SERVICE_STATUS> service_status_reports() {
  auto& d = dispatcher();
  std::scoped_lock lock(d.mutex);
  return d.reports;
}

void clear_service_status_reports() {
  auto& d = dispatcher();
  std::scoped_lock lock(d.mutex);
  d.reports.clear();
}

// Prepares a start for a child whose Program Files folder is program_files, and returns the
// NAME=value text for its environment, or an empty string when the status cannot be written. The
// folder is passed in because the database of this process may lie elsewhere. The pid stays 0
// until the child's dispatcher connects.
std::string grant_child_service_start(const std::string& program_files, const std::string& name) {
  StartedService started;
  started.status.dwCurrentState = SERVICE_START_PENDING;
  started.token = new_token();
  std::error_code ec;
  std::filesystem::create_directories(program_files, ec);
  remove_exit_files(program_files + "/.emulated_scm", lower(name));
  if (!write_started_at(program_files + "/.emulated_scm." + lower(name) + ".status", started)) return {};
  return std::string(START_GRANT_VARIABLE) + "=" + lower(name) + ":" + started.token;
}

void emulate_service_start(const std::string& name) {
  StartedService started;
  started.status.dwCurrentState = SERVICE_START_PENDING;
  started.pid = ::getpid();
  started.token = new_token();
  write_started(lower(name), started);
  std::scoped_lock lock(g_grant_mutex);
  // Marks the environment as read so that take_grant does not replace this grant with one from
  // there.
  g_grant_env_read = true;
  g_grant = StartGrant{lower(name), started.token};
}

void clear_service_start() {
  std::scoped_lock lock(g_grant_mutex);
  g_grant.reset();
}

int service_process_exit(const std::string& name) { return read_process_exit(lower(name)); }

bool send_service_control(DWORD control, DWORD event_type, std::vector<std::uint8_t> data) {
  auto& d = dispatcher();
  std::scoped_lock lock(d.mutex);
  // Without a running dispatcher nothing would drain the queue, so the control is refused. A true
  // result means queued, not yet handled.
  if (!d.running) return false;
  d.controls.push_back({control, event_type, std::move(data)});
  wake_dispatcher(d);
  return true;
}

}  // namespace kavro::emu::win32

using namespace kavro::emu::win32;

SC_HANDLE OpenSCManagerW(LPCWSTR machine, LPCWSTR database, DWORD access) {
  if (api_fault("OpenSCManagerW")) return nullptr;
  if (machine && *machine) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  auto* handle = new SC_HANDLE__;
  handle->manager = true;
  handle->access = access;
  return handle;
}

SC_HANDLE CreateServiceW(SC_HANDLE manager, LPCWSTR name, LPCWSTR display_name, DWORD access, DWORD service_type,
                         DWORD start_type, DWORD error_control, LPCWSTR binary_path, LPCWSTR load_order_group,
                         LPDWORD tag_id, LPCWSTR dependencies, LPCWSTR account, LPCWSTR password) {
  if (api_fault("CreateServiceW")) return nullptr;
  if (!manager || !manager->manager || !name || !*name || !binary_path) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto& db = ServiceDatabase::instance();
  std::scoped_lock lock(db.mutex);
  auto services = db.load();
  std::string key = lower(wide_arg(name));
  if (services.count(key)) {
    SetLastError(ERROR_SERVICE_EXISTS);
    return nullptr;
  }
  ServiceRecord record;
  record.display_name = display_name ? wide_arg(display_name) : wide_arg(name);
  record.binary_path = wide_arg(binary_path);
  record.service_type = service_type;
  record.start_type = start_type;
  services[key] = record;
  if (!db.save(services)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  auto* handle = new SC_HANDLE__;
  handle->name = key;
  handle->access = access;
  return handle;
}

SC_HANDLE OpenServiceW(SC_HANDLE manager, LPCWSTR name, DWORD access) {
  if (api_fault("OpenServiceW")) return nullptr;
  if (!manager || !manager->manager || !name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto& db = ServiceDatabase::instance();
  std::scoped_lock lock(db.mutex);
  std::string key = lower(wide_arg(name));
  if (!db.load().count(key)) {
    SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
    return nullptr;
  }
  auto* handle = new SC_HANDLE__;
  handle->name = key;
  handle->access = access;
  return handle;
}

BOOL DeleteService(SC_HANDLE service) {
  if (api_fault("DeleteService")) return FALSE;
  if (!service || service->manager) return fail_with(ERROR_INVALID_HANDLE);
  if (!(service->access & DELETE)) return fail_with(ERROR_ACCESS_DENIED);
  auto& db = ServiceDatabase::instance();
  std::scoped_lock lock(db.mutex);
  auto services = db.load();
  // Handles outlive the record: after one handle deletes the service, calls through another that
  // need the record find no entry and report it marked for delete.
  if (!services.erase(service->name)) return fail_with(ERROR_SERVICE_MARKED_FOR_DELETE);
  if (!db.save(services)) return fail_with(ERROR_ACCESS_DENIED);
  return TRUE;
}

BOOL CloseServiceHandle(SC_HANDLE handle) {
  if (!handle) return fail_with(ERROR_INVALID_HANDLE);
  delete handle;
  return TRUE;
}

BOOL ChangeServiceConfig2W(SC_HANDLE service, DWORD info_level, LPVOID info) {
  if (api_fault("ChangeServiceConfig2W")) return FALSE;
  if (!service || service->manager) return fail_with(ERROR_INVALID_HANDLE);
  if (info_level != SERVICE_CONFIG_PRESHUTDOWN_INFO || !info) return fail_with(ERROR_INVALID_PARAMETER);
  auto& db = ServiceDatabase::instance();
  std::scoped_lock lock(db.mutex);
  auto services = db.load();
  auto it = services.find(service->name);
  if (it == services.end()) return fail_with(ERROR_SERVICE_MARKED_FOR_DELETE);
  it->second.preshutdown_timeout = static_cast<SERVICE_PRESHUTDOWN_INFO*>(info)->dwPreshutdownTimeout;
  if (!db.save(services)) return fail_with(ERROR_ACCESS_DENIED);
  return TRUE;
}

BOOL StartServiceW(SC_HANDLE service, DWORD argc, LPCWSTR* argv) {
  if (api_fault("StartServiceW")) return FALSE;
  if (!service || service->manager) return fail_with(ERROR_INVALID_HANDLE);
  if (!(service->access & SERVICE_START)) return fail_with(ERROR_ACCESS_DENIED);
  auto& db = ServiceDatabase::instance();
  std::string command_line;
  {
    // Held for the lookup alone, so other threads can use the database during the wait of up to 30
    // seconds below.
    std::scoped_lock lock(db.mutex);
    auto services = db.load();
    auto it = services.find(service->name);
    if (it == services.end()) return fail_with(ERROR_SERVICE_MARKED_FOR_DELETE);
    command_line = it->second.binary_path;
  }
  if (observed_status(service->name).dwCurrentState != SERVICE_STOPPED) return fail_with(ERROR_SERVICE_ALREADY_RUNNING);

  StartedService started;
  started.status.dwCurrentState = SERVICE_START_PENDING;
  started.token = new_token();
  remove_exit_files(db.path(), service->name);
  // Becomes $0 of the shell script, while the program and its arguments become $@; no installed
  // text is parsed by the shell.
  const std::string exit_file = db.exit_path(service->name, started.token);
  // Written before the spawn, because the new process's dispatcher compares its token with this
  // file as it connects.
  if (!write_started(service->name, started)) return fail_with(ERROR_ACCESS_DENIED);

  // A shell in a session of its own runs the program detached from the caller,
  // with no console, and records how its process ended.
  std::vector<std::string> args = {"sh", "-c", "(\"$@\"; echo $? > \"$0\") </dev/null >/dev/null 2>&1 &", exit_file};
  for (auto& arg : split_installed_command_line(command_line)) args.push_back(arg);
  // The four entries are sh, -c, the script and the exit file, so no more than that means the
  // installed line was blank.
  if (args.size() == 4) return fail_with(ERROR_FILE_NOT_FOUND);
  std::vector<char*> arg_ptrs;
  // Pointers are taken once args is complete, since growing the vector could move short strings
  // and leave them dangling.
  for (auto& arg : args) arg_ptrs.push_back(arg.data());
  arg_ptrs.push_back(nullptr);
  std::vector<std::string> env_text;
  // A grant variable already in this environment is left out, so that the child sees just the one
  // added below.
  for (char** e = environ; *e; ++e)
    if (std::string(*e).rfind(std::string(START_GRANT_VARIABLE) + "=", 0) != 0) env_text.push_back(*e);
  env_text.push_back(std::string(START_GRANT_VARIABLE) + "=" + service->name + ":" + started.token);
  std::vector<char*> env_ptrs;
  for (auto& e : env_text) env_ptrs.push_back(e.data());
  env_ptrs.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  // This shell puts the program in the background and exits, so waiting for it is brief and leaves
  // no zombie.
  pid_t shell = -1;
  int rc = posix_spawn(&shell, "/bin/sh", nullptr, &attr, arg_ptrs.data(), env_ptrs.data());
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail_with(errno_to_win32(rc));
  ::waitpid(shell, nullptr, 0);

  // As on Windows, the start returns once the service's dispatcher has connected.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    std::optional<StartedService> now = read_started(service->name);
    // Tested before the exit file, so a service that connected and ended quickly still counts as
    // started.
    if (now && now->pid != 0) return TRUE;
    // The process ended without connecting; there is no reason to wait out the deadline.
    if (read_process_exit(service->name, started.token) >= 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return fail_with(ERROR_SERVICE_REQUEST_TIMEOUT);
}

BOOL ControlService(SC_HANDLE service, DWORD control, LPSERVICE_STATUS status) {
  if (api_fault("ControlService")) return FALSE;
  if (!service || service->manager || !status) return fail_with(ERROR_INVALID_HANDLE);
  const DWORD needed = control == SERVICE_CONTROL_STOP ? SERVICE_STOP : SERVICE_INTERROGATE;
  if (!(service->access & needed)) return fail_with(ERROR_ACCESS_DENIED);
  if (control != SERVICE_CONTROL_STOP && control != SERVICE_CONTROL_INTERROGATE)
    return fail_with(ERROR_INVALID_SERVICE_CONTROL);
  *status = observed_status(service->name);
  std::optional<StartedService> started = read_started(service->name);
  // A pid of 0 means the start has been written but no dispatcher has connected, so there is
  // nothing to signal.
  if (status->dwCurrentState == SERVICE_STOPPED || !started || started->pid == 0)
    return fail_with(ERROR_SERVICE_NOT_ACTIVE);
  // STOP travels as SIGTERM, which the service's dispatcher queues as a control. The status handed
  // back was read before that, so it can still show RUNNING; INTERROGATE returns the stored status
  // without bothering the service.
  if (control == SERVICE_CONTROL_STOP && ::kill(static_cast<pid_t>(started->pid), SIGTERM) != 0)
    return fail_with(ERROR_SERVICE_NOT_ACTIVE);
  return TRUE;
}

BOOL QueryServiceStatus(SC_HANDLE service, LPSERVICE_STATUS status) {
  if (api_fault("QueryServiceStatus")) return FALSE;
  if (!service || service->manager || !status) return fail_with(ERROR_INVALID_HANDLE);
  if (!(service->access & SERVICE_QUERY_STATUS)) return fail_with(ERROR_ACCESS_DENIED);
  *status = observed_status(service->name);
  return TRUE;
}

BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* table) {
  if (api_fault("StartServiceCtrlDispatcherW")) return FALSE;
  if (!table || !table->lpServiceName || !table->lpServiceProc) return fail_with(ERROR_INVALID_PARAMETER);
  // Only a process the manager started for this service reaches it.
  const std::string name = lower(wide_arg(table->lpServiceName));
  std::optional<StartGrant> grant = take_grant();
  std::optional<StartedService> started = grant ? read_started(grant->name) : std::nullopt;
  // The token must equal the one in the status file, so a process from an earlier start cannot
  // connect after a newer one has begun.
  if (!grant || grant->name != name || !started || started->token != grant->token)
    return fail_with(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  // StartServiceW in the other process is polling for this nonzero pid.
  started->pid = ::getpid();
  write_started(name, *started);
  auto& d = dispatcher();
  {
    std::scoped_lock lock(d.mutex);
    if (d.running) return fail_with(ERROR_SERVICE_ALREADY_RUNNING);
    if (::pipe2(d.wake, O_CLOEXEC) != 0) return fail_with(errno_to_win32(errno));
    d.running = true;
    d.token = grant->token;
    d.service_name = name;
    d.handler = nullptr;
    d.context = nullptr;
    d.controls.clear();
    d.service_returned = false;
  }
  // Set before the handler is installed, so the first SIGTERM already has a pipe to write to.
  g_wake_fd = d.wake[1];
  struct sigaction term = {}, previous = {};
  term.sa_handler = on_sigterm;
  sigemptyset(&term.sa_mask);
  term.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &term, &previous);

  std::u16string wide_name(table->lpServiceName);
  LPSERVICE_MAIN_FUNCTIONW service_main = table->lpServiceProc;
  // Service main gets its own thread because this one must stay free to deliver controls. Its
  // return is flagged under the mutex and followed by a wake, without which the loop would sleep
  // in poll for ever.
  std::thread service_thread([&d, wide_name, service_main] {
    std::u16string arg0 = wide_name;
    LPWSTR argv[] = {arg0.data(), nullptr};
    service_main(1, argv);
    std::scoped_lock lock(d.mutex);
    d.service_returned = true;
    wake_dispatcher(d);
  });

  // Controls run here, one at a time, like on the dispatcher thread of Windows.
  for (;;) {
    pollfd pfd{d.wake[0], POLLIN, 0};
    // poll is interrupted by a signal even with SA_RESTART; the handler's byte is in the pipe, so
    // the retry returns at once.
    if (::poll(&pfd, 1, -1) < 0 && errno == EINTR) continue;
    char buf[64];
    ssize_t n = ::read(d.wake[0], buf, sizeof(buf));
    std::unique_lock lock(d.mutex);
    // One read may collect several wake bytes. Only SIGTERM bytes add a control here, as
    // send_service_control has queued its own before writing.
    for (ssize_t i = 0; i < n; ++i)
      if (buf[i] == WAKE_TERM) d.controls.push_back({SERVICE_CONTROL_STOP, 0, {}});
    // Controls wait until the service has registered its handler.
    while (d.handler && !d.controls.empty()) {
      Dispatcher::Control control = std::move(d.controls.front());
      d.controls.pop_front();
      LPHANDLER_FUNCTION_EX handler = d.handler;
      LPVOID context = d.context;
      // Released during the call, because the handler may report through SetServiceStatus, which
      // takes the same mutex.
      lock.unlock();
      handler(control.control, control.event_type, control.data.empty() ? nullptr : control.data.data(), context);
      lock.lock();
    }
    if (d.service_returned) break;
  }
  service_thread.join();

  ::sigaction(SIGTERM, &previous, nullptr);
  // Cleared before the pipe is closed, so a late signal cannot write to a closed or reused
  // descriptor.
  g_wake_fd = -1;
  std::scoped_lock lock(d.mutex);
  ::close(d.wake[0]);
  ::close(d.wake[1]);
  d.wake[0] = d.wake[1] = -1;
  d.running = false;
  d.handler = nullptr;
  return TRUE;
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExW(LPCWSTR name, LPHANDLER_FUNCTION_EX handler, LPVOID context) {
  if (api_fault("RegisterServiceCtrlHandlerExW")) return nullptr;
  auto& d = dispatcher();
  std::scoped_lock lock(d.mutex);
  // Registration works only while the dispatcher runs, and only for the service it connected for.
  if (!d.running || !name || lower(wide_arg(name)) != d.service_name || !handler) {
    SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
    return nullptr;
  }
  d.handler = handler;
  d.context = context;
  d.status_handle.name = d.service_name;
  wake_dispatcher(d);  // controls that arrived before the handler now go out
  return &d.status_handle;
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, LPSERVICE_STATUS status) {
  if (api_fault("SetServiceStatus")) return FALSE;
  auto& d = dispatcher();
  std::scoped_lock lock(d.mutex);
  if (!handle || handle != &d.status_handle || !status) return fail_with(ERROR_INVALID_HANDLE);
  // Recorded before the token test, so a report from an outdated run still shows in
  // service_status_reports.
  d.reports.push_back(*status);
  // A run that outlived its stop reports into no later start's status.
  std::optional<StartedService> current = read_started(d.service_name);
  if (current && current->token != d.token) return TRUE;
  StartedService started;
  started.status = *status;
  // The whole file is rewritten, so pid and token have to be filled in again or the start would
  // look unconnected.
  started.pid = ::getpid();
  started.token = d.token;
  write_started(d.service_name, started);
  return TRUE;
}
