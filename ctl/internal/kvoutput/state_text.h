// State, progress and status texts of physical drives and drive groups as the list
// and describe commands show them ("REBUILD", "37.50%", "in-progress").
#pragma once

#include "internal/kvoutput/output.h"
#include "kavroapi.pb.h"

#include <string>

namespace kavroctl::kvoutput {

struct StateTexts {
  std::string state;
  std::string progress;
  std::string status;
};

// The text after the first underscore: "PDS_ONLINE" -> "ONLINE".
std::string transform_state(const std::string& enum_name);
// cur / end as "%2.2f%%"; an end of 0 shows 0.00%.
std::string progress_text(uint64_t cur, uint64_t end);

StateTexts pd_state_texts(::kvapi::PhysicalDriveState state, ::kvapi::DriveGroupState dg_state, uint64_t rebuild_cur,
                          uint64_t rebuild_end, int32_t dg_id, int32_t rebuilding_dg_id);
StateTexts dg_state_texts(::kvapi::DriveGroupState state, uint64_t sync_cur, uint64_t sync_end, int32_t dg_id,
                          int32_t rebuilding_dg_id, bool cc_running, bool cc_error);

// The row fields "State", "Progress" and "Status", in that order.
void put_state_texts(Result& row, const StateTexts& s);
// A row's state as one text: "STATE", or "STATE (progress status)" while it
// shows a progress.
std::string state_with_progress(const Result& row);

inline StateTexts get_pdi_state(const ::kvapi::PhysicalDriveInfo& pd) {
  return pd_state_texts(pd.state(), pd.dg_state(), pd.rebuild_cur_pos(), pd.rebuild_end_pos(), pd.dg_id(),
                        pd.rebuilding_dg_id());
}
inline StateTexts get_pda_state(const ::kvapi::PhysicalDriveAbstract& pd) {
  return pd_state_texts(pd.state(), pd.dg_state(), pd.rebuild_cur_pos(), pd.rebuild_end_pos(), pd.dg_id(),
                        pd.rebuilding_dg_id());
}
inline StateTexts get_dgi_state(const ::kvapi::DriveGroupInfo& dg) {
  return dg_state_texts(dg.state(), dg.sync_cur_pos(), dg.sync_end_pos(), dg.dg_id(), dg.rebuilding_dg_id(),
                        dg.cc_running(), dg.cc_error());
}
inline StateTexts get_dga_state(const ::kvapi::DriveGroupAbstract& dg) {
  return dg_state_texts(dg.state(), dg.sync_cur_pos(), dg.sync_end_pos(), dg.dg_id(), dg.rebuilding_dg_id(),
                        dg.cc_running(), dg.cc_error());
}

}  // namespace kavroctl::kvoutput
