// Entry operations of KavroConfig: drives, groups, virtual drives, LED
// settings and SED keys. Entries are changed in place so that fields this
// program does not know survive.
#include <cerrno>
#include <string>

#include "kavro/storage/identifiers.h"
#include "kavro/storage/kavro_config.h"
#include "kavro/storage/storage_log.h"

namespace kavro::storage {

// add_vd appends "SER0001" and the serial, so serial "42" gives an NQN ending in ":SER000142".
const char* const VD_NQN_PREFIX = "nqn.2021-01.com.stellamarch:";

namespace {
// All bits set means no position, as opposed to 0, which is the very start.
constexpr uint64_t POS_NONE = ~0ull;
constexpr uint64_t SECTS_PER_BLOCK = 8;
}  // namespace

// A pd_id of -1 takes the lowest free id: with 0, 1 and 3 in use it picks 2, and it returns -28
// when none is left. Other negative ids are handed back as errors. An id of 0 or more is used as
// given, so an entry already there has its fields overwritten.
int KavroConfig::add_pd(const std::string& guid, int pd_type, uint32_t flags, int pd_id, uint32_t timeout_ms,
                        uint64_t restricted_nr_sects, uint64_t uuid) {
  auto& pds = *rec_.mutable_pd_map_v3();
  if (pd_id == -1) {
    for (int id = 0; id <= MAX_PD_ID && pd_id == -1; ++id)
      if (!pds.contains(id)) pd_id = id;
    if (pd_id == -1) return -28;
  }
  if (pd_id < 0) return pd_id;
  kvapi::PhysicalDriveConfig& e = pds[pd_id];
  e.set_uuid(uuid ? uuid : generate_id(ID_KIND_PD));
  e.set_pd_id(pd_id);
  e.set_dg_id(-1);
  e.set_guid(guid);
  e.set_flags(flags);
  e.set_rebuild_pos(POS_NONE);
  e.set_pd_type(static_cast<kvapi::PhysicalDriveType>(pd_type));
  e.set_timeout_ms(timeout_ms);
  e.set_restricted_nr_sects(restricted_nr_sects);
  if (has_sed_key(guid, 0)) e.set_sed_key(get_sed_keys(guid, 0));
  return pd_id;
}

// Copies only the fields that change while a drive is in use; uuid, guid and type stay as add_pd
// wrote them. A missing entry is logged and not created.
void KavroConfig::sync_pd_entry(const KavroPhysicalDrive& pd) {
  auto& pds = *rec_.mutable_pd_map_v3();
  auto it = pds.find(pd.pd_id());
  if (it == pds.end()) {
    slog()->error("PD{} not in kavro config", pd.pd_id());
    return;
  }
  it->second.set_dg_id(pd.dg_id());
  it->second.set_flags(pd.flags());
  it->second.set_rebuild_pos(pd.rebuild_pos());
  it->second.set_timeout_ms(pd.timeout_ms());
}

void KavroConfig::update_pd(const KavroPhysicalDrive& pd) { sync_pd_entry(pd); }

void KavroConfig::set_pd_slot(const KavroPhysicalDrive& pd) {
  auto& pds = *rec_.mutable_pd_map_v3();
  auto it = pds.find(pd.pd_id());
  if (it == pds.end()) return;
  // The domain lies above the low 24 bits: 0x100A300 is stored as domain 1 and bdf 0xA300.
  it->second.set_backup_slot_domain(static_cast<uint32_t>(pd.slot_bdf() >> 24));
  it->second.set_backup_slot_bdf(static_cast<uint32_t>(pd.slot_bdf() & 0xFFFFFF));
}

void KavroConfig::remove_pd(int pd_id) { rec_.mutable_pd_map_v3()->erase(pd_id); }

int KavroConfig::get_pd_guid(int pd_id, std::string* guid) const {
  auto it = rec_.pd_map_v3().find(pd_id);
  // The output string is left untouched here.
  if (it == rec_.pd_map_v3().end()) return -2;
  *guid = it->second.guid();
  return 0;
}

// Creates a group under the lowest free id and sizes it by its smallest member. The result points
// into the record, so it must not be used after remove_dg has erased that group.
kvapi::DriveGroupConfig* KavroConfig::add_dg(int mode, int init_type,
                                             const std::vector<std::shared_ptr<KavroPhysicalDrive>>& members) {
  auto& dgs = *rec_.mutable_dg_map();
  int dg_id = 0;
  while (dgs.contains(dg_id)) ++dg_id;
  uint64_t s = members.empty() ? 0 : ~0ull;
  bool slow = false;
  for (const auto& m : members) {
    s = std::min(s, m->nr_sects());
    slow = slow || m->is_slow_media();
  }
  // Rounds down to whole blocks. Three members of 8000, 8007 and 9000 sectors give s = 8000 and b
  // = 1000, so RAID0 gets 3000 blocks, RAID5 2000 and RAID6 1000.
  const uint64_t b = s / SECTS_PER_BLOCK;
  const uint64_t n = members.size();
  uint64_t blocks = 0;
  switch (mode) {
    case kvapi::DGM_RAID0: blocks = n * b; break;
    case kvapi::DGM_RAID1: blocks = b; break;
    // Each member is halved before multiplying, so an odd block is lost per member: four members
    // of 1001 blocks give 2000, not 2002.
    case kvapi::DGM_RAID10: blocks = n * (b / 2); break;
    case kvapi::DGM_RAID5: blocks = n >= 1 ? (n - 1) * b : 0; break;
    // n is unsigned: without the check a single member would make n - 2 wrap to a huge number.
    case kvapi::DGM_RAID6: blocks = n >= 2 ? (n - 2) * b : 0; break;
    default: break;
  }
  kvapi::DriveGroupConfig& e = dgs[dg_id];
  e.set_uuid(generate_id(ID_KIND_DG));
  e.set_dg_id(dg_id);
  e.set_mode(static_cast<kvapi::DriveGroupMode>(mode));
  e.set_block_num(blocks);
  e.set_init_type(static_cast<kvapi::DriveGroupInitType>(init_type));
  e.set_rebuild_speed(slow ? kvapi::RBS_LOW : kvapi::RBS_HIGH);
  // RAID0 has no redundancy to build and a forced clean group skips building it, so neither gets a
  // sync position. Other groups start their initialisation at 0.
  if (mode == kvapi::DGM_RAID0 || init_type == kvapi::DGIT_FORCE_CLEAN) {
    e.set_flags(kvapi::DGF_SKIP_HEAD_STRIPE);
    e.set_sync_pos(POS_NONE);
  } else {
    e.set_flags(kvapi::DGF_SKIP_HEAD_STRIPE | kvapi::DGF_INIT);
    e.set_sync_pos(0);
  }
  for (size_t i = 0; i < members.size(); ++i) {
    (*e.mutable_physical_drives_map())[static_cast<int32_t>(i)] = members[i]->guid();
    // Stores the group id the drive object holds at this moment; this method does not set it.
    sync_pd_entry(*members[i]);
  }
  return &e;
}

void KavroConfig::update_dg(int dg_id, uint32_t flags, int rebuild_speed, uint64_t sync_pos,
                            const std::vector<std::shared_ptr<KavroPhysicalDrive>>& members) {
  // The id must exist already: operator[] would otherwise create a group without uuid, mode or
  // size.
  kvapi::DriveGroupConfig& e = (*rec_.mutable_dg_map())[dg_id];
  e.set_flags(flags);
  e.set_rebuild_speed(static_cast<kvapi::RebuildSpeed>(rebuild_speed));
  e.set_sync_pos(sync_pos);
  for (size_t i = 0; i < members.size(); ++i)
    (*e.mutable_physical_drives_map())[static_cast<int32_t>(i)] = members[i]->guid();
  for (const auto& m : members) sync_pd_entry(*m);
}

void KavroConfig::remove_dg(int dg_id) { rec_.mutable_dg_map()->erase(dg_id); }

// Ids are the lowest free ones within the group, so a virtual drive is identified by dg_id and
// vd_id together. The group must already exist, as operator[] would create it.
kvapi::VirtualDriveConfig* KavroConfig::add_vd(int dg_id, uint64_t block_offset, uint64_t block_num,
                                               const std::function<std::string(int vd_id)>& make_serial) {
  kvapi::DriveGroupConfig& dg = (*rec_.mutable_dg_map())[dg_id];
  auto& vds = *dg.mutable_virtual_drives_map();
  int vd_id = 0;
  while (vds.contains(vd_id)) ++vd_id;
  // The serial may depend on the id, so the id is chosen first.
  const std::string serial = make_serial ? make_serial(vd_id) : std::string();
  kvapi::VirtualDriveConfig& v = vds[vd_id];
  v.set_uuid(generate_id(ID_KIND_VD));
  v.set_dg_id(dg_id);
  v.set_vd_id(vd_id);
  v.set_block_offset(block_offset);
  v.set_block_num(block_num);
  v.set_nqn(std::string(VD_NQN_PREFIX) + "SER0001" + serial);
  v.set_model("SER0001");
  v.set_serial(serial);
  v.set_fw_rev("0.01");
  v.set_cache_dg_vd_id(-1);
  return &v;
}

void KavroConfig::update_vd(int dg_id, int vd_id, int32_t cache_dg_vd_id, bool exported) {
  kvapi::VirtualDriveConfig& v = (*(*rec_.mutable_dg_map())[dg_id].mutable_virtual_drives_map())[vd_id];
  v.set_cache_dg_vd_id(cache_dg_vd_id);
  v.set_exported(exported);
}

void KavroConfig::remove_vd(int dg_id, int vd_id) {
  auto it = rec_.mutable_dg_map()->find(dg_id);
  // Uses find, so that removing from an unknown group does not create an empty one.
  if (it != rec_.mutable_dg_map()->end()) it->second.mutable_virtual_drives_map()->erase(vd_id);
}

void KavroConfig::set_led_conf(const kvapi::LedConfig& conf) { rec_.mutable_led_conf()->CopyFrom(conf); }

// ---- SED keys ----

std::string KavroConfig::sed_context(const std::string& guid, uint32_t range) {
  // The NUL keeps the two parts apart: without it, guid "a1" with range 2 and guid "a" with range
  // 12 would both give "a12". Protecting and unprotecting a value must use the same context.
  return guid + '\0' + std::to_string(range);
}

bool KavroConfig::has_sed_key(const std::string& guid, uint32_t range) const {
  if (!rec_.has_sed_conf()) return false;
  auto it = rec_.sed_conf().key_map().find(guid);
  return it != rec_.sed_conf().key_map().end() && it->second.range_key().contains(range);
}

// Returns -ENOENT when nothing is stored, -ENOSYS when a protected value meets no protector, or
// the protector's own error. The key is empty after each of these.
int KavroConfig::read_sed_key(const std::string& guid, uint32_t range, std::string* key) const {
  key->clear();
  if (!has_sed_key(guid, range)) return -ENOENT;
  const std::string& stored = rec_.sed_conf().key_map().at(guid).range_key().at(range);
  // Only a value without a known prefix is the older form. A protected value
  // that does not open (host key missing or replaced, value changed) is never
  // taken for it: XOR-ing it would send garbage to the drive.
  if (!is_protected_sed_value(stored)) {
    *key = sed_key_xor(stored, guid);
    return 0;
  }
  if (!env_.protector) return -ENOSYS;
  int rc = env_.protector->unprotect(stored, sed_context(guid, range), key);
  if (rc < 0) key->clear();
  return rc;
}

std::string KavroConfig::get_sed_keys(const std::string& guid, uint32_t range) const {
  std::string key;
  // The return code is dropped, so an empty result can mean a missing or an unreadable key;
  // read_sed_key tells them apart.
  read_sed_key(guid, range, &key);
  return key;
}

int KavroConfig::set_sed_key(const std::string& guid, uint32_t range, const std::string& key) {
  if (guid.empty()) {
    slog()->error("Refusing a SED key for an empty drive identity");
    return -EINVAL;
  }
  if (!env_.protector) return -ENOSYS;
  // Protected into a local first, so a failure leaves the former key in the record.
  std::string stored;
  int rc = env_.protector->protect(key, sed_context(guid, range), &stored);
  if (rc < 0) {
    slog()->error("Failed to protect the SED key of {}: {}", guid, rc);
    return rc;
  }
  (*(*rec_.mutable_sed_conf()->mutable_key_map())[guid].mutable_range_key())[range] = stored;
  return 0;
}

void KavroConfig::remove_sed_key(const std::string& guid, uint32_t range) {
  auto& keys = *rec_.mutable_sed_conf()->mutable_key_map();
  auto it = keys.find(guid);
  if (it == keys.end()) return;
  it->second.mutable_range_key()->erase(range);
  // The drive's entry goes with its last range, so no empty entry stays behind.
  if (it->second.range_key().empty()) keys.erase(it);
}

// Rewrites keys in the older XOR form as protected values, in place. It can run again at any time,
// since values already protected are only test-opened to log those that fail.
void KavroConfig::protect_legacy_sed_keys() {
  if (!rec_.has_sed_conf() || !env_.protector) return;
  for (auto& [guid, ranges] : *rec_.mutable_sed_conf()->mutable_key_map()) {
    if (guid.empty()) continue;
    for (auto& [range, stored] : *ranges.mutable_range_key()) {
      if (is_protected_sed_value(stored)) {
        // Kept byte for byte: the right host key may come back.
        std::string plain;
        if (int rc = env_.protector->unprotect(stored, sed_context(guid, range), &plain); rc < 0)
          slog()->error(
              "The stored SED key of {} (range {}) cannot be read ({}): the host key is missing or was replaced, "
              "or the value was changed; it is kept as stored and the drive stays locked",
              guid, range, rc);
        continue;
      }
      std::string fresh;
      // Replaced only on success; otherwise the older form stays, read_sed_key can still read it,
      // and the next call tries again.
      if (env_.protector->protect(sed_key_xor(stored, guid), sed_context(guid, range), &fresh) == 0) stored = fresh;
    }
  }
}

}  // namespace kavro::storage
