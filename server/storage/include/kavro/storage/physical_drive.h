#pragma once
// KavroPhysicalDrive: one physical drive the service manages (NVMe PCI, NVMe
// over a fabric, SCSI, generic block device, or fake), built from its
// configuration entry by create_drive().
//
// The drive derives its state from its flag bits (update_state), writes its
// pd_states / pd_rebuild_pos slots of the IPC page, shows the state on the bay
// LED, records state changes as events and notifies [KAVRO_PD] listeners. Its
// metadata area (header + configuration copy) starts at byte nr_sects * 512.
//
// No lock of its own: callers hold the service mutex, or run one task per
// drive (start-up, member preparation, metadata writes). Only the NVMe PCI
// kind has a thread (SMART), guarded by its SMART mutex.
#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "kavro/storage/meta_header.h"
#include "kavro/storage/pd_ports.h"
#include "kavroapi.pb.h"

namespace kavro::storage {

constexpr int PD_MAX_INSTANCES = IPC_MAX_PDS;  // driver numbers 0..31
constexpr int PD_MAX_QUEUES = PD_QUEUE_NR;     // queue pairs per drive, qid 1..65
constexpr int PD_MAX_DGS = IPC_MAX_DGS;
constexpr uint64_t REBUILD_POS_DONE = ~0ull;
constexpr uint64_t SLOT_BDF_UNKNOWN = 0xFFFFFFFFull;
// Capability bits of an NVMe namespace (local controller or over a fabric).
constexpr uint64_t NVME_CAP_DEALLOC_READS_ZERO = 0x4;
constexpr uint64_t NVME_CAP_VWC_PRESENT = 0x20;

// Results besides the usual negative errno values.
constexpr int PD_ERR_ALREADY = -103;       // already present / already missing
constexpr int PD_ERR_NOT_SUPPORTED = -129; // not supported by this kind
constexpr int PD_ERR_META_LENGTH = -132;   // beyond a metadata region or the drive

// Transition codes of update_state.
constexpr uint8_t PD_TRANSITION_NONE = 0;
constexpr uint8_t PD_TRANSITION_SAME_USE = 1;   // in use before and after, or neither
constexpr uint8_t PD_TRANSITION_INTO_USE = 2;
constexpr uint8_t PD_TRANSITION_OUT_OF_USE = 3;

// update_state modes.
constexpr int PD_MODE_DERIVE = 0;
constexpr int PD_MODE_MISSING = -1;
constexpr int PD_MODE_REDERIVE = 1;

class KavroPhysicalDrive {
 public:
  virtual ~KavroPhysicalDrive();
  KavroPhysicalDrive(const KavroPhysicalDrive&) = delete;
  KavroPhysicalDrive& operator=(const KavroPhysicalDrive&) = delete;

  // Builds and initialises the kind that conf.pd_type() names; null for a type
  // without a drive class. A drive that failed to come up is PDS_MISSING.
  static std::unique_ptr<KavroPhysicalDrive> create_drive(const PdContext& ctx,
                                                          const kvapi::PhysicalDriveConfig& conf);
  // Kind and OS path of an identity text; 0, -2 unknown, or the listing's error.
  // `list` may be null (then the NVMe disks are listed here).
  static int resolve_pd_guid(PdPlatform& platform, const std::string& guid, std::string* path,
                             int* type, const NvmeDiskList* list);

  // ---- operations each kind supplies or keeps (see the kinds' files) ----
  virtual int get_doorbell(DMAAddr* out) = 0;
  virtual uint32_t get_doorbell_stride() = 0;
  virtual bool is_slow_media() = 0;
  virtual void setup_doorbell() {}
  virtual void clear_doorbell() {}
  virtual void update_led() {}
  virtual int reset_drive() { return 0; }
  // Rebuilds this drive's queue-pair descriptors and adds their numbers to `set`.
  virtual void reset_qps(std::set<int>& set);
  virtual int dealloc() = 0;
  virtual int disable_drive() { return 0; }
  // True when the drive was removed because its SMART query hung.
  virtual bool check_smart() { return false; }
  virtual int get_vwc(bool* on) = 0;
  virtual int disable_vwc(bool value) = 0;
  virtual uint32_t get_nsid() { return 1; }
  virtual int internal_io(InternalIoRequest& req) = 0;
  virtual int hot_plugged() = 0;
  virtual int hot_removed() = 0;
  virtual void pause_smart() {}
  virtual void resume_smart() {}

  // ---- state ----
  uint8_t update_state(int mode);
  uint8_t bind_dg(int dg_id, bool rebuild);
  void unbind_dg();
  int set_marker(int marker);
  void rebuild_done();
  void update_rebuild_progress(uint64_t pos);
  bool mark_degraded_unless_in_use();
  int reset();
  int disable();
  int get_numa_node();
  PdLedLocation led_location() const;
  int flush();
  int sed_unlock();

  // ---- on-drive metadata ----
  int read_metadata(int region, void* buf, uint64_t length);
  int write_metadata(int region, const void* buf, uint64_t length);
  int internal_write(const void* buf, uint64_t offset, uint64_t length);
  // 0 when the copy matches the running configuration, else -22 (and offline
  // when the metadata is unreadable or foreign; a blank header on a drive in
  // no group is neither).
  int check_metadata(uint64_t epoch, uint64_t uuid_high, uint64_t uuid_low);
  int wipe_metadata();
  // The configuration copy the drive carries (see config_copy.h): 0 and the
  // record, -ENODATA when it carries none or cannot carry one.
  int read_config_copy(kvapi::KavroConfig& out);
  // A save writes header and copy to this drive (not fake, usable, has metadata).
  bool metadata_save_eligible() const;
  // One save's writes on this drive: header, then copy when the header went in.
  int write_config_copy(const KavroMetaHeader& header, const std::string& conf);

  // ---- fields ----
  int pd_type() const { return pd_type_; }
  const std::string& guid() const { return guid_; }
  const std::string& devpath() const { return devpath_; }
  int slot_id() const { return slot_id_; }
  int dg_id() const { return dg_id_; }
  int pd_id() const { return pd_id_; }
  int instance() const { return instance_; }
  uint64_t slot_bdf() const { return slot_bdf_; }
  const std::string& model() const { return model_; }
  const std::string& serial() const { return serial_; }
  uint64_t nr_sects() const { return nr_sects_; }
  int nrq() const { return nrq_; }
  int qlen() const { return qlen_; }
  int lba_shift() const { return lba_shift_; }
  uint32_t flags() const { return flags_; }
  // Flag changes by the hot-spare table and configuration code; the caller
  // then calls update_state.
  void set_flags(uint32_t flags) { flags_ = flags; }
  kvapi::PhysicalDriveState state() const { return state_; }
  uint64_t rebuild_pos() const { return rebuild_pos_; }
  uint32_t timeout_ms() const { return timeout_ms_; }
  uint64_t uuid() const { return uuid_; }
  bool dblfwd() const { return dblfwd_; }
  bool forced_dblfwd() const { return forced_dblfwd_; }
  uint64_t restricted_nr_sects() const { return restricted_nr_sects_; }
  uint64_t dev_bdf() const { return dev_bdf_; }
  const uint8_t* smart_log() const { return smart_log_; }
  bool smart_valid() const { return smart_valid_ != 0; }
  int16_t temperature() const { return temperature_; }

 protected:
  KavroPhysicalDrive(const PdContext& ctx, const kvapi::PhysicalDriveConfig& conf);

  // True for a driver number that indexes the IPC page and the descriptor table.
  static bool instance_in_range(int64_t inst) { return inst >= 0 && inst < PD_MAX_INSTANCES; }
  // The table of queue-pair descriptors this drive writes into.
  NvmeQpTable& qp_table() const;
  void mark_offline();
  // The volatile write cache of the NVMe namespace at devpath_, for the kinds
  // whose capability bits `caps` tell whether it has one: without one it reads
  // as off and cannot be switched.
  int nvme_get_vwc(uint64_t caps, bool* on);
  int nvme_disable_vwc(uint64_t caps, bool value);
  void write_ipc_slots();
  // The LED of the drive's state (locate while PDF_LOCATING is set).
  void show_state_led();
  // Reset or disable: the controller step `op` (retried while busy), logged as
  // "<doing> PD<n>" ... "<done> PD<n> done"; a drive that fails it is treated
  // as removed, and one that comes back keeps its write cache off when asked.
  int controller_step(const char* doing, const char* verb, const char* done, int (KavroPhysicalDrive::*op)());

  PdContext ctx_;
  int pd_type_;
  std::string guid_;
  std::string devpath_;
  int slot_id_ = -1;
  int dg_id_;
  int pd_id_;
  int instance_ = -1;
  uint64_t slot_bdf_ = SLOT_BDF_UNKNOWN;
  std::string model_;
  std::string serial_ = "N/A";
  uint64_t nr_sects_ = 0;
  int nrq_ = 0;
  int qlen_ = 0;
  int lba_shift_ = 0;
  uint32_t flags_;
  kvapi::PhysicalDriveState state_ = kvapi::PDS_UNKNOWN;
  uint64_t rebuild_pos_;
  std::string sed_key_;
  uint32_t timeout_ms_;
  uint64_t uuid_;
  bool dblfwd_ = false;
  bool forced_dblfwd_ = false;
  uint64_t restricted_nr_sects_;
  uint64_t dev_bdf_ = ~0ull;
  uint8_t smart_log_[512] = {};
  uint8_t smart_valid_ = 0;
  int16_t temperature_ = 0;
};

// Event code of a drive's new state; -1 for states without a catalogue entry.
int64_t pd_state_event_code(int state);
// Sectors a disk of `size_bytes` gives its group (less the 64 MiB metadata
// area, bounded by `restricted`, a multiple of 8); 0 when the disk is too small.
uint64_t disk_usable_sectors(uint64_t size_bytes, uint64_t restricted);

}  // namespace kavro::storage
