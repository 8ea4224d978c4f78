// The service object over a fresh emulated machine, served over gRPC, with
// no GPU: enough for the drive methods, which reach the kernel driver, the
// Windows storage stack and the configuration but never launch the GPU.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "kavro/base/event_db.h"
#include "kavro/emu/driver/emu_driver.h"
#include "kavro/emu/storage/storage_stack.h"
#include "kavro/emu/temp_host.h"
#include "kavro/gpu/ipc_layout.h"
#include "kavro/grpc_test_server.h"
#include "kavro/led/kavro_led_manager.h"
#include "kavro/os/install_paths.h"
#include "kavro/os/kavro_handle.h"
#include "kavro/server/kavro_service.h"
#include "kavro/storage/kavro_config.h"
#include "kavro/storage/physical_drive.h"
#include "kavroapi.grpc.pb.h"

namespace kavro::server::testing {

// Builds a complete service in the test process and lets a test drive it as a client would,
// through a gRPC stub. Construction goes from the emulated host to the driver handle and
// configuration, then the service, then the server and stub, since each step uses earlier ones.
// Requests go through create(), while pd() looks straight into the service's own table to check
// what a request left behind.
class PdServiceRig {
 public:
  explicit PdServiceRig(emu::TempHost::Options options = {.nvme_count = 3}) : host(std::move(options)) {
    KavroEventDB::reset_instance();
    led::KavroLedManager::reset_instance();
    stack = emu::storage::StorageStack::current();
    driver = host.machine()->part<emu::EmuDriver>("driver");
    handle = os::open_kavro_interface();
    config = storage::KavroConfig::load(storage::ConfigEnv::defaults());
    service = std::make_shared<KavroService>(handle, config, nullptr, 8);
    // Zero could be read as a drive group id, so the field for the rebuilding group is set to -1
    // after the clearing.
    std::memset(&ipc, 0, sizeof(ipc));
    ipc.rebuilding_dg_id = -1;
    // The service gets the address of a member, so it must not be used after the rig is gone.
    service->set_ipc_page(&ipc);
    auto held = service->hold();
    held.set_events(KavroEventDB::open(host.root() + "/event.db", ""));
    held.set_standing(true, false, false);
    server = std::make_unique<kavro::testing::GrpcTestServer>(std::vector<grpc::Service*>{service.get()});
    stub = kvapi::KavroAPI::NewStub(server->channel());
  }

  // Client, server and service go in that order, so no call can arrive at a destroyed service. The
  // other members follow in reverse order of declaration, with the host last.
  ~PdServiceRig() {
    stub.reset();
    server.reset();
    service.reset();
    KavroEventDB::reset_instance();
    led::KavroLedManager::reset_instance();
  }

  std::string nqn(int i) const { return host.machine()->description().devices[i].nqn; }
  std::string name(int i) const { return host.machine()->description().devices[i].name; }

  kvapi::PhysicalDriveCreateReply create(const std::vector<std::string>& devs, grpc::Status* status = nullptr,
                                         std::vector<int> ids = {}) {
    kvapi::PhysicalDriveCreateRequest req;
    for (const auto& d : devs) req.add_nvme_devs(d);
    // With no ids given, each device gets -1, so two devices send {-1, -1}. Lists of unequal
    // length are sent as they are.
    if (ids.empty()) ids.assign(devs.size(), -1);
    for (int id : ids) req.add_pd_ids(id);
    return create(req, status);
  }
  kvapi::PhysicalDriveCreateReply create(const kvapi::PhysicalDriveCreateRequest& req, grpc::Status* status = nullptr) {
    grpc::ClientContext ctx;
    kvapi::PhysicalDriveCreateReply reply;
    grpc::Status st = stub->PhysicalDriveCreate(&ctx, req, &reply);
    // A caller that passes a status judges the outcome itself; without one, a failed call fails
    // the test.
    if (status) *status = st;
    else EXPECT_TRUE(st.ok()) << st.error_message();
    return reply;
  }
  // Gives null for an unknown guid. The shared pointer keeps the drive alive after the hold ends.
  std::shared_ptr<storage::KavroPhysicalDrive> pd(const std::string& guid) {
    auto held = service->hold();
    auto it = held.pds().find(guid);
    return it == held.pds().end() ? nullptr : it->second;
  }

  emu::TempHost host;
  std::shared_ptr<emu::storage::StorageStack> stack;
  std::shared_ptr<emu::EmuDriver> driver;
  std::shared_ptr<os::KavroHandle> handle;
  std::shared_ptr<storage::KavroConfig> config;
  std::shared_ptr<KavroService> service;
  IPCPage ipc;
  std::unique_ptr<kavro::testing::GrpcTestServer> server;
  std::unique_ptr<kvapi::KavroAPI::Stub> stub;
};

}  // namespace kavro::server::testing
