// The GPU program as the host side of the service reaches it: launch stubs for
// its kernels, kernel handles for attribute calls, and the host shadows of its
// registered device variables (for the runtime's symbol functions).
//
// The program registers itself at process start (static initialisation); the
// host code never names device variables directly.
#pragma once

#include <cstddef>

#include "kavro/gpu/ipc_layout.h"

#if defined(KAVRO_GPU_CUDA)
#include <cuda_runtime.h>
#else
#include "kavro/emu/cuda_runtime_emu.h"
#endif

enum class GpuKernel { gpu_init_ipc, gpu_init_grid, gpu_init_state, gpu_init_resources, gpu_nvme_main, gpu_k2 };

// Handle of a kernel for cudaFuncSetAttribute / cudaFuncGetAttributes.
const void* gpu_kernel_handle(GpuKernel kernel);

// Launch stubs: start the kernel with the given configuration; the result is
// the launch error (cudaSuccess when queued).
cudaError_t launch_gpu_init_ipc(dim3 grid, dim3 block, size_t shmem, cudaStream_t stream, IPCPage* ipc, int cpu_nr);
cudaError_t launch_gpu_init_grid(dim3 grid, dim3 block, size_t shmem, cudaStream_t stream, int queue_nr,
                                 int primary_blocks);
cudaError_t launch_gpu_init_state(dim3 grid, dim3 block, size_t shmem, cudaStream_t stream);
cudaError_t launch_gpu_init_resources(dim3 grid, dim3 block, size_t shmem, cudaStream_t stream);
cudaError_t launch_gpu_nvme_main(dim3 grid, dim3 block, size_t shmem, cudaStream_t stream, int queue_nr);
cudaError_t launch_gpu_k2(dim3 grid, dim3 block, size_t shmem, cudaStream_t stream, int cpu_nr);

// Host shadow of a registered device variable by its name; null when the
// program has no such variable. *size receives the variable's size.
const void* gpu_symbol(const char* name, size_t* size = nullptr);

// Wakes warps that sleep until the service changes the IPC page.
void gpu_program_notify();

// A host thread that waits for what the program reports in the IPC page (the
// member-failure handler): it watches the page once, then waits for a change
// of *word from `seen` (the page's wake-ups bump it), at most max_ns. A real
// GPU cannot wake a host thread, so there the wait is a short sleep.
void gpu_program_watch_page(uint32_t* word);
void gpu_program_wait_page(const uint32_t* word, uint32_t seen, uint32_t max_ns);
void gpu_program_unwatch_page();

// Number of registered device variables (the program's fixed set).
size_t gpu_symbol_count();

// Internal assert codes the program prints with "Assert[...]".
enum GpuAssertCode : int {
  GPU_ASSERT_BAD_MEMBER_NR = 1,
  GPU_ASSERT_BAD_MEMBER_INST = 2,
  GPU_ASSERT_BAD_VERSION = 3,
};

// Keeps the units that register nothing the host calls in the link.
void gpu_if_unit_anchor();
void flush_dma_unit_anchor();
