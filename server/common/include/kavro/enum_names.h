// The names of the schema's enums that travel as text between the two programs
// and the service's layers: RAID modes, drive-group and physical-drive states,
// rebuild speeds, physical-drive markers and the consistency-check policy and
// schedule. kavroctl reads them from its command line, sends some of them to
// the service as attribute values and shows them; the service parses those
// values, logs the names and puts them into replies and event keys. Both take
// them from here, so a name cannot differ between the two, and a value the
// schema gains without a name here fails the tables' test.
//
// One table per enum: the rows in the schema's order (which is also the order
// in which the tool lists accepted values), and `other`, the text of every
// value without a row: the enum's placeholder zero value where it has no name
// of its own, and numbers the schema lacks (a stored record or a newer peer may
// carry one). The GPU program keeps its own copies of the numbers it needs
// (kavro/gpu/schema_values.h), asserted equal to these enums on the host side.
//
// Header-only and stateless; the lookups are linear over a handful of rows.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "kavroapi.pb.h"

namespace kavro {

template <typename E>
struct EnumName {
  E value;
  std::string_view name;
};

template <typename E, std::size_t N>
struct EnumNames {
  EnumName<E> rows[N];
  std::string_view other;

  // The name of a value; `other` for a value without a row.
  constexpr std::string_view name(int value) const {
    for (const EnumName<E>& r : rows)
      if (r.value == value) return r.name;
    return other;
  }
  // The value of a name, compared exactly (case included); none for `other`
  // and any text without a row.
  constexpr std::optional<E> value(std::string_view text) const {
    for (const EnumName<E>& r : rows)
      if (r.name == text) return r.value;
    return std::nullopt;
  }
  constexpr const EnumName<E>* begin() const { return rows; }
  constexpr const EnumName<E>* end() const { return rows + N; }
};

inline constexpr EnumNames<kvapi::DriveGroupMode, 5> RAID_MODE_NAMES{
    {{kvapi::DGM_RAID0, "RAID0"},
     {kvapi::DGM_RAID1, "RAID1"},
     {kvapi::DGM_RAID10, "RAID10"},
     {kvapi::DGM_RAID5, "RAID5"},
     {kvapi::DGM_RAID6, "RAID6"}},
    "UNKNOWN"};

inline constexpr EnumNames<kvapi::DriveGroupState, 9> DG_STATE_NAMES{
    {{kvapi::DGS_OFFLINE, "offline"},
     {kvapi::DGS_OPTIMAL, "optimal"},
     {kvapi::DGS_DEGRADED, "degraded"},
     {kvapi::DGS_PARTIALLY_DEGRADED, "partially degraded"},
     {kvapi::DGS_RECOVERY, "recovery"},
     {kvapi::DGS_FAILED, "failed"},
     {kvapi::DGS_INIT, "init"},
     {kvapi::DGS_RESYNC, "resync"},
     {kvapi::DGS_RESCUE, "rescue"}},
    "unknown"};

inline constexpr EnumNames<kvapi::PhysicalDriveState, 8> PD_STATE_NAMES{
    {{kvapi::PDS_ONLINE, "online"},
     {kvapi::PDS_HOTSPARE, "hotspare"},
     {kvapi::PDS_FAILED, "failed"},
     {kvapi::PDS_OFFLINE, "offline"},
     {kvapi::PDS_REBUILD, "rebuild"},
     {kvapi::PDS_MISSING, "missing"},
     {kvapi::PDS_UNCONFIGURED_GOOD, "unconfigured good"},
     {kvapi::PDS_UNCONFIGURED_BAD, "unconfigured bad"}},
    "unknown"};

// The value of `edit drive_group <id> rebuild_speed`.
inline constexpr EnumNames<kvapi::RebuildSpeed, 3> REBUILD_SPEED_NAMES{
    {{kvapi::RBS_LOW, "low"}, {kvapi::RBS_NORMAL, "normal"}, {kvapi::RBS_HIGH, "high"}}, "(null)"};

// The value of `edit physical_drive <id> marker`.
inline constexpr EnumNames<kvapi::PhysicalDriveMarker, 4> PD_MARKER_NAMES{
    {{kvapi::PDM_OFFLINE, "offline"}, {kvapi::PDM_ONLINE, "online"}, {kvapi::PDM_BAD, "bad"}, {kvapi::PDM_GOOD, "good"}},
    ""};

// CCP_NONE has no name: it asks for the service's configured policy.
inline constexpr EnumNames<kvapi::CCPolicy, 2> CC_POLICY_NAMES{
    {{kvapi::CCP_STOP_ON_ERROR, "stop_on_error"}, {kvapi::CCP_AUTO_FIX, "auto_fix"}}, ""};

inline constexpr EnumNames<kvapi::CCScheduleMode, 6> CC_SCHEDULE_NAMES{
    {{kvapi::CCS_OFF, "off"},
     {kvapi::CCS_CONTINUOUSLY, "continuously"},
     {kvapi::CCS_HOURLY, "hourly"},
     {kvapi::CCS_DAILY, "daily"},
     {kvapi::CCS_WEEKLY, "weekly"},
     {kvapi::CCS_MONTHLY, "monthly"}},
    ""};

}  // namespace kavro
