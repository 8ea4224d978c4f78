// The attributes and values that the edit commands accept.
#pragma once

#include "internal/subcmd/enum_args.h"
#include "pkg/common/attrs.h"

namespace kavroctl::subcmd {

inline common::AttrTable edit_drive_group_attrs() {
  return {
      {"rebuild_speed", enum_value_names(kavro::REBUILD_SPEED_NAMES)},
      {"locating", {"start", "stop"}},
      {"rescue_mode", {"on"}},
      {"marker", {"forced_online"}},
  };
}

// DG_ID_PLACEHOLDER holds the place of the group numbers: run_edit_pd and the completion call
// replace_exist_ids on their copy of the table first, while the help text uses it as it is.
inline common::AttrTable edit_physical_drive_attrs() {
  return {
      {"marker", enum_value_names(kavro::PD_MARKER_NAMES)},
      {"hotspare", {"none", "global", common::DG_ID_PLACEHOLDER}},
      {"locating", {"start", "stop"}},
  };
}

}  // namespace kavroctl::subcmd
