// The engine's working state: the types it keeps in the program's device
// variables (device_vars.cuh says which variable holds which, and checks that
// each fits) and the limits they are sized by.
//
// A shard is one primary warp that serves a share of the drive-group queues and
// owns queue qid = shard + 1 of every member, so no two warps ever touch one
// queue and nothing on the I/O path waits for another warp.
#pragma once

#include <cstdint>

#include "kavro/gpu/engine_budget.h"  // shard counts, pool shares, step limits
#include "kavro/gpu/ipc_layout.h"
#include "nvme_defs.cuh"

constexpr uint32_t RCMD_NR = 4096;
constexpr uint32_t RCMD_STRIDE = 1024;  // a RaidCmd's place in raid_cmd_pool
constexpr uint32_t MCMD_BYTES = 64;   // a MemberCmd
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
// Longest sleep of a parked warp (warp_life.cuh's serve_idle): its grid's
// keeper answers its stamp meanwhile and wakes it at a stop, so this only
// bounds a lost wake-up.
constexpr uint32_t PARKED_WAIT_MS = 30000;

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
  uint8_t page_stride;    // parity modes: buffer pages a stripe of the step takes
};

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

// A loop's view of whether the members it sends to still answer (member_io.cuh).
struct MemberWatch {
  uint32_t suspects;
  uint16_t answers[IPC_MAX_PDS];  // completions reaped, by driver instance (wrapping)
  uint16_t seen[IPC_MAX_PDS];     // answers when last looked at as a suspect
  uint32_t since_ms[IPC_MAX_PDS]; // when it became a suspect, or last answered as one (gpu_now_ms)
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
// raises `ready`, read by every warp after; one GroupView a group id.
struct LaunchPlan {
  uint32_t ready;      // non-zero once the rest holds (a wake-up may count it on)
  uint32_t shards;     // number of shards
  uint32_t pd_queues;  // queues every member in use has
  uint32_t stopped;    // 1 once the program has stopped for good (assert)
  GroupView groups[IPC_MAX_DGS];
};

// ---- parity steps (raid_parity.cuh)

enum ParityMode : uint8_t { PJ_READ_DIRECT, PJ_READ_RECON, PJ_FULL, PJ_RMW, PJ_RCW, PJ_RECON_WRITE };
enum ParityPhase : uint8_t { PP_READ = 0, PP_WRITE };

// One stripe of a step (PARITY_STEP_STRIPES per RaidCmd).
struct ParityJob {
  uint64_t stripe;
  uint8_t first;     // data roles [first, last] are the command's
  uint8_t last;
  uint8_t mode;
  uint8_t reserved;
  uint32_t lost;     // roles that cannot be read (member unusable, read failed)
  uint32_t rewrite;  // roles with a media error on a usable member
  uint32_t in_dg;    // roles whose content is in the driver's page
  uint32_t in_buf;   // roles whose content is in the job's buffer page
  uint32_t issued;   // roles with a member command of the current round
  uint32_t to_dg;    // roles whose read of this round lands in the driver's page
  uint32_t wfail;    // roles whose write failed
};

// ---- the background job (background.cuh)

constexpr uint32_t BG_STEP_BLOCKS = 256;  // 1 MiB of a member a step (half each when two are in flight)
constexpr uint32_t BG_CHUNK = MEMBER_CMD_MAX_BLOCKS;
constexpr uint32_t BG_MAX_CHUNKS = 256;
constexpr uint32_t BG_CMD_MAX = 1024;
// A batch takes one half of the command table, so the writes of the step
// before can still be in flight in the other half.
constexpr uint32_t BG_BATCH_MAX = BG_CMD_MAX / 2;
constexpr uint32_t BG_FINDINGS_MAX = 512;
constexpr uint32_t BG_MAX_LOCKS = BG_STEP_BLOCKS;  // a parity step locks each of its stripes

enum BgKind : uint32_t { BG_NONE = 0, BG_REBUILD, BG_RESYNC, BG_ZERO, BG_CHECK };

struct BgCmd {
  uint64_t mblock;
  uint32_t first_page;  // data page index, or BG_ZERO_PAGE
  uint16_t blocks;
  uint16_t status;
  uint8_t slot;
  uint8_t inst;
  uint8_t opcode;
  uint8_t done;
  uint8_t vanished;
  uint8_t reserved[3];
  uint32_t sent_ms;  // when it went onto the member's queue (gpu_now_ms)
};

struct BgJob {
  uint32_t kind;
  uint32_t dg;
  uint32_t n, width, copies;  // width: columns, or data blocks a stripe; copies 0: a parity group
  uint32_t cc_policy;
  uint32_t half_units;    // progress in half member sectors
  uint32_t targets;       // rebuild: the slots of this pass
  uint64_t start_block;   // member blocks
  uint64_t end_block;
  uint64_t end_units;
  uint64_t page_base;     // first GPU-pool page index of the job's buffers
  uint32_t data_pages;
  uint32_t step_blocks;
  uint32_t qid;           // the members' background queue
  uint32_t word;          // wake word
  uint32_t stopping;
  uint32_t rung;          // members whose SQ doorbell is due
  uint32_t first;         // the current batch's first command: 0 or BG_BATCH_MAX
  uint32_t cmd_nr;        // end of the current batch
  uint32_t active;        // of them, not completed
  uint16_t inflight[IPC_MAX_PDS];
  MemberWatch watch;
  uint32_t lock_nr;
  uint32_t locks_held;
  uint32_t locks[BG_MAX_LOCKS];
  // Write-behind (rebuild, resync): a step's writes may stay in flight while
  // the next step reads into the other buffer set. They keep their locks,
  // and their step's end is published only once they have all completed.
  uint32_t pipelined;     // two buffer sets of `region` pages
  uint32_t region;
  uint32_t pages0;        // first data page of the current step's set
  uint32_t pend;          // writes in flight from the step before
  uint32_t pend_lo, pend_hi;  // their commands
  uint32_t pend_targets;  // rebuild: the slots they must reach
  uint32_t pend_failed;   // slots whose writes failed before they went out
  uint32_t pend_lock_nr;
  uint32_t pend_locks_held;
  uint32_t halt;          // they reached no member of the pass: the job stops
  uint64_t pend_publish;  // position their completion publishes (UINT64_MAX: none)
  uint32_t pend_locks[BG_MAX_LOCKS];
  uint32_t finding_nr;
  uint64_t findings[BG_FINDINGS_MAX];
  BgCmd cmds[BG_CMD_MAX];
  // A parity step's stripes, a bit per member slot: blocks that could not be
  // read, of them the media errors, and the blocks to write.
  uint32_t lost[BG_STEP_BLOCKS];
  uint32_t media[BG_STEP_BLOCKS];
  uint32_t writes[BG_STEP_BLOCKS];
};
