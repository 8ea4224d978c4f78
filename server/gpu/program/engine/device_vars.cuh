// The program's device variables, all of them, and the engine's typed views of
// the ones whose space it reuses. Their names and sizes are the program's
// contract with the service (it registers, loads, reads and clears them by
// name, gpu_queue.cu); the layout inside those the engine reuses is ours:
//
//   raid_cmd_pool    RaidCmd[RCMD_NR] at a stride of RCMD_STRIDE
//   raid_pool_idx    free stacks of RaidCmd indices, one slice per shard
//   raid_pool_used   RaidCmds in use, for the diagnostic report
//   raid_comp_idx    MemberCmd[MCMD_MAX]: commands on the members' queues
//   wdp_rcmd_idx     free stacks of MemberCmd indices, one slice per shard
//   pd_prplst_addrs  physical address of the GPU-pool page of each MemberCmd
//                    (its PRP list, or the range of a deallocation)
//   sq_head_bitmask  ShardState[ENGINE_MAX_SHARDS]: per shard counters, its wake word
//   pjob_pool        ParityJob[RCMD_NR][PARITY_STEP_STRIPES]: the stripes of each
//                    RaidCmd's parity step
//   rjob_pool        BgJob: the background job
//   rcmd_lock_state  the block-range lock table (range_lock.cuh)
//   warp_sync_state  LaunchPlan: what the leader warp plans at launch start,
//                    each group's GroupView included
//   failed_pd_mask, pd_inst_map  members the engine failed (member_health.cuh)
//   rebuild_scmd_pending_cntr  media errors of each member (by driver instance),
//                    kept across launches (member_io.cuh)
//   rebuild_dgid, rebuild_4klba_start  the resync frontier (bg_frontier.cuh)
// Each view checks, at compile time, that its array fits the variable it
// lives in, at a stride and alignment that variable gives it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine_state.cuh"
#include "gpu_compat.h"
#include "kavro/gpu/dma_pool.h"
#include "kavro/gpu/ipc_access.h"
#include "kavro/gpu/ipc_layout.h"

// The alignment of every variable the engine lays its own arrays over.
constexpr size_t VIEW_ALIGN = 16;

// ---- Tables the service loads at start-up.
static __device__ KAVRO_DMA_Pool dma_pool;
static __device__ DmaPoolOffsets addr_offs;
static __device__ uint64_t kern_paddr_tbls[DMA_POOL_MAX_NODES];
static __device__ uint64_t gpu_paddr_tbls[DMA_POOL_MAX_NODES];
static __device__ NvmeQpDesc nvme_qps[NVME_QP_NR];
static __device__ uint64_t bar1_paddr_base;
static __device__ uint64_t bar1_gaddr_base;
static __device__ uint64_t bar1_page_nr;
static __device__ uint64_t bar1_paddr_tbl;
static __device__ uint64_t bar1_gaddr_pdprp;
static __device__ uint64_t bar1_gaddr_pdp2p;
static __device__ uint64_t bar1_counter_pages[3];

// ---- Printf ring, set at every launch.
static __constant__ unsigned long long globalPrintfBuffer;
static __constant__ uint32_t printfBufferLength;
static __device__ unsigned long long printfBufferPtr;

// ---- Consistency check (visible under their plain names).
__device__ uint32_t cc_event_nr;
__device__ uint64_t cc_event_list[CC_EVENT_MAX];
namespace gpu_consts {
static __device__ const uint32_t _CCP_NONE = CCP_NONE_VALUE;
static __device__ const uint32_t _CCP_STOP_ON_ERROR = CCP_STOP_ON_ERROR_VALUE;
static __device__ const uint32_t _CCP_AUTO_FIX = CCP_AUTO_FIX_VALUE;
static __device__ const uint32_t CCE_FOUND_INCONSISTENT = ::CCE_FOUND_INCONSISTENT;
static __device__ const uint32_t CCE_FORCE_RESYNCED = ::CCE_FORCE_RESYNCED;
static __device__ const uint32_t CCE_REPAIRED = ::CCE_REPAIRED;
}  // namespace gpu_consts

// ---- Command pools read by the diagnostic report.
alignas(VIEW_ALIGN) static __device__ uint8_t raid_cmd_pool[4210688];
static __device__ uint32_t raid_pool_used;
alignas(VIEW_ALIGN) static __device__ uint8_t pjob_pool[136314904];

// ---- Engine state private to the program.
static __device__ IPCPage* ipc;
static __device__ uint32_t KHz;
static __device__ uint32_t IPC_Poll_Interval;
static __device__ uint64_t bar1_gaddr_end;
static __device__ uint64_t bar1_gaddr_tbl[4096];
static __device__ uint8_t glb_gf8pow2_tbl[2048];
static __device__ uint8_t glb_gf8log2_tbl[1024];
static __device__ uint8_t raid6_recover_abp[256];
alignas(VIEW_ALIGN) static __device__ uint64_t pd_prplst_addrs[2105344 / 8];
static __device__ uint8_t pd_prplst_bar1_addrs[2105344];
static __device__ uint8_t parity_pages[98688];
static __device__ uint8_t rebuild_pages[384];
static __device__ uint32_t raid_pool_idx[4096];
static __device__ uint32_t raid_pool_head;
static __device__ uint32_t raid_pool_tail;
static __device__ uint32_t report_sq_head[512];
alignas(VIEW_ALIGN) static __device__ uint8_t sq_head_bitmask[65536];
alignas(VIEW_ALIGN) static __device__ uint8_t rjob_pool[196628];
alignas(VIEW_ALIGN) static __device__ uint32_t raid_comp_idx[393216];
static __device__ uint32_t raid_comp_tail[96];
static __device__ uint32_t raid_comp_pending[96];
static __device__ uint8_t parity_lock_hash[268435456];
static __device__ uint32_t wdp_rcmd_idx[266240];
static __device__ uint32_t wdp_rcmd_tail[65];
static __device__ uint32_t wdp_rcmd_pending[65];
static __device__ uint32_t poplock_rcmd_idx[266240];
static __device__ uint32_t poplock_rcmd_tail[65];
static __device__ uint32_t poplock_rcmd_pending[65];
alignas(VIEW_ALIGN) static __device__ uint32_t rcmd_lock_state[16777216 / 4];
static __device__ uint8_t rebuild_rcmd_lock_state[4096];
static __device__ uint32_t pd_inflight_mask[3];
static __device__ uint8_t rebuild_is_init;
static __device__ uint8_t rebuild_is_zero;
static __device__ uint8_t rebuild_is_cc;
static __device__ uint8_t rebuild_is_raidp;
static __device__ uint32_t rebuild_cc_type[512];
static __device__ uint32_t rebuild_page_prp1l[512];
static __device__ uint32_t rebuild_page_prp1h[512];
static __device__ uint32_t rebuild_page_prp2l[512];
static __device__ uint32_t rebuild_page_prp2h[512];
static __device__ uint32_t rebuild_zero_prp1l;
static __device__ uint32_t rebuild_zero_prp1h;
static __device__ uint32_t rebuild_zero_prp2l;
static __device__ uint32_t rebuild_zero_prp2h;
static __device__ uint32_t rebuild_parity_jobs[512];
static __device__ int32_t rebuild_dgid;
static __device__ uint32_t rebuild_should_stop;
static __device__ uint32_t rebuild_paused;
static __device__ uint64_t rebuild_next_reporting_sect;
static __device__ uint32_t rebuild_raid_type;
static __device__ uint32_t rebuild_backend_nr;
static __device__ uint64_t rebuild_backend_off;
static __device__ uint32_t rebuild_raid1_srcdev;
static __device__ uint32_t rebuilding_pd_nr;
static __device__ uint32_t rebuilding_pd_mask;
static __device__ uint32_t rebuilding_pd_list[32];
static __device__ uint32_t rebuild_depth;
static __device__ uint32_t rebuild_mask;
static __device__ uint64_t rebuild_total_sects;
static __device__ uint64_t rebuild_sect_start;
static __device__ uint64_t rebuild_sect_end;
static __device__ uint64_t rebuild_4klba_start;
static __device__ uint32_t rebuild_scmd_pending_cntr[512];
static __device__ uint64_t rebuild_pd_stamp[8192];
static __device__ uint64_t rebuild_pd_sectnr[8192];
static __device__ uint64_t g_backend_off;
static __device__ uint32_t g_irq_dummy_prp1l;
static __device__ uint32_t g_irq_dummy_prp1h;
static __device__ uint32_t g_irq_inflight;
static __device__ uint32_t g_online_pd_nr;
static __device__ uint32_t g_online_pd_list[128];
static __device__ uint32_t g_last_online_pd;
static __device__ uint32_t g_phy_pdqmsk[32];
static __device__ uint32_t g_phy_pdlbasft[32];
static __device__ uint32_t g_phy_nsid[32];
static __device__ uint32_t g_active_dgq_nr;
static __device__ uint32_t g_active_irq_group_nr;
static __device__ uint32_t g_next_irq_group;
static __device__ uint32_t g_active_dg_nr;
static __device__ uint32_t g_active_dgs;
static __device__ uint32_t g_dg_cq_tail[512];
static __device__ uint32_t g_saved_dg_cq_tail[512];
static __device__ uint32_t warp_sync_state[24];
static __device__ uint32_t stopped_warps;
static __device__ uint32_t failed_pd_mask;
static __device__ uint32_t online_pd_mask;
static __device__ uint8_t pd_inst_map[32];
static __device__ uint32_t total_phyq_warps;
static __device__ uint32_t stopping_warp_nr;
static __device__ uint32_t stopped_warp_nr;

// ---- typed views

// The pool holds 1,028 bytes a command; the stride is 1,024, the largest that
// keeps every RaidCmd on its alignment.
static_assert(sizeof(RaidCmd) <= RCMD_STRIDE && RCMD_STRIDE % alignof(RaidCmd) == 0 && alignof(RaidCmd) <= VIEW_ALIGN);
static_assert(uint64_t{RCMD_NR} * RCMD_STRIDE <= sizeof(raid_cmd_pool));
__device__ __forceinline__ RaidCmd& rcmd_at(uint32_t i) {
  return *reinterpret_cast<RaidCmd*>(raid_cmd_pool + static_cast<size_t>(i) * RCMD_STRIDE);
}

static_assert(sizeof(raid_pool_idx) / sizeof(raid_pool_idx[0]) >= RCMD_NR);

static_assert(sizeof(MemberCmd) == MCMD_BYTES && alignof(MemberCmd) <= VIEW_ALIGN);
static_assert(uint64_t{MCMD_MAX} * sizeof(MemberCmd) <= sizeof(raid_comp_idx));
__device__ __forceinline__ MemberCmd& mcmd_at(uint32_t i) { return reinterpret_cast<MemberCmd*>(raid_comp_idx)[i]; }

static_assert(sizeof(wdp_rcmd_idx) / sizeof(wdp_rcmd_idx[0]) >= MCMD_MAX);
__device__ __forceinline__ uint32_t* mcmd_free_stack() { return wdp_rcmd_idx; }

static_assert(sizeof(pd_prplst_addrs) / sizeof(pd_prplst_addrs[0]) >= MCMD_MAX);

static_assert(alignof(ShardState) <= VIEW_ALIGN);
static_assert(ENGINE_MAX_SHARDS * sizeof(ShardState) <= sizeof(sq_head_bitmask));
__device__ __forceinline__ ShardState& shard_at(uint32_t s) { return reinterpret_cast<ShardState*>(sq_head_bitmask)[s]; }

static_assert(alignof(ParityJob) <= VIEW_ALIGN);
static_assert(uint64_t{RCMD_NR} * PARITY_STEP_STRIPES * sizeof(ParityJob) <= sizeof(pjob_pool));
__device__ __forceinline__ ParityJob& pjob_at(uint32_t ri, uint32_t j) {
  return reinterpret_cast<ParityJob*>(pjob_pool)[ri * PARITY_STEP_STRIPES + j];
}

static_assert(sizeof(BgJob) <= sizeof(rjob_pool) && alignof(BgJob) <= VIEW_ALIGN);
__device__ __forceinline__ BgJob& bg_job() { return *reinterpret_cast<BgJob*>(rjob_pool); }

static_assert(uint64_t{LOCK_SLOTS} * sizeof(uint32_t) == sizeof(rcmd_lock_state));
__device__ __forceinline__ uint32_t* lock_table() { return rcmd_lock_state; }

static_assert(sizeof(LaunchPlan) <= sizeof(warp_sync_state) && alignof(LaunchPlan) <= alignof(uint32_t));
__device__ __forceinline__ LaunchPlan& launch_plan() { return *reinterpret_cast<LaunchPlan*>(warp_sync_state); }
// What the plan says, for a warp that has seen it ready (wait_for_plan).
__device__ __forceinline__ uint32_t plan_shards() { return ipc_load(launch_plan().shards); }
__device__ __forceinline__ GroupView group_view(uint32_t dg) { return launch_plan().groups[dg]; }

// Idle warps parked (warp_life.cuh), a bit per warp in its grid's order: two
// words for the primary grid's 36 warps, then three for the secondary's 96.
constexpr uint32_t PARKED_PRIMARY = 0;
constexpr uint32_t PARKED_SECONDARY = 2;
constexpr uint32_t PARKED_WORDS = 5;
static_assert(IPC_PRIMARY_MAX_BLOCKS * IPC_PRIMARY_WARPS <= 32 * PARKED_SECONDARY &&
              IPC_SECONDARY_BLOCKS * IPC_SECONDARY_WARPS <= 32 * (PARKED_WORDS - PARKED_SECONDARY));
static_assert(sizeof(raid_comp_pending) >= PARKED_WORDS * sizeof(uint32_t));
__device__ __forceinline__ uint32_t* parked_warps() { return raid_comp_pending; }

static_assert(sizeof(rebuild_scmd_pending_cntr) / sizeof(rebuild_scmd_pending_cntr[0]) >= IPC_MAX_PDS);
__device__ __forceinline__ uint32_t* member_media_errors() { return rebuild_scmd_pending_cntr; }
