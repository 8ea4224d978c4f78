// The engine's side of the NVMe queue pairs in nvme_qps: it is the controller
// of the drive-group queues (fetches their SQEs, posts their CQEs) and the host
// of the members' queues (posts SQEs, reaps CQEs).
//
// Running indices live in the descriptors and so survive relaunches; a
// descriptor the service builds again starts them at 0.
//   drive-group queue: sq_run_idx[0] SQ head, cq_run_idx[0] CQ tail,
//                      cq_run_idx[1] times the CQ wrapped (its phase);
//   member queue:      sq_run_idx[0] SQ tail, cq_run_idx[0] CQ head,
//                      cq_run_idx[1] times the CQ wrapped.
#pragma once

#include <cstdint>

#include "device_vars.cuh"

#include "nvme_defs.cuh"

template <typename T>
__device__ __forceinline__ T* qp_ptr(uint64_t gaddr) {
  return reinterpret_cast<T*>(static_cast<uintptr_t>(gaddr));
}

__device__ __forceinline__ uint32_t qp_phase(const NvmeQpDesc& d) { return (d.cq_run_idx[1] & 1u) ^ 1u; }

// ---- drive-group queues

// The next SQE of a drive-group queue, if the driver has rung one in.
__device__ bool dg_peek(const NvmeQpDesc& d, NvmeSqe* out) {
  const uint32_t tail = ipc_load(*qp_ptr<uint32_t>(d.sq_db_gaddr));
  const uint32_t head = d.sq_run_idx[0];
  if (tail >= DG_QUEUE_ENTRIES || head == tail) return false;
  memcpy(out, qp_ptr<NvmeSqe>(d.sq_gaddr) + head, sizeof(NvmeSqe));
  return true;
}

__device__ __forceinline__ void dg_consume(NvmeQpDesc& d) { d.sq_run_idx[0] = (d.sq_run_idx[0] + 1) % DG_QUEUE_ENTRIES; }

// Posts a completion unless the CQ is full (the driver has not reaped it yet).
__device__ bool dg_post(NvmeQpDesc& d, uint16_t cid, uint16_t status) {
  const uint32_t tail = d.cq_run_idx[0];
  const uint32_t head = ipc_load(*qp_ptr<uint32_t>(d.cq_db_gaddr));
  if ((tail + 1) % DG_QUEUE_ENTRIES == head) return false;
  NvmeCqe* e = qp_ptr<NvmeCqe>(d.cq_gaddr) + tail;
  NvmeCqe c{};
  c.sq_head = static_cast<uint16_t>(d.sq_run_idx[0]);
  c.sq_id = d.qid;
  c.cid = cid;
  memcpy(e, &c, offsetof(NvmeCqe, status));
  __threadfence_system();
  ipc_store(e->status, cqe_status_field(status, qp_phase(d)));  // the phase tag last
  if (tail + 1 == DG_QUEUE_ENTRIES) {
    d.cq_run_idx[0] = 0;
    ++d.cq_run_idx[1];
  } else {
    d.cq_run_idx[0] = tail + 1;
  }
  return true;
}

// ---- member queues

__device__ __forceinline__ void pd_post(NvmeQpDesc& d, const NvmeSqe& sqe, uint32_t entries) {
  memcpy(qp_ptr<NvmeSqe>(d.sq_gaddr) + d.sq_run_idx[0], &sqe, sizeof(NvmeSqe));
  d.sq_run_idx[0] = (d.sq_run_idx[0] + 1) % entries;
}

__device__ __forceinline__ void pd_ring_sq(NvmeQpDesc& d, uint32_t inst) {
  gpu_ring(qp_ptr<uint32_t>(d.sq_db_gaddr), d.sq_run_idx[0], GPU_WAKE_PD_SUBMIT, inst, d.qid);
}

// The next completion of a member queue, consumed; false when none is posted.
__device__ bool pd_reap(NvmeQpDesc& d, uint32_t entries, NvmeCqe* out) {
  NvmeCqe* e = qp_ptr<NvmeCqe>(d.cq_gaddr) + d.cq_run_idx[0];
  const uint16_t status = ipc_load(e->status);
  if ((status & 1u) != qp_phase(d)) return false;
  memcpy(out, e, sizeof(NvmeCqe));
  out->status = status;
  if (d.cq_run_idx[0] + 1 >= entries) {
    d.cq_run_idx[0] = 0;
    ++d.cq_run_idx[1];
  } else {
    ++d.cq_run_idx[0];
  }
  return true;
}

__device__ __forceinline__ void pd_ring_cq(NvmeQpDesc& d, uint32_t inst) {
  gpu_ring(qp_ptr<uint32_t>(d.cq_db_gaddr), d.cq_run_idx[0], GPU_WAKE_PD_SUBMIT, inst, d.qid);
}
