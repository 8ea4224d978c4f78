// The emulated controller of one drive the emulated driver holds: an NVMe
// controller over its image, a block device over its disk's image, or a fake
// drive over a sparse image of its own. It serves the drive's I/O queue pairs as
// hardware does, and nothing else.
//
// Queues: qid 1..queues, 1 << queue_len_shift entries each, in the drive's
// preallocated submission and completion pages of DMA memory (the pages the
// service puts into the drive's queue-pair descriptors). Doorbells: SQ tail of
// qid y at 2y strides and CQ head at 2y + 1 strides from the doorbell page,
// which is the register doorbell page with its own stride, or the drive's DMA
// doorbell page with stride 4 while doorbells are forwarded (always for block
// and fake drives).
//
// Commands: Read, Write (FUA honoured), Flush, Write Zeroes and Dataset
// Management deallocate (both punch holes: deallocated blocks read zeros and cost
// no disk space); PRP1/PRP2/PRP lists of 4 KiB pages, every page checked to lie in
// DMA memory before any byte moves. A completion goes into the CQ only while the
// CQ has room (its head doorbell says so); it carries the phase tag, the SQ head
// and the status.
//
// Time-out: a command not completed within `timeout` of its fetch, measured on
// the emulation clock, completes with Command Abort Requested and its pages are
// never touched again. Reset and disable drop every queued and running command
// without a completion; a vanished controller never completes or moves data again,
// and its register doorbell page reads all ones (as a surprise-removed PCIe
// device reads) until it is revived.
//
// Wake-ups: one thread per controller sleeps on one word registered for every
// queue's PD_SUBMIT source (ring both doorbells with wake::ring) and for CLOCK,
// and waits no longer than its next deadline. After posting completions it
// notifies PD_COMPLETE {instance, qid}.
// A ring is first served in the ringer's own thread: when the controller's
// mutex is free (try_lock: a ringer may hold anything, so it never waits for
// it) and no fault is injected and no command is outstanding, the ring fetches,
// executes and completes the queue's new commands before it returns, and posts
// what waited for CQ room; a ring that leaves nothing to do wakes nobody (a
// CQ-head ring with nothing to post). Otherwise the ring wakes the thread, which
// keeps every fault, delay, hold, hang and lost command and every deadline. A
// ring whose new reads and writes move THREAD_BATCH_BYTES or more wakes the
// thread too: the batches one ringer sends to several controllers (a
// rebuild's reads of every member) then move side by side in their threads.
// Smaller ones stay in the ringer's thread, where a hand-off would cost more
// than it overlaps (measured with the engine and rebuild benches: a RAID5
// write's per-member commands of up to 128 KiB lose, a rebuild's 1 MiB
// batches gain).
//
// Thread-safe: one mutex guards the queues, the commands and the faults;
// whoever moves data (the service thread or a ringer) holds it, so after
// reset(), disable() or vanish() return no page is touched.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "kavro/emu/driver/controller_faults.h"
#include "kavro/emu/driver/dma_memory.h"
#include "kavro/emu/driver/nvme_io.h"
#include "kavro/emu/image_file.h"
#include "kavro/emu/wake.h"

namespace kavro::emu {

class NvmeController {
 public:
  static constexpr std::uint32_t MAX_QUEUES = 65;          // queue pages per drive in DMA memory
  static constexpr std::uint32_t MAX_QUEUE_LEN_SHIFT = 9;  // a drive's queue pages hold 512 entries
  static constexpr std::uint32_t FORWARDED_STRIDE = 4;
  // A ring bringing this many bytes of reads and writes leaves them to the thread.
  static constexpr std::uint64_t THREAD_BATCH_BYTES = 1 << 20;

  struct Config {
    std::uint32_t instance = 0;
    std::shared_ptr<ImageFile> image;
    std::uint32_t lba_shift = 9;
    std::uint32_t queues = MAX_QUEUES;
    std::uint32_t queue_len_shift = MAX_QUEUE_LEN_SHIFT;
    std::uint32_t max_transfer = 256 * 1024;  // bytes
    std::uint64_t register_doorbell = 0;      // physical address of its register doorbell page; 0: none
    std::uint32_t register_stride = 4;
    std::chrono::nanoseconds timeout{};
  };

  // Serves from the start (the driver created its queues when it took the
  // drive), its doorbells reading zero.
  NvmeController(DmaMemory& dma, Config config);
  ~NvmeController();
  NvmeController(const NvmeController&) = delete;
  NvmeController& operator=(const NvmeController&) = delete;

  const Config& config() const { return config_; }
  std::uint32_t queue_entries() const { return 1u << config_.queue_len_shift; }
  // Physical addresses of queue qid's pages and of the drive's DMA doorbell page.
  std::uint64_t sq_paddr(std::uint32_t qid) const;
  std::uint64_t cq_paddr(std::uint32_t qid) const;
  std::uint64_t forwarded_doorbell() const;
  // Where the doorbells of qid lie now, by physical address.
  std::uint64_t sq_doorbell_paddr(std::uint32_t qid) const;
  std::uint64_t cq_doorbell_paddr(std::uint32_t qid) const;

  // Doorbell forwarding on or off (the driver's forwarding requests). A drive
  // without register doorbells is always forwarded.
  void set_forwarding(bool on);
  // Controller reset: every command dropped, queues empty, doorbells zero, serving.
  void reset();
  // Disabled: every command dropped, doorbells ignored until the next reset.
  void disable();
  // Hot removal: nothing completes or moves data again, until revive() (the
  // drive arrives again and the driver starts it afresh, as reset()).
  void vanish();
  void revive();
  bool vanished() const;

  // --- fault injection, for tests ---
  void inject(const ControllerFault& fault);
  void clear_faults();
  // Delivers every held completion whose time-out has not passed; how many.
  int release_held();
  // Moves the data of every LOST command and completes it with success, past any
  // deadline: a controller answering after its host gave up. How many.
  int release_late();
  // Inverts `length` bytes of the image at `offset`, behind the controller's back.
  int flip_bytes(std::uint64_t offset, std::uint64_t length);
  // Commands fetched and not yet completed (delayed, held or hung).
  std::size_t outstanding() const;

  // --- command record, for tests that look at what reached the drive ---
  // On: every command fetched from now on is kept as it lay in its queue
  // (the record starts empty); off: nothing more is kept.
  void record_commands(bool on);
  std::vector<nvme::Sqe> recorded() const;

 private:
  struct Segment {
    std::uint64_t paddr;
    std::uint64_t length;
  };
  // A fetched command whose data movement and completion are planned.
  struct Command {
    std::uint32_t qid = 0;
    nvme::Sqe sqe{};
    std::uint64_t offset = 0;  // bytes in the image
    std::uint64_t length = 0;
    std::vector<Segment> segments;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;  // DSM deallocate, bytes
    std::chrono::nanoseconds deadline{};
    ControllerFault::Action wait = ControllerFault::Action::FAIL;  // DELAY, HOLD or HANG while outstanding
    std::chrono::nanoseconds due{};
    std::uint16_t status = 0;  // HOLD: the status it delivers
    bool released = false;     // HOLD: release_held(); LOST: release_late()
  };
  struct Completion {
    std::uint16_t cid;
    std::uint16_t status;
  };
  struct Queue {
    std::uint8_t* sq = nullptr;
    std::uint8_t* cq = nullptr;
    std::uint32_t sq_head = 0;
    std::uint32_t sq_tail = 0;
    std::uint32_t cq_head = 0;
    std::uint32_t cq_tail = 0;
    bool phase = true;
    bool bad_doorbell = false;     // an invalid tail was logged
    std::deque<Completion> ready;  // completions waiting for room in the CQ
  };

  void run();
  // A ring of qid's doorbells, in the ringer's thread: true when it left
  // nothing for the service thread (see the wake-ups above).
  bool serve_rung(std::uint32_t qid);
  // Bytes the reads and writes new in qid's SQ move.
  std::uint64_t batch_bytes_locked(std::uint32_t qid) const;
  // One pass over every queue; true when it did something. `next` gets the
  // earliest deadline still ahead.
  bool serve_locked(std::chrono::nanoseconds& next);
  bool fetch_locked(std::uint32_t qid, std::chrono::nanoseconds now);
  bool post_locked(std::uint32_t qid);
  std::uint16_t plan_locked(Command& c);
  std::uint16_t build_prps_locked(const nvme::Sqe& s, std::uint64_t length, std::vector<Segment>& out);
  std::uint16_t execute_locked(Command& c);
  // The command's PRP segments as buffers in DMA memory, for one vectored transfer.
  const iovec* iovecs_locked(const Command& c);
  void drop_locked(bool zero_doorbells);
  // Fills the register doorbell page with `value` bytes (all ones: the device is gone).
  void fill_register_page_locked(std::uint8_t value);
  std::uint64_t doorbell_paddr(bool forwarded, std::uint32_t qid, bool head) const;
  std::uint32_t* doorbell(bool forwarded, std::uint32_t qid, bool head) const;

  DmaMemory& dma_;
  const Config config_;
  std::uint64_t ns_bytes_ = 0;
  std::vector<iovec> iovecs_;  // the running command's segments, as the image reads and writes them

  mutable std::mutex mu_;
  bool forwarding_ = false;
  bool enabled_ = true;
  bool gone_ = false;
  bool stopping_ = false;
  std::vector<Queue> queues_;  // index qid - 1
  std::list<Command> outstanding_;
  ControllerFaults faults_;
  bool recording_ = false;
  std::vector<nvme::Sqe> record_;

  std::uint32_t word_ = 0;  // the one word the service thread sleeps on
  std::vector<wake::Registration> registrations_;
  std::thread thread_;
};

}  // namespace kavro::emu
