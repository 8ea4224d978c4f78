// Names and fields of NVMe completion statuses, for the engine's member-error
// message (GPU_MSG_PD_ERROR in gpu_messages.cuh).
//
// A completion entry's status half-word: bit 0 phase tag, bits 1-8 SC, 9-11 SCT,
// 12-13 CRD, 14 MORE, 15 DNR. A "status" here is the 11 bits of SCT and SC,
// (SCT << 8) | SC, as nvme_cqe_status extracts them; the helpers named
// nvme_status_* take the raw half-word.
//
// nvme_status_name knows the 93 statuses of NVMe 1.4: generic (SCT 0), command
// specific (1), media and data integrity errors (2) and path related (3), each
// as "NVME_SC_" and its upper-case short name. Anything else, including the
// vendor specific type 7 and values wider than 11 bits, is "Unknown".
#pragma once

#include <cstdint>

#include "gpu_compat.h"

struct NvmeStatusName {
  uint16_t status;  // (SCT << 8) | SC
  const char* name;
};

// In device memory, one copy in the linked image; the names outlive every
// message that points at them.
inline constexpr __device__ NvmeStatusName NVME_STATUS_NAMES[] = {
    // Generic command status
    {0x000, "NVME_SC_SUCCESS"},
    {0x001, "NVME_SC_INVALID_OPCODE"},
    {0x002, "NVME_SC_INVALID_FIELD"},
    {0x003, "NVME_SC_CMDID_CONFLICT"},
    {0x004, "NVME_SC_DATA_XFER_ERROR"},
    {0x005, "NVME_SC_POWER_LOSS"},
    {0x006, "NVME_SC_INTERNAL"},
    {0x007, "NVME_SC_ABORT_REQ"},
    {0x008, "NVME_SC_ABORT_QUEUE"},
    {0x009, "NVME_SC_FUSED_FAIL"},
    {0x00A, "NVME_SC_FUSED_MISSING"},
    {0x00B, "NVME_SC_INVALID_NS"},
    {0x00C, "NVME_SC_CMD_SEQ_ERROR"},
    {0x00D, "NVME_SC_SGL_INVALID_LAST"},
    {0x00E, "NVME_SC_SGL_INVALID_COUNT"},
    {0x00F, "NVME_SC_SGL_INVALID_DATA"},
    {0x010, "NVME_SC_SGL_INVALID_METADATA"},
    {0x011, "NVME_SC_SGL_INVALID_TYPE"},
    {0x012, "NVME_SC_CMB_INVALID_USE"},
    {0x013, "NVME_SC_PRP_INVALID_OFFSET"},
    {0x014, "NVME_SC_ATOMIC_WU_EXCEEDED"},
    {0x015, "NVME_SC_OP_DENIED"},
    {0x016, "NVME_SC_SGL_INVALID_OFFSET"},
    {0x018, "NVME_SC_HOST_ID_INCONSIST"},
    {0x019, "NVME_SC_KA_TIMEOUT_EXPIRED"},
    {0x01A, "NVME_SC_KA_TIMEOUT_INVALID"},
    {0x01B, "NVME_SC_ABORTED_PREEMPT_ABORT"},
    {0x01C, "NVME_SC_SANITIZE_FAILED"},
    {0x01D, "NVME_SC_SANITIZE_IN_PROGRESS"},
    {0x01E, "NVME_SC_SGL_INVALID_GRANULARITY"},
    {0x01F, "NVME_SC_CMD_NOT_SUP_CMB_QUEUE"},
    {0x020, "NVME_SC_NS_WRITE_PROTECTED"},
    {0x021, "NVME_SC_CMD_INTERRUPTED"},
    {0x022, "NVME_SC_TRANSIENT_TR_ERR"},
    {0x080, "NVME_SC_LBA_RANGE"},
    {0x081, "NVME_SC_CAP_EXCEEDED"},
    {0x082, "NVME_SC_NS_NOT_READY"},
    {0x083, "NVME_SC_RESERVATION_CONFLICT"},
    {0x084, "NVME_SC_FORMAT_IN_PROGRESS"},
    // Command specific status
    {0x100, "NVME_SC_CQ_INVALID"},
    {0x101, "NVME_SC_QID_INVALID"},
    {0x102, "NVME_SC_QUEUE_SIZE"},
    {0x103, "NVME_SC_ABORT_LIMIT"},
    {0x105, "NVME_SC_ASYNC_LIMIT"},
    {0x106, "NVME_SC_FIRMWARE_SLOT"},
    {0x107, "NVME_SC_FIRMWARE_IMAGE"},
    {0x108, "NVME_SC_INVALID_VECTOR"},
    {0x109, "NVME_SC_INVALID_LOG_PAGE"},
    {0x10A, "NVME_SC_INVALID_FORMAT"},
    {0x10B, "NVME_SC_FW_NEEDS_CONV_RESET"},
    {0x10C, "NVME_SC_INVALID_QUEUE"},
    {0x10D, "NVME_SC_FEATURE_NOT_SAVEABLE"},
    {0x10E, "NVME_SC_FEATURE_NOT_CHANGEABLE"},
    {0x10F, "NVME_SC_FEATURE_NOT_PER_NS"},
    {0x110, "NVME_SC_FW_NEEDS_SUBSYS_RESET"},
    {0x111, "NVME_SC_FW_NEEDS_RESET"},
    {0x112, "NVME_SC_FW_NEEDS_MAX_TIME"},
    {0x113, "NVME_SC_FW_ACTIVATE_PROHIBITED"},
    {0x114, "NVME_SC_OVERLAPPING_RANGE"},
    {0x115, "NVME_SC_NS_INSUFFICIENT_CAP"},
    {0x116, "NVME_SC_NS_ID_UNAVAILABLE"},
    {0x118, "NVME_SC_NS_ALREADY_ATTACHED"},
    {0x119, "NVME_SC_NS_IS_PRIVATE"},
    {0x11A, "NVME_SC_NS_NOT_ATTACHED"},
    {0x11B, "NVME_SC_THIN_PROV_NOT_SUPP"},
    {0x11C, "NVME_SC_CTRL_LIST_INVALID"},
    {0x11D, "NVME_SC_SELF_TEST_IN_PROGRESS"},
    {0x11E, "NVME_SC_BP_WRITE_PROHIBITED"},
    {0x11F, "NVME_SC_CTRL_ID_INVALID"},
    {0x120, "NVME_SC_SEC_CTRL_STATE_INVALID"},
    {0x121, "NVME_SC_CTRL_RES_NUM_INVALID"},
    {0x122, "NVME_SC_RES_ID_INVALID"},
    {0x123, "NVME_SC_PMR_SAN_PROHIBITED"},
    {0x124, "NVME_SC_ANA_GROUP_ID_INVALID"},
    {0x125, "NVME_SC_ANA_ATTACH_FAILED"},
    {0x180, "NVME_SC_BAD_ATTRIBUTES"},
    {0x181, "NVME_SC_INVALID_PI"},
    {0x182, "NVME_SC_READ_ONLY"},
    // Media and data integrity errors
    {0x280, "NVME_SC_WRITE_FAULT"},
    {0x281, "NVME_SC_READ_ERROR"},
    {0x282, "NVME_SC_GUARD_CHECK"},
    {0x283, "NVME_SC_APPTAG_CHECK"},
    {0x284, "NVME_SC_REFTAG_CHECK"},
    {0x285, "NVME_SC_COMPARE_FAILED"},
    {0x286, "NVME_SC_ACCESS_DENIED"},
    {0x287, "NVME_SC_UNWRITTEN_BLOCK"},
    // Path related status
    {0x300, "NVME_SC_INTERNAL_PATH_ERROR"},
    {0x301, "NVME_SC_ANA_PERSISTENT_LOSS"},
    {0x302, "NVME_SC_ANA_INACCESSIBLE"},
    {0x303, "NVME_SC_ANA_TRANSITION"},
    {0x360, "NVME_SC_CTRL_PATH_ERROR"},
    {0x370, "NVME_SC_HOST_PATH_ERROR"},
    {0x371, "NVME_SC_CMD_ABORTED_BY_HOST"},
};

inline constexpr __device__ char NVME_STATUS_UNKNOWN[] = "Unknown";

// A linear search: the table is small and only an error path asks.
__device__ inline const char* nvme_status_name(uint16_t status) {
  for (const NvmeStatusName& e : NVME_STATUS_NAMES)
    if (e.status == status) return e.name;
  return NVME_STATUS_UNKNOWN;
}

__device__ __forceinline__ uint16_t nvme_cqe_status(uint16_t cqe_status_field) {
  return static_cast<uint16_t>((cqe_status_field >> 1) & 0x7FF);
}
__device__ __forceinline__ int nvme_status_crd(uint16_t cqe_status_field) { return (cqe_status_field >> 12) & 0x3; }
__device__ __forceinline__ bool nvme_status_more(uint16_t cqe_status_field) { return (cqe_status_field >> 14) & 0x1; }
__device__ __forceinline__ bool nvme_status_dnr(uint16_t cqe_status_field) { return (cqe_status_field >> 15) & 0x1; }

// The status part of GPU_MSG_PD_ERROR: "%s(CRD=%d)%s%s" takes name, crd, more, dnr.
struct NvmeStatusPrintArgs {
  const char* name;
  int crd;
  const char* more;  // "(MORE)" or ""
  const char* dnr;   // "(DNR)" or ""
};

__device__ inline NvmeStatusPrintArgs nvme_status_print_args(uint16_t cqe_status_field) {
  return {nvme_status_name(nvme_cqe_status(cqe_status_field)), nvme_status_crd(cqe_status_field),
          nvme_status_more(cqe_status_field) ? "(MORE)" : "", nvme_status_dnr(cqe_status_field) ? "(DNR)" : ""};
}
