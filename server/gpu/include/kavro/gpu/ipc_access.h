// Access to shared-memory fields that the other side writes while grids run.
// Host code (and the emulated GPU, whose warps are CPU threads) uses atomic
// references; device code uses volatile accesses and the GPU's fences.
#pragma once

#include <atomic>

#if defined(__CUDACC__)
#define KAVRO_HD __host__ __device__ __forceinline__
#else
#define KAVRO_HD inline
#endif

template <typename T>
KAVRO_HD T ipc_load(const T& field) {
#if defined(__CUDA_ARCH__)
  return *const_cast<const volatile T*>(&field);
#else
  return std::atomic_ref<T>(const_cast<T&>(field)).load(std::memory_order_acquire);
#endif
}

template <typename T, typename V>
KAVRO_HD void ipc_store(T& field, V value) {
#if defined(__CUDA_ARCH__)
  *const_cast<volatile T*>(&field) = static_cast<T>(value);
#else
  std::atomic_ref<T>(field).store(static_cast<T>(value), std::memory_order_release);
#endif
}
