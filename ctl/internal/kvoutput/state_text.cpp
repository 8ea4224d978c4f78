/*
 * Turns the enum states and position counters of drives and groups into the three texts state,
 * progress and status. pd_state_texts and dg_state_texts choose the texts, put_state_texts stores
 * them in a result row, and state_with_progress later joins them from that row. An empty progress
 * is the sign that there is nothing to show beyond the state.
 */
#include "internal/kvoutput/state_text.h"

#include <fmt/format.h>

namespace kavroctl::kvoutput {

std::string transform_state(const std::string& enum_name) {
  auto underscore = enum_name.find('_');
  // Only the first underscore splits, so later ones stay: "A_B_C" gives "B_C". A name without one
  // is returned whole.
  return underscore == std::string::npos ? enum_name : enum_name.substr(underscore + 1);
}

std::string progress_text(uint64_t cur, uint64_t end) {
  // A group or drive that has not reported its end yet has made no progress.
  double percent = end == 0 ? 0.0 : static_cast<double>(cur) / static_cast<double>(end) * 100.0;
  // For example, 3 of 8 gives "37.50%".
  return fmt::format("{:2.2f}%", percent);
}

void put_state_texts(Result& row, const StateTexts& s) {
  // The row is an ordered_json, so new keys keep this insertion order in the output.
  row["State"] = s.state;
  row["Progress"] = s.progress;
  row["Status"] = s.status;
}

// The row must already hold all three fields as strings, as put_state_texts leaves them; indexing
// a const JSON object by an absent key is undefined.
std::string state_with_progress(const Result& row) {
  std::string state = row["State"].get<std::string>();
  const std::string progress = row["Progress"].get<std::string>();
  if (progress.empty()) return state;
  return state + " (" + progress + " " + row["Status"].get<std::string>() + ")";
}

StateTexts pd_state_texts(::kvapi::PhysicalDriveState state, ::kvapi::DriveGroupState dg_state, uint64_t rebuild_cur,
                          uint64_t rebuild_end, int32_t dg_id, int32_t rebuilding_dg_id) {
  const std::string text = transform_state(::kvapi::PhysicalDriveState_Name(state));
  // The group state and the positions matter only while the drive itself is rebuilding.
  if (state != ::kvapi::PDS_REBUILD) return {text, "", ""};
  StateTexts t{text, progress_text(rebuild_cur, rebuild_end), ""};
  switch (dg_state) {
    case ::kvapi::DGS_RECOVERY:
      // With dg_id 2 and rebuilding_dg_id 1 the drive is "pending"; with both 2 it is
      // "in-progress".
      t.status = dg_id == rebuilding_dg_id ? "in-progress" : "pending";
      break;
    case ::kvapi::DGS_FAILED:
    case ::kvapi::DGS_RESCUE:
      t.status = "failed";
      break;
    case ::kvapi::DGS_RESYNC:
    // An offline group moves nothing: its rebuild waits for the missing members to return.
    case ::kvapi::DGS_OFFLINE:
      t.status = "pending";
      break;
    default:
      t.status = "in-progress";
      break;
  }
  return t;
}

StateTexts dg_state_texts(::kvapi::DriveGroupState state, uint64_t sync_cur, uint64_t sync_end, int32_t dg_id,
                          int32_t rebuilding_dg_id, bool cc_running, bool cc_error) {
  std::string text = transform_state(::kvapi::DriveGroupState_Name(state));
  // Both flags together give a suffix such as "(cc!)"; an error alone gives "(!)".
  if (cc_running || cc_error) text += std::string("(") + (cc_running ? "cc" : "") + (cc_error ? "!" : "") + ")";
  std::string status = dg_id == rebuilding_dg_id ? "in-progress" : "pending";
  switch (state) {
    case ::kvapi::DGS_RECOVERY:
      // The progress stays empty here, so state_with_progress shows the state alone and drops this
      // status.
      return {text, "", status};
    case ::kvapi::DGS_INIT:
    case ::kvapi::DGS_RESYNC:
      return {text, progress_text(sync_cur, sync_end), status};
    default:
      return {text, "", ""};
  }
}

}  // namespace kavroctl::kvoutput
