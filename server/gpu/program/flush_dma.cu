// Write ordering towards host memory. Registers no kernel; its registration
// callback only completes the program's set of units.
#include "flush_dma.h"

__device__ void flush_dma() { __threadfence_system(); }

void flush_dma_unit_anchor() {}

#if !defined(KAVRO_GPU_CUDA)
namespace {
void register_flush_dma(void*) {}
struct Registrar {
  Registrar() { emu_cuda_register_unit("flush_dma", GPU_PROGRAM_UNITS, &register_flush_dma); }
} registrar;
}  // namespace
#endif
