// Physical drive listing and description: read-only views of the PD map.
#include <cstring>
#include <set>
#include <string>

#include "kavro/server/kavro_service.h"
#include "kavro/storage/kavro_config.h"
#include "kavro/storage/physical_drive.h"

namespace kavro::server {

namespace {

// Reads a little-endian number byte by byte, which works at any alignment and on any host byte
// order. The bytes 10 27 00 00 (hex) give 0x2710, which is 10000. The cast comes before the shift
// because an int could not be shifted by up to 56 bits.
template <typename T>
T le_at(const uint8_t* log, size_t offset) {
  T v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(log[offset + i]) << (8 * i);
  return v;
}

// Unpacks the raw log by byte offset. The last read covers bytes 228 to 231, so the buffer must
// hold at least 232 bytes.
void fill_smart(const storage::KavroPhysicalDrive& pd, kvapi::NVMeSMARTLog* out) {
  const uint8_t* log = pd.smart_log();
  out->set_critical_warning(log[0]);
  // Taken from the drive object, not from the log bytes, and narrowed to 16 bits first.
  out->set_temperature(static_cast<uint16_t>(pd.temperature()));
  out->set_available_spare(log[3]);
  out->set_spare_thresh(log[4]);
  out->set_percent_used(log[5]);
  out->set_endurance_group_critical_warning_summary(log[6]);
  // From here to offset 184 each counter is 16 bytes wide and sent as two halves, the low one
  // first. The full value is high * 2^64 + low, so a low half of 5 with a high half of 1 means
  // 2^64 + 5.
  out->set_data_units_read_low(le_at<uint64_t>(log, 32));
  out->set_data_units_read_high(le_at<uint64_t>(log, 40));
  out->set_data_units_written_low(le_at<uint64_t>(log, 48));
  out->set_data_units_written_high(le_at<uint64_t>(log, 56));
  out->set_host_reads_low(le_at<uint64_t>(log, 64));
  out->set_host_reads_high(le_at<uint64_t>(log, 72));
  out->set_host_writes_low(le_at<uint64_t>(log, 80));
  out->set_host_writes_high(le_at<uint64_t>(log, 88));
  out->set_controller_busy_time_low(le_at<uint64_t>(log, 96));
  out->set_controller_busy_time_high(le_at<uint64_t>(log, 104));
  out->set_power_cycles_low(le_at<uint64_t>(log, 112));
  out->set_power_cycles_high(le_at<uint64_t>(log, 120));
  out->set_power_on_hours_low(le_at<uint64_t>(log, 128));
  out->set_power_on_hours_high(le_at<uint64_t>(log, 136));
  out->set_unsafe_shutdown_low(le_at<uint64_t>(log, 144));
  out->set_unsafe_shutdown_high(le_at<uint64_t>(log, 152));
  out->set_media_errors_low(le_at<uint64_t>(log, 160));
  out->set_media_errors_high(le_at<uint64_t>(log, 168));
  out->set_number_of_error_log_entries_low(le_at<uint64_t>(log, 176));
  out->set_number_of_error_log_entries_high(le_at<uint64_t>(log, 184));
  // From here on the fields are 4 bytes wide. Bytes 200 to 215 are passed over.
  out->set_warning_composite_temperature_time(le_at<uint32_t>(log, 192));
  out->set_critical_composite_temperature_time(le_at<uint32_t>(log, 196));
  out->set_thermal_temperature_1_transition_count(le_at<uint32_t>(log, 216));
  out->set_thermal_temperature_2_transition_count(le_at<uint32_t>(log, 220));
  out->set_thermal_temperature_1_total_time(le_at<uint32_t>(log, 224));
  out->set_thermal_temperature_2_total_time(le_at<uint32_t>(log, 228));
}

// The common fields of a list entry and a description.
template <typename Msg>
void fill_common(const storage::KavroPhysicalDrive& pd, int rebuilding_dg_id, const KavroService::PdGroupFacts& g,
                 Msg* out) {
  // The drive's own fields come from `pd`, while the group fields come from the facts the caller
  // looked up. For a drive whose group isn't in dg_map these are the defaults of PdGroupFacts.
  out->set_slot_id(pd.slot_id());
  out->set_pd_id(pd.pd_id());
  out->set_dg_id(pd.dg_id());
  out->set_guid(pd.guid());
  out->set_model(pd.model());
  out->set_serial(pd.serial());
  out->set_sector_num(pd.nr_sects());
  out->set_state(pd.state());
  out->set_rebuild_cur_pos(pd.rebuild_pos());
  out->set_rebuilding_dg_id(rebuilding_dg_id);
  out->set_dg_state(static_cast<kvapi::DriveGroupState>(g.state));
  out->set_sync_cur_pos(g.sync_pos);
  out->set_sync_end_pos(g.sync_end);
  out->set_rebuild_end_pos(g.rebuild_end);
  out->set_devpath(pd.devpath());
  out->set_uuid(pd.uuid());
}

// Joins the groups in ascending order, as the set is sorted: {3, -1, 1} becomes "global, 1, 3". A
// drive that is no hot spare gives an empty text.
std::string hotspare_text(const std::set<int32_t>& dgs) {
  std::string text;
  for (int32_t id : dgs) {
    if (!text.empty()) text += ", ";
    text += id == -1 ? std::string("global") : std::to_string(id);
  }
  return text;
}

}  // namespace

grpc::Status KavroService::PhysicalDriveList(grpc::ServerContext*, const kvapi::PhysicalDriveListRequest* request,
                                             kvapi::PhysicalDriveListReply* reply) {
  std::unique_lock lock(service_mutex);
  if (auto st = guard(); !st.ok()) return st;
  // The group id matters only when neither `all` nor `free` is set, so only then is an unknown
  // group an error.
  if (!request->all() && !request->free() && !dg_map.count(request->dg_id())) {
    return {grpc::StatusCode::NOT_FOUND, "DG" + std::to_string(request->dg_id()) + " not found"};
  }
  // Without the IPC page no rebuild can be reported, which -1 expresses.
  const int rebuilding = ipc_page ? ipc_page->rebuilding_dg_id : -1;
  for (const auto& [guid, pd] : pd_map) {
    const bool listed = request->all() || (request->free() && pd->dg_id() < 0) || pd->dg_id() == request->dg_id();
    if (!listed) continue;
    auto* entry = reply->add_physical_drives();
    fill_common(*pd, rebuilding, pd_group_facts(pd->dg_id()), entry);
    entry->set_numa_node(pd->get_numa_node());
    entry->set_is_locating((pd->flags() & kvapi::PDF_LOCATING) != 0);
  }
  return grpc::Status::OK;
}

grpc::Status KavroService::PhysicalDriveListID(grpc::ServerContext*, const kvapi::PhysicalDriveListIDRequest*,
                                               kvapi::PhysicalDriveListIDReply* reply) {
  std::unique_lock lock(service_mutex);
  if (auto st = guard(); !st.ok()) return st;
  // Missing drives are included, because pd_map keeps an entry for them too.
  for (const auto& [guid, pd] : pd_map) reply->add_pd_ids(static_cast<uint32_t>(pd->pd_id()));
  return grpc::Status::OK;
}

grpc::Status KavroService::PhysicalDriveDescribe(grpc::ServerContext*, const kvapi::PhysicalDriveDescribeRequest* request,
                                                 kvapi::PhysicalDriveDescribeReply* reply) {
  std::unique_lock lock(service_mutex);
  if (auto st = guard(); !st.ok()) return st;
  // Prepared once for both failures below: an id the configuration doesn't know, and a configured
  // drive without an entry in pd_map.
  const grpc::Status not_found(grpc::StatusCode::NOT_FOUND, "PD" + std::to_string(request->pd_id()) + " not found");
  std::string guid;
  // pd_map is keyed by GUID, so the id has to be translated through the configuration first.
  if (config->get_pd_guid(request->pd_id(), &guid) < 0) return not_found;
  auto it = pd_map.find(guid);
  if (it == pd_map.end()) return not_found;
  auto& pd = *it->second;
  auto* info = reply->mutable_physical_drive();
  fill_common(pd, ipc_page ? ipc_page->rebuilding_dg_id : -1, pd_group_facts(pd.dg_id()), info);
  info->set_numa_node(pd.get_numa_node());
  std::set<int32_t> dgs;
  // The table is asked by GUID; a drive without an assignment leaves the set empty and so shows an
  // empty hotspare attribute.
  hotspare_table.get_dgs(guid, dgs);
  (*info->mutable_attrs())["hotspare"] = hotspare_text(dgs);
  (*info->mutable_attrs())["locating"] = (pd.flags() & kvapi::PDF_LOCATING) ? "true" : "false";
  fill_smart(pd, info->mutable_smart_log());
  return grpc::Status::OK;
}

}  // namespace kavro::server
