#pragma once
// NVMePCIDrive: a local NVMe controller taken over from the inbox driver by
// the kernel driver. It asks the driver what it found (queues, depth, block
// size, capacity, limits), chooses how the GPU rings the doorbells (driver
// forwarding, or the controller's doorbell page mapped into the GPU), keeps a
// SMART / health log fresh on its own thread and unlocks a self-encrypting
// controller with its configured key.
//
// Threading: the SMART thread and the callers of check_smart, pause_smart,
// resume_smart and the destructor share the SMART fields under smart_mu_; the
// SMART query itself runs without it. Everything else runs under the service's
// serialisation (see KavroPhysicalDrive).
#include <condition_variable>
#include <mutex>
#include <thread>

#include "kavro/storage/physical_drive.h"

namespace kavro::storage {

constexpr int NVME_MIN_MDTS = 32;
constexpr int NVME_MIN_QLEN = 8;
constexpr int NVME_MAX_QLEN = 15;
constexpr int NVME_MIN_IO_QUEUES = 4;
constexpr int NVME_QUERY_MIN_ATTEMPTS = 20;
constexpr uint64_t SMART_TIMEOUT_SEC = 60;
constexpr unsigned SMART_QUERY_EVERY_TICKS = 32;

// "%.4x:%.2x:%.2x.%.1x" of a packed PCI address.
std::string packed_bdf_string(uint64_t bdf);

class NVMePCIDrive : public KavroPhysicalDrive {
 public:
  // Binds the controller to the kernel driver and initialises it; the drive
  // is PDS_MISSING when that fails.
  NVMePCIDrive(const PdContext& ctx, const kvapi::PhysicalDriveConfig& conf);
  ~NVMePCIDrive() override;

  // mode 0 at construction, 1 at hot plug.
  int init_drive(int mode);

  int get_doorbell(DMAAddr* out) override;
  uint32_t get_doorbell_stride() override;
  bool is_slow_media() override { return false; }
  void setup_doorbell() override;
  void clear_doorbell() override;
  void update_led() override { show_state_led(); }
  int reset_drive() override;
  int dealloc() override;
  int disable_drive() override;
  bool check_smart() override;
  int get_vwc(bool* on) override;
  int disable_vwc(bool value) override;
  uint32_t get_nsid() override { return nsid_; }
  int internal_io(InternalIoRequest& req) override;
  int hot_plugged() override;
  int hot_removed() override;
  void pause_smart() override;
  void resume_smart() override;

  uint64_t caps() const { return caps_; }
  const NvmeQueryInfo& query() const { return query_; }
  const DMAAddr& doorbell_mapping() const { return db_map_; }

 private:
  void smart_worker();
  bool doorbell_mapped() const { return db_map_.phys_addr != 0; }

  uint32_t nsid_ = 0xFFFFFFFFu;
  NvmeQueryInfo query_;
  DMAAddr db_map_{};
  uint64_t caps_ = 0;

  std::mutex smart_mu_;
  std::thread smart_thread_;
  std::condition_variable smart_cv_;
  bool query_running_ = false;
  uint64_t query_start_ = 0;
  bool paused_ = true;
  bool running_ = false;
  uint8_t new_log_[512] = {};
  uint8_t new_log_valid_ = 0;
  int16_t new_temperature_ = 0;
};

}  // namespace kavro::storage
