// Lets the GPU program's sources compile both with nvcc (KAVRO_GPU_CUDA) and as
// host C++ for the emulated GPU, where kernels run on CPU threads (one per warp,
// as lane 0) and the CUDA qualifiers mean nothing.
#pragma once

#if defined(KAVRO_GPU_CUDA)
#include <cuda_runtime.h>
#define KAVRO_LAUNCH(kernel, grid, block, shmem, stream, ...) \
  (kernel<<<grid, block, shmem, stream>>>(__VA_ARGS__), cudaGetLastError())
#define gpu_pause(ns) __nanosleep(ns)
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
#define gpu_pause(ns) emu_cuda_pause(ns)
#define KAVRO_LAUNCH(kernel, grid, block, shmem, stream, ...) \
  emu_cuda_launch(reinterpret_cast<const void*>(&kernel), grid, block, shmem, stream, [=] { kernel(__VA_ARGS__); })
#endif

// The program's units; the linked image is registered once all have announced
// themselves.
constexpr int GPU_PROGRAM_UNITS = 3;
