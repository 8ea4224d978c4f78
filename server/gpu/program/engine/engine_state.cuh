// The engine's working state and where it lives among the program's device
// variables (their names and sizes are fixed; the layout inside them is ours).
//
//   raid_cmd_pool   RaidCmd[4096]: drive-group commands being served.
//   raid_pool_idx   free stacks of RaidCmd indices, one slice per shard.
//   raid_pool_used  RaidCmds in use, for the diagnostic report.
//   raid_comp_idx   MemberCmd[]: commands on the members' queues.
//   wdp_rcmd_idx    free stacks of MemberCmd indices, one slice per shard.
//   pd_prplst_addrs physical address of the GPU-pool page of each MemberCmd
//                   (its PRP list, or the range of a deallocation).
//   sq_head_bitmask ShardState[]: per shard counters and its wake word.
//   rcmd_lock_state the block-range lock table.
//   failed_pd_mask, pd_inst_map  members the engine failed (see member_health.cuh).
//   rebuild_scmd_pending_cntr  media errors of each member (by driver instance),
//                   kept across launches (see member_io.cuh).
//   warp_sync_state the launch plan the leader warp publishes (see below).
//
// A shard is one primary warp that serves a share of the drive-group queues and
// owns queue qid = shard + 1 of every member, so no two warps ever touch one
// queue and nothing on the I/O path waits for another warp.
#pragma once

#include <cstdint>

#include "kavro/gpu/engine_budget.h"  // shard counts, pool shares, step limits
#include "nvme_defs.cuh"

constexpr uint32_t RCMD_NR = 4096;
constexpr uint32_t RCMD_BYTES = 1028;
constexpr uint32_t MCMD_BYTES = 64;
constexpr uint32_t RCMD_MAX_LOCKS = 64;
constexpr uint32_t DG_QUEUE_ENTRIES = 1024;
constexpr uint32_t PD_QUEUE_MAX_ENTRIES = 512;
constexpr uint32_t LOCK_SPAN_BLOCKS = 16;       // member blocks under one lock key
constexpr uint32_t LOCK_SLOTS = 4194304;
// Media errors a member may return before it counts as failing; the count is
// the member's, across launches, foreground and background alike.
constexpr uint32_t MEDIA_ERRORS_TO_FAIL = 8;
// Longest sleep of a warp: how soon a stop or a stamp is seen.
constexpr uint32_t IDLE_WAIT_NS = 100000000;
// Longest sleep of a warp that the service wakes when it writes the IPC page;
// also how often an idle warp answers its heartbeat stamp (it has 3 s).
constexpr uint32_t IDLE_PAGE_WAIT_NS = 1000000000;
// Longest sleep of a parked warp (serve_idle): its grid's keeper answers its
// stamp meanwhile and wakes it at a stop, so this only bounds a lost wake-up.
constexpr uint32_t PARKED_WAIT_MS = 30000;

constexpr uint32_t PDS_FAILED_VALUE = 3;

// RC_HELD: finished, its completion waits until the member failures it
// depends on are on record (member_io.cuh).
enum RcmdState : uint8_t { RC_FREE = 0, RC_LOCKING, RC_RUNNING, RC_DONE, RC_WAIT_PAGES, RC_WAIT_MCMDS, RC_HELD };

// One drive-group command.
struct RaidCmd {
  uint8_t state;
  uint8_t dg;
  uint8_t opcode;
  uint8_t fua;
  uint16_t qid;
  uint16_t cid;
  uint64_t slba;        // of the command, group blocks
  uint32_t nblocks;
  uint32_t pending;     // member commands not yet completed
  uint64_t prp1;
  uint64_t prp2;
  uint64_t prp_list;    // the program's pointer to the PRP list, or to the deallocation ranges
  uint64_t step_lba;    // the part being worked on (Write Zeroes and deallocation go in steps)
  uint32_t step_blocks;
  uint32_t dsm_range;   // next range of a deallocation
  uint32_t dsm_ranges;
  uint32_t issued_slots;  // members written by the current step
  uint32_t failed_slots;  // members whose command of the current step failed
  uint16_t status;
  uint16_t lock_nr;
  uint16_t locks_held;
  uint8_t phase;        // parity modes: the round the step is in
  uint8_t job_nr;       // parity modes: stripes of the step (ParityJob)
  uint32_t page_base;   // parity modes: the step's buffer pages (shard page index)
  uint32_t page_nr;
  uint32_t locks[RCMD_MAX_LOCKS];  // lock slots, ascending
  uint32_t touched_slots;  // writes: the members its steps were to write, usable or not
  uint32_t hold_order;     // RC_HELD: completions go out in this order
  uint32_t unposted_ms;    // RC_DONE: since when its completion waits for room in the CQ
  uint32_t fetched_ms;    // when it was fetched (gpu_now_ms)
  uint8_t wait_reported;  // its long wait is in the printf ring already
};
static_assert(sizeof(RaidCmd) <= RCMD_BYTES);

// MC_ABANDONED: sent to a member the engine gave up on; it keeps its pages
// until the member-failure handler has disabled that controller.
enum McmdState : uint8_t { MC_FREE = 0, MC_LOCKING, MC_PENDING, MC_INFLIGHT, MC_ABANDONED };
enum McmdPurpose : uint8_t { MP_NORMAL = 0, MP_RECOVER_READ, MP_REWRITE };

// One command on a member's queue, for a part of a RaidCmd.
struct MemberCmd {
  uint32_t rcmd;
  uint8_t state;
  uint8_t opcode;
  uint8_t slot;       // member index in the group
  uint8_t inst;       // its driver instance
  uint64_t mblock;    // member block (4 KiB)
  uint16_t blocks;
  uint16_t first_page;   // data pages: the RaidCmd's pages first, first + stride, ...
  uint16_t page_stride;
  uint8_t purpose;
  uint8_t fua;
  uint16_t status;
  uint8_t bad_slot;      // recovery: the member whose read failed
  uint8_t bad_media;     // recovery: it failed with a media error (rewrite it)
  uint32_t tried_slots;  // recovery: members read so far
  uint8_t lock_nr;
  uint8_t locks_held;
  uint8_t abandoned_gone;  // MC_ABANDONED: its member vanished (else it stopped answering)
  uint8_t reserved;
  uint32_t locks[3];
  uint64_t prp1;         // with a prebuilt PRP list (parity modes): the first page
  uint8_t prebuilt;      // the PRP list is already in the command's own page
  uint8_t reserved2[3];
  uint32_t sent_ms;      // MC_INFLIGHT: when it went onto the member's queue (gpu_now_ms)
};
static_assert(sizeof(MemberCmd) == MCMD_BYTES);

// A loop's view of whether the members it sends to still answer (member_io.cuh).
struct MemberWatch {
  uint32_t suspects;
  uint16_t answers[IPC_MAX_PDS];  // completions reaped, by driver instance (wrapping)
  uint16_t seen[IPC_MAX_PDS];     // answers when last looked at as a suspect
};

// Per shard bookkeeping.
struct ShardState {
  uint32_t word;         // the shard's wake word
  uint32_t rcmd_base, rcmd_nr, rcmd_free;
  uint32_t mcmd_base, mcmd_nr, mcmd_free;
  uint32_t rcmd_active;  // RaidCmds not free
  uint32_t locking_nr;   // RaidCmds and MemberCmds waiting for locks
  uint32_t pending_nr;   // MemberCmds waiting for room in a queue
  uint32_t unposted_nr;  // RaidCmds done whose completion waits for room
  uint32_t waiting_nr;   // RaidCmds waiting for buffer pages or member commands
  uint32_t abandoned_nr; // MemberCmds in MC_ABANDONED
  uint32_t held_nr;      // RaidCmds in RC_HELD
  uint32_t hold_next;    // the next hold_order to give
  uint32_t checked_ms;   // when the members were last checked for answers (member_io.cuh)
  MemberWatch watch;
  uint16_t inflight[IPC_MAX_PDS];
  uint32_t page_first;   // the shard's buffer pages: GPU-pool pages [page_first, page_first + page_count)
  uint32_t page_count;
  uint64_t page_used[64];  // a bit per buffer page
  uint32_t waits_checked_ms;  // when its commands were last checked for long waits
};

// The launch plan (warp_sync_state): written by the leader warp before it
// raises PLAN_READY, read by every shard after.
constexpr uint32_t PLAN_READY = 0;     // 1 once the plan below holds
constexpr uint32_t PLAN_SHARDS = 1;    // number of shards
constexpr uint32_t PLAN_PD_QUEUES = 2; // queues every member in use has
constexpr uint32_t PLAN_STOPPED = 3;   // 1 once the program has stopped for good (assert)
// PLAN_GROUP_STEP + dg: the size of a step of group dg (group_step_size:
// stripes of a parity step, group blocks for the other modes), 0 when the
// shards' budget cannot serve the group at all.
constexpr uint32_t PLAN_GROUP_STEP = 4;
// Parked idle warps (gpu_queue.cu's serve_idle), a bit per warp in its grid's
// order: two words for the primary grid's 36 warps, three for the secondary's 96.
constexpr uint32_t PARKED_PRIMARY = PLAN_GROUP_STEP + IPC_MAX_DGS;
constexpr uint32_t PARKED_SECONDARY = PARKED_PRIMARY + 2;
static_assert(IPC_PRIMARY_MAX_BLOCKS * IPC_PRIMARY_WARPS <= 2 * 32 &&
              IPC_SECONDARY_BLOCKS * IPC_SECONDARY_WARPS <= 3 * 32 && PARKED_SECONDARY + 3 <= 24,
              "the parked masks fit in warp_sync_state");
