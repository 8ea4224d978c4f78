// The attributes and values that the edit commands accept.
#pragma once

#include "pkg/common/attrs.h"

namespace kavroctl::subcmd {

inline common::AttrTable edit_drive_group_attrs() {
  return {
      {"rebuild_speed", {"low", "normal", "high"}},
      {"locating", {"start", "stop"}},
      {"rescue_mode", {"on"}},
      {"marker", {"forced_online"}},
  };
}

inline common::AttrTable edit_physical_drive_attrs() {
  return {
      {"marker", {"offline", "online", "bad", "good"}},
      {"hotspare", {"none", "global", common::DG_ID_PLACEHOLDER}},
      {"locating", {"start", "stop"}},
  };
}

}  // namespace kavroctl::subcmd
