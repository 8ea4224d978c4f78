// The one seam to the GPU platform: the real CUDA runtime and driver API in the
// cuda build, their emulation otherwise.
#pragma once

#if defined(KAVRO_GPU_CUDA)
#include <cuda.h>
#include <cuda_runtime.h>
#else
#include "kavro/emu/cuda_driver_emu.h"
#include "kavro/emu/cuda_runtime_emu.h"
#endif
