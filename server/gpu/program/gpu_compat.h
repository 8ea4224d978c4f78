// Lets the GPU program's sources compile both with nvcc (KAVRO_GPU_CUDA) and as
// host C++ for the emulated GPU, where kernels run on CPU threads (one per warp,
// as lane 0) and the CUDA qualifiers mean nothing.
#pragma once

#include <cstdint>

// Who is woken when a warp publishes work (the emulated host's wake sources).
enum GpuWakeKind : int {
  GPU_WAKE_DG_SUBMIT = 0,    // a = group, b = qid
  GPU_WAKE_DG_COMPLETE = 1,  // a = group, b = qid
  GPU_WAKE_PD_SUBMIT = 2,    // a = driver instance, b = qid
  GPU_WAKE_PD_COMPLETE = 3,  // a = driver instance, b = qid
  GPU_WAKE_IPC_PAGE = 4,
};

#if defined(KAVRO_GPU_CUDA)
#include <cuda_runtime.h>
#define KAVRO_LAUNCH(kernel, grid, block, shmem, stream, ...) \
  (kernel<<<grid, block, shmem, stream>>>(__VA_ARGS__), cudaGetLastError())
#define gpu_pause(ns) __nanosleep(ns)
// A GPU warp polls: its wait is a short sleep, doorbells are plain stores the
// device sees over PCIe, and nobody needs to be told.
__device__ __forceinline__ void gpu_watch(uint32_t*, int, uint32_t, uint32_t) {}
__device__ __forceinline__ void gpu_unwatch_all() {}
__device__ __forceinline__ void gpu_wait(const uint32_t*, uint32_t, uint32_t max_ns) {
  __nanosleep(max_ns < 2000u ? max_ns : 2000u);
}
// A warp that just worked looks again at once: the caller's loop is the poll.
__device__ __forceinline__ uint32_t gpu_poll(const uint32_t*, uint32_t, uint32_t) { return 0u; }
// A parked warp (nothing to serve until the page changes) polls the same way.
__device__ __forceinline__ void gpu_park(const uint32_t*, uint32_t, uint32_t) { __nanosleep(2000u); }
__device__ __forceinline__ void gpu_notify(int, uint32_t, uint32_t) {}
__device__ __forceinline__ void gpu_wake(uint32_t*) {}
__device__ __forceinline__ void gpu_stall_point() {}
__device__ __forceinline__ uint32_t gpu_lowest_bit(uint32_t x) { return static_cast<uint32_t>(__ffs(x) - 1); }
__device__ __forceinline__ void gpu_ring(uint32_t* doorbell, uint32_t value, int, uint32_t, uint32_t) {
  __threadfence_system();
  *reinterpret_cast<volatile uint32_t*>(doorbell) = value;
}
// Milliseconds of the GPU's global timer; only differences are meaningful (it wraps).
__device__ __forceinline__ uint32_t gpu_now_ms() {
  uint64_t ns;
  asm volatile("mov.u64 %0, %%globaltimer;" : "=l"(ns));
  return static_cast<uint32_t>(ns / 1000000u);
}
#else
#include "kavro/emu/cuda_device_emu.h"
#define __global__
#define __device__
#define __host__
#define __constant__
#define __forceinline__ inline
#define __launch_bounds__(...)
#define __syncthreads() emu_cuda_syncthreads()
#define __threadfence() emu_cuda_threadfence()
#define __threadfence_system() emu_cuda_threadfence()
#define atomicAdd(p, v) emu_cuda_atomic_add(p, v)
#define atomicExch(p, v) emu_cuda_atomic_exch(p, v)
#define atomicCAS(p, e, d) emu_cuda_atomic_cas(p, e, d)
#define atomicOr(p, v) emu_cuda_atomic_or(p, v)
#define atomicAnd(p, v) emu_cuda_atomic_and(p, v)
#define gpu_pause(ns) emu_cuda_pause(ns)
// The emulated GPU's warps are CPU threads: they sleep on a word until a
// producer of what they serve wakes them.
inline void gpu_watch(uint32_t* word, int kind, uint32_t a, uint32_t b) { emu_cuda_watch(word, kind, a, b); }
inline void gpu_unwatch_all() { emu_cuda_unwatch_all(); }
inline void gpu_wait(const uint32_t* word, uint32_t seen, uint32_t max_ns) { emu_cuda_wait(word, seen, max_ns); }
// A warp that just worked spins briefly for more before it sleeps: the
// nanoseconds of max_ns left when the word changed, 0 when it did not.
inline uint32_t gpu_poll(const uint32_t* word, uint32_t seen, uint32_t max_ns) { return emu_cuda_poll(word, seen, max_ns); }
inline void gpu_park(const uint32_t* word, uint32_t seen, uint32_t max_ms) { emu_cuda_park(word, seen, max_ms); }
inline void gpu_notify(int kind, uint32_t a, uint32_t b) { emu_cuda_notify(kind, a, b); }
inline void gpu_wake(uint32_t* word) { emu_cuda_wake(word); }
inline void gpu_stall_point() { emu_cuda_stall_point(); }
inline uint32_t gpu_lowest_bit(uint32_t x) { return static_cast<uint32_t>(__builtin_ctz(x)); }
inline void gpu_ring(uint32_t* doorbell, uint32_t value, int kind, uint32_t a, uint32_t b) {
  emu_cuda_ring(doorbell, value, kind, a, b);
}
// Milliseconds of the emulated machine's one clock (tests move it); only
// differences are meaningful (it wraps).
inline uint32_t gpu_now_ms() { return emu_cuda_now_ms(); }
#define KAVRO_LAUNCH(kernel, grid, block, shmem, stream, ...) \
  emu_cuda_launch(reinterpret_cast<const void*>(&kernel), grid, block, shmem, stream, [=] { kernel(__VA_ARGS__); })
#endif

// The program's units; the linked image is registered once all have announced
// themselves.
constexpr int GPU_PROGRAM_UNITS = 3;
