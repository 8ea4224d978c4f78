#pragma once
// KavroVirtualDrive: a range of consecutive blocks of a drive group that the
// kernel driver shows to Windows as a disk with an NVMe namespace identity
// (NQN, model, serial, firmware revision, EUI-64, NGUID). Lives by value in its
// group's `vds` map; carved by KavroDriveGroup::create_vd, destroyed by
// KavroDriveGroup::delete_vd.
//
// An optional stripe cache stacks a device-mapper target over this virtual
// drive with a second one as its cache; the service links the pair (A.cache_vd
// = B, B.cached_vd = A) and only A carries the target and stripe_cache_on.
//
// No lock of its own: callers hold the service mutex (setup_stripe_cache may
// sleep up to 5 s under it, waiting for the disks).
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "kavroapi.pb.h"

namespace kavro::storage {

class KavroDriveGroup;
struct DgContext;

// The fixed IEEE company identifier in every virtual drive's EUI-64 and NGUID.
inline constexpr std::array<uint8_t, 3> VD_COMPANY_ID = {0x02, 0x4B, 0x56};

class KavroVirtualDrive {
 public:
  KavroVirtualDrive(KavroDriveGroup* group, const kvapi::VirtualDriveConfig& entry);
  KavroVirtualDrive(const KavroVirtualDrive&) = delete;
  KavroVirtualDrive& operator=(const KavroVirtualDrive&) = delete;

  // ---- kernel driver: 0 or a negative code ----
  // Registers the virtual drive (IOCTL_VD_CREATE) when the group is active and
  // no zero-fill initialisation runs; otherwise logs and returns 0.
  int start();
  int stop();    // IOCTL_VD_DESTROY when started
  int resume();  // IOCTL_VD_RESUME when started and the group is active
  // 0 when the virtual drive may be removed, -16 when its stripe-cache target
  // is open (or its open count cannot be read).
  int check();
  void warn_running() const;

  int32_t get_state() const;
  std::string get_disk_path() const;
  std::string stripe_cache_info() const;

  // ---- identity ----
  // The serial read as hexadecimal the way stoull with base 16 reads it: 0,
  // -22 "invalid stoull argument" or -34 "stoull argument out of range".
  int serial_id(uint64_t* out) const;
  int make_eui64(std::array<uint8_t, 8>* out) const;
  int make_nguid(std::array<uint8_t, 16>* out) const;

  // ---- stripe cache ----
  int setup_stripe_cache(bool clean);
  int start_flush_cache();
  int flush_progress(double* fraction);
  // With `wait`, only once the write-back has finished (-11 before); the
  // fraction goes to `fraction` when given.
  int remove_stripe_cache(bool wait, double* fraction);
  // "dg<group>vd<vd>", the target's name.
  std::string dm_name() const;

  // ---- fields ----
  KavroDriveGroup* group;
  uint32_t dg_id;
  uint32_t vd_id;
  uint32_t key;
  uint64_t block_offset;
  uint64_t block_num;
  std::string nqn;
  std::string model;
  std::string serial;
  std::string fw_rev;
  bool started = false;
  bool exported = false;
  uint64_t uuid;
  KavroVirtualDrive* cache_vd = nullptr;
  KavroVirtualDrive* cached_vd = nullptr;
  bool stripe_cache_on = false;

 private:
  const DgContext& ctx() const;
  int run_dmsetup(const std::vector<std::string>& args, std::string* output) const;
};

}  // namespace kavro::storage
