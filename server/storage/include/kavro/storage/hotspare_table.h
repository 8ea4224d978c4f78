#pragma once
// KavroHotspareTable: which drives stand ready to replace failed members, and
// for which groups (group id -1: every group, a global spare).
//
// Three maps mirror each other: spare_pds (guid -> drive), spare_dgs (guid ->
// group ids) and dg_spares (group id -> guids). Every spare carries
// PDF_HOTSPARE. load() fills the table from the configuration record, save()
// writes it back into the record (the caller saves the file). pick() offers a
// group's dedicated spares, or the global ones when the group has none, that
// are healthy and large enough, lowest guid first.
//
// No lock: every call is made under the service mutex.
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "kavro/storage/kavro_config.h"

namespace kavro::storage {

class KavroHotspareTable {
 public:
  void load(KavroConfig& conf, const PdMap& pds);
  void save(KavroConfig& conf) const;
  void add(const std::shared_ptr<KavroPhysicalDrive>& pd, const std::set<int32_t>& dgs);
  void remove_pd(const std::string& guid);
  void remove_dg(int32_t dg_id);
  int get_dgs(const std::string& guid, std::set<int32_t>& out) const;
  int pick(int32_t dg_id, uint64_t required_sects, std::set<std::string>& out) const;

 private:
  void drop_spare(const std::string& guid);

  std::map<std::string, std::shared_ptr<KavroPhysicalDrive>> spare_pds_;
  std::map<std::string, std::set<int32_t>> spare_dgs_;
  std::map<int32_t, std::set<std::string>> dg_spares_;
};

}  // namespace kavro::storage
