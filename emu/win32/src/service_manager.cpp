// The emulated service control manager: installed services persist in a small
// text file in the Program Files folder; the dispatcher runs the service's main
// function on its own thread and delivers controls on the dispatcher's thread.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "handles.h"
#include "kavro/emu/win32/win32_service.h"
#include "kavro/emu/win32/win32_shell.h"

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

  std::mutex mutex;

  std::string path() const {
    char root[MAX_PATH + 1] = {};
    if (!SHGetSpecialFolderPathA(nullptr, root, CSIDL_PROGRAM_FILES, FALSE)) return ".emulated_scm";
    return std::string(root) + "/.emulated_scm";
  }

  std::map<std::string, ServiceRecord> load() const {
    std::map<std::string, ServiceRecord> services;
    std::ifstream in(path());
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string name, type, start, preshutdown;
      ServiceRecord record;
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

// The one dispatcher of the process.
struct Dispatcher {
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
};

Dispatcher& dispatcher() {
  static Dispatcher d;
  return d;
}

constexpr char WAKE_TERM = 'T';
constexpr char WAKE_EVENT = 'E';
volatile sig_atomic_t g_wake_fd = -1;

void on_sigterm(int) {
  int fd = g_wake_fd;
  if (fd >= 0) {
    char c = WAKE_TERM;
    ssize_t ignored = ::write(fd, &c, 1);
    (void)ignored;
  }
}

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

bool send_service_control(DWORD control, DWORD event_type, std::vector<std::uint8_t> data) {
  auto& d = dispatcher();
  std::scoped_lock lock(d.mutex);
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

BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* table) {
  if (api_fault("StartServiceCtrlDispatcherW")) return FALSE;
  if (!table || !table->lpServiceName || !table->lpServiceProc) return fail_with(ERROR_INVALID_PARAMETER);
  auto& d = dispatcher();
  {
    std::scoped_lock lock(d.mutex);
    if (d.running) return fail_with(ERROR_SERVICE_ALREADY_RUNNING);
    if (::pipe2(d.wake, O_CLOEXEC) != 0) return fail_with(errno_to_win32(errno));
    d.running = true;
    d.service_name = lower(wide_arg(table->lpServiceName));
    d.handler = nullptr;
    d.context = nullptr;
    d.controls.clear();
    d.service_returned = false;
  }
  g_wake_fd = d.wake[1];
  struct sigaction term = {}, previous = {};
  term.sa_handler = on_sigterm;
  sigemptyset(&term.sa_mask);
  term.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &term, &previous);

  std::u16string name(table->lpServiceName);
  LPSERVICE_MAIN_FUNCTIONW service_main = table->lpServiceProc;
  std::thread service_thread([&d, name, service_main] {
    std::u16string arg0 = name;
    LPWSTR argv[] = {arg0.data(), nullptr};
    service_main(1, argv);
    std::scoped_lock lock(d.mutex);
    d.service_returned = true;
    wake_dispatcher(d);
  });

  // Controls run here, one at a time, like on the dispatcher thread of Windows.
  for (;;) {
    pollfd pfd{d.wake[0], POLLIN, 0};
    if (::poll(&pfd, 1, -1) < 0 && errno == EINTR) continue;
    char buf[64];
    ssize_t n = ::read(d.wake[0], buf, sizeof(buf));
    std::unique_lock lock(d.mutex);
    for (ssize_t i = 0; i < n; ++i)
      if (buf[i] == WAKE_TERM) d.controls.push_back({SERVICE_CONTROL_STOP, 0, {}});
    // Controls wait until the service has registered its handler.
    while (d.handler && !d.controls.empty()) {
      Dispatcher::Control control = std::move(d.controls.front());
      d.controls.pop_front();
      LPHANDLER_FUNCTION_EX handler = d.handler;
      LPVOID context = d.context;
      lock.unlock();
      handler(control.control, control.event_type, control.data.empty() ? nullptr : control.data.data(), context);
      lock.lock();
    }
    if (d.service_returned) break;
  }
  service_thread.join();

  ::sigaction(SIGTERM, &previous, nullptr);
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
  d.reports.push_back(*status);
  return TRUE;
}
