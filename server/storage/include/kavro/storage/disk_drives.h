#pragma once
// The drive kinds reached through an operating-system disk (SCSI, generic block
// device, NVMe namespace over a fabric) and the fake drive without hardware.
//
// A disk kind registers its disk with the kernel driver as a block device of
// 65 queue pairs, depth 2^9, 512-byte blocks; its usable sectors are the disk
// size less the 64 MiB metadata area, bounded by restricted_nr_sects, a
// multiple of 8. The fake kind only reserves a driver number.
// Threading: as KavroPhysicalDrive (no lock, no thread of their own).
#include <string>

#include "kavro/storage/physical_drive.h"

namespace kavro::storage {

constexpr uint64_t DISK_MIN_BYTES = 134217728;  // 128 MiB
constexpr int DISK_NR_QUEUES = 65;
constexpr int DISK_QLEN = 9;
constexpr int DISK_LBA_SHIFT = 9;

// What the three disk kinds share: size rule, registration, block reset,
// internal I/O on the device path, hot removal and release.
class DiskDrive : public KavroPhysicalDrive {
 public:
  ~DiskDrive() override;
  // mode 0 at creation, 1 at hot plug; 0 or negative (the drive is then missing).
  virtual int init_drive(int mode) = 0;

  int get_doorbell(DMAAddr* out) override;
  uint32_t get_doorbell_stride() override { return 4; }
  bool is_slow_media() override { return slow_media_ != 0; }
  int reset_drive() override;
  int internal_io(InternalIoRequest& req) override;
  int hot_removed() override;

 protected:
  using KavroPhysicalDrive::KavroPhysicalDrive;
  void clear_geometry();
  // Size rule: 0 and nr_sects set, or -22 (logged, missing).
  int apply_size(uint64_t size_bytes);
  // Registration with the kernel driver: 0, or the negative result (missing).
  int register_blk(int mode);

  uint8_t slow_media_ = 0;
  std::string blk_path_;  // path field of the create-block request
};

class SCSIDrive : public DiskDrive {
 public:
  SCSIDrive(const PdContext& ctx, const kvapi::PhysicalDriveConfig& conf) : DiskDrive(ctx, conf) {}
  ~SCSIDrive() override;
  int init_drive(int mode) override;
  void update_led() override;
  int dealloc() override { return PD_ERR_NOT_SUPPORTED; }
  int get_vwc(bool* on) override {
    *on = false;
    return 0;
  }
  int disable_vwc(bool) override { return 0; }
  int hot_plugged() override;
};

class BlockDeviceDrive : public DiskDrive {
 public:
  BlockDeviceDrive(const PdContext& ctx, const kvapi::PhysicalDriveConfig& conf) : DiskDrive(ctx, conf) {}
  int init_drive(int mode) override;
  int dealloc() override { return PD_ERR_NOT_SUPPORTED; }
  int get_vwc(bool*) override { return PD_ERR_NOT_SUPPORTED; }
  int disable_vwc(bool) override { return PD_ERR_NOT_SUPPORTED; }
  int hot_plugged() override;
};

class NVMeFabricDrive : public DiskDrive {
 public:
  NVMeFabricDrive(const PdContext& ctx, const kvapi::PhysicalDriveConfig& conf) : DiskDrive(ctx, conf) {}
  int init_drive(int mode) override;
  int dealloc() override;
  int get_vwc(bool* on) override;
  int disable_vwc(bool value) override;
  int hot_plugged() override;
  uint64_t caps() const { return caps_; }

 private:
  uint64_t caps_ = 0;
  uint32_t nsid_ = 0;
};

class FakeDrive : public KavroPhysicalDrive {
 public:
  // Reserves a driver number and comes up at once (PDS_MISSING when none is free).
  FakeDrive(const PdContext& ctx, const kvapi::PhysicalDriveConfig& conf);
  ~FakeDrive() override;
  int get_doorbell(DMAAddr* out) override;
  uint32_t get_doorbell_stride() override { return 4; }
  bool is_slow_media() override { return false; }
  int dealloc() override;
  int get_vwc(bool* on) override {
    *on = false;
    return 0;
  }
  int disable_vwc(bool) override { return PD_ERR_NOT_SUPPORTED; }
  int internal_io(InternalIoRequest&) override { return PD_ERR_NOT_SUPPORTED; }
  int hot_plugged() override { return PD_ERR_NOT_SUPPORTED; }
  int hot_removed() override { return PD_ERR_NOT_SUPPORTED; }
};

}  // namespace kavro::storage
