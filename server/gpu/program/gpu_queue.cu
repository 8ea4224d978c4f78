// The program's queue unit: the set-up kernels, the two persistent grids and
// the device variables the service loads, reads and clears.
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
#include "printf_record.h"
#include "engine/gpu_messages.cuh"
#include "engine/parity.cuh"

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
static __device__ const uint32_t _CCP_NONE = 0;
static __device__ const uint32_t _CCP_STOP_ON_ERROR = 1;
static __device__ const uint32_t _CCP_AUTO_FIX = 2;
static __device__ const uint32_t CCE_FOUND_INCONSISTENT = ::CCE_FOUND_INCONSISTENT;
static __device__ const uint32_t CCE_FORCE_RESYNCED = ::CCE_FORCE_RESYNCED;
static __device__ const uint32_t CCE_REPAIRED = ::CCE_REPAIRED;
}  // namespace gpu_consts

// ---- Command pools read by the diagnostic report.
alignas(16) static __device__ uint8_t raid_cmd_pool[4210688];
static __device__ uint32_t raid_pool_used;
static __device__ uint8_t pjob_pool[136314904];

// ---- Engine state private to the program.
static __device__ IPCPage* ipc;
static __device__ uint32_t KHz;
static __device__ uint32_t IPC_Poll_Interval;
static __device__ uint64_t bar1_gaddr_end;
static __device__ uint64_t bar1_gaddr_tbl[4096];
static __device__ uint8_t glb_gf8pow2_tbl[2048];
static __device__ uint8_t glb_gf8log2_tbl[1024];
static __device__ uint8_t raid6_recover_abp[256];
alignas(16) static __device__ uint64_t pd_prplst_addrs[2105344 / 8];
static __device__ uint8_t pd_prplst_bar1_addrs[2105344];
static __device__ uint8_t parity_pages[98688];
static __device__ uint8_t rebuild_pages[384];
static __device__ uint32_t raid_pool_idx[4096];
static __device__ uint32_t raid_pool_head;
static __device__ uint32_t raid_pool_tail;
static __device__ uint32_t report_sq_head[512];
alignas(16) static __device__ uint8_t sq_head_bitmask[65536];
alignas(16) static __device__ uint8_t rjob_pool[196628];
alignas(16) static __device__ uint32_t raid_comp_idx[393216];
static __device__ uint32_t raid_comp_tail[96];
static __device__ uint32_t raid_comp_pending[96];
static __device__ uint8_t parity_lock_hash[268435456];
static __device__ uint32_t wdp_rcmd_idx[266240];
static __device__ uint32_t wdp_rcmd_tail[65];
static __device__ uint32_t wdp_rcmd_pending[65];
static __device__ uint32_t poplock_rcmd_idx[266240];
static __device__ uint32_t poplock_rcmd_tail[65];
static __device__ uint32_t poplock_rcmd_pending[65];
alignas(16) static __device__ uint32_t rcmd_lock_state[16777216 / 4];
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

constexpr uint32_t POLL_PAUSE_NS = 100000;  // what the service is told a warp polls at
constexpr uint32_t PDS_ONLINE_VALUE = 1;
constexpr uint32_t PDS_REBUILD_VALUE = 5;
constexpr uint32_t PDS_MISSING_VALUE = 6;

__device__ __forceinline__ unsigned lane_id() { return threadIdx.x % 32; }
__device__ __forceinline__ unsigned warp_id() { return threadIdx.x / 32; }
__device__ __forceinline__ unsigned global_warp() { return (blockIdx.x * blockDim.x + threadIdx.x) / 32; }
__device__ __forceinline__ unsigned global_warps() { return (gridDim.x * blockDim.x + 31) / 32; }

// ---- Printf ring writer: one 256-byte record a call, reserved by advancing
// printfBufferPtr; the reader reduces positions into the ring. The magic is
// written last so a reader never takes a half-written record.
// Text arguments travel inside the record: size (with the terminating zero),
// 4 reserved bytes, the bytes, padded to 8.
__device__ void put_slot(uint8_t* rec, uint32_t& off, const char* text) {
  uint32_t n = 0;
  while (text[n] != 0) ++n;
  const uint32_t size = n + 1;
  if (off + 8 + size > PRINTF_RECORD_BYTES - 16) {  // keep room for the format text
    off = PRINTF_RECORD_BYTES;
    return;
  }
  memcpy(rec + off, &size, 4);
  memset(rec + off + 4, 0, 4);
  memcpy(rec + off + 8, text, size);
  off += 8 + (size < 8 ? 8 : (size + 7) / 8 * 8);
}

template <typename T>
__device__ void put_slot(uint8_t* rec, uint32_t& off, T value) {
  if (off + PRINTF_SLOT_BYTES > PRINTF_RECORD_BYTES) {
    off = PRINTF_RECORD_BYTES;
    return;
  }
  uint64_t bits = 0;
  memcpy(&bits, &value, sizeof(T));
  const uint32_t size = sizeof(T);
  memcpy(rec + off, &size, 4);
  memset(rec + off + 4, 0, 4);
  memcpy(rec + off + 8, &bits, 8);
  off += PRINTF_SLOT_BYTES;
}

template <typename... Args>
__device__ void ring_printf(const char* fmt, Args... args) {
  const unsigned long long base = globalPrintfBuffer;
  const uint32_t len = printfBufferLength;
  if (base == 0 || len < PRINTF_RECORD_BYTES) return;
  const unsigned long long pos = atomicAdd(&printfBufferPtr, static_cast<unsigned long long>(PRINTF_RECORD_BYTES));
  const unsigned long long slot = (pos - base) % len / PRINTF_RECORD_BYTES * PRINTF_RECORD_BYTES;
  uint8_t* rec = reinterpret_cast<uint8_t*>(base + slot);
  uint32_t off = PRINTF_HEAD_BYTES;
  (put_slot(rec, off, args), ...);
  uint32_t fmt_len = 0;
  while (fmt[fmt_len] != 0) ++fmt_len;
  uint16_t fmt_offset = 0;  // 0 marks an overflowed record
  if (off + 8 + fmt_len + 1 <= PRINTF_RECORD_BYTES) {
    const uint32_t size = fmt_len + 1;
    memcpy(rec + off, &size, 4);
    memset(rec + off + 4, 0, 4);
    memcpy(rec + off + 8, fmt, fmt_len + 1);
    fmt_offset = static_cast<uint16_t>(off);
  }
  PrintfRecordHead head{0, fmt_offset, static_cast<uint16_t>(blockIdx.x), static_cast<uint16_t>(threadIdx.x)};
  memcpy(rec, &head, sizeof(head));
  flush_dma();
  ipc_store(*reinterpret_cast<uint16_t*>(rec), PRINTF_RECORD_MAGIC);
}

// An internal inconsistency: report it, raise gpu_assert, and let the caller stop.
__device__ void gpu_die(int code) {
  IPCPage* page = ipc;
  const uint32_t count = page ? ipc_load(page->gpu_assert) + 1 : 1;
  ring_printf(GPU_MSG_ASSERT, static_cast<unsigned>(blockIdx.x), static_cast<unsigned>(threadIdx.x), code, count);
  flush_dma();
  if (page) atomicAdd(&page->gpu_assert, 1u);
  flush_dma();
}

// ---- The engine.
#include "engine/shard.cuh"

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

__device__ __forceinline__ bool program_stopping(IPCPage* page) {
  return ipc_load(page->gpu_assert) != 0 || ipc_load(page->req_version) != ipc_load(page->run_version);
}

// Warps with no queues keep their heartbeats until the program stops. Such a
// warp parks: it sleeps until the page changes (a new version, a report) and
// its grid's keeper, the first warp of the grid that is always idle, answers
// the stamps of the warps parked at that moment as it answers its own, at
// least every IDLE_PAGE_WAIT_NS (the service re-arms stamps without a
// wake-up). A warp leaves its parked bit before it does anything else, so a
// warp stuck anywhere goes unanswered as before, and a stalled GPU holds the
// keeper at its stall point. On the emulated GPU, where every warp is a
// thread, an idle service thus wakes two keepers a second instead of every warp.
struct IdleGrid {
  uint32_t* stamps;       // the grid's stamps in warp order (block-major)
  uint32_t count;
  uint32_t parked_first;  // warp_sync_state index of its parked mask
  uint32_t keeper;        // the keeper's place in the grid
};

// A warp's grid and place in it are where its stamp lies in the page. The
// primary grid's idle warps follow its shards; the secondary's first warp
// runs the background job before it idles.
__device__ IdleGrid idle_grid_of(IPCPage* page, const uint32_t* stamp) {
  uint32_t* primary = &page->primary_warp_stamp[0][0];
  const uint32_t primary_nr = IPC_PRIMARY_MAX_BLOCKS * IPC_PRIMARY_WARPS;
  if (stamp >= primary && stamp < primary + primary_nr)
    return {primary, primary_nr, PARKED_PRIMARY, plan_value(PLAN_SHARDS)};
  return {&page->secondary_warp_stamp[0][0], IPC_SECONDARY_BLOCKS * IPC_SECONDARY_WARPS, PARKED_SECONDARY, 1};
}

__device__ void answer_parked(const IdleGrid& g) {
  for (uint32_t w = 0; w * 32 < g.count; ++w) {
    uint32_t bits = ipc_load(warp_sync_state[g.parked_first + w]);
    while (bits != 0) {
      const uint32_t b = gpu_lowest_bit(bits);
      bits &= bits - 1;
      ack_stamp(&g.stamps[w * 32 + b]);
    }
  }
}

__device__ void serve_idle(IPCPage* page, uint32_t* stamp) {
  const IdleGrid grid = idle_grid_of(page, stamp);
  const uint32_t me = static_cast<uint32_t>(stamp - grid.stamps);
  const bool keeper = me == grid.keeper;
  uint32_t* parked = &warp_sync_state[grid.parked_first + me / 32];
  const uint32_t bit = 1u << (me % 32);
  uint32_t word = 0;
  gpu_watch(&word, GPU_WAKE_IPC_PAGE, 0, 0);
  for (;;) {
    const uint32_t seen = ipc_load(word);
    ack_stamp(stamp);
    if (program_stopping(page)) break;
    if (keeper) {
      answer_parked(grid);
      gpu_wait(&word, seen, IDLE_PAGE_WAIT_NS);
      continue;
    }
    atomicOr(parked, bit);
    gpu_park(&word, seen, PARKED_WAIT_MS);
    atomicAnd(parked, ~bit);
  }
  // Parked warps see the stop also when it came without a wake-up (an assert).
  if (keeper) gpu_notify(GPU_WAKE_IPC_PAGE, 0, 0);
  gpu_unwatch_all();
}

// Until the leader's plan is out: false when the launch ends first.
__device__ bool wait_for_plan(IPCPage* page, uint32_t* stamp) {
  for (;;) {
    ack_stamp(stamp);
    if (plan_value(PLAN_STOPPED) != 0 || program_stopping(page)) return false;
    if (plan_value(PLAN_READY) != 0) return true;
    gpu_wait(&warp_sync_state[PLAN_READY], 0, 200000);
  }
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
  for (uint32_t& w : warp_sync_state) w = 0;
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
      ipc_store(warp_sync_state[PLAN_STOPPED], 1u);
    }
  } else {
    planned = wait_for_plan(page, stamp);
  }
  if (planned && me < plan_value(PLAN_SHARDS))
    serve_shard(page, me, stamp);
  else if (plan_value(PLAN_STOPPED) == 0)
    serve_idle(page, stamp);
  atomicAdd(&stopped_warp_nr, 1u);
}

// ---- The background job (one warp of the secondary grid).
#include "engine/background.cuh"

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
