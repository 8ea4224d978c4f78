#pragma once
// KavroDriveGroup: one RAID set of member drives (RAID0, RAID1, RAID10, RAID5,
// RAID6) inside the storage service. It carries the group's block accounting,
// synchronisation position and flags, derives its state from its members,
// registers itself with the kernel driver, holds its virtual drives by value,
// and writes its staged entry of the IPC page for the GPU program.
//
// No lock of its own: every caller holds the service mutex, except the GPU
// thread's fill_ipc_entry and reset, which run under the GPU-thread mutex while
// the GPU program is stopped. The fields are public because the service reads
// and edits them (flags of a rescue, sync_pos, sync_restart) under that mutex.
// Invariants: free_block_num + next_free_block == block_num while virtual
// drives are deleted from the last one only; every member's dg_id() == id.
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kavro/gpu/ipc_layout.h"
#include "kavro/gpu/nvme_qp_table.h"
#include "kavro/storage/dg_ports.h"
#include "kavro/storage/physical_drive.h"
#include "kavro/storage/virtual_drive.h"
#include "kavroapi.pb.h"

class DMASpace;

namespace kavro::storage {

constexpr uint64_t DG_BLOCK_BYTES = 4096;
constexpr uint64_t DG_SECTS_PER_BLOCK = 8;
constexpr uint64_t SYNC_POS_DONE = ~0ull;  // nothing left to initialise or resynchronise

// Where a group object comes from. Only a group that a request has just made
// may be quick-initialised (every member deallocated): a group coming back at
// start-up may hold data in its virtual drives.
enum class DgOrigin { NEW_REQUEST, STARTUP };

using PdList = std::vector<std::shared_ptr<KavroPhysicalDrive>>;

class KavroDriveGroup {
 public:
  // Runs the initialisation decisions and the member preparation, then builds
  // the group (which derives its first state and writes its staged entry).
  // Never fails. Arguments are the fields of the group's configuration entry.
  static std::shared_ptr<KavroDriveGroup> create(int32_t id, int32_t mode, uint64_t block_num, PdList members,
                                                 IPCPage* ipc_page, DgContext ctx, uint32_t flags, uint64_t uuid,
                                                 uint64_t sync_pos, int init_type, int32_t rebuild_speed,
                                                 DgOrigin origin);
  // Takes the flags and position as given (create derives them first).
  KavroDriveGroup(int32_t id, int32_t mode, uint64_t block_num, PdList members, IPCPage* ipc_page, DgContext ctx,
                  uint32_t flags, uint64_t uuid, uint64_t sync_pos, int32_t rebuild_speed);
  KavroDriveGroup(const KavroDriveGroup&) = delete;
  KavroDriveGroup& operator=(const KavroDriveGroup&) = delete;

  // ---- kernel driver: 0 or the request's negative code ----
  int start();   // IOCTL_DG_CREATE
  int stop();    // IOCTL_DG_DESTROY; the object is unchanged
  int reset();   // IOCTL_DG_RESET

  // ---- membership ----
  // Releases the members and marks the staged entry unused; refused (logged,
  // nothing changed) while the group holds virtual drives.
  void delete_dg();
  // Binds the drive for a rebuild, resets it and inserts it at `position`.
  void replace_member(std::shared_ptr<KavroPhysicalDrive> pd, int position);
  // The drive's former position (the later members move up one), or -2.
  int remove_member(const std::shared_ptr<KavroPhysicalDrive>& pd);
  // Puts `spare` into the failed member's place for a rebuild: 0, -2 when the
  // failed drive is not a member, or the spare's reset error (nothing changed).
  int replace_failed_pd(const std::shared_ptr<KavroPhysicalDrive>& failed,
                        const std::shared_ptr<KavroPhysicalDrive>& spare);
  // Ends an initialisation, resynchronisation or rebuild.
  void finish_sync();
  std::shared_ptr<KavroPhysicalDrive> find_pd_by_instance(int instance) const;

  // ---- state and capacity ----
  // Derives the state from mode, flags and members; records a change of the
  // state, and of the read-only mode (DGF_READONLY), as an event; returns it.
  int32_t update_state();
  int32_t data_drive_count() const;
  // Sectors each member provides for block_num (the end of a rebuild).
  uint64_t member_sectors() const;
  // The end of a synchronisation as the service reports it.
  uint64_t member_sectors_reported() const;
  // A new virtual drive's size in blocks, rounded up to whole stripes. A size
  // whose rounding would pass 2^64 - 1 bytes gives all ones (never fits).
  uint64_t align_vd_size(uint64_t bytes) const;
  // True when the GPU program must restart for the new speed to apply.
  bool set_rebuild_speed(int32_t speed);
  // Flushes every in-use member whose volatile write cache is on: 0 or -1.
  int flush_vwc();

  // ---- IPC ----
  // Derives the state and writes the group's staged IPCDriveGroup entry.
  void fill_ipc_entry();

  // ---- virtual drives ----
  // Carves the entry's virtual drive from next_free_block; null when refused.
  KavroVirtualDrive* create_vd(const kvapi::VirtualDriveConfig& entry);
  int delete_vd(int vd_id);  // 0 or -1
  KavroVirtualDrive* find_vd(int vd_id);
  KavroVirtualDrive* find_vd_by_block(uint64_t block);
  int check_vd(int vd_id);  // KavroVirtualDrive::check, or -1
  int stop_vd(int vd_id);   // KavroVirtualDrive::stop, or -1
  // 16 upper-case hex digits of FNV-1a over mode, member guids, vd id, blocks.
  std::string make_vd_serial(int vd_id, uint64_t block_num) const;

  const DgContext& context() const { return ctx; }

  // ---- fields ----
  int32_t id;
  int32_t mode;
  int32_t parity_count = 0;
  uint64_t block_num;
  uint64_t free_block_num;
  uint64_t next_free_block = 0;
  int32_t max_vd_id = -1;
  int32_t state = kvapi::DGS_UNKNOWN;
  PdList members;
  std::map<int32_t, KavroVirtualDrive> vds;
  IPCPage* ipc_page;
  DgContext ctx;
  uint32_t flags;
  int32_t rebuild_speed;
  uint64_t sync_pos;
  bool sync_restart = false;
  bool all_nvme_pci = false;
  bool any_forced_forwarding = false;
  uint64_t uuid;

 private:
  IPCDriveGroup* staged_entry() const;
  void record_state_change(int32_t new_state);
  void record_readonly_change();

  bool readonly_seen_ = false;  // DGF_READONLY as the last derivation saw it
};

// Event code of a group's new state (20000 to 20008); -1 for any other value.
int64_t dg_state_event_code(int state);

// Rebuilds the group's 128 queue-pair descriptors in `table` (the process
// table when null) after clearing its doorbell page; adds their indices to `set`.
void reset_dg_qps(int dg_id, const DgQueuePages& pages, std::set<int>& set, NvmeQpTable* table = nullptr);
void reset_dg_qps(int dg_id, const DMASpace& dma, std::set<int>& set);

}  // namespace kavro::storage
