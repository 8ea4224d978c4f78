// Emulated CUDA driver API over the same device state as the runtime.
#include <cstdlib>
#include <cstring>

#include "emu_state.h"
#include "kavro/emu/cuda_driver_emu.h"

using emu_cuda::record;
using emu_cuda::state;

// The context behind the opaque CUcontext handle. It holds nothing but the ordinal last passed to
// cuDevicePrimaryCtxRetain.
struct EmuCuContext {
  int device;
};

namespace {
// One object serves all retains, so callers get the same handle back and nothing is allocated or
// freed with the count.
EmuCuContext primary_ctx{0};
}

CUresult cuInit(unsigned) { return static_cast<CUresult>(record("cuInit")); }

CUresult cuDeviceGet(CUdevice* device, int ordinal) {
  if (int e = record("cuDeviceGet")) return static_cast<CUresult>(e);
  std::lock_guard lock(state().mu);
  // A bad ordinal leaves *device untouched. With the default device_count of 1, ordinal 0 is the
  // one accepted.
  if (ordinal < 0 || ordinal >= state().config.device_count) return CUDA_ERROR_INVALID_DEVICE;
  *device = ordinal;
  return CUDA_SUCCESS;
}

CUresult cuDevicePrimaryCtxRetain(CUcontext* ctx, CUdevice device) {
  if (int e = record("cuDevicePrimaryCtxRetain")) return static_cast<CUresult>(e);
  std::lock_guard lock(state().mu);
  ++state().primary_ctx_refs;
  primary_ctx.device = device;
  *ctx = &primary_ctx;
  return CUDA_SUCCESS;
}

CUresult cuDevicePrimaryCtxRelease(CUdevice) {
  if (int e = record("cuDevicePrimaryCtxRelease")) return static_cast<CUresult>(e);
  std::lock_guard lock(state().mu);
  // The count is one for the whole process, whatever the device. A release without a matching
  // retain is refused here instead of taking it below zero.
  if (state().primary_ctx_refs == 0) return CUDA_ERROR_INVALID_CONTEXT;
  --state().primary_ctx_refs;
  return CUDA_SUCCESS;
}

CUresult cuMemAlloc(CUdeviceptr* ptr, size_t bytes) {
  *ptr = 0;
  if (int e = record("cuMemAlloc")) return static_cast<CUresult>(e);
  // aligned_alloc wants a size that is a multiple of the alignment, so 65537 bytes become 131072.
  void* p = std::aligned_alloc(65536, (bytes + 65535) / 65536 * 65536);
  if (!p) return CUDA_ERROR_OUT_OF_MEMORY;
  std::lock_guard lock(state().mu);
  // The requested size is recorded, not the rounded one. cudaMalloc uses the same map, so cudaFree
  // accepts this pointer too.
  state().allocations[p] = bytes;
  *ptr = reinterpret_cast<CUdeviceptr>(p);
  return CUDA_SUCCESS;
}

CUresult cuMemFree(CUdeviceptr ptr) {
  if (int e = record("cuMemFree")) return static_cast<CUresult>(e);
  void* p = reinterpret_cast<void*>(ptr);
  {
    std::lock_guard lock(state().mu);
    // Erasing the entry decides who frees: a second free of the same pointer finds none and does
    // not reach std::free.
    if (!state().allocations.erase(p)) return CUDA_ERROR_INVALID_VALUE;
  }
  std::free(p);
  return CUDA_SUCCESS;
}

CUresult cuPointerGetAttribute(void* data, CUpointer_attribute attribute, CUdeviceptr ptr) {
  if (int e = record("cuPointerGetAttribute")) return static_cast<CUresult>(e);
  std::lock_guard lock(state().mu);
  // The lookup is by the start of an allocation; an address inside one is refused.
  if (!state().allocations.count(reinterpret_cast<void*>(ptr))) return CUDA_ERROR_INVALID_VALUE;
  if (attribute != CU_POINTER_ATTRIBUTE_P2P_TOKENS) return CUDA_ERROR_NOT_SUPPORTED;
  if (!state().config.p2p_tokens) return CUDA_ERROR_NOT_SUPPORTED;
  auto* tokens = static_cast<CUDA_POINTER_ATTRIBUTE_P2P_TOKENS*>(data);
  // Derived from the offset within 4096 bytes: an address ending in 0x300 gives 0x1300, a
  // 65536-aligned one from cuMemAlloc gives 0x1000.
  tokens->p2pToken = 0x1000 + ptr % 4096;
  tokens->vaSpaceToken = 1;
  return CUDA_SUCCESS;
}

CUresult cuPointerSetAttribute(const void*, CUpointer_attribute attribute, CUdeviceptr ptr) {
  if (int e = record("cuPointerSetAttribute")) return static_cast<CUresult>(e);
  std::lock_guard lock(state().mu);
  if (!state().allocations.count(reinterpret_cast<void*>(ptr))) return CUDA_ERROR_INVALID_VALUE;
  return attribute == CU_POINTER_ATTRIBUTE_SYNC_MEMOPS ? CUDA_SUCCESS : CUDA_ERROR_NOT_SUPPORTED;
}
