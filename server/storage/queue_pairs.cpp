/*
 * Prepares the NVMe queue pair descriptors that let host and GPU drive the same queues. For each
 * I/O queue of a drive, reset_qps gathers the DMA addresses and the doorbell, has init_qp fill the
 * descriptor in the shared table, and adds its index to the caller's set. The ring memory is
 * cleared on the way, so this must not run while the queues are in use.
 */
#include "kavro/storage/queue_pairs.h"

#include <cstring>

#include "kavro/storage/physical_drive.h"
#include "kavro/storage/storage_log.h"

namespace kavro::storage {

void init_qp(NvmeQpDesc& desc, int qid, uint32_t stride, const DMAAddr& doorbell, const DMAAddr& sq,
             const DMAAddr& cq, int kind) {
  const bool pd = kind == QP_KIND_PD;
  // The GPU code computes the doorbell offsets in 32 bits; so do we.
  const uint32_t sq_db = 2u * static_cast<uint32_t>(qid) * stride;
  // Submission and completion doorbells alternate, one stride apart. With qid 3 and a stride of 4,
  // the submission doorbell lies at offset 24 and the completion doorbell at 28.
  const uint32_t cq_db = (2u * static_cast<uint32_t>(qid) + 1u) * stride;

  desc.qid = static_cast<uint16_t>(qid);

  desc.sq_paddr = sq.phys_addr;
  desc.sq_run_idx[0] = 0;
  desc.sq_run_idx[1] = 0;
  desc.sq_db_gaddr = doorbell.gpu_addr + sq_db;
  desc.sq_db_haddr = doorbell.host_addr + sq_db;
  desc.sq_gaddr = sq.gpu_addr;
  desc.sq_haddr = sq.host_addr;
  if (sq.host_addr) std::memset(reinterpret_cast<void*>(sq.host_addr), 0, pd ? DMA_PD_SQ_BYTES : DMA_DG_SQ_BYTES);

  desc.cq_paddr = cq.phys_addr;
  desc.cq_run_idx[0] = 0;
  desc.cq_run_idx[1] = 0;
  desc.cq_db_gaddr = doorbell.gpu_addr + cq_db;
  desc.cq_db_haddr = doorbell.host_addr + cq_db;
  desc.cq_gaddr = cq.gpu_addr;
  desc.cq_haddr = cq.host_addr;
  // NVMe completions are recognised by a phase bit that flips on each pass, so entries left from
  // earlier use could pass for new ones. Without a host address the ring is not cleared here.
  if (cq.host_addr) std::memset(reinterpret_cast<void*>(cq.host_addr), 0, pd ? DMA_PD_CQ_BYTES : DMA_DG_CQ_BYTES);

  desc.built = 1;
}

// Indices are added to the set and earlier ones stay, so one set can collect several drives. On an
// early return nothing is added.
void KavroPhysicalDrive::reset_qps(std::set<int>& set) {
  if (state_ == kvapi::PDS_MISSING) {
    slog()->debug("Cannot reset_qps missing PD");
    return;
  }
  // The table has 65 descriptors for each of 32 driver numbers; anything else
  // would write into another drive's or a group's descriptors.
  if (!instance_in_range(instance_)) {
    slog()->error("PD{}: driver number {} out of range; queue pairs not set up", pd_id_, instance_);
    return;
  }
  if (!ctx_.dma) return;
  const int nrq = nrq_ > PD_MAX_QUEUES ? PD_MAX_QUEUES : nrq_;
  NvmeQpTable& table = qp_table();
  // Queue 0 is the NVMe admin queue, so I/O queues count from 1 up to and including nrq.
  for (int qid = 1; qid <= nrq; ++qid) {
    const DMAAddr sq = ctx_.dma->pd_sq_addrs(instance_, qid, forced_dblfwd_);
    const DMAAddr cq = ctx_.dma->pd_cq_addrs(instance_, qid, forced_dblfwd_);
    DMAAddr db{};
    get_doorbell(&db);
    const uint32_t stride = get_doorbell_stride();
    const int idx = nvme_qp_pd_index(instance_, qid);
    NvmeQpDesc& d = table[idx];
    init_qp(d, qid, stride, db, sq, cq, QP_KIND_PD);
    set.insert(idx);
    slog()->debug("pd_qp_id={}, qid={}, sq_db_h={}, sq_db_d={}, cq_db_h={}, cq_db_d={} cq_addr_p={:x}", instance_,
                  qid, d.sq_db_haddr, d.sq_db_gaddr, d.cq_db_haddr, d.cq_db_gaddr, d.cq_paddr);
  }
}

}  // namespace kavro::storage
