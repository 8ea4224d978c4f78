// The program's queue unit: the set-up kernels, the two persistent grids and
// the registration of the device variables (engine/device_vars.cuh) that the
// service loads, reads and clears.
//
// The persistent grids keep the whole contract with the service through the
// IPC page: they run until req_version differs from run_version, acknowledge
// their warps' heartbeat stamps, report member drives they fail or cannot reach
// and assert (print, set gpu_assert, stop) on an inconsistent page. The RAID
// engine (engine/*.cuh) lives in the primary grid: its first warp checks the
// page and plans the launch, then the first warps serve the drive-group queues
// as shards (engine/shard.cuh); the other warps only keep their heartbeats.
//
// Code runs in lane 0 of each warp, which is how the emulated GPU runs it too.
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>

#include "flush_dma.h"
#include "gpu_compat.h"
#include "gpu_program.h"
#include "kavro/gpu/dma_pool.h"
#include "kavro/gpu/ipc_access.h"
#include "kavro/gpu/ipc_layout.h"
#include "engine/device_vars.cuh"  // every device variable of the program
#include "engine/gpu_print.cuh"
#include "engine/background.cuh"
#include "engine/launch_plan.cuh"
#include "engine/shard.cuh"
#include "engine/warp_life.cuh"

constexpr uint32_t POLL_PAUSE_NS = 100000;  // what the service is told a warp polls at

__device__ __forceinline__ unsigned lane_id() { return threadIdx.x % 32; }
__device__ __forceinline__ unsigned warp_id() { return threadIdx.x / 32; }
__device__ __forceinline__ unsigned global_warp() { return (blockIdx.x * blockDim.x + threadIdx.x) / 32; }
__device__ __forceinline__ unsigned global_warps() { return (gridDim.x * blockDim.x + 31) / 32; }

// Validates the published drive-group entries and reports member drives whose
// queues were never built as missing: nothing can reach them.
__device__ bool check_drive_groups(IPCPage* page) {
  if (ipc_load(page->run_version) > ipc_load(page->req_version)) {
    gpu_die(GPU_ASSERT_BAD_VERSION);
    return false;
  }
  for (int dg = 0; dg < IPC_MAX_DGS; ++dg) {
    const IPCDriveGroup& g = page->dg[dg];
    const uint32_t n = ipc_load(g.member_nr);
    if (n > IPC_MAX_DG_MEMBERS) {
      gpu_die(GPU_ASSERT_BAD_MEMBER_NR);
      return false;
    }
    for (uint32_t m = 0; m < n; ++m) {
      // A member the entry shows out of use (missing, failed) has no driver
      // instance; only members in use are served and checked.
      const uint32_t member_state = ipc_load(g.members[m].state);
      if (!pd_state_in_use(member_state)) continue;
      const uint32_t inst = ipc_load(g.members[m].inst);
      if (inst >= IPC_MAX_PDS) {
        gpu_die(GPU_ASSERT_BAD_MEMBER_INST);
        return false;
      }
      const uint32_t state = ipc_load(page->pd_states[inst]);
      if (pd_state_in_use(state) && nvme_qps[nvme_qp_pd_index(static_cast<int>(inst), 1)].built != 1)
        fail_member(static_cast<uint32_t>(dg), m, inst, true);
    }
  }
  flush_dma();
  return true;
}

static __global__ void __launch_bounds__(512) gpu_init_resources() {
  if (lane_id() != 0) return;
  for (unsigned i = global_warp(); i < 4096; i += global_warps()) raid_pool_idx[i] = i;
  // The first half of the GPU pool: one page per member command.
  const uint64_t pages = engine_mcmd_total(gpu_pool_page_count());
  for (uint64_t i = global_warp(); i < pages; i += global_warps()) pd_prplst_addrs[i] = gpu_pool_page(i);
  if (global_warp() == 0 && gpu_pool_page_count() >= 4) {
    uint8_t* zero = dma_pointer(DmaPool::GPU, zero_page_paddr(), DMA_PAGE_BYTES);
    if (zero) memset(zero, 0, DMA_PAGE_BYTES);
  }
  if (global_warp() == 0) {
    raid_pool_head = 0;
    raid_pool_tail = 0;
    raid_pool_used = 0;
    cc_event_nr = 0;
    gf_build_tables(glb_gf8pow2_tbl, glb_gf8log2_tbl, raid6_recover_abp);
  }
}

static __global__ void __launch_bounds__(512) gpu_init_ipc(IPCPage* page, int cpu_nr) {
  if (lane_id() != 0 || global_warp() != 0) return;
  ipc = page;
  g_active_dgq_nr = static_cast<uint32_t>(cpu_nr);
}

static __global__ void gpu_init_grid(int queue_nr, int primary_blocks) {
  if (lane_id() != 0) return;
  total_phyq_warps = static_cast<uint32_t>(primary_blocks) * IPC_PRIMARY_WARPS;
  IPC_Poll_Interval = POLL_PAUSE_NS;
  g_active_irq_group_nr = static_cast<uint32_t>(queue_nr);
}

// Per launch; the members the engine failed stay failed (member_health.cuh).
static __global__ void __launch_bounds__(512) gpu_init_state() {
  if (lane_id() != 0 || global_warp() != 0) return;
  stopped_warp_nr = 0;
  stopping_warp_nr = 0;
  stopped_warps = 0;
  rebuild_should_stop = 0;
  rebuild_dgid = -1;  // no resync frontier until this launch's plan sets one
  for (uint32_t& w : warp_sync_state) w = 0;  // the LaunchPlan
  for (uint32_t i = 0; i < PARKED_WORDS; ++i) parked_warps()[i] = 0;
}

__global__ void __launch_bounds__(384) gpu_nvme_main(int queue_nr) {
  (void)queue_nr;
  if (lane_id() != 0) return;
  IPCPage* page = ipc;
  if (page == nullptr) return;
  if (blockIdx.x >= IPC_PRIMARY_MAX_BLOCKS || warp_id() >= IPC_PRIMARY_WARPS) return;
  uint32_t* stamp = &page->primary_warp_stamp[blockIdx.x][warp_id()];
  const uint32_t me = blockIdx.x * IPC_PRIMARY_WARPS + warp_id();
  gpu_stall_point();  // a hung GPU does nothing at all, the leader's checks included
  bool planned = false;
  if (me == 0) {
    if (check_drive_groups(page)) {
      make_launch_plan(page);
      planned = true;
    } else {
      ipc_store(launch_plan().stopped, 1u);
    }
  } else {
    planned = wait_for_plan(page, stamp);
  }
  if (planned && me < plan_shards())
    serve_shard(page, me, stamp);
  else if (ipc_load(launch_plan().stopped) == 0)
    serve_idle(page, stamp);
  atomicAdd(&stopped_warp_nr, 1u);
}

__global__ void __launch_bounds__(1024) gpu_k2(int cpu_nr) {
  (void)cpu_nr;
  if (lane_id() != 0) return;
  IPCPage* page = ipc;
  if (page == nullptr) return;
  if (blockIdx.x == 0 && warp_id() == 0)
    serve_background(page, &page->secondary_warp_stamp[0][0]);
  else if (blockIdx.x < IPC_SECONDARY_BLOCKS && warp_id() < IPC_SECONDARY_WARPS)
    serve_idle(page, &page->secondary_warp_stamp[blockIdx.x][warp_id()]);
  atomicAdd(&stopped_warp_nr, 1u);
}

// ---- Host side: launch stubs, kernel handles, variable shadows.

cudaError_t launch_gpu_init_ipc(dim3 grid, dim3 block, size_t shmem, cudaStream_t stream, IPCPage* page, int cpu_nr) {
  return KAVRO_LAUNCH(gpu_init_ipc, grid, block, shmem, stream, page, cpu_nr);
}
cudaError_t launch_gpu_init_grid(dim3 grid, dim3 block, size_t shmem, cudaStream_t stream, int queue_nr,
                                 int primary_blocks) {
  return KAVRO_LAUNCH(gpu_init_grid, grid, block, shmem, stream, queue_nr, primary_blocks);
}
cudaError_t launch_gpu_init_state(dim3 grid, dim3 block, size_t shmem, cudaStream_t stream) {
  return KAVRO_LAUNCH(gpu_init_state, grid, block, shmem, stream);
}
cudaError_t launch_gpu_init_resources(dim3 grid, dim3 block, size_t shmem, cudaStream_t stream) {
  return KAVRO_LAUNCH(gpu_init_resources, grid, block, shmem, stream);
}
cudaError_t launch_gpu_nvme_main(dim3 grid, dim3 block, size_t shmem, cudaStream_t stream, int queue_nr) {
  return KAVRO_LAUNCH(gpu_nvme_main, grid, block, shmem, stream, queue_nr);
}
cudaError_t launch_gpu_k2(dim3 grid, dim3 block, size_t shmem, cudaStream_t stream, int cpu_nr) {
  return KAVRO_LAUNCH(gpu_k2, grid, block, shmem, stream, cpu_nr);
}

void gpu_program_notify() {
#if !defined(KAVRO_GPU_CUDA)
  gpu_notify(GPU_WAKE_IPC_PAGE, 0, 0);
#endif
}

void gpu_program_watch_page(uint32_t* word) {
#if !defined(KAVRO_GPU_CUDA)
  emu_cuda_watch(word, GPU_WAKE_IPC_PAGE, 0, 0);
#else
  (void)word;
#endif
}

void gpu_program_wait_page(const uint32_t* word, uint32_t seen, uint32_t max_ns) {
#if !defined(KAVRO_GPU_CUDA)
  emu_cuda_host_wait(word, seen, max_ns);
#else
  (void)word;
  (void)seen;
  std::this_thread::sleep_for(std::chrono::nanoseconds(max_ns < 1000000u ? max_ns : 1000000u));
#endif
}

void gpu_program_unwatch_page() {
#if !defined(KAVRO_GPU_CUDA)
  emu_cuda_unwatch_all();
#endif
}

const void* gpu_kernel_handle(GpuKernel kernel) {
  switch (kernel) {
    case GpuKernel::gpu_init_ipc: return reinterpret_cast<const void*>(&gpu_init_ipc);
    case GpuKernel::gpu_init_grid: return reinterpret_cast<const void*>(&gpu_init_grid);
    case GpuKernel::gpu_init_state: return reinterpret_cast<const void*>(&gpu_init_state);
    case GpuKernel::gpu_init_resources: return reinterpret_cast<const void*>(&gpu_init_resources);
    case GpuKernel::gpu_nvme_main: return reinterpret_cast<const void*>(&gpu_nvme_main);
    case GpuKernel::gpu_k2: return reinterpret_cast<const void*>(&gpu_k2);
  }
  return nullptr;
}

namespace {

struct GpuVar {
  const void* addr;
  const char* name;
  size_t size;
  bool constant;
};

#define GPU_VAR(v) GpuVar{reinterpret_cast<const void*>(&v), #v, sizeof(v), false}
#define GPU_CONST_VAR(v) GpuVar{reinterpret_cast<const void*>(&v), #v, sizeof(v), true}
#define GPU_NS_VAR(v) GpuVar{reinterpret_cast<const void*>(&gpu_consts::v), #v, sizeof(gpu_consts::v), false}

const GpuVar gpu_vars[] = {
    GPU_VAR(dma_pool), GPU_VAR(addr_offs), GPU_VAR(kern_paddr_tbls), GPU_VAR(gpu_paddr_tbls), GPU_VAR(nvme_qps),
    GPU_VAR(bar1_paddr_base), GPU_VAR(bar1_gaddr_base), GPU_VAR(bar1_page_nr), GPU_VAR(bar1_paddr_tbl),
    GPU_VAR(bar1_gaddr_pdprp), GPU_VAR(bar1_gaddr_pdp2p), GPU_VAR(bar1_counter_pages),
    GPU_CONST_VAR(globalPrintfBuffer), GPU_CONST_VAR(printfBufferLength), GPU_VAR(printfBufferPtr),
    GPU_VAR(cc_event_nr), GPU_VAR(cc_event_list),
    GPU_NS_VAR(_CCP_NONE), GPU_NS_VAR(_CCP_STOP_ON_ERROR), GPU_NS_VAR(_CCP_AUTO_FIX),
    GPU_NS_VAR(CCE_FOUND_INCONSISTENT), GPU_NS_VAR(CCE_FORCE_RESYNCED), GPU_NS_VAR(CCE_REPAIRED),
    GPU_VAR(raid_cmd_pool), GPU_VAR(raid_pool_used), GPU_VAR(pjob_pool),
    GPU_VAR(ipc), GPU_VAR(KHz), GPU_VAR(IPC_Poll_Interval), GPU_VAR(bar1_gaddr_end), GPU_VAR(bar1_gaddr_tbl),
    GPU_VAR(glb_gf8pow2_tbl), GPU_VAR(glb_gf8log2_tbl), GPU_VAR(raid6_recover_abp), GPU_VAR(pd_prplst_addrs),
    GPU_VAR(pd_prplst_bar1_addrs), GPU_VAR(parity_pages), GPU_VAR(rebuild_pages), GPU_VAR(raid_pool_idx),
    GPU_VAR(raid_pool_head), GPU_VAR(raid_pool_tail), GPU_VAR(report_sq_head), GPU_VAR(sq_head_bitmask),
    GPU_VAR(rjob_pool), GPU_VAR(raid_comp_idx), GPU_VAR(raid_comp_tail), GPU_VAR(raid_comp_pending),
    GPU_VAR(parity_lock_hash), GPU_VAR(wdp_rcmd_idx), GPU_VAR(wdp_rcmd_tail), GPU_VAR(wdp_rcmd_pending),
    GPU_VAR(poplock_rcmd_idx), GPU_VAR(poplock_rcmd_tail), GPU_VAR(poplock_rcmd_pending), GPU_VAR(rcmd_lock_state),
    GPU_VAR(rebuild_rcmd_lock_state), GPU_VAR(pd_inflight_mask), GPU_VAR(rebuild_is_init), GPU_VAR(rebuild_is_zero),
    GPU_VAR(rebuild_is_cc), GPU_VAR(rebuild_is_raidp), GPU_VAR(rebuild_cc_type), GPU_VAR(rebuild_page_prp1l),
    GPU_VAR(rebuild_page_prp1h), GPU_VAR(rebuild_page_prp2l), GPU_VAR(rebuild_page_prp2h),
    GPU_VAR(rebuild_zero_prp1l), GPU_VAR(rebuild_zero_prp1h), GPU_VAR(rebuild_zero_prp2l),
    GPU_VAR(rebuild_zero_prp2h), GPU_VAR(rebuild_parity_jobs), GPU_VAR(rebuild_dgid), GPU_VAR(rebuild_should_stop),
    GPU_VAR(rebuild_paused), GPU_VAR(rebuild_next_reporting_sect), GPU_VAR(rebuild_raid_type),
    GPU_VAR(rebuild_backend_nr), GPU_VAR(rebuild_backend_off), GPU_VAR(rebuild_raid1_srcdev),
    GPU_VAR(rebuilding_pd_nr), GPU_VAR(rebuilding_pd_mask), GPU_VAR(rebuilding_pd_list), GPU_VAR(rebuild_depth),
    GPU_VAR(rebuild_mask), GPU_VAR(rebuild_total_sects), GPU_VAR(rebuild_sect_start), GPU_VAR(rebuild_sect_end),
    GPU_VAR(rebuild_4klba_start), GPU_VAR(rebuild_scmd_pending_cntr), GPU_VAR(rebuild_pd_stamp),
    GPU_VAR(rebuild_pd_sectnr), GPU_VAR(g_backend_off), GPU_VAR(g_irq_dummy_prp1l), GPU_VAR(g_irq_dummy_prp1h),
    GPU_VAR(g_irq_inflight), GPU_VAR(g_online_pd_nr), GPU_VAR(g_online_pd_list), GPU_VAR(g_last_online_pd),
    GPU_VAR(g_phy_pdqmsk), GPU_VAR(g_phy_pdlbasft), GPU_VAR(g_phy_nsid), GPU_VAR(g_active_dgq_nr),
    GPU_VAR(g_active_irq_group_nr), GPU_VAR(g_next_irq_group), GPU_VAR(g_active_dg_nr), GPU_VAR(g_active_dgs),
    GPU_VAR(g_dg_cq_tail), GPU_VAR(g_saved_dg_cq_tail), GPU_VAR(warp_sync_state), GPU_VAR(stopped_warps),
    GPU_VAR(failed_pd_mask), GPU_VAR(online_pd_mask), GPU_VAR(pd_inst_map), GPU_VAR(total_phyq_warps),
    GPU_VAR(stopping_warp_nr), GPU_VAR(stopped_warp_nr),
};

}  // namespace

const void* gpu_symbol(const char* name, size_t* size) {
  for (const GpuVar& v : gpu_vars) {
    if (std::strcmp(v.name, name) == 0) {
      if (size) *size = v.size;
      return v.addr;
    }
  }
  return nullptr;
}

size_t gpu_symbol_count() { return sizeof(gpu_vars) / sizeof(gpu_vars[0]); }

namespace {
// The other units are reached by no host call; these references keep them,
// and with them their registration, in every program that links this one.
struct UnitAnchors {
  UnitAnchors() {
    gpu_if_unit_anchor();
    flush_dma_unit_anchor();
  }
} unit_anchors;
}  // namespace

#if !defined(KAVRO_GPU_CUDA)
namespace {
void register_gpu_queue(void* image) {
  struct K {
    GpuKernel kernel;
    const char* name;
    int max_threads;
    int regs;
    size_t stack;
  };
  const K kernels[] = {
      {GpuKernel::gpu_init_ipc, "gpu_init_ipc", 512, 44, 40},
      {GpuKernel::gpu_init_grid, "gpu_init_grid", 1024, 44, 48},
      {GpuKernel::gpu_init_state, "gpu_init_state", 512, 44, 40},
      {GpuKernel::gpu_init_resources, "gpu_init_resources", 512, 46, 40},
      {GpuKernel::gpu_nvme_main, "gpu_nvme_main", 384, 166, 768},
      {GpuKernel::gpu_k2, "gpu_k2", 1024, 64, 360},
  };
  for (const K& k : kernels)
    emu_cuda_register_function(image, gpu_kernel_handle(k.kernel), k.name, k.max_threads, k.regs, k.stack);
  for (const GpuVar& v : gpu_vars) emu_cuda_register_var(image, v.addr, v.name, v.size, v.constant);
}
struct Registrar {
  Registrar() { emu_cuda_register_unit("gpu_queue", GPU_PROGRAM_UNITS, &register_gpu_queue); }
} registrar;
}  // namespace
#endif
