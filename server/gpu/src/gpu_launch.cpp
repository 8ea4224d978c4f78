#include "kavro/gpu/gpu_launch.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "cuda_api.h"
#include "gpu_log.h"
#include "gpu_program.h"
#include "kavro/gpu/ipc_access.h"
#include "kavro/gpu/nvme_qp_table.h"
#include "kavro/gpu/printf_ring.h"
#include "printf_record.h"

namespace {

constexpr int SETUP_BLOCKS = 4;
constexpr int SETUP_THREADS = 512;
constexpr int PRIMARY_THREADS = 384;
constexpr int SECONDARY_THREADS = 1024;
constexpr int MISSING_CONFIGURATION = 52;  // CUDA's "not configured" error number
constexpr auto TICK = std::chrono::milliseconds(500);

// Per-node page tables and the BAR1 unit list on the GPU (start-up to teardown).
void* kern_tables[DMA_POOL_MAX_NODES];
void* gpu_tables[DMA_POOL_MAX_NODES];
void* bar1_list = nullptr;

// The printf ring of the current (or parked) run. The read position is a write
// position of the GPU's (the ring's start plus every record ever reserved, not
// reduced into the ring); both are null between runs. One reader at a time:
// the supervision tick drains the ring while the grids run, the worker reads
// it after an assert.
std::atomic<uint8_t*> printf_ring{nullptr};
std::atomic<uint64_t> printf_read_pos{0};
std::mutex printf_read_mutex;
uint64_t printf_unfinished_pos = 0;  // a reserved record the last pass found unwritten

std::atomic<unsigned> locked_clock{GPU_INITIAL_LOCKED_CLOCK};

const void* sym(const char* name) { return gpu_symbol(name); }

int copy_to(const char* symbol, const void* src, size_t bytes, const char* error_text) {
  if (cudaMemcpyToSymbol(sym(symbol), src, bytes, 0, cudaMemcpyHostToDevice) != cudaSuccess) {
    gpu_log()->error(error_text);
    return -5;
  }
  return 0;
}

// Allocates a node's page table on the GPU and copies it from its host mapping.
int load_page_table(void*& slot, uint32_t pages, uint32_t pt_page, uint64_t pt_paddr, int64_t host_offset) {
  if (pages <= pt_page || host_offset == DMA_POOL_UNMAPPED) return -5;  // counts from the driver are checked
  const size_t bytes = size_t{pages - pt_page} * DMA_PAGE_BYTES;
  if (cudaMalloc(&slot, bytes) != cudaSuccess) {
    slot = nullptr;
    return -12;
  }
  const void* host = reinterpret_cast<const void*>(static_cast<uintptr_t>(pt_paddr + host_offset));
  if (cudaMemcpy(slot, host, bytes, cudaMemcpyHostToDevice) != cudaSuccess) return -5;
  return 0;
}

// Reads the records from the read position up to the GPU's write position, on
// `stream`, each copied separately, and moves the read position on. Records
// overwritten by a later lap are lost; the pass starts at the oldest one left.
// A record the GPU has reserved but not finished ends a drain (`to_end` false:
// it is read on the next pass, or skipped when it is still unfinished then);
// `to_end` passes take the read position to the write position whatever they
// found. A record read loses its magic, so that a record of a later lap that is
// not written yet is never taken for the old one.
// `stream` holds only these copies (the grids run on streams of their own), so
// each synchronize ends when its copy does, whatever the grids are doing.
std::vector<std::string> read_printf_records(cudaStream_t stream, bool to_end) {
  std::vector<std::string> texts;
  std::scoped_lock read_lock(printf_read_mutex);
  uint8_t* ring = printf_ring.load();
  uint64_t read = printf_read_pos.load();
  if (ring == nullptr || read == 0) return texts;
  unsigned long long write = 0;
  if (cudaMemcpyFromSymbolAsync(&write, sym("printfBufferPtr"), sizeof(write), 0, cudaMemcpyDeviceToHost, stream) !=
          cudaSuccess ||
      cudaStreamSynchronize(stream) != cudaSuccess)
    return texts;
  const uint64_t start = reinterpret_cast<uintptr_t>(ring);
  if (write < read) read = write;  // not a position of this ring: start over where the GPU writes
  if (write - read > PRINTF_RING_BYTES) read = write - PRINTF_RING_BYTES;
  static constexpr uint16_t CONSUMED = 0;
  uint8_t rec[PRINTF_RECORD_BYTES];
  for (; read + PRINTF_RECORD_BYTES <= write; read += PRINTF_RECORD_BYTES) {
    auto* slot = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(reduce_ring_position(read, start, PRINTF_RING_BYTES)));
    if (cudaMemcpyAsync(rec, slot, sizeof(rec), cudaMemcpyDeviceToHost, stream) != cudaSuccess ||
        cudaStreamSynchronize(stream) != cudaSuccess)
      break;
    std::string text;
    if (format_printf_record(rec, text) == PrintfRecord::end) {
      if (to_end) break;
      if (read != printf_unfinished_pos) {
        printf_unfinished_pos = read;
        break;
      }
      continue;  // unfinished for a whole tick: not a record that will ever be whole
    }
    cudaMemcpyAsync(slot, &CONSUMED, sizeof(CONSUMED), cudaMemcpyHostToDevice, stream);
    cudaStreamSynchronize(stream);
    texts.push_back(std::move(text));
  }
  printf_read_pos = to_end ? write : read;
  return texts;
}

// Writes the texts into the log at `level`; an assert's own report is an
// error whichever pass reads it.
void log_printf_texts(std::vector<std::string>& texts, spdlog::level::level_enum level) {
  auto log = gpu_log();
  for (std::string& text : texts) {
    if (!text.empty() && text.back() == '\n') text.pop_back();
    log->log(text.rfind("Assert[", 0) == 0 ? spdlog::level::err : level, "{}", text);
  }
}

void free_ring() {
  std::scoped_lock read_lock(printf_read_mutex);
  printf_unfinished_pos = 0;
  uint8_t* ring = printf_ring.exchange(nullptr);
  const uint64_t read = printf_read_pos.exchange(0);
  if (ring && read) cudaFree(ring);
}

}  // namespace

void free_device_tables() {
  for (auto& t : kern_tables) {
    if (t) cudaFree(t);
    t = nullptr;
  }
  for (auto& t : gpu_tables) {
    if (t) cudaFree(t);
    t = nullptr;
  }
  if (bar1_list) cudaFree(bar1_list);
  bar1_list = nullptr;
}

int init_device_resources(const KAVRO_DMA_Pool& pool, const DmaPoolOffsets& offsets, uint64_t bar1_paddr_base,
                          uint64_t bar1_gaddr_base, uint64_t bar1_page_nr, const uint64_t* bar1_unit_paddrs,
                          uint64_t bar1_gaddr_pdprp, uint64_t bar1_gaddr_pdp2p, const uint64_t* counter_pages) {
  if (int rc = copy_to("dma_pool", &pool, sizeof(pool), "Unable to copy KAVRO_DMA_Pool to device memory")) return rc;
  if (int rc = copy_to("addr_offs", &offsets, sizeof(offsets), "Unable to copy dmapool_paddr to device memory"))
    return rc;
  if (int rc = copy_to("nvme_qps", host_nvme_qps().data(), NVME_QPS_BYTES, "Unable to copy nvme_qps to device memory"))
    return rc;

  auto fail = [](int rc) {
    free_device_tables();
    return rc;
  };
  free_device_tables();
  const uint32_t node_nr = std::min<uint32_t>(pool.node_nr, DMA_POOL_MAX_NODES);
  for (uint32_t i = 0; i < node_nr; ++i) {
    const int s = pool.node_ids[i] % DMA_POOL_MAX_NODES;
    if (int rc = load_page_table(kern_tables[s], pool.kern_pages, pool.kern_pt_page, pool.kern_pt_paddr[s],
                                 offsets.kern_host[s]))
      return fail(rc);
    if (int rc = load_page_table(gpu_tables[s], pool.gpu_pages, pool.gpu_pt_page, pool.gpu_pt_paddr[s],
                                 offsets.gpu_host[s]))
      return fail(rc);
  }
  uint64_t ptrs[DMA_POOL_MAX_NODES];
  for (int s = 0; s < DMA_POOL_MAX_NODES; ++s) ptrs[s] = reinterpret_cast<uintptr_t>(kern_tables[s]);
  if (copy_to("kern_paddr_tbls", ptrs, sizeof(ptrs), "Unable to copy kern_apddr_tbls to device memory"))
    return fail(-5);
  for (int s = 0; s < DMA_POOL_MAX_NODES; ++s) ptrs[s] = reinterpret_cast<uintptr_t>(gpu_tables[s]);
  if (copy_to("gpu_paddr_tbls", ptrs, sizeof(ptrs), "Unable to copy gpu_apddr_tbls to device memory"))
    return fail(-5);

  if (copy_to("bar1_paddr_base", &bar1_paddr_base, 8, "Unable to copy bar1_paddr to device memory") ||
      copy_to("bar1_gaddr_base", &bar1_gaddr_base, 8, "Unable to copy bar1_base to device memory") ||
      copy_to("bar1_page_nr", &bar1_page_nr, 8, "Unable to copy bar1_pgnr to device memory"))
    return fail(-5);
  if (bar1_page_nr != 0 && bar1_unit_paddrs != nullptr) {
    if (cudaMalloc(&bar1_list, bar1_page_nr * 8) != cudaSuccess) {
      bar1_list = nullptr;
      return fail(-12);
    }
    if (cudaMemcpy(bar1_list, bar1_unit_paddrs, bar1_page_nr * 8, cudaMemcpyHostToDevice) != cudaSuccess)
      return fail(-5);
  }
  const uint64_t list = reinterpret_cast<uintptr_t>(bar1_list);
  if (copy_to("bar1_paddr_tbl", &list, 8, "Unable to copy bar1_paddr_tbl to device memory") ||
      copy_to("bar1_gaddr_pdprp", &bar1_gaddr_pdprp, 8, "Unable to copy bar1_pdprp to device memory") ||
      copy_to("bar1_gaddr_pdp2p", &bar1_gaddr_pdp2p, 8, "Unable to copy bar1_pdp2p to device memory"))
    return fail(-5);
  if (counter_pages && copy_to("bar1_counter_pages", counter_pages, 24, "Unable to copy bar1_counter_pages"))
    return fail(-5);

  launch_gpu_init_resources(dim3(SETUP_BLOCKS), dim3(SETUP_THREADS), 0, nullptr);
  cudaDeviceSynchronize();
  return 0;
}

int update_nvme_qps(const std::set<int>& entries) {
  void* base = nullptr;
  if (cudaError_t rc = cudaGetSymbolAddress(&base, sym("nvme_qps")); rc != cudaSuccess) {
    gpu_log()->error("Unable to get symbol address of nvme_qps, {}", cudaGetErrorString(rc));
    return -5;
  }
  const NvmeQpTable& host = host_nvme_qps();
  for (int k : entries) {
    if (k < 0 || k >= NVME_QP_NR) {
      gpu_log()->error("cudaMemcpy launch error");
      return -5;
    }
    if (cudaMemcpy(static_cast<uint8_t*>(base) + size_t(k) * sizeof(NvmeQpDesc), &host[k], sizeof(NvmeQpDesc),
                   cudaMemcpyHostToDevice) != cudaSuccess) {
      gpu_log()->error("cudaMemcpy launch error");
      return -5;
    }
  }
  cudaDeviceSynchronize();
  if (cudaError_t rc = cudaGetLastError(); rc != cudaSuccess) {
    gpu_log()->error("cudaMemcpy result error {}", static_cast<int>(rc));
    return -5;
  }
  return 0;
}

int set_grid_attributes(const void* kernel, int bytes, const char* name) {
  auto log = gpu_log();
  if (cudaError_t rc = cudaFuncSetAttribute(kernel, cudaFuncAttributePreferredSharedMemoryCarveout, 100);
      rc != cudaSuccess) {
    log->error("Set {} shared memory carve-out preference failed", name);
    return rc;
  }
  if (cudaError_t rc = cudaFuncSetAttribute(kernel, cudaFuncAttributeMaxDynamicSharedMemorySize, bytes);
      rc != cudaSuccess) {
    log->error("Set {} shared memory size:{} failed", name, bytes);
    return rc;
  }
  cudaFuncAttributes attr;
  if (cudaError_t rc = cudaFuncGetAttributes(&attr, kernel); rc != cudaSuccess) {
    log->error("Get {} shared memory attributes failed", name);
    return rc;
  }
  log->debug("{} shared memory attributes (Carveout:{}, Static:{}, Dynamic:{})", name, attr.preferredShmemCarveout,
             attr.sharedSizeBytes, attr.maxDynamicSharedSizeBytes);
  return 0;
}

bool check_warp_heartbeat(int kernel, int block, int warp, uint32_t stamp, int64_t now) {
  // Stamps are 32-bit seconds; the difference is taken in the same width.
  const int64_t overdue = static_cast<int32_t>(static_cast<uint32_t>(now) - stamp);
  if (overdue <= 2) return true;
  const bool report = overdue == 3 || (overdue % 10 == 0 && overdue <= 60) ||
                      (overdue % 600 == 0 && overdue < 3600) || overdue % 3600 == 0;
  if (report) gpu_log()->error("GPU Kernel {} Block {} Warp {} no response over {} seconds", kernel, block, warp, overdue);
  return true;
}

void notify_gpu_kernels() { gpu_program_notify(); }

void watch_gpu_reports(uint32_t* word) { gpu_program_watch_page(word); }
void wait_gpu_reports(const uint32_t* word, uint32_t seen, std::chrono::nanoseconds limit) {
  const auto ns = std::clamp<std::int64_t>(limit.count(), 0, 1000000000);
  gpu_program_wait_page(word, seen, static_cast<uint32_t>(ns));
}
void unwatch_gpu_reports() { gpu_program_unwatch_page(); }

// Re-armed stamps wake nobody: a busy warp answers at its next wake-up, and
// none sleeps longer than a second (IDLE_PAGE_WAIT_NS), well inside the 3 s a
// warp has; a parked idle warp's stamp is answered by its grid's keeper, which
// wakes as often. Waking all of them twice a second was most of what an idle
// service spent.
bool check_gpu_heartbeats(IPCPage& page, int64_t now, int primary_blocks) {
  bool outstanding = false;
  auto check = [&](int kernel, int block, int warp, uint32_t& stamp) {
    const uint32_t value = ipc_load(stamp);
    if (value == 0) {
      ipc_store(stamp, static_cast<uint32_t>(now));
    } else {
      outstanding = check_warp_heartbeat(kernel, block, warp, value, now) || outstanding;
    }
  };
  const int p = std::clamp(primary_blocks, 0, IPC_PRIMARY_MAX_BLOCKS);
  for (int b = 0; b < p; ++b)
    for (int w = 0; w < IPC_PRIMARY_WARPS; ++w) check(1, b, w, page.primary_warp_stamp[b][w]);
  for (int b = 0; b < IPC_SECONDARY_BLOCKS; ++b)
    for (int w = 0; w < IPC_SECONDARY_WARPS; ++w) check(2, b, w, page.secondary_warp_stamp[b][w]);
  return outstanding;
}

unsigned gpu_locked_clock() { return locked_clock.load(); }
void reset_gpu_locked_clock() { locked_clock = GPU_INITIAL_LOCKED_CLOCK; }

void apply_thermal_rule(GPUDevice& device) {
  const unsigned c = device.get_gpu_clock();
  if (c == 0 || c >= locked_clock.load() || c <= GPU_MIN_THROTTLE_CLOCK) return;
  locked_clock = c - 15;
  device.lock_gpu_clock(locked_clock);
  gpu_log()->warn("GPU Thermal Throttled: Under clock to {} MHz", locked_clock.load());
}

void run_gpu_kernels(const std::shared_ptr<GPUDevice>& device, const std::shared_ptr<DMASpace>& dma,
                     std::unique_lock<std::mutex>& lock, std::condition_variable& kick,
                     std::condition_variable& launch_state, DMAAddr ipc_page, int cpu_nr, int queue_nr,
                     const std::set<int>& entries, SupervisionClock& clock) {
  auto log = gpu_log();
  IPCPage& page = *reinterpret_cast<IPCPage*>(static_cast<uintptr_t>(ipc_page.host_addr));
  // A run that never starts its grids releases a kick waiting for the launch.
  auto give_up = [&] { launch_state.notify_all(); };

  if (cpu_nr > GPU_MAX_CPU_NR) {
    give_up();
    log->error("cpunr({}) > NVMeMaxDGQNR({})", cpu_nr, GPU_MAX_CPU_NR);
    return;
  }
  if (update_nvme_qps(entries) != 0) {
    give_up();
    log->error("Failed to update nvme qps");
    return;
  }
  bool any_active = false;
  for (const IPCDriveGroup& g : page.dg) any_active = any_active || ipc_load(g.member_nr) != 0;
  if (!any_active) {
    give_up();
    log->info("No active DGs");
    return;
  }

  const int p = std::min(gpu_multiprocessor_count() - 3, IPC_PRIMARY_MAX_BLOCKS);

  const uint32_t t = static_cast<uint32_t>(clock.wall_seconds());
  for (int b = 0; b < std::max(p, 0); ++b) {
    for (int w = 0; w < IPC_PRIMARY_WARPS; ++w) ipc_store(page.primary_warp_stamp[b][w], t);
    ipc_store(page.primary_block_flag[b], 0);
  }
  for (int b = 0; b < IPC_SECONDARY_BLOCKS; ++b) {
    for (int w = 0; w < IPC_SECONDARY_WARPS; ++w) {
      ipc_store(page.secondary_warp_stamp[b][w], t);
      ipc_store(page.secondary_warp_flag[b * IPC_SECONDARY_WARPS + w], 0);
    }
  }
  ipc_store(page.primary_block_nr, static_cast<uint32_t>(std::max(p, 0)));
  for (auto& e : page.pd_dma_errors) ipc_store(e, 0u);
  uint32_t dma_error_baseline[IPC_MAX_PDS] = {};
  std::atomic_thread_fence(std::memory_order_seq_cst);

  cudaStream_t s1 = nullptr;
  cudaStream_t s2 = nullptr;
  if (cudaStreamCreate(&s1) != cudaSuccess) {
    give_up();
    log->error("Failed to create stream 1");
    return;
  }
  if (cudaStreamCreate(&s2) != cudaSuccess) {
    cudaStreamDestroy(s1);
    give_up();
    log->error("Failed to create stream 2");
    return;
  }
  auto drop_streams = [&] {
    cudaStreamDestroy(s1);
    cudaStreamDestroy(s2);
  };

  void* ring = nullptr;
  if (cudaMalloc(&ring, PRINTF_RING_BYTES) != cudaSuccess) {
    drop_streams();
    give_up();
    log->error("Failed to init cuPrintf");
    return;
  }
  cudaMemset(ring, 0, PRINTF_RING_BYTES);
  printf_ring = static_cast<uint8_t*>(ring);
  printf_read_pos = reinterpret_cast<uintptr_t>(ring);
  const unsigned long long ring_addr = reinterpret_cast<uintptr_t>(ring);
  const uint32_t ring_len = PRINTF_RING_BYTES;
  cudaMemcpyToSymbol(sym("globalPrintfBuffer"), &ring_addr, sizeof(ring_addr), 0, cudaMemcpyHostToDevice);
  cudaMemcpyToSymbol(sym("printfBufferPtr"), &ring_addr, sizeof(ring_addr), 0, cudaMemcpyHostToDevice);
  cudaMemcpyToSymbol(sym("printfBufferLength"), &ring_len, sizeof(ring_len), 0, cudaMemcpyHostToDevice);

  IPCPage* gpu_page = reinterpret_cast<IPCPage*>(static_cast<uintptr_t>(ipc_page.gpu_addr));
  launch_gpu_init_ipc(dim3(SETUP_BLOCKS), dim3(SETUP_THREADS), 0, s1, gpu_page, cpu_nr);
  launch_gpu_init_grid(dim3(1), dim3(1), 0, s1, queue_nr, p);
  launch_gpu_init_state(dim3(SETUP_BLOCKS), dim3(SETUP_THREADS), 0, s1);
  cudaStreamSynchronize(s1);
  // A BAR1 mirror (never on this platform) would have its clock slot refreshed here.

  int rc = set_grid_attributes(gpu_kernel_handle(GpuKernel::gpu_nvme_main), PRIMARY_GRID_SHMEM, "primary grid");
  if (rc == 0)
    rc = set_grid_attributes(gpu_kernel_handle(GpuKernel::gpu_k2), SECONDARY_GRID_SHMEM, "secondary grid");
  if (rc != 0) {
    drop_streams();
    free_ring();
    give_up();
    log->error("Set grid attribute Error: {}", cudaGetErrorString(static_cast<cudaError_t>(rc)));
    return;
  }

  cudaError_t err = launch_gpu_nvme_main(dim3(p > 0 ? p : 0), dim3(PRIMARY_THREADS), PRIMARY_GRID_SHMEM, s1, queue_nr);
  cudaGetLastError();
  if (err != cudaSuccess) {
    cudaStreamSynchronize(s1);
    drop_streams();
    free_ring();
    give_up();
    log->error("Launch primary grid Error: {}", cudaGetErrorString(err));
    return;
  }
  err = launch_gpu_k2(dim3(IPC_SECONDARY_BLOCKS), dim3(SECONDARY_THREADS), SECONDARY_GRID_SHMEM, s2, cpu_nr);
  cudaGetLastError();
  if (err != cudaSuccess) {
    // The primary grid already serves and prints into the ring: it is told
    // to stop (a version that differs from the running one, held only while
    // this thread holds the lock every kick takes) and waited for before its
    // ring goes.
    const uint64_t req = ipc_load(page.req_version);
    ipc_store(page.req_version, req + 1);
    notify_gpu_kernels();
    cudaStreamSynchronize(s1);
    ipc_store(page.req_version, req);
    cudaStreamSynchronize(s2);
    drop_streams();
    free_ring();
    give_up();
    log->error("Launch secondary grid Error: {}", cudaGetErrorString(err));
    return;
  }

  launch_state.notify_all();
  cudaStreamQuery(s1);
  cudaStreamQuery(s2);
  // What the program prints while it runs (a command that waits long) reaches
  // the log at the next tick, read on a stream of its own beside the grids'.
  cudaStream_t ring_stream = nullptr;
  if (cudaStreamCreate(&ring_stream) != cudaSuccess) ring_stream = nullptr;

  auto asserted = [&] { return ipc_load(page.assert_handled) != 0 || ipc_load(page.gpu_assert) != 0; };
  auto next_deadline = [&] {
    const auto now = clock.steady_now();
    return now > SupervisionClock::TimePoint::max() - TICK ? SupervisionClock::TimePoint::max() : now + TICK;
  };
  auto deadline = next_deadline();
  while (ipc_load(page.run_version) == ipc_load(page.req_version) && !asserted()) {
    if (!clock.wait_until(kick, lock, deadline)) continue;
    check_gpu_heartbeats(page, clock.wall_seconds(), p);
    if (ring_stream) {
      std::vector<std::string> texts = read_printf_records(ring_stream, false);
      log_printf_texts(texts, spdlog::level::warn);
    }
    apply_thermal_rule(*device);
    for (int i = 0; i < IPC_MAX_PDS; ++i) {
      const uint32_t n = ipc_load(page.pd_dma_errors[i]);
      if (n != dma_error_baseline[i]) log->error("PDInst[{}] have {} DMA errors", i, n);
    }
    deadline = next_deadline();
  }
  ipc_store(page.rebuilding_dg_id, int16_t{-1});

  if (asserted()) {
    // Parked for good: the streams, the ring and the GPU's memory stay for the
    // diagnostic report. The lock is released and a kick that is already
    // waiting for this run is woken, so nothing waits on this thread again.
    lock.unlock();
    launch_state.notify_all();
    clock.park();
    lock.lock();
    return;
  }

  cudaStreamSynchronize(s1);
  cudaStreamSynchronize(s2);
  drop_streams();
  if (ring_stream) cudaStreamDestroy(ring_stream);
  cudaDeviceSynchronize();
  free_ring();
  (void)dma;
}

void fetch_assert_info() {
  auto log = gpu_log();
  cudaStream_t stream = nullptr;
  if (cudaError_t rc = cudaStreamCreate(&stream); rc != cudaSuccess) {
    log->error("Failed to get assert info, {}", static_cast<int>(rc));
    return;
  }
  uint8_t* ring = printf_ring.load();
  const uint64_t read_pos = printf_read_pos.load();
  if (ring == nullptr || read_pos == 0) {
    log->error("Failed to get assert info, {}", MISSING_CONFIGURATION);
    cudaStreamDestroy(stream);
    return;
  }
  std::vector<std::string> texts = read_printf_records(stream, true);
  cudaStreamDestroy(stream);
  log_printf_texts(texts, spdlog::level::err);
}

int copy_diag_pools(uint8_t* buffer) {
  auto log = gpu_log();
  cudaStream_t stream = nullptr;
  if (cudaError_t rc = cudaStreamCreate(&stream); rc != cudaSuccess) {
    log->error("Failed to create diag stream, {}", static_cast<int>(rc));
    return -1;
  }
  struct Part {
    const char* symbol;
    size_t offset;
    const char* error;
  };
  const Part parts[] = {
      {"raid_pool_used", 0, "Failed to copy RCMD pool used, {}"},
      {"raid_cmd_pool", 8, "Failed to copy RCMD pool, {}"},
      {"pjob_pool", 8 + 4210688, "Failed to copy Parity Job pool, {}"},
  };
  int result = 0;
  for (const Part& part : parts) {
    size_t size = 0;
    const void* s = gpu_symbol(part.symbol, &size);
    if (part.offset + size > DIAG_POOLS_BYTES) size = DIAG_POOLS_BYTES - part.offset;
    if (cudaError_t rc = cudaMemcpyFromSymbolAsync(buffer + part.offset, s, size, 0, cudaMemcpyDeviceToHost, stream);
        rc != cudaSuccess) {
      log->error(fmt::runtime(part.error), static_cast<int>(rc));
      result = -1;
      break;
    }
  }
  cudaStreamSynchronize(stream);
  cudaStreamDestroy(stream);
  return result;
}
