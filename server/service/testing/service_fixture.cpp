/*
 * Runs the service repeatedly over one emulated machine. The constructor makes the host and the
 * notifier once, and both outlive every restart; start() then builds handle, configuration,
 * service, server and stub, each needing those before it, and stop() releases them from the client
 * side inward. service_ doubles as the running flag: start() and add_nvme() throw while it is set,
 * and stop() does nothing when it is null.
 */
#include "kavro/server/service_fixture.h"

#include <stdexcept>

#include "kavro/base/resource_update_notifier.h"
#include "kavro/base/event_db.h"
#include "kavro/emu/driver/emu_driver.h"
#include "kavro/emu/emu_gpu.h"
#include "kavro/gpu/nvme_qp_table.h"
#include "kavro/led/kavro_led_manager.h"
#include "kavro/os/driver_requests.h"
#include "kavro/os/install_paths.h"
#include "kavro/storage/kavro_config.h"

namespace kavro::server::testing {

ServiceFixture::ServiceFixture() : ServiceFixture(Options{}) {}

ServiceFixture::ServiceFixture(Options options) : options_(std::move(options)) {
  emu::TempHost::Options host;
  host.nvme_count = options_.nvme_count;
  host.nvme_size = options_.nvme_size;
  host.edit = options_.edit;
  host_ = std::make_unique<emu::TempHost>(host);
  // A full GPU reset happens once per fixture; later starts only reload the program.
  emu_cuda::EmuGpu::instance().reset();
  notifier_ = std::make_shared<ResourceUpdateNotifier>();
  if (options_.start) start();
}

ServiceFixture::~ServiceFixture() { stop(); }

int ServiceFixture::start() {
  if (service_) throw std::logic_error("ServiceFixture: already started");
  // The process-wide objects the service reaches through instance() must be
  // those of this root.
  KavroEventDB::reset_instance();
  led::KavroLedManager::reset_instance();
  reset_host_nvme_qps();

  // Each start is a new service process: it loads the GPU program anew.
  emu_cuda::EmuGpu::instance().reload_program();
  handle_ = os::open_kavro_interface();
  if (!handle_) throw std::runtime_error("ServiceFixture: no emulated driver");
  config_ = storage::KavroConfig::load(storage::ConfigEnv::defaults());
  if (!config_) throw std::runtime_error("ServiceFixture: configuration not loaded");
  int cpus = os::kavro_drv_get_cpu_nr(handle_);
  // The unsigned cast also catches a negative answer: -1 becomes 4294967295, exceeds 128 and is
  // capped to 128.
  service_ = std::make_shared<KavroService>(handle_, config_, notifier_,
                                            static_cast<unsigned>(cpus) > 128u ? 128 : cpus);
  service_->set_startup_settle(std::chrono::milliseconds(0));
  if (options_.clock) service_->set_clock(options_.clock);
  // Clock, settle time and this hook are applied before init(), so that init() already runs with
  // them.
  if (options_.before_init) options_.before_init(*service_);
  if (options_.extra_services) extra_ = options_.extra_services(service_);

  init_result_ = service_->init();

  // The server gets raw pointers and owns none of these services, so it must be destroyed before
  // extra_ and service_.
  std::vector<grpc::Service*> services{service_.get()};
  for (auto& s : extra_) services.push_back(s.get());
  server_ = std::make_unique<kavro::testing::GrpcTestServer>(services);
  if (!server_->ok()) throw std::runtime_error("ServiceFixture: gRPC server did not start");
  stub_ = kvapi::KavroAPI::NewStub(server_->channel());
  return init_result_;
}

// Safe to repeat. The server goes first so that no call reaches a service that is shutting down;
// extra services go before service_ because they were built on it.
void ServiceFixture::stop() {
  if (!service_) return;
  stub_.reset();
  server_.reset();
  service_->shutdown();
  extra_.clear();
  service_.reset();
  config_.reset();
  handle_.reset();
  KavroEventDB::reset_instance();
  led::KavroLedManager::reset_instance();
}

int ServiceFixture::restart() {
  stop();
  return start();
}

std::string ServiceFixture::add_nvme(std::uint64_t size) {
  if (service_) throw std::logic_error("ServiceFixture: add drives while stopped");
  emu::HostDescription desc;
  if (emu::load_host_description(host_->description_path(), desc) != 0)
    throw std::runtime_error("ServiceFixture: cannot read the machine description");
  int nvme = 0;
  for (const auto& d : desc.devices) nvme += d.kind == "nvme";
  // Builds a default machine with one drive more than now exists and takes its last device: with
  // four NVMe drives present, the fifth of five, so its name and identity do not repeat an earlier
  // one.
  emu::HostDevice dev = emu::default_host_description(nvme + 1, size).devices.back();
  dev.image = host_->root() + "/images/" + dev.name + ".img";
  desc.devices.push_back(dev);
  if (emu::save_host_description(host_->description_path(), desc) != 0)
    throw std::runtime_error("ServiceFixture: cannot write the machine description");
  // The running machine was booted from the old description; shutting it down and asking for the
  // instance again boots it with the added drive.
  emu::Machine::shutdown();
  emu::Machine::instance();
  return dev.nqn;
}

std::shared_ptr<emu::EmuDriver> ServiceFixture::driver() const {
  return host_->machine()->part<emu::EmuDriver>("driver");
}

std::string ServiceFixture::nqn(const std::string& device_name) const {
  const auto* dev = host_->machine()->description().find(device_name);
  // An unknown name gives an empty string rather than an error.
  return dev ? dev->nqn : std::string();
}

std::string ServiceFixture::config_path() const { return os::get_kavro_conf_path(); }

}  // namespace kavro::server::testing
