#pragma once
// KavroConfig: the persisted configuration record (kvapi::KavroConfig) held
// once per process, with its load, upgrade, save and entry operations.
//
// instance() loads "kavro.conf" on first use under the process-wide singleton
// mutex and registers the reset of the singleton with the process clean-up
// list. load() does the same work on a given file without touching the
// singleton (tests, tools).
//
// The record keeps fields it does not know: entries are changed in place and
// the file is parsed into a cleared record, never merged. save() writes the
// file to a temporary file, then header and copy to every eligible member
// drive (one task per drive), and renames the file into place last, so that
// a stop at any point finds no member copy older than the file. Drive-entry `sed_key` values are
// never written out; SED keys at rest are protected (sed_key_store.h).
//
// No lock of its own: the service mutex serialises every change and save.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kavro/storage/physical_drive.h"
#include "kavro/storage/sed_key_store.h"
#include "kavroapi.pb.h"

namespace kavro::storage {

constexpr uint32_t KAVRO_CONFIG_VERSION = 4;
constexpr int MAX_PD_ID = 31;

using PdMap = std::map<std::string, std::shared_ptr<KavroPhysicalDrive>>;

// What a load needs from outside; defaults() gives the service's own.
struct ConfigEnv {
  std::string path;            // kavro.conf
  int64_t running_version = -1;
  // True when an NVMe controller with this NQN is on the kernel or inbox driver.
  std::function<bool(const std::string& guid)> nvme_present;
  std::shared_ptr<SedKeyProtector> protector;
  static ConfigEnv defaults();
};

class KavroConfig {
 public:
  // The process's record; empty when none can be loaded or created.
  static std::shared_ptr<KavroConfig> instance();
  // The environment the next instance() load uses (service start-up, tests).
  static void set_default_env(ConfigEnv env);
  // Loads a record from env.path as instance() does, without the singleton.
  static std::shared_ptr<KavroConfig> load(const ConfigEnv& env);

  explicit KavroConfig(ConfigEnv env) : env_(std::move(env)) {}

  kvapi::KavroConfig& record() { return rec_; }
  const kvapi::KavroConfig& record() const { return rec_; }

  // 0 when the file was written; -5 serialization; the file write's error
  // (when the temporary file cannot be written, no drive is written either);
  // -ENOSPC when the saved form would not fit the drives' metadata region:
  // then the record is put back as it was last saved (or loaded) and nothing
  // is written.
  int save(const PdMap* pds = nullptr);
  // Called at the end of every save that answered 0, with the record as it
  // was written; it runs on the saver's thread under the saver's locks. An
  // empty function removes it.
  using SavedListener = std::function<void(const kvapi::KavroConfig& saved)>;
  void set_saved_listener(SavedListener listener) { saved_listener_ = std::move(listener); }
  bool upgrade_config();
  bool upgrade_running_version();
  std::string uuid_string() const;
  // The load found no file, or an empty one, and started a fresh record.
  bool loaded_blank() const { return loaded_blank_; }

  // ---- entries (none saves) ----
  int add_pd(const std::string& guid, int pd_type, uint32_t flags, int pd_id, uint32_t timeout_ms,
             uint64_t restricted_nr_sects, uint64_t uuid);
  void update_pd(const KavroPhysicalDrive& pd);
  void set_pd_slot(const KavroPhysicalDrive& pd);
  void remove_pd(int pd_id);
  int get_pd_guid(int pd_id, std::string* guid) const;
  kvapi::DriveGroupConfig* add_dg(int mode, int init_type,
                                  const std::vector<std::shared_ptr<KavroPhysicalDrive>>& members);
  // The live group's values; members in member order.
  void update_dg(int dg_id, uint32_t flags, int rebuild_speed, uint64_t sync_pos,
                 const std::vector<std::shared_ptr<KavroPhysicalDrive>>& members);
  void remove_dg(int dg_id);
  // make_serial(vd_id): the group's serial of the new VD (16 hex digits).
  kvapi::VirtualDriveConfig* add_vd(int dg_id, uint64_t block_offset, uint64_t block_num,
                                    const std::function<std::string(int vd_id)>& make_serial);
  // cache_dg_vd_id: (cache VD's group << 16) | its VD id, or -1.
  void update_vd(int dg_id, int vd_id, int32_t cache_dg_vd_id, bool exported);
  void remove_vd(int dg_id, int vd_id);
  void set_led_conf(const kvapi::LedConfig& conf);

  // ---- SED keys ----
  bool has_sed_key(const std::string& guid, uint32_t range) const;
  // 0 and the clear key; -ENOENT when there is none; the protection's error
  // (-EBADMSG and others) when a protected value does not open: then `key` is
  // empty and nothing may be sent to the drive.
  int read_sed_key(const std::string& guid, uint32_t range, std::string* key) const;
  // The clear key, or an empty text when there is none or it cannot be read.
  std::string get_sed_keys(const std::string& guid, uint32_t range) const;
  // 0; -22 for an empty identity; the protection's error (nothing stored).
  int set_sed_key(const std::string& guid, uint32_t range, const std::string& key);
  void remove_sed_key(const std::string& guid, uint32_t range);
  // Re-stores keys still in the older form protected; the next save writes
  // them. A protected value that does not open is reported and left as it is.
  void protect_legacy_sed_keys();

 private:
  static std::string sed_context(const std::string& guid, uint32_t range);
  void sync_pd_entry(const KavroPhysicalDrive& pd);

  ConfigEnv env_;
  kvapi::KavroConfig rec_;
  kvapi::KavroConfig saved_;  // rec_ as last saved or loaded: what a refused change returns to
  SavedListener saved_listener_;
  bool loaded_blank_ = false;
};

// The VD NQN prefix of this service.
extern const char* const VD_NQN_PREFIX;

}  // namespace kavro::storage
