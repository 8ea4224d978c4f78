// Memory shared by the kernel driver, the service and the GPU program: the DMA
// address entry, the control page (IPCPage) with its drive-group entries, the
// NVMe queue-pair descriptor table and the consistency-check event format.
//
// Every offset and width here is a contract with the other two parties, so each
// one is pinned by a static_assert. All fields are little-endian. The header is
// plain C++ that nvcc also compiles for the device side; it holds no logic
// beyond index formulas and bit packing.
//
// Concurrency: no lock covers the page. Each field has one writer at a time;
// fields the other side writes while grids run are read through ipc_load /
// ipc_store (gpu_compat.h), never as plain members.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kavro/gpu/schema_values.h"

// One page or range of DMA memory as the three parties see it.
struct DMAAddr {
  uint64_t host_addr;  // mapping in the service process
  uint64_t gpu_addr;   // where the GPU program reaches the same range
  uint64_t phys_addr;  // the driver's physical address; key of the mapping registry
};
static_assert(sizeof(DMAAddr) == 24);
static_assert(offsetof(DMAAddr, host_addr) == 0);
static_assert(offsetof(DMAAddr, gpu_addr) == 8);
static_assert(offsetof(DMAAddr, phys_addr) == 16);

// Limits of the I/O path that the table layouts follow from.
constexpr int IPC_MAX_DGS = 4;
constexpr int IPC_MAX_PDS = 32;
constexpr int IPC_MAX_DG_MEMBERS = 32;
constexpr int DG_QUEUE_NR = 128;  // queue pairs per drive group (qid 1..128)
constexpr int PD_QUEUE_NR = 65;   // queue pairs per physical drive (qid 1..65)

// DMA address table (built by DMASpace; only its accessors compute indices).
constexpr int DMA_ADDR_NR = 5221;
constexpr int DMA_PREALLOC_ADDR_NR = 5480;  // u64 values in the driver's reply
constexpr uint64_t DMA_IPC_PAGE_BYTES = 4096;
constexpr uint64_t DMA_DG_SQ_BYTES = 65536;  // 1,024 commands of 64 bytes
constexpr uint64_t DMA_DG_CQ_BYTES = 16384;  // 1,024 entries of 16 bytes
constexpr uint64_t DMA_PD_SQ_BYTES = 32768;  // 512 commands
constexpr uint64_t DMA_PD_CQ_BYTES = 8192;   // 512 entries
constexpr uint64_t DMA_DOORBELL_BYTES = 4096;
constexpr int DMA_IDX_IPC_PAGE = 0;
constexpr int DMA_IDX_DG_SQ = 0;      // + dg*128 + qid     -> 1..512
constexpr int DMA_IDX_DG_CQ = 512;    // + dg*128 + qid     -> 513..1024
constexpr int DMA_IDX_PD_SQ = 1024;   // + inst*65 + qid    -> 1025..3104
constexpr int DMA_IDX_PD_CQ = 3104;   // + inst*65 + qid    -> 3105..5184
constexpr int DMA_IDX_PD_DB = 5185;   // + inst             -> 5185..5216
constexpr int DMA_IDX_DG_DB = 5217;   // + dg               -> 5217..5220

// One member drive of an IPCDriveGroup.
struct IPCMember {
  uint8_t inst;        // driver instance 0..31
  uint8_t state;       // PhysicalDriveState
  uint8_t type_flags;  // bits 0-5 PhysicalDriveType, bit 6 forced forwarding, bit 7 no dealloc
  uint8_t qd_lba;      // bits 0-3 log2 queue depth, bits 4-7 LBA shift (9 or 12)
  uint32_t kind_value; // 1, or the controller query's value at offset 372 for local NVMe
};
static_assert(sizeof(IPCMember) == 8);
static_assert(offsetof(IPCMember, inst) == 0);
static_assert(offsetof(IPCMember, state) == 1);
static_assert(offsetof(IPCMember, type_flags) == 2);
static_assert(offsetof(IPCMember, qd_lba) == 3);
static_assert(offsetof(IPCMember, kind_value) == 4);

constexpr uint8_t IPC_MEMBER_TYPE_MASK = 0x3F;
constexpr uint8_t IPC_MEMBER_FORCED_FWD = 0x40;
constexpr uint8_t IPC_MEMBER_NO_DEALLOC = 0x80;
constexpr uint8_t IPC_DG_FLAG_READONLY = 0x01;

constexpr uint8_t ipc_member_type_flags(uint8_t pd_type, bool forced_forwarding, bool no_dealloc) {
  return static_cast<uint8_t>((pd_type & IPC_MEMBER_TYPE_MASK) | (forced_forwarding ? IPC_MEMBER_FORCED_FWD : 0) |
                              (no_dealloc ? IPC_MEMBER_NO_DEALLOC : 0));
}
constexpr uint8_t ipc_member_qd_lba(uint8_t log2_qdepth, uint8_t lba_shift) {
  return static_cast<uint8_t>((log2_qdepth & 0x0F) | ((lba_shift & 0x0F) << 4));
}

// One drive group as the GPU program sees it; member_nr 0 means empty or inactive.
struct IPCDriveGroup {
  uint16_t mode;          // DriveGroupMode
  uint16_t state;         // DriveGroupState
  uint8_t member_nr;
  uint8_t cc_policy;      // CCPolicy of a consistency check running on this group, else 0
  uint8_t flags;          // bit 0 read-only; other bits are left as they are
  uint8_t zero_init;
  uint8_t rebuild_speed;  // 16 when zero_init
  uint8_t reserved[7];
  uint64_t blocks;        // size in 4,096-byte blocks
  uint64_t sync_pos;      // sync position, or the check's position when cc_policy is set
  IPCMember members[IPC_MAX_DG_MEMBERS];
};
static_assert(sizeof(IPCDriveGroup) == 288);
static_assert(offsetof(IPCDriveGroup, mode) == 0);
static_assert(offsetof(IPCDriveGroup, state) == 2);
static_assert(offsetof(IPCDriveGroup, member_nr) == 4);
static_assert(offsetof(IPCDriveGroup, cc_policy) == 5);
static_assert(offsetof(IPCDriveGroup, flags) == 6);
static_assert(offsetof(IPCDriveGroup, zero_init) == 7);
static_assert(offsetof(IPCDriveGroup, rebuild_speed) == 8);
static_assert(offsetof(IPCDriveGroup, reserved) == 9);
static_assert(offsetof(IPCDriveGroup, blocks) == 16);
static_assert(offsetof(IPCDriveGroup, sync_pos) == 24);
static_assert(offsetof(IPCDriveGroup, members) == 32);

constexpr int IPC_PRIMARY_MAX_BLOCKS = 3;
constexpr int IPC_PRIMARY_WARPS = 12;    // 384 threads a block
constexpr int IPC_SECONDARY_BLOCKS = 3;
constexpr int IPC_SECONDARY_WARPS = 32;  // 1,024 threads a block

// The control page (entry 0 of the DMA address table).
struct IPCPage {
  IPCDriveGroup dg[IPC_MAX_DGS];         // published to the GPU at each launch
  IPCDriveGroup dg_staged[IPC_MAX_DGS];  // prepared by the drive-group code
  uint64_t req_version;
  uint64_t run_version;
  uint32_t pd_states[IPC_MAX_PDS];       // PhysicalDriveState by driver instance
  uint64_t pd_rebuild_pos[IPC_MAX_PDS];  // all ones when no rebuild
  uint8_t rebuild_pd_list[IPC_MAX_PDS];
  uint64_t progress_pos;
  uint64_t progress_end;
  int16_t rebuilding_dg_id;              // -1 for none
  uint16_t cc_event_flag;
  uint32_t rebuild_pd_nr;
  uint32_t primary_warp_stamp[IPC_PRIMARY_MAX_BLOCKS][IPC_PRIMARY_WARPS];
  uint32_t secondary_warp_stamp[IPC_SECONDARY_BLOCKS][IPC_SECONDARY_WARPS];
  uint8_t primary_block_flag[IPC_PRIMARY_MAX_BLOCKS];
  uint8_t secondary_warp_flag[IPC_SECONDARY_BLOCKS * IPC_SECONDARY_WARPS];
  uint8_t reserved0;
  uint32_t primary_block_nr;
  uint32_t pd_dma_errors[IPC_MAX_PDS];
  uint32_t gpu_assert;
  uint8_t assert_handled;
  uint8_t reserved1[3];
  // Member failures (carved from the reserved bytes): the engine bumps
  // member_fail_seq[inst] each time it gives up on a member; the service's
  // member-failure handler disables that controller, records the failure and
  // then writes the same value into member_fail_ack[inst], with
  // MEMBER_FAIL_UNRECORDED set when the record could not be made. Both last
  // across launches; the service zeroes them only at start-up.
  uint32_t member_fail_seq[IPC_MAX_PDS];
  uint32_t member_fail_ack[IPC_MAX_PDS];
  uint8_t reserved2[312];
};
static_assert(sizeof(IPCPage) == 4096);
static_assert(offsetof(IPCPage, dg) == 0);
static_assert(offsetof(IPCPage, dg_staged) == 1152);
static_assert(offsetof(IPCPage, req_version) == 2304);
static_assert(offsetof(IPCPage, run_version) == 2312);
static_assert(offsetof(IPCPage, pd_states) == 2320);
static_assert(offsetof(IPCPage, pd_rebuild_pos) == 2448);
static_assert(offsetof(IPCPage, rebuild_pd_list) == 2704);
static_assert(offsetof(IPCPage, progress_pos) == 2736);
static_assert(offsetof(IPCPage, progress_end) == 2744);
static_assert(offsetof(IPCPage, rebuilding_dg_id) == 2752);
static_assert(offsetof(IPCPage, cc_event_flag) == 2754);
static_assert(offsetof(IPCPage, rebuild_pd_nr) == 2756);
static_assert(offsetof(IPCPage, primary_warp_stamp) == 2760);
static_assert(offsetof(IPCPage, secondary_warp_stamp) == 2904);
static_assert(offsetof(IPCPage, primary_block_flag) == 3288);
static_assert(offsetof(IPCPage, secondary_warp_flag) == 3291);
static_assert(offsetof(IPCPage, reserved0) == 3387);
static_assert(offsetof(IPCPage, primary_block_nr) == 3388);
static_assert(offsetof(IPCPage, pd_dma_errors) == 3392);
static_assert(offsetof(IPCPage, gpu_assert) == 3520);
static_assert(offsetof(IPCPage, assert_handled) == 3524);
static_assert(offsetof(IPCPage, reserved1) == 3525);
static_assert(offsetof(IPCPage, member_fail_seq) == 3528);
static_assert(offsetof(IPCPage, member_fail_ack) == 3656);
static_assert(offsetof(IPCPage, reserved2) == 3784);

constexpr uint32_t MEMBER_FAIL_SEQ_MASK = 0x7FFFFFFFu;
constexpr uint32_t MEMBER_FAIL_UNRECORDED = 0x80000000u;

// One NVMe queue-pair descriptor. Doorbell addresses follow the NVMe layout
// relative to a doorbell page: SQ tail at 2*qid*stride, CQ head at (2*qid+1)*stride.
struct NvmeQpDesc {
  uint64_t sq_paddr;
  uint64_t sq_db_gaddr;
  uint64_t sq_db_haddr;
  uint32_t sq_run_idx[2];  // GPU program's running indices; 0 when built
  uint64_t cq_paddr;
  uint64_t cq_db_gaddr;
  uint64_t cq_db_haddr;
  uint32_t cq_run_idx[2];  // GPU program's running indices; 0 when built
  uint64_t sq_gaddr;
  uint64_t sq_haddr;
  uint64_t cq_gaddr;
  uint64_t cq_haddr;
  uint16_t qid;
  uint8_t gpu_private;     // not written when built
  uint8_t built;           // 1 when built; 0xFF in an entry never built
  uint8_t reserved[28];    // not written when built
};
static_assert(sizeof(NvmeQpDesc) == 128);
static_assert(offsetof(NvmeQpDesc, sq_paddr) == 0);
static_assert(offsetof(NvmeQpDesc, sq_db_gaddr) == 8);
static_assert(offsetof(NvmeQpDesc, sq_db_haddr) == 16);
static_assert(offsetof(NvmeQpDesc, sq_run_idx) == 24);
static_assert(offsetof(NvmeQpDesc, cq_paddr) == 32);
static_assert(offsetof(NvmeQpDesc, cq_db_gaddr) == 40);
static_assert(offsetof(NvmeQpDesc, cq_db_haddr) == 48);
static_assert(offsetof(NvmeQpDesc, cq_run_idx) == 56);
static_assert(offsetof(NvmeQpDesc, sq_gaddr) == 64);
static_assert(offsetof(NvmeQpDesc, sq_haddr) == 72);
static_assert(offsetof(NvmeQpDesc, cq_gaddr) == 80);
static_assert(offsetof(NvmeQpDesc, cq_haddr) == 88);
static_assert(offsetof(NvmeQpDesc, qid) == 96);
static_assert(offsetof(NvmeQpDesc, gpu_private) == 98);
static_assert(offsetof(NvmeQpDesc, built) == 99);
static_assert(offsetof(NvmeQpDesc, reserved) == 100);

constexpr int NVME_QP_PD_NR = IPC_MAX_PDS * PD_QUEUE_NR;                 // 2,080
constexpr int NVME_QP_NR = NVME_QP_PD_NR + IPC_MAX_DGS * DG_QUEUE_NR;    // 2,592
constexpr size_t NVME_QPS_BYTES = sizeof(NvmeQpDesc) * NVME_QP_NR;
static_assert(NVME_QPS_BYTES == 0x51000);

constexpr int nvme_qp_pd_index(int inst, int qid) { return inst * PD_QUEUE_NR + qid - 1; }
constexpr int nvme_qp_dg_index(int dg, int qid) { return NVME_QP_PD_NR + dg * DG_QUEUE_NR + qid - 1; }
static_assert(nvme_qp_pd_index(0, 1) == 0);
static_assert(nvme_qp_pd_index(31, 65) == 2079);
static_assert(nvme_qp_dg_index(0, 1) == 2080);
static_assert(nvme_qp_dg_index(3, 128) == 2591);

// Doorbell offsets inside a doorbell page.
constexpr uint64_t nvme_sq_tail_db_offset(int qid, uint32_t stride) { return 2ull * qid * stride; }
constexpr uint64_t nvme_cq_head_db_offset(int qid, uint32_t stride) { return (2ull * qid + 1) * stride; }

// Consistency-check event list: u64 entries, bits 0-55 block offset, 56-63 kind.
constexpr uint32_t CC_EVENT_MAX = 8192;
constexpr size_t CC_EVENT_LIST_BYTES = CC_EVENT_MAX * sizeof(uint64_t);
constexpr uint32_t CCE_FOUND_INCONSISTENT = 1;
constexpr uint32_t CCE_FORCE_RESYNCED = 2;
constexpr uint32_t CCE_REPAIRED = 3;
constexpr uint64_t cc_event_offset(uint64_t ev) { return ev & 0x00FFFFFFFFFFFFFFull; }
constexpr uint32_t cc_event_kind(uint64_t ev) { return static_cast<uint32_t>(ev >> 56); }
constexpr uint64_t cc_event_make(uint32_t kind, uint64_t offset) {
  return (static_cast<uint64_t>(kind & 0xFF) << 56) | cc_event_offset(offset);
}
