// The group's staged entry of the IPC page and its queue-pair descriptors: what
// the GPU program learns about a group. Both are rewritten only while the GPU
// program is stopped or in the staged half of the page, which it never reads.
#include <algorithm>
#include <cstring>

#include "kavro/gpu/dma_space.h"
#include "kavro/gpu/raid_modes.h"
#include "kavro/storage/drive_group.h"
#include "kavro/storage/queue_pairs.h"
#include "kavro/storage/state_text.h"

namespace kavro::storage {

// The entry carries the schema's numbers as they are; the GPU program reads
// them through its own copies, which must therefore be the schema's.
static_assert(DGM_RAID0_VALUE == kvapi::DGM_RAID0);
static_assert(DGM_RAID1_VALUE == kvapi::DGM_RAID1);
static_assert(DGM_RAID10_VALUE == kvapi::DGM_RAID10);
static_assert(DGM_RAID5_VALUE == kvapi::DGM_RAID5);
static_assert(DGM_RAID6_VALUE == kvapi::DGM_RAID6);
static_assert(DGS_RECOVERY_VALUE == kvapi::DGS_RECOVERY);
static_assert(DGS_INIT_VALUE == kvapi::DGS_INIT);
static_assert(DGS_RESYNC_VALUE == kvapi::DGS_RESYNC);
static_assert(PDS_ONLINE_VALUE == kvapi::PDS_ONLINE);
static_assert(PDS_FAILED_VALUE == kvapi::PDS_FAILED);
static_assert(PDS_REBUILD_VALUE == kvapi::PDS_REBUILD);
static_assert(PDS_MISSING_VALUE == kvapi::PDS_MISSING);
static_assert(RBS_HIGH_VALUE == kvapi::RBS_HIGH);
static_assert(CCP_NONE_VALUE == kvapi::CCP_NONE);
static_assert(CCP_STOP_ON_ERROR_VALUE == kvapi::CCP_STOP_ON_ERROR);
static_assert(CCP_AUTO_FIX_VALUE == kvapi::CCP_AUTO_FIX);
static_assert(CCE_FOUND_INCONSISTENT == kvapi::CCE_FOUND_INCONSISTENT);
static_assert(CCE_FORCE_RESYNCED == kvapi::CCE_FORCE_RESYNCED);
static_assert(CCE_REPAIRED == kvapi::CCE_REPAIRED);

namespace {

constexpr uint32_t DG_DOORBELL_STRIDE = 4;
constexpr uint8_t ZERO_INIT_SPEED = kvapi::RBS_HIGH;

class DmaSpacePages : public DgQueuePages {
 public:
  explicit DmaSpacePages(const DMASpace& dma) : dma_(dma) {}
  DMAAddr dg_doorbell_addrs(int dg) const override { return dma_.dg_doorbell_addrs(dg); }
  DMAAddr dg_sq_addrs(int dg, int qid) const override { return dma_.dg_sq_addrs(dg, qid); }
  DMAAddr dg_cq_addrs(int dg, int qid) const override { return dma_.dg_cq_addrs(dg, qid); }

 private:
  const DMASpace& dma_;
};

}  // namespace

void KavroDriveGroup::fill_ipc_entry() {
  IPCDriveGroup* e = staged_entry();
  if (!e) {
    update_state();
    return;
  }
  e->mode = static_cast<uint16_t>(mode);
  e->blocks = block_num;
  const int32_t s = update_state();
  if (!dg_state_is_active(s)) {
    // The GPU leaves an unused entry alone; the rest keeps what it held.
    e->member_nr = 0;
    return;
  }
  const size_t n = std::min<size_t>(members.size(), IPC_MAX_DG_MEMBERS);
  e->member_nr = static_cast<uint8_t>(n);
  e->state = static_cast<uint16_t>(s);
  e->sync_pos = sync_pos;
  e->flags = static_cast<uint8_t>((e->flags & ~IPC_DG_FLAG_READONLY) |
                                  ((flags & kvapi::DGF_READONLY) ? IPC_DG_FLAG_READONLY : 0));
  const bool zero_init = flags & kvapi::DGF_ZERO_INIT;
  e->zero_init = zero_init ? 1 : 0;

  e->cc_policy = 0;
  if (ctx.cc && (s == kvapi::DGS_OPTIMAL || s == kvapi::DGS_PARTIALLY_DEGRADED)) {
    const CcTaskView task = ctx.cc->current_task();
    if (task.running && task.dg_id == id) {
      e->cc_policy = static_cast<uint8_t>(task.policy);
      e->sync_pos = task.cur_pos;
    }
  }
  e->rebuild_speed = zero_init ? ZERO_INIT_SPEED : static_cast<uint8_t>(rebuild_speed);

  for (size_t i = 0; i < n; ++i) {
    KavroPhysicalDrive& pd = *members[i];
    IPCMember& m = e->members[i];
    m.inst = static_cast<uint8_t>(pd.instance());
    m.state = static_cast<uint8_t>(pd.state());
    m.type_flags = ipc_member_type_flags(static_cast<uint8_t>(pd.pd_type()), pd.forced_dblfwd(), pd.is_slow_media());
    m.qd_lba = ipc_member_qd_lba(static_cast<uint8_t>(pd.qlen()), static_cast<uint8_t>(pd.lba_shift()));
    m.kind_value = pd.get_nsid();
    // A member out of use now has to be rebuilt when it comes back.
    pd.mark_degraded_unless_in_use();
  }
}

void reset_dg_qps(int dg_id, const DgQueuePages& pages, std::set<int>& set, NvmeQpTable* table) {
  if (dg_id < 0 || dg_id >= IPC_MAX_DGS) return;
  NvmeQpTable& qps = table ? *table : host_nvme_qps();
  const DMAAddr db = pages.dg_doorbell_addrs(dg_id);
  if (db.host_addr) std::memset(reinterpret_cast<void*>(db.host_addr), 0, DMA_DOORBELL_BYTES);
  for (int qid = 1; qid <= DG_QUEUE_NR; ++qid) {
    const int index = nvme_qp_dg_index(dg_id, qid);
    init_qp(qps[static_cast<size_t>(index)], qid, DG_DOORBELL_STRIDE, db, pages.dg_sq_addrs(dg_id, qid),
            pages.dg_cq_addrs(dg_id, qid), QP_KIND_DG);
    set.insert(index);
  }
}

void reset_dg_qps(int dg_id, const DMASpace& dma, std::set<int>& set) {
  reset_dg_qps(dg_id, DmaSpacePages(dma), set, nullptr);
}

}  // namespace kavro::storage
