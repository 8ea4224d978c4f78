/*
 * Links the drive groups and the CC manager in both directions. One function copies the groups
 * into plain records, and the other wraps the manager in a port through which groups read the
 * running task and clear errors.
 */
#include "kavro/server/cc_groups.h"

#include "kavro/storage/drive_group.h"

namespace kavro::server {

namespace {

// Relies on the modes from DGM_RAID0 to DGM_RAID6 forming one unbroken range.
bool known_mode(int mode) { return mode >= kvapi::DGM_RAID0 && mode <= kvapi::DGM_RAID6; }

// What the drive groups read of the manager when they write their IPC entries.
class CcManagerDgPort : public storage::DgCcPort {
 public:
  explicit CcManagerDgPort(std::shared_ptr<CCManager> manager) : manager_(std::move(manager)) {}
  // With no current task the view goes back with its defaults.
  storage::CcTaskView current_task() override {
    storage::CcTaskView view;
    if (auto cur = manager_->current()) {
      view.running = true;
      view.dg_id = static_cast<int>(cur->dg_id);
      view.policy = static_cast<uint32_t>(cur->policy);
      view.cur_pos = cur->cur_pos;
    }
    return view;
  }
  void clear_dg_cc_error(int dg_id) override {
    // A negative id is dropped, since the cast would turn -1 into 4294967295.
    if (dg_id >= 0) manager_->clear_dg_cc_error(static_cast<uint32_t>(dg_id));
  }

 private:
  std::shared_ptr<CCManager> manager_;
};

}  // namespace

CcGroupMap cc_groups(const std::map<int, std::shared_ptr<storage::KavroDriveGroup>>& dg_map) {
  CcGroupMap out;
  for (const auto& [id, dg] : dg_map) {
    if (!dg) continue;
    CcGroup g;
    g.mode = dg->mode;
    g.state = dg->state;
    // A group of unknown mode gets 0 here and is not asked for its figure.
    g.member_sectors_reported = known_mode(dg->mode) ? dg->member_sectors_reported() : 0;
    g.data_drive_count = dg->data_drive_count();
    g.uuid = dg->uuid;
    for (const auto& [vd_id, vd] : dg->vds) g.vds.push_back({vd_id, vd.block_offset, vd.block_num});
    out.emplace(id, std::move(g));
  }
  return out;
}

// No manager gives no port, so a port made here starts with a manager it can call.
std::shared_ptr<storage::DgCcPort> make_dg_cc_port(std::shared_ptr<CCManager> manager) {
  if (!manager) return nullptr;
  return std::make_shared<CcManagerDgPort>(std::move(manager));
}

}  // namespace kavro::server
