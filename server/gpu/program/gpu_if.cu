// Small access kernels of the program's interface unit. The service registers
// them with the program but never launches them.
#include <cstdint>

#include "gpu_compat.h"
#include "gpu_program.h"

__global__ void read_ptr(uint32_t* src, uint32_t* dst) {
  if (threadIdx.x == 0 && blockIdx.x == 0) *dst = *src;
}

__global__ void set_dbl(uint32_t* doorbell, uint32_t value) {
  if (threadIdx.x == 0 && blockIdx.x == 0) *doorbell = value;
}

void gpu_if_unit_anchor() {}

#if !defined(KAVRO_GPU_CUDA)
namespace {
void register_gpu_if(void* image) {
  emu_cuda_register_function(image, reinterpret_cast<const void*>(&read_ptr), "read_ptr", 1024, 8, 0);
  emu_cuda_register_function(image, reinterpret_cast<const void*>(&set_dbl), "set_dbl", 1024, 8, 0);
}
struct Registrar {
  Registrar() { emu_cuda_register_unit("gpu_if", GPU_PROGRAM_UNITS, &register_gpu_if); }
} registrar;
}  // namespace
#endif
