/*
 * Emulates an NVMe controller whose queues and doorbells live in DMA memory and whose namespace is
 * an image file. A ring is served either in the ringer's own thread through serve_rung or by the
 * controller's thread in run, both under mu_. Entries pass from fetch_locked through plan_locked's
 * checks and execute_locked's image I/O into a queue's ready list, from which post_locked writes
 * completions. Commands caught by an injected fault may instead wait in outstanding_ until
 * serve_locked finishes them. Methods ending in _locked need mu_ held by the caller.
 */
#include "kavro/emu/driver/nvme_controller.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstring>

#include "kavro/emu/emu_clock.h"

namespace kavro::emu {

using namespace nvme;
using std::chrono::nanoseconds;

namespace {

// A drive's regions in the preallocated memory, as the service's DMA address
// table numbers them: 65 submission then 65 completion pages per driver
// instance, then one doorbell page per instance.
constexpr std::size_t PD_SQ_REGION = 1024;
// Queue ids start at 1, so slot 0 of each queue region has no queue. With 65 pages per instance
// the last completion page is 3104 + 31 * 65 + 65 = 5184, just below the doorbell pages.
constexpr std::size_t PD_CQ_REGION = 3104;
constexpr std::size_t PD_DOORBELL_REGION = 5185;
constexpr std::uint32_t INSTANCES = 32;

constexpr nanoseconds NO_DEADLINE = nanoseconds::max();

NvmeController::Config checked(NvmeController::Config c) {
  c.queues = std::min(c.queues, NvmeController::MAX_QUEUES);
  c.queue_len_shift = std::min(c.queue_len_shift, NvmeController::MAX_QUEUE_LEN_SHIFT);
  if (c.instance >= INSTANCES) c.queues = 0;  // no queue pages of its own: serves nothing
  return c;
}

// The acquire load makes submission entries visible that the host stored before a release store of
// the doorbell. The const_cast is needed because atomic_ref takes a non-const object here.
std::uint32_t load(const std::uint32_t* word) {
  return std::atomic_ref<std::uint32_t>(*const_cast<std::uint32_t*>(word)).load(std::memory_order_acquire);
}

}  // namespace

// Queue views, indices and doorbells are set up before the registrations, since a ring may call
// serve_rung as soon as one exists. The thread starts last.
NvmeController::NvmeController(DmaMemory& dma, Config config) : dma_(dma), config_(checked(std::move(config))) {
  // Drops a partial block at the end of the image: 1000 bytes with a shift of 9 give 512.
  if (config_.image) ns_bytes_ = config_.image->size() >> config_.lba_shift << config_.lba_shift;
  // One extra slot, because a transfer that starts inside a page touches one page more than its
  // length suggests.
  iovecs_.reserve(config_.max_transfer / MEMORY_PAGE + 1);
  forwarding_ = config_.register_doorbell == 0;
  queues_.resize(config_.queues);
  const std::uint32_t n = queue_entries();
  for (std::uint32_t qid = 1; qid <= config_.queues; ++qid) {
    Queue& q = queues_[qid - 1];
    q.sq = static_cast<std::uint8_t*>(dma_.view(sq_paddr(qid), std::uint64_t{n} * SQE_BYTES));
    q.cq = static_cast<std::uint8_t*>(dma_.view(cq_paddr(qid), std::uint64_t{n} * CQE_BYTES));
  }
  {
    // An enabled controller's doorbells read zero, whatever an earlier holder of
    // the instance left in the forwarding page.
    std::scoped_lock lock(mu_);
    drop_locked(true);
  }
  for (std::uint32_t qid = 1; qid <= config_.queues; ++qid)
    registrations_.emplace_back(wake::Source{wake::SourceKind::PD_SUBMIT, config_.instance, qid}, &word_,
                                [this, qid] { return serve_rung(qid); });
  // Deadlines are times on the emulated clock, so the thread listens to that source as well; it
  // has no callback to serve in the ringer's thread.
  registrations_.emplace_back(wake::Source{wake::SourceKind::CLOCK}, &word_);
  thread_ = std::thread([this] { run(); });
}

// stopping_ is set under mu_ before the wake-up, so run sees it on its next pass and the join can
// finish.
NvmeController::~NvmeController() {
  registrations_.clear();  // no ringer serves in its own thread from here on
  {
    std::scoped_lock lock(mu_);
    stopping_ = true;
  }
  wake::notify_all(&word_);
  thread_.join();
}

std::uint64_t NvmeController::sq_paddr(std::uint32_t qid) const {
  return dma_.prealloc().paddr[PD_SQ_REGION + config_.instance * MAX_QUEUES + qid];
}

std::uint64_t NvmeController::cq_paddr(std::uint32_t qid) const {
  return dma_.prealloc().paddr[PD_CQ_REGION + config_.instance * MAX_QUEUES + qid];
}

std::uint64_t NvmeController::forwarded_doorbell() const {
  return dma_.prealloc().paddr[PD_DOORBELL_REGION + config_.instance];
}

std::uint64_t NvmeController::sq_doorbell_paddr(std::uint32_t qid) const {
  std::scoped_lock lock(mu_);
  return doorbell_paddr(forwarding_, qid, false);
}

std::uint64_t NvmeController::cq_doorbell_paddr(std::uint32_t qid) const {
  std::scoped_lock lock(mu_);
  return doorbell_paddr(forwarding_, qid, true);
}

// Tail and head doorbells alternate: with a stride of 8, the head of queue 3 is at page + (2 * 3 +
// 1) * 8 = page + 56. Zero means there is no such doorbell page, which doorbell() turns into
// nullptr.
std::uint64_t NvmeController::doorbell_paddr(bool forwarded, std::uint32_t qid, bool head) const {
  const std::uint64_t page = forwarded ? forwarded_doorbell() : config_.register_doorbell;
  const std::uint64_t stride = forwarded ? FORWARDED_STRIDE : config_.register_stride;
  return page == 0 ? 0 : page + (2 * qid + (head ? 1 : 0)) * stride;
}

std::uint32_t* NvmeController::doorbell(bool forwarded, std::uint32_t qid, bool head) const {
  const std::uint64_t paddr = doorbell_paddr(forwarded, qid, head);
  return paddr == 0 ? nullptr : static_cast<std::uint32_t*>(dma_.view(paddr, 4));
}

void NvmeController::set_forwarding(bool on) {
  std::scoped_lock lock(mu_);
  // Without a register page the forwarding page is the sole doorbell, so it cannot be switched
  // off.
  forwarding_ = on || config_.register_doorbell == 0;
}

// Forgets outstanding commands without posting completions for them. The phase starts at true, so
// that an entry in a zeroed completion queue does not look posted.
void NvmeController::drop_locked(bool zero_doorbells) {
  outstanding_.clear();
  for (auto& q : queues_) {
    q.sq_head = q.sq_tail = q.cq_head = q.cq_tail = 0;
    q.phase = true;
    q.ready.clear();
    q.bad_doorbell = false;
  }
  // Indices restart at zero, so a doorbell left nonzero would make an enabled controller fetch old
  // entries. Callers that pass false also stop serving, through enabled_ or gone_.
  if (!zero_doorbells) return;
  // Doorbell registers read zero after a reset; the forwarding page stands in for them.
  for (bool forwarded : {false, true})
    for (std::uint32_t qid = 1; qid <= config_.queues; ++qid)
      for (bool head : {false, true})
        if (auto* db = doorbell(forwarded, qid, head)) std::atomic_ref<std::uint32_t>(*db).store(0);
}

void NvmeController::reset() {
  std::scoped_lock lock(mu_);
  drop_locked(true);
  enabled_ = true;
}

void NvmeController::disable() {
  std::scoped_lock lock(mu_);
  drop_locked(false);
  enabled_ = false;
}

void NvmeController::fill_register_page_locked(std::uint8_t value) {
  if (config_.register_doorbell == 0) return;
  if (void* page = dma_.view(config_.register_doorbell, DmaMemory::PAGE)) std::memset(page, value, DmaMemory::PAGE);
}

// Fills the register page with ones, as reads from a PCI device that has left the bus return. The
// forwarding page keeps its contents until revive.
void NvmeController::vanish() {
  std::scoped_lock lock(mu_);
  drop_locked(false);
  gone_ = true;
  fill_register_page_locked(0xFF);
}

// Clears the whole register page, then the doorbells of both pages, before serving resumes; also
// enables a controller that was disabled when it vanished.
void NvmeController::revive() {
  std::scoped_lock lock(mu_);
  fill_register_page_locked(0);
  drop_locked(true);
  gone_ = false;
  enabled_ = true;
}

bool NvmeController::vanished() const {
  std::scoped_lock lock(mu_);
  return gone_;
}

void NvmeController::inject(const ControllerFault& fault) {
  std::scoped_lock lock(mu_);
  faults_.add(fault);
}

// Switching on starts an empty record; switching off keeps what was gathered, for recorded() to
// copy.
void NvmeController::record_commands(bool on) {
  std::scoped_lock lock(mu_);
  recording_ = on;
  if (on) record_.clear();
}

std::vector<nvme::Sqe> NvmeController::recorded() const {
  std::scoped_lock lock(mu_);
  return record_;
}

void NvmeController::clear_faults() {
  std::scoped_lock lock(mu_);
  faults_.clear();
}

// A held command was executed when fetched, so this merely lets its stored status be posted.
// Commands at or past their deadline are skipped and not counted, as they are due to be aborted.
int NvmeController::release_held() {
  int n = 0;
  {
    std::scoped_lock lock(mu_);
    const nanoseconds now = clock::now();
    for (auto& c : outstanding_) {
      if (c.wait != ControllerFault::Action::HOLD || c.released || now >= c.deadline) continue;
      c.released = true;
      ++n;
    }
  }
  if (n > 0) wake::notify_all(&word_);
  return n;
}

// Lost commands have no deadline here: serve_locked keeps them until this call and executes them
// then, so their data moves late.
int NvmeController::release_late() {
  int n = 0;
  {
    std::scoped_lock lock(mu_);
    for (auto& c : outstanding_) {
      if (c.wait != ControllerFault::Action::LOST || c.released) continue;
      c.released = true;
      ++n;
    }
  }
  if (n > 0) wake::notify_all(&word_);
  return n;
}

// Inverts every byte of the range directly in the image, without a command; a second call restores
// the bytes. Returns -19 (ENODEV) without an image, otherwise the image's own result.
int NvmeController::flip_bytes(std::uint64_t offset, std::uint64_t length) {
  if (!config_.image) return -19;
  std::vector<std::uint8_t> bytes(length);
  if (int rc = config_.image->read(offset, bytes.data(), length); rc != 0) return rc;
  for (auto& b : bytes) b = static_cast<std::uint8_t>(~b);
  return config_.image->write(offset, bytes.data(), length);
}

std::size_t NvmeController::outstanding() const {
  std::scoped_lock lock(mu_);
  return outstanding_.size();
}

void NvmeController::run() {
  for (;;) {
    // Read the word before looking for work: a ring after the look bumps it and
    // the wait returns at once, so no ring is lost.
    const std::uint32_t seen = load(&word_);
    nanoseconds next = NO_DEADLINE;
    {
      std::scoped_lock lock(mu_);
      if (stopping_) return;
      // Progress leads to another look instead of a wait, with mu_ released in between so that
      // other callers get a turn.
      if (serve_locked(next)) continue;
    }
    // next holds the earliest deadline among outstanding commands; with none, -1 is passed in
    // place of a timeout.
    wake::wait(&word_, seen, next == NO_DEADLINE ? nanoseconds(-1) : clock::until_deadline(next));
  }
}

// Returns true when the ring needs nothing more from the thread, and false when the thread must be
// woken to look at the queue itself.
bool NvmeController::serve_rung(std::uint32_t qid) {
  // Never wait for the mutex here: the ringer may be anyone, holding anything.
  // A busy controller is served by its thread, which looks again once woken.
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  if (stopping_ || !enabled_ || gone_ || !config_.image) return true;  // the thread would do nothing either
  Queue& q = queues_[qid - 1];
  if (!faults_.empty() || !outstanding_.empty()) {
    // Faults and the commands they keep (delayed, held, hung, lost) belong to
    // the thread and its deadlines: wake it only when this queue has work.
    const std::uint32_t* db = doorbell(forwarding_, qid, false);
    return q.ready.empty() && !(db && load(db) != q.sq_tail);
  }
  // A large batch is the thread's: executed here, the batches one ringer
  // sends to several members (a rebuild's reads of every member) would move
  // one after the other in its thread; the members' own threads move them
  // side by side, which outweighs the wake-up.
  if (batch_bytes_locked(qid) >= THREAD_BATCH_BYTES) return false;
  // Idle and without faults: every command fetched here is executed and
  // completed here, before the ring returns.
  fetch_locked(qid, clock::now());
  // Entries may still be left in ready after this if the completion queue is full.
  if (!q.ready.empty()) post_locked(qid);
  return true;
}

// Adds up the data of reads and writes between sq_head and the doorbell without consuming them, so
// fetch_locked sees the same entries again. Two reads of 8 blocks with a shift of 9 count as 8192
// bytes.
std::uint64_t NvmeController::batch_bytes_locked(std::uint32_t qid) const {
  const Queue& q = queues_[qid - 1];
  const std::uint32_t* db = doorbell(forwarding_, qid, false);
  if (!q.sq || !db) return 0;
  const std::uint32_t n = queue_entries();
  const std::uint32_t tail = load(db);
  if (tail >= n) return 0;  // fetch_locked reports it
  std::uint64_t bytes = 0;
  for (std::uint32_t i = q.sq_head; i != tail; i = (i + 1) % n) {
    Sqe s;
    std::memcpy(&s, q.sq + std::size_t{i} * SQE_BYTES, SQE_BYTES);
    if (s.opcode == OP_READ || s.opcode == OP_WRITE) bytes += std::uint64_t{s.blocks()} << config_.lba_shift;
  }
  return bytes;
}

// Settles outstanding commands first, then fetches and posts for each queue. Returns whether
// anything moved, and lowers next to the earliest time at which a waiting command needs attention.
bool NvmeController::serve_locked(nanoseconds& next) {
  if (!enabled_ || gone_ || !config_.image) return false;
  const nanoseconds now = clock::now();
  bool progress = false;
  for (auto it = outstanding_.begin(); it != outstanding_.end();) {
    Command& c = *it;
    // A delay counts only if it ends by the deadline: due at 5 with a deadline of 10 executes at
    // 5, while due at 15 is aborted at 10 and never executed.
    const bool delay_due = c.wait == ControllerFault::Action::DELAY && c.due <= c.deadline && now >= c.due;
    std::uint16_t status;
    if (delay_due) {
      status = execute_locked(c);
    } else if (c.wait == ControllerFault::Action::HOLD && c.released) {
      // Tested before the deadline, so a command released in time completes with its stored status
      // even if the thread gets here late.
      status = c.status;
    } else if (c.wait == ControllerFault::Action::LOST) {
      if (!c.released) {
        ++it;
        continue;
      }
      status = execute_locked(c);
    } else if (now >= c.deadline) {
      status = SC_ABORT_REQUESTED;  // its pages are never touched again
    } else {
      // Reached by delayed, held and hung commands that are not yet due. Lost ones skip this, so
      // they never set a wake-up time.
      next = std::min(next, c.wait == ControllerFault::Action::DELAY ? std::min(c.due, c.deadline) : c.deadline);
      ++it;
      continue;
    }
    queues_[c.qid - 1].ready.push_back({c.sqe.cid, status});
    it = outstanding_.erase(it);
    progress = true;
  }
  for (std::uint32_t qid = 1; qid <= config_.queues; ++qid) {
    if (fetch_locked(qid, now)) progress = true;
    if (!queues_[qid - 1].ready.empty() && post_locked(qid)) progress = true;
  }
  return progress;
}

// Takes every entry up to the doorbell and leaves each either in ready with a status or in
// outstanding_ with a fault. Returns true if at least one entry was taken.
bool NvmeController::fetch_locked(std::uint32_t qid, nanoseconds now) {
  Queue& q = queues_[qid - 1];
  const std::uint32_t* db = doorbell(forwarding_, qid, false);
  if (!q.sq || !q.cq || !db) return false;
  const std::uint32_t n = queue_entries();
  const std::uint32_t tail = load(db);
  if (tail == q.sq_tail && q.sq_head == q.sq_tail) return false;
  if (tail >= n) {
    // Hardware ignores the write and tells the host by an event; the log is our event.
    if (!q.bad_doorbell)
      spdlog::default_logger()->warn("emulated controller {}: SQ tail doorbell {} of queue {} ignored", config_.instance,
                                     tail, qid);
    q.bad_doorbell = true;
    return false;
  }
  q.sq_tail = tail;
  bool progress = false;
  while (q.sq_head != q.sq_tail) {
    Command c;
    c.qid = qid;
    // Copied out of shared memory, so later checks and execution work on one stable version even
    // if the host reuses the slot.
    std::memcpy(&c.sqe, q.sq + std::size_t{q.sq_head} * SQE_BYTES, SQE_BYTES);
    q.sq_head = (q.sq_head + 1) % n;
    // Recorded before validation, so rejected commands appear in the record too.
    if (recording_) record_.push_back(c.sqe);
    c.deadline = now + config_.timeout;
    progress = true;
    // Invalid commands fail before faults_.take is asked, so they cannot match an injected fault.
    const std::uint16_t status = plan_locked(c);
    if (status != SC_SUCCESS) {
      q.ready.push_back({c.sqe.cid, status});
      continue;
    }
    const bool has_blocks = c.sqe.opcode == OP_READ || c.sqe.opcode == OP_WRITE || c.sqe.opcode == OP_WRITE_ZEROES;
    auto fault = faults_.empty() ? std::nullopt
                                 : faults_.take(c.sqe.opcode, c.sqe.slba(), has_blocks ? c.sqe.blocks() : 0);
    if (!fault) {
      q.ready.push_back({c.sqe.cid, execute_locked(c)});
      continue;
    }
    switch (fault->action) {
      // This continue belongs to the while loop, so a failed command is neither executed nor added
      // to outstanding_.
      case ControllerFault::Action::FAIL: q.ready.push_back({c.sqe.cid, fault->status}); continue;
      case ControllerFault::Action::DELAY: c.due = now + fault->delay; break;
      // The data moves now and just the completion is withheld, unlike a delayed or lost command,
      // which executes later.
      case ControllerFault::Action::HOLD: c.status = execute_locked(c); break;
      case ControllerFault::Action::HANG:
      case ControllerFault::Action::LOST: break;
    }
    c.wait = fault->action;
    outstanding_.push_back(std::move(c));
  }
  return progress;
}

// Moves completions from ready into the completion queue while it has room; the rest stay in order
// for a later call. The completion wake-up is sent once per batch, after all its entries are
// written.
bool NvmeController::post_locked(std::uint32_t qid) {
  Queue& q = queues_[qid - 1];
  const std::uint32_t n = queue_entries();
  if (const std::uint32_t* db = doorbell(forwarding_, qid, true)) {
    // A head may only move over entries already posted; anything else is ignored.
    const std::uint32_t head = load(db);
    // Distances are taken modulo n from the old head. With n = 8, cq_head = 6 and cq_tail = 1,
    // three entries are pending: head 0 is 2 steps on and accepted, head 3 is 5 steps on and
    // ignored.
    if (head < n && (head + n - q.cq_head) % n <= (q.cq_tail + n - q.cq_head) % n) q.cq_head = head;
  }
  bool posted = false;
  // One slot stays empty, so that equal indices mean empty: with n = 4 and head 0, the queue is
  // full once the tail reaches 3.
  while (!q.ready.empty() && (q.cq_tail + 1) % n != q.cq_head) {
    const Completion c = q.ready.front();
    q.ready.pop_front();
    std::uint8_t* e = q.cq + std::size_t{q.cq_tail} * CQE_BYTES;
    // The third dword carries the submission head, which tells the host which slots it may reuse,
    // and the queue id in its upper half.
    const std::uint32_t dw[3] = {0, 0, q.sq_head | (qid << 16)};
    std::memcpy(e, dw, sizeof(dw));
    // The dword with the phase tag goes last: the host trusts the entry once it sees the tag.
    const std::uint32_t dw3 = c.cid | (std::uint32_t{q.phase} << 16) | (std::uint32_t{c.status & 0x7FFu} << 17);
    std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(e + 12)).store(dw3, std::memory_order_release);
    // The phase flips on each wrap, so entries of the new pass differ from those still lying there
    // from the last one.
    if (++q.cq_tail == n) {
      q.cq_tail = 0;
      q.phase = !q.phase;
    }
    posted = true;
  }
  if (posted) wake::notify({wake::SourceKind::PD_COMPLETE, config_.instance, qid});
  return posted;
}

// Checks a command and fills in the byte offset, length, segments or ranges that execute_locked
// uses, without touching the image. Whatever passes here may be executed much later, from these
// fields alone.
std::uint16_t NvmeController::plan_locked(Command& c) {
  const Sqe& s = c.sqe;
  const std::uint64_t ns_blocks = ns_bytes_ >> config_.lba_shift;
  switch (s.opcode) {
    case OP_READ:
    case OP_WRITE:
    case OP_WRITE_ZEROES: {
      if (s.flags != 0) return SC_INVALID_FIELD;  // fused commands and SGLs are not offered
      if (s.nsid != 1) return SC_INVALID_NAMESPACE;
      const std::uint64_t slba = s.slba(), blocks = s.blocks();
      // Compared by subtraction so that a huge start cannot overflow: with 100 blocks, start 96
      // and count 8, 8 > 100 - 96 is out of range.
      if (slba >= ns_blocks || blocks > ns_blocks - slba) return SC_LBA_OUT_OF_RANGE;
      c.offset = slba << config_.lba_shift;
      c.length = blocks << config_.lba_shift;
      // Write Zeroes carries no data, so neither the transfer limit nor the page pointers apply.
      if (s.opcode == OP_WRITE_ZEROES) return SC_SUCCESS;
      if (c.length > config_.max_transfer) return SC_INVALID_FIELD;
      return build_prps_locked(s, c.length, c.segments);
    }
    case OP_FLUSH:
      return s.nsid == 1 || s.nsid == NSID_ALL ? SC_SUCCESS : SC_INVALID_NAMESPACE;
    case OP_DSM: {
      if (s.flags != 0) return SC_INVALID_FIELD;
      if (s.nsid != 1) return SC_INVALID_NAMESPACE;
      if (!(s.cdw11 & DSM_DEALLOCATE)) return SC_SUCCESS;  // hints only
      // The range count is stored as one less than its value, so 0 means one range and 255 means
      // 256.
      const std::uint32_t nr = (s.cdw10 & 0xFF) + 1;
      std::vector<Segment> segs;
      // The range list is itself host memory, found through the same page pointers as data. It is
      // copied before checking, so the checked values are the ones used.
      if (std::uint16_t st = build_prps_locked(s, nr * sizeof(DsmRange), segs); st != SC_SUCCESS) return st;
      std::vector<DsmRange> ranges(nr);
      auto* out = reinterpret_cast<std::uint8_t*>(ranges.data());
      for (const auto& seg : segs) {
        std::memcpy(out, dma_.view(seg.paddr, seg.length), seg.length);
        out += seg.length;
      }
      for (const auto& r : ranges) {
        // Empty ranges are dropped before the bounds check, so their start address does not
        // matter.
        if (r.blocks == 0) continue;
        if (r.slba >= ns_blocks || r.blocks > ns_blocks - r.slba) return SC_LBA_OUT_OF_RANGE;
        c.ranges.emplace_back(r.slba << config_.lba_shift, std::uint64_t{r.blocks} << config_.lba_shift);
      }
      return SC_SUCCESS;
    }
    default: return SC_INVALID_OPCODE;
  }
}

// Turns the command's page pointers into segments that cover length bytes, each checked to lie in
// DMA memory. Needs a nonzero length and an empty out; on an error, out may hold part of the
// result.
std::uint16_t NvmeController::build_prps_locked(const Sqe& s, std::uint64_t length, std::vector<Segment>& out) {
  constexpr std::uint64_t P = MEMORY_PAGE;
  auto add = [&](std::uint64_t paddr, std::uint64_t len) {
    if (!dma_.in_dma(paddr, len)) return false;
    // Neighbouring pages merge into one segment, which keeps the iovec list short.
    if (!out.empty() && out.back().paddr + out.back().length == paddr)
      out.back().length += len;
    else
      out.push_back({paddr, len});
    return true;
  };
  if (s.prp1 & 3) return SC_PRP_OFFSET_INVALID;
  // Only the first page may start at an offset. With 4096-byte pages, 8192 bytes from offset 512
  // put 3584 in the first page and leave 4608, which needs a list of two entries: 4096 and 512.
  const std::uint64_t first = std::min(length, P - (s.prp1 & (P - 1)));
  if (!add(s.prp1, first)) return SC_DATA_TRANSFER_ERROR;
  std::uint64_t left = length - first;
  if (left == 0) return SC_SUCCESS;
  // When the rest fits one page, PRP2 is that page itself and not a list.
  if (left <= P) {
    if (s.prp2 & (P - 1)) return SC_PRP_OFFSET_INVALID;
    return add(s.prp2, left) ? SC_SUCCESS : SC_DATA_TRANSFER_ERROR;
  }
  // PRP2 points to a list; the last entry of a list page chains to the next page
  // when more than one entry is still to come.
  std::uint64_t list = s.prp2;
  for (std::uint64_t pages = 0; left > 0; ++pages) {
    if ((list & 7) != 0) return SC_PRP_OFFSET_INVALID;
    // A list may start inside a page, and then only the slots up to the page's end belong to it.
    const std::uint64_t slots = (P - (list & (P - 1))) / 8;
    // A list that starts in a page's last slot can chain on without moving data, so the page count
    // is bounded to end a chain that loops.
    if (pages > config_.max_transfer / P + 1 || !dma_.in_dma(list, slots * 8)) return SC_DATA_TRANSFER_ERROR;
    const auto* entries = static_cast<const std::uint64_t*>(dma_.view(list, slots * 8));
    std::uint64_t next_list = 0;
    for (std::uint64_t i = 0; i < slots && left > 0; ++i) {
      const std::uint64_t e = entries[i];
      // The last slot is a chain pointer only if more than one page of data is left; otherwise it
      // is an ordinary data entry.
      if (i == slots - 1 && left > P) {
        next_list = e;
        break;
      }
      if (e & (P - 1)) return SC_PRP_OFFSET_INVALID;
      const std::uint64_t len = std::min(left, P);
      if (!add(e, len)) return SC_DATA_TRANSFER_ERROR;
      left -= len;
    }
    list = next_list;
  }
  return SC_SUCCESS;
}

// The array is shared by all commands and is overwritten by the next call, so the pointer must be
// used up before mu_ is released.
const iovec* NvmeController::iovecs_locked(const Command& c) {
  iovecs_.clear();
  for (const auto& seg : c.segments) iovecs_.push_back({dma_.view(seg.paddr, seg.length), seg.length});
  return iovecs_.data();
}

// Does the image I/O for a command that plan_locked accepted and maps failures to an NVMe status.
// Runs with mu_ held, so other callers wait for the I/O.
std::uint16_t NvmeController::execute_locked(Command& c) {
  ImageFile& image = *config_.image;
  const Sqe& s = c.sqe;
  int rc = 0;
  switch (s.opcode) {
    case OP_READ:
      return image.readv(c.offset, iovecs_locked(c), static_cast<int>(c.segments.size())) == 0
                 ? SC_SUCCESS
                 : SC_UNRECOVERED_READ_ERROR;
    case OP_WRITE:
      rc = image.writev(c.offset, iovecs_locked(c), static_cast<int>(c.segments.size()));
      // Forced unit access promises that the data is durable at completion, hence the flush before
      // success is reported.
      if (rc == 0 && s.fua()) rc = image.flush();
      return rc == 0 ? SC_SUCCESS : SC_WRITE_FAULT;
    case OP_FLUSH: return image.flush() == 0 ? SC_SUCCESS : SC_WRITE_FAULT;
    case OP_WRITE_ZEROES:
      // Relies on discarded ranges reading back as zeroes.
      rc = image.discard(c.offset, c.length);
      if (rc == 0 && s.fua()) rc = image.flush();
      return rc == 0 ? SC_SUCCESS : SC_WRITE_FAULT;
    case OP_DSM:
      // Stops at the first failure; ranges already discarded stay discarded.
      for (const auto& [offset, length] : c.ranges)
        if (image.discard(offset, length) != 0) return SC_INTERNAL_ERROR;
      return SC_SUCCESS;
    default: return SC_INVALID_OPCODE;
  }
}

}  // namespace kavro::emu
