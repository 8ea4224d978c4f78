/*
 * Keeps track of which drives stand by for which groups: dg_spares_ and spare_dgs_ hold the same
 * links seen from either side, and spare_pds_ holds the drives. load and add fill all three and
 * flag the drives; removals undo the links, and drop_spare clears the flag. pick chooses from
 * these maps and save writes dg_spares_ back. No method here takes a lock, so callers must keep
 * changes from overlapping.
 */
#include "kavro/storage/hotspare_table.h"

#include "kavro/storage/state_text.h"
#include "kavro/storage/storage_log.h"

namespace kavro::storage {

void KavroHotspareTable::load(KavroConfig& conf, const PdMap& pds) {
  for (const auto& [dg_id, spares] : conf.record().hotspares()) {
    for (const std::string& guid : spares.pd_guids()) {
      slog()->debug("hotpare for dg {}: {}", dg_id, guid);
      auto it = pds.find(guid);
      if (it == pds.end() || !it->second) {
        // A spare without a drive would break the table's invariant; skip it.
        slog()->warn("hotspare {} of dg {} is not a managed drive; skipped", guid, dg_id);
        continue;
      }
      dg_spares_[dg_id].insert(guid);
      spare_dgs_[guid].insert(dg_id);
      spare_pds_[guid] = it->second;
    }
  }
  // Runs after all links are in, so a drive that serves several groups is flagged and updated
  // once.
  for (auto& [guid, pd] : spare_pds_) {
    pd->set_flags(pd->flags() | kvapi::PDF_HOTSPARE);
    pd->update_state(PD_MODE_DERIVE);
  }
}

void KavroHotspareTable::save(KavroConfig& conf) const {
  auto& out = *conf.record().mutable_hotspares();
  out.clear();
  for (const auto& [dg_id, guids] : dg_spares_) {
    auto& entry = out[dg_id];
    for (const auto& g : guids) entry.add_pd_guids(g);
  }
}

void KavroHotspareTable::add(const std::shared_ptr<KavroPhysicalDrive>& pd, const std::set<int32_t>& dgs) {
  if (!pd) return;
  const std::string& guid = pd->guid();
  for (int32_t d : dgs) {
    spare_dgs_[guid].insert(d);
    dg_spares_[d].insert(guid);
  }
  spare_pds_.emplace(guid, pd);
  pd->set_flags(pd->flags() | kvapi::PDF_HOTSPARE);
  pd->update_state(PD_MODE_DERIVE);
}

// Leaves dg_spares_ alone: the caller must clear those links, and remove_dg relies on this while
// it walks one of those sets.
void KavroHotspareTable::drop_spare(const std::string& guid) {
  spare_dgs_.erase(guid);
  auto it = spare_pds_.find(guid);
  if (it == spare_pds_.end()) return;
  auto pd = it->second;
  spare_pds_.erase(it);
  pd->set_flags(pd->flags() & ~static_cast<uint32_t>(kvapi::PDF_HOTSPARE));
  pd->update_state(PD_MODE_DERIVE);
}

// The group's set may end up empty but stays in the map; pick treats an empty set like a missing
// one.
void KavroHotspareTable::remove_pd(const std::string& guid) {
  if (!spare_pds_.contains(guid)) return;
  auto sd = spare_dgs_.find(guid);
  if (sd != spare_dgs_.end())
    for (int32_t d : sd->second) {
      auto ds = dg_spares_.find(d);
      if (ds != dg_spares_.end()) ds->second.erase(guid);
    }
  drop_spare(guid);
}

void KavroHotspareTable::remove_dg(int32_t dg_id) {
  auto ds = dg_spares_.find(dg_id);
  if (ds == dg_spares_.end()) return;
  for (const auto& guid : ds->second) {
    auto sd = spare_dgs_.find(guid);
    if (sd == spare_dgs_.end()) continue;
    sd->second.erase(dg_id);
    // A drive still listed for another group, or for -1, remains a spare.
    if (sd->second.empty()) drop_spare(guid);
  }
  dg_spares_.erase(ds);
}

int KavroHotspareTable::get_dgs(const std::string& guid, std::set<int32_t>& out) const {
  out.clear();
  auto it = spare_dgs_.find(guid);
  if (it == spare_dgs_.end()) return -2;
  out = it->second;
  return 0;
}

int KavroHotspareTable::pick(int32_t dg_id, uint64_t required_sects, std::set<std::string>& out) const {
  auto list = dg_spares_.find(dg_id);
  // The list under -1 serves groups without spares of their own. It is not consulted when a group
  // has spares but none of them fits.
  if (list == dg_spares_.end() || list->second.empty()) list = dg_spares_.find(-1);
  if (list == dg_spares_.end()) return -2;
  out.clear();
  for (const auto& guid : list->second) {
    auto it = spare_pds_.find(guid);
    if (it == spare_pds_.end()) continue;
    const auto& pd = it->second;
    slog()->debug("hotspare {}: state {} sects {} required {}", guid, pd_state_str(pd->state()), pd->nr_sects(),
                  required_sects);
    // With 1000 sectors required, a ready spare of 1000 qualifies and one of 992 does not.
    if (pd->state() == kvapi::PDS_HOTSPARE && pd->nr_sects() >= required_sects) out.insert(guid);
  }
  return out.empty() ? -2 : 0;
}

}  // namespace kavro::storage
