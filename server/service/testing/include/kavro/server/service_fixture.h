// Test fixture: the whole storage service in-process on a fresh emulated
// machine, served over gRPC on 127.0.0.1.
//
// Construction makes a temporary install root with its emulated machine
// (TempHost), resets the emulated GPU and, unless told otherwise, starts the service: the driver
// handle, the configuration loaded or created under the root, the service
// object, init(), and a gRPC server with the version 1 service (and any
// services `extra_services` adds) plus a ready kvapi stub. stop() undoes that
// in the order of the real service host (server first, then the service's
// shutdown); restart() stops and starts again over the same root, so a test
// finds what the previous start saved. Destruction stops and removes the root.
//
//   kavro::server::testing::ServiceFixture f;                 // 4 NVMe drives of 1 GiB
//   kvapi::PingReply reply; grpc::ClientContext ctx;
//   f.stub().Ping(&ctx, kvapi::PingRequest(), &reply);
//
// The service is built with the fixture's own change notifier (notifier()),
// not the process's.
//
// One fixture at a time per process (the emulated machine and the service's
// singletons are process-wide).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kavro/base/clock.h"
#include "kavro/emu/temp_host.h"
#include "kavro/grpc_test_server.h"
#include "kavro/server/kavro_service.h"
#include "kavroapi.grpc.pb.h"

namespace kavro::emu {
class EmuDriver;
}

namespace kavro::server::testing {

class ServiceFixture {
 public:
  struct Options {
    int nvme_count = 4;
    std::uint64_t nvme_size = 1ull << 30;
    // Changes the machine description before the machine first boots.
    std::function<void(emu::HostDescription&)> edit;
    // The worker's clock; the real one when empty.
    std::shared_ptr<Clock> clock;
    // Start the service in the constructor; otherwise call start().
    bool start = true;
    // Further services served after the version 1 service, made once the
    // service object exists (for example the version 2 service); the fixture
    // owns them and drops them before the service.
    std::function<std::vector<std::unique_ptr<grpc::Service>>(const std::shared_ptr<KavroService>&)>
        extra_services;
    // Called with the service object after construction and before init().
    std::function<void(KavroService&)> before_init;
  };

  ServiceFixture();
  explicit ServiceFixture(Options options);
  ~ServiceFixture();
  ServiceFixture(const ServiceFixture&) = delete;
  ServiceFixture& operator=(const ServiceFixture&) = delete;

  // Starts the service over the root; the result of init() (0 when active).
  // The server runs whatever init() answered, as the real host does.
  int start();
  // Stops serving, shuts the service down and destroys it.
  void stop();
  // stop() then start(); the result of the new init().
  int restart();
  bool running() const { return service_ != nullptr; }
  int init_result() const { return init_result_; }

  // Adds an emulated NVMe drive (name "nvme<N>") of `size` bytes; only while
  // the service is stopped. Answers the new drive's NQN.
  std::string add_nvme(std::uint64_t size = 1ull << 30);

  emu::TempHost& host() { return *host_; }
  std::shared_ptr<emu::Machine> machine() const { return host_->machine(); }
  std::shared_ptr<emu::EmuDriver> driver() const;
  // NQN of the emulated NVMe drive of that name ("nvme0", ...).
  std::string nqn(const std::string& device_name) const;

  KavroService& service() { return *service_; }
  std::shared_ptr<KavroService> service_ptr() const { return service_; }
  std::shared_ptr<storage::KavroConfig> config() const { return config_; }
  // The change notifier of this fixture (one for its whole life, restarts included).
  std::shared_ptr<ResourceUpdateNotifier> notifier() const { return notifier_; }
  kvapi::KavroAPI::Stub& stub() { return *stub_; }
  std::shared_ptr<grpc::Channel> channel() const { return server_->channel(); }
  const kavro::testing::GrpcTestServer& server() const { return *server_; }
  // Path of "kavro.conf" under the root.
  std::string config_path() const;

 private:
  Options options_;
  std::unique_ptr<emu::TempHost> host_;
  std::shared_ptr<os::KavroHandle> handle_;
  std::shared_ptr<storage::KavroConfig> config_;
  std::shared_ptr<ResourceUpdateNotifier> notifier_;
  std::shared_ptr<KavroService> service_;
  std::vector<std::unique_ptr<grpc::Service>> extra_;
  std::unique_ptr<kavro::testing::GrpcTestServer> server_;
  std::unique_ptr<kvapi::KavroAPI::Stub> stub_;
  int init_result_ = -1;
};

}  // namespace kavro::server::testing
