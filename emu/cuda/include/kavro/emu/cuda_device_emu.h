// Device side of the emulated GPU: the built-in variables and intrinsics that
// GPU program sources use, for those sources compiled as host C++.
//
// The emulation runs one CPU thread per warp, as that warp's lane 0; lanes
// 1-31 do not exist. GPU program code that must run in both builds therefore
// does its work in lane 0 of each warp and synchronises warps only through
// emu_cuda_syncthreads (a barrier over the warps of a block).
#pragma once

#include <atomic>
#include <cstdint>

#include "kavro/emu/cuda_runtime_emu.h"

extern thread_local dim3 threadIdx;
extern thread_local dim3 blockIdx;
extern thread_local dim3 blockDim;
extern thread_local dim3 gridDim;

void emu_cuda_syncthreads();
// Polling pause of a persistent warp (the emulation sleeps on the CPU).
void emu_cuda_pause(unsigned nanoseconds);
void emu_cuda_threadfence();

template <typename T, typename U>
inline T emu_cuda_atomic_add(T* p, U v) {
  return std::atomic_ref<T>(*p).fetch_add(static_cast<T>(v));
}
template <typename T, typename U>
inline T emu_cuda_atomic_exch(T* p, U v) {
  return std::atomic_ref<T>(*p).exchange(static_cast<T>(v));
}
template <typename T, typename U, typename V>
inline T emu_cuda_atomic_cas(T* p, U expected, V desired) {
  T e = static_cast<T>(expected);
  std::atomic_ref<T>(*p).compare_exchange_strong(e, static_cast<T>(desired));
  return e;
}
