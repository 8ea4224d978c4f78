#include "kavro/server/run_server.h"

#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/health_check_service_interface.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "kavro/apiv2/kavro_apiv2_service.h"
#include "kavro/base/resource_update_notifier.h"
#include "kavro/base/logger.h"
#include "kavro/base/shutdown_cleaner.h"
#include "kavro/gpu/nvme_qp_table.h"
#include "kavro/os/driver_requests.h"
#include "kavro/os/kavro_handle.h"
#include "kavro/os/nvme_binding.h"
#include "kavro/server/config_copy_warning.h"
#include "kavro/server/device_notifications.h"
#include "kavro/server/health_service.h"
#include "kavro/os/install_paths.h"
#include "kavro/server/host_state.h"
#include "kavro/server/install_root_lock.h"
#include "kavro/server/kavro_service.h"
#include "kavro/server/served_services.h"
#include "kavro/server/service_control.h"
#include "kavro/storage/identifiers.h"
#include "kavro/storage/kavro_config.h"

namespace kavro::server {

namespace {

// The service object and the gRPC server of the running start-up sequence.
// Control handlers read them on their own threads while the clean-ups of
// run_server may be destroying them, so every reader holds this mutex for as
// long as it uses them, and the clean-ups clear them under it before the
// objects go.
std::mutex g_running_mutex;
// Win32 exit codes of a start that cannot go on: no driver, no configuration
// (also: no notifications, no listening port), another service on this root.
constexpr DWORD EXIT_NO_DRIVER = 55;
constexpr DWORD EXIT_NO_CONFIG = 6;
constexpr DWORD EXIT_ROOT_IN_USE = ERROR_SERVICE_ALREADY_RUNNING;
KavroService* g_running_service = nullptr;
grpc::Server* g_running_server = nullptr;
// Set with g_running_server: its change streams never end by themselves, so
// they are ended before every shutdown of the server, which waits for open calls.
apiv2::KavroAPIV2Service* g_running_v2 = nullptr;

// A start refused for a reason the one who started it must see: the log, and
// in a console also the console (standard output is the log file there).
void refuse_start(const std::string& text) {
  logger()->error("{}", text);
  if (console_mode) std::fprintf(stderr, "%s\n", text.c_str());
}

void shutdown_server_locked() {
  if (!g_running_server) return;
  if (g_running_v2) g_running_v2->end_streams();
  g_running_server->Shutdown();
}

}  // namespace

bool running_service_can_stop() {
  std::scoped_lock lock(g_running_mutex);
  return !g_running_service || g_running_service->can_stop();
}

bool server_running() {
  std::scoped_lock lock(g_running_mutex);
  return g_running_server != nullptr;
}

void shutdown_running_server() {
  std::scoped_lock lock(g_running_mutex);
  shutdown_server_locked();
}

bool request_stop(const std::function<void()>& on_stop) {
  std::scoped_lock lock(g_running_mutex);
  if (g_running_service && !g_running_service->can_stop()) return false;
  if (on_stop) on_stop();
  shutdown_server_locked();
  return true;
}

void with_running_service(const std::function<void(KavroService&)>& fn) {
  std::scoped_lock lock(g_running_mutex);
  if (g_running_service) fn(*g_running_service);
}

void unbind_unconfigured_controllers() {
  auto config = storage::KavroConfig::instance();
  if (!config) return;
  std::vector<std::string> configured;
  for (const auto& [id, entry] : config->record().pd_map_v3()) configured.push_back(entry.guid());
  os::kavro_os_nvme_unbind_unused(configured);
}

int run_server() {
  auto log = logger();
  // Taken before anything touches the drives; released after the last clean-up.
  InstallRootLock root_lock;
  if (const int rc = root_lock.acquire(); rc != 0) {
    const DWORD error = GetLastError();
    refuse_start(rc == -EBUSY ? "Another kavro_server is running on " + os::get_install_dir()
                              : "Failed to open " + root_lock.path() + ": " + std::to_string(error));
    set_service_status(SERVICE_STOPPED, rc == -EBUSY ? EXIT_ROOT_IN_USE : error, 0);
    return rc;
  }
  ShutdownCleaner cleanups;

  reset_host_nvme_qps();

  std::shared_ptr<os::KavroHandle> handle = os::open_kavro_interface();
  if (!handle) {
    log->error("Failed to open kavro kernel interface");
    cleanups.dismiss();
    set_service_status(SERVICE_STOPPED, EXIT_NO_DRIVER, 0);
    return -19;
  }
  cleanups.add([&handle] { handle.reset(); });

  log->info("Kavro Server starting v{}... (PID: {})", storage::kavro_version_text(), GetCurrentProcessId());
  if (std::string version; os::kavro_drv_get_version(handle, version) == 0)
    log->info("kavro kernel driver version: {}", version);

  std::shared_ptr<storage::KavroConfig> config = storage::KavroConfig::instance();
  if (!config) {
    log->error("Failed to initialize kavro config");
    cleanups.run_all();
    set_service_status(SERVICE_STOPPED, EXIT_NO_CONFIG, 0);
    return -9;
  }

  const int cpus = os::kavro_drv_get_cpu_nr(handle);
  log->info("System have {} cpus", cpus);

  // The first call in the process, before any other thread may ask for it.
  std::shared_ptr<ResourceUpdateNotifier> notifier = ResourceUpdateNotifier::instance();

  // A failed request gives a negative count; taken unsigned it is capped like any other.
  const int cpu_count = static_cast<int>(std::min(static_cast<unsigned>(cpus), 128u));
  auto service = std::make_shared<KavroService>(handle, config, notifier, cpu_count);
  {
    std::scoped_lock lock(g_running_mutex);
    g_running_service = service.get();
  }
  cleanups.add([&service] {
    {
      std::scoped_lock lock(g_running_mutex);
      g_running_service = nullptr;
    }
    service.reset();
  });

  auto service_v2 = std::make_unique<apiv2::KavroAPIV2Service>(notifier, service);
  cleanups.add([&service_v2] { service_v2.reset(); });

  // Console mode: a hidden window receives the device events.
  if (console_mode) {
    start_console_device_events(handle->native_handle());
    cleanups.add([] { stop_console_device_events(); });
  }

  service->init();
  cleanups.add([&service] { service->shutdown(); });

  // Service mode: the control handler receives the device events.
  if (!console_mode && !register_device_notifications(handle->native_handle())) {
    log->error("Failed to register device interface notify");
    // The registration that did succeed must not outlive the start.
    unregister_device_notifications();
    set_service_status(SERVICE_STOPPED, EXIT_NO_CONFIG, 0);
    cleanups.run_all();
    return -22;
  }
  cleanups.add([] { unregister_device_notifications(); });

  unbind_unconfigured_controllers();
  warn_of_config_copies(*service);

  const std::string address = "127.0.0.1:" + std::to_string(server_port.load());
  grpc::reflection::InitProtoReflectionServerBuilderPlugin();
  grpc::ServerBuilder builder;
  // Outlives the server, which holds its health interface until it is reset.
  HealthService health_service;
  builder.SetOption(health_service.builder_option());
  builder.RegisterService(&health_service);
  // A port already held must fail the start, never be shared with another server.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  int bound_port = 0;
  builder.AddListeningPort(address, grpc::InsecureServerCredentials(), &bound_port);
  builder.RegisterService(service.get());
  builder.RegisterService(service_v2.get());
  ServedServices served;
  served.watch(builder);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || bound_port == 0) {
    // Nothing can reach the service without its port: stop as after a stop request.
    server.reset();
    refuse_start("Failed to start server on " + address);
    cleanups.run_all();
    set_service_status(SERVICE_STOPPED, EXIT_NO_CONFIG, 0);
    return -98;
  }
  served.mark_serving(*server);
  {
    std::scoped_lock lock(g_running_mutex);
    g_running_server = server.get();
    g_running_v2 = service_v2.get();
    listening_port = bound_port;
  }
  cleanups.add([&server, &service_v2] {
    {
      std::scoped_lock lock(g_running_mutex);
      g_running_server = nullptr;
      g_running_v2 = nullptr;
      listening_port = 0;
    }
    // From here on every name answers NOT_SERVING.
    if (auto* health = server->GetHealthCheckService()) health->Shutdown();
    service_v2->end_streams();
    server->Shutdown();
    server.reset();
  });
  log->info("Server listening on {}", address);

  bool wait = false;
  {
    // A stop handled during the start-up has moved the state on under this
    // same mutex: then there is nothing to wait for.
    std::scoped_lock lock(g_running_mutex);
    if (service_state == SERVICE_START_PENDING) {
      set_service_status(SERVICE_RUNNING, 0, 0);
      wait = true;
    }
  }
  if (wait) server->Wait();
  if (console_mode) stop_console_device_events();

  log->info("Shutting down...");
  cleanups.run_all();
  set_service_status(SERVICE_STOPPED, 0, 0);
  return 0;
}

}  // namespace kavro::server
