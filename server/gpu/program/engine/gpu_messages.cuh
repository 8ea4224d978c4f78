// The GPU program's message texts for the printf ring. The service writes them
// into its log as its supervision reads the ring, and after an assert; tools
// that read those logs match them, so they stay exactly as they are, line ends
// included.
//
// Inline device variables: one copy in the linked image however many units
// include this, and the texts lie in device memory where ring_printf reads them.
#pragma once

#include "gpu_compat.h"

// block, thread, assert code, gpu_assert count
inline constexpr __device__ char GPU_MSG_ASSERT[] = "Assert[%u,%u]: %d cnt=%u\n";
inline constexpr __device__ char GPU_MSG_ASSERT_NO_NEWLINE[] = "Assert[%u,%u]: %d cnt=%u";

inline constexpr __device__ char GPU_MSG_QUEUE_FULL[] =
    "Queue full submit_nr=%u, free_number=%u, sq_tail=%u, sq_head=%u\n";

// block, thread, PD, then the arguments of nvme_status_print_args (nvme_status.cuh), command index
inline constexpr __device__ char GPU_MSG_PD_ERROR[] =
    "[%u,%u]: PD%d returned error: Status Code=%s(CRD=%d)%s%s rcmdidx=%u\n";

inline constexpr __device__ char GPU_MSG_PD_QUEUE[] = "[%u,%u]: phy_qid=%u, pd_qmask=%x, PoolQID=%u, pd_submit_cnt=%u\n";

inline constexpr __device__ char GPU_MSG_PD_SQE[] =
    "[%u,%u]: SQE_Pos=%u, SQE0=%x, nsid=%u, mptr=%llx, prp1=%llx, prp2=%llx, off=%llx lbanr=%u\n";

inline constexpr __device__ char GPU_MSG_WRONG_PD_IO_STAT[] = "[%u,%u]: wrong PD IO stat\n";

inline constexpr __device__ char GPU_MSG_PD_MASKS[] =
    "[%u,%u]: qbit=%08x, pending_bits=%08x, error_mask=%08x, failed_pd_mask=%08x\n";

inline constexpr __device__ char GPU_MSG_UNEXPECTED_RSTATE[] = "[%u,%u]: Not expecting rstate=%u, qbit=%08x\n";

// block, thread, group, command id, queue, seconds since its fetch, what it waits for
inline constexpr __device__ char GPU_MSG_DG_CMD_WAITED[] = "[%u,%u]: DG%u cid=%u qid=%u waiting %u s for %s\n";
