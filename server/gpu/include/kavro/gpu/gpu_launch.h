// Driving the GPU program: loading its tables at start-up, launching the
// set-up kernels and the two persistent grids for a run, supervising the run
// every 500 ms, and reading the GPU's diagnostics after an assert.
//
// Process-wide state here (the host nvme_qps copy, the per-node page tables,
// the printf ring, the locked clock) belongs to the GPU thread; the worker
// thread touches only the printf ring and the pools, and only after an assert,
// while the GPU thread is parked.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>

#include "kavro/gpu/dma_pool.h"
#include "kavro/gpu/dma_space.h"
#include "kavro/gpu/gpu_device.h"
#include "kavro/gpu/ipc_layout.h"
#include "kavro/gpu/supervision_clock.h"

constexpr int GPU_MAX_CPU_NR = 128;          // drive-group queues in use at most
constexpr unsigned GPU_INITIAL_LOCKED_CLOCK = 1740;
constexpr unsigned GPU_MIN_THROTTLE_CLOCK = 464;
constexpr int PRIMARY_GRID_SHMEM = 37376;
constexpr int SECONDARY_GRID_SHMEM = 15808;
constexpr size_t DIAG_POOLS_BYTES = 140525600;

// Loads dma_pool, addr_offs, nvme_qps, the per-node page tables and the BAR1
// values into the program and runs gpu_init_resources. 0, -5 or -12.
// `bar1_unit_paddrs` holds `bar1_page_nr` entries; `counter_pages` 3 or null.
int init_device_resources(const KAVRO_DMA_Pool& pool, const DmaPoolOffsets& offsets, uint64_t bar1_paddr_base,
                          uint64_t bar1_gaddr_base, uint64_t bar1_page_nr, const uint64_t* bar1_unit_paddrs,
                          uint64_t bar1_gaddr_pdprp, uint64_t bar1_gaddr_pdp2p, const uint64_t* counter_pages);
void free_device_tables();

// Copies the listed host nvme_qps entries to the program; 0 or -5.
int update_nvme_qps(const std::set<int>& entries);

// 0 or the CUDA error.
int set_grid_attributes(const void* kernel, int dynamic_shared_bytes, const char* name);

// One run: launches the grids and supervises them until req_version differs
// from run_version. Called with `lock` held; releases it only inside the
// 500 ms waits. After a GPU assert it releases the lock, wakes a waiting kick
// through `launch_state`, and parks (never returns with the system clock).
void run_gpu_kernels(const std::shared_ptr<GPUDevice>& device, const std::shared_ptr<DMASpace>& dma,
                     std::unique_lock<std::mutex>& lock, std::condition_variable& kick,
                     std::condition_variable& launch_state, DMAAddr ipc_page, int cpu_nr, int queue_nr,
                     const std::set<int>& entries, SupervisionClock& clock = system_supervision_clock());

// Tells the running kernels that the service wrote the IPC page (a new
// requested version), so that a warp asleep sees it at once.
void notify_gpu_kernels();

// For the member-failure handler's thread: it watches the IPC page's wake-ups
// on `word`, then waits for *word to change from `seen`, at most `limit` (on a
// real GPU a short poll: nothing there wakes a host thread).
void watch_gpu_reports(uint32_t* word);
void wait_gpu_reports(const uint32_t* word, uint32_t seen, std::chrono::nanoseconds limit);
void unwatch_gpu_reports();

// The watchdog: acknowledged stamps (0) are re-armed with `now`; overdue ones
// are reported. True when any stamp was outstanding. It wakes no warp: each
// answers its stamp whenever it wakes, at least once a second, or, parked
// while idle, its grid's keeper answers it as often.
bool check_gpu_heartbeats(IPCPage& page, int64_t now, int primary_blocks);
bool check_warp_heartbeat(int kernel, int block, int warp, uint32_t stamp, int64_t now);

// The thermal rule of one supervision tick (lowers the locked clock when the
// GPU runs below it).
void apply_thermal_rule(GPUDevice& device);
unsigned gpu_locked_clock();
void reset_gpu_locked_clock();  // tests

// Writes the GPU's printf output into the service log at error level.
void fetch_assert_info();

// Copies the GPU's command pools (DIAG_POOLS_BYTES) for the diagnostic report; 0 or -1.
int copy_diag_pools(uint8_t* buffer);
