#pragma once
// Filling NVMe queue-pair descriptors (NvmeQpDesc of the shared table) for the
// GPU program: queue addresses as the service, the GPU and the bus see them,
// and the two doorbell addresses of the pair. Drives rebuild theirs in
// KavroPhysicalDrive::reset_qps, groups theirs with the same init_qp. Only
// called while the GPU program is stopped.
#include "kavro/gpu/ipc_layout.h"

namespace kavro::storage {

constexpr int QP_KIND_PD = 1;  // a drive's pair: 32 KiB SQ, 8 KiB CQ
constexpr int QP_KIND_DG = 2;  // a group's pair: 64 KiB SQ, 16 KiB CQ

// Fills one descriptor and clears both queues through their host addresses.
// Bytes 98 and 100..127 keep what the table held.
void init_qp(NvmeQpDesc& desc, int qid, uint32_t stride, const DMAAddr& doorbell, const DMAAddr& sq,
             const DMAAddr& cq, int kind);

}  // namespace kavro::storage
