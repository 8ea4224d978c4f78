#pragma once
// The drive ports over the service's real subsystems: the LED manager, the
// event database, the self-encrypting-drive client, the server options file,
// the DMA space and the GPU device. The service builds a PdContext from these; the ports hold only shared
// pointers, so they may be shared by every drive. Each call goes straight to
// the subsystem, which does its own locking.
#include <memory>
#include <string>

#include "kavro/base/event_db.h"
#include "kavro/gpu/dma_space.h"
#include "kavro/gpu/gpu_device.h"
#include "kavro/led/kavro_led_manager.h"
#include "kavro/os/kavro_handle.h"
#include "kavro/storage/pd_ports.h"

namespace kavro::server {

class LedManagerPort : public storage::PdLedPort {
 public:
  explicit LedManagerPort(std::shared_ptr<led::KavroLedManager> mgr) : mgr_(std::move(mgr)) {}
  void update_pd_led(const storage::PdLedLocation& loc) override;
  void locate_pd_led(const storage::PdLedLocation& loc) override;
  void release_pd_led(const storage::PdLedLocation& loc) override;
  void query_led_reg(uint64_t slot_bdf, int slot) override;
  int slot_of_bdf(uint64_t slot_bdf, int& slot) override;
  // Not a drive's own call: the service lights a pattern that does not follow
  // from the drive's state (a member missing at start-up).
  void set_pd_led(const storage::PdLedLocation& loc, kvapi::LedPattern pattern);

 private:
  std::shared_ptr<led::KavroLedManager> mgr_;
};

class EventDbPort : public storage::PdEventSink {
 public:
  explicit EventDbPort(std::shared_ptr<KavroEventDB> db) : db_(std::move(db)) {}
  int add_event(int64_t code, const std::map<std::string, std::string>& keys) override;

 private:
  std::shared_ptr<KavroEventDB> db_;
};

class SedClientPort : public storage::PdSedPort {
 public:
  explicit SedClientPort(std::shared_ptr<os::KavroHandle> handle) : handle_(std::move(handle)) {}
  int discover(uint32_t instance, bool* locked) override;
  int unlock(uint32_t instance, const std::string& key) override;

 private:
  std::shared_ptr<os::KavroHandle> handle_;
};

// Reads the options file afresh on every question, as a drive asks only when
// it is made.
class ServerOptionsPort : public storage::PdOptions {
 public:
  explicit ServerOptionsPort(std::string path) : path_(std::move(path)) {}
  bool get_bool(const std::string& key) override;

 private:
  std::string path_;
};

class DmaSpacePort : public storage::PdDmaPort {
 public:
  explicit DmaSpacePort(std::shared_ptr<::DMASpace> space) : space_(std::move(space)) {}
  DMAAddr pd_doorbell_addrs(int instance) override { return space_->pd_doorbell_addrs(instance); }
  DMAAddr pd_sq_addrs(int instance, int qid, bool host_table) override {
    return space_->pd_sq_addrs(instance, qid, host_table);
  }
  DMAAddr pd_cq_addrs(int instance, int qid, bool host_table) override {
    return space_->pd_cq_addrs(instance, qid, host_table);
  }

 private:
  std::shared_ptr<::DMASpace> space_;
};

// Drives map only their controller's doorbell page, a device register range.
class GpuDevicePort : public storage::PdGpuPort {
 public:
  explicit GpuDevicePort(std::shared_ptr<::GPUDevice> device) : device_(std::move(device)) {}
  DMAAddr map_host(uint64_t bus_addr, uint64_t len) override { return device_->map_host(bus_addr, len, false); }
  void queue_unmap(uint64_t bus_addr, uint64_t len) override { device_->queue_unmap(bus_addr, len); }

 private:
  std::shared_ptr<::GPUDevice> device_;
};

}  // namespace kavro::server
