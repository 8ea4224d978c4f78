// Device-side ordering of writes that other parties (the service, drives) read
// through host memory.
#pragma once

#include "gpu_compat.h"

// Makes every earlier write of the calling thread visible to the host and to
// DMA before any later write.
__device__ void flush_dma();
