// The service's host copy of the NVMe queue-pair descriptor table. The storage
// code builds entries into it (init_qp); the launch copies the rebuilt entries
// to the GPU program's own copy before each run (update_nvme_qps).
//
// One table per process. Entries are written only while no grid runs (the GPU
// thread holds its lock then), so the table itself has no lock.
#pragma once

#include <array>

#include "kavro/gpu/ipc_layout.h"

using NvmeQpTable = std::array<NvmeQpDesc, NVME_QP_NR>;

// The process-wide host copy.
NvmeQpTable& host_nvme_qps();

// Fills every byte with 0xFF: an entry that still has built == 0xFF was never built.
void reset_host_nvme_qps();
