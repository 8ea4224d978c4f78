/*
 * Keeps drive failures in a file of fixed-size blocks, a header followed by one record per block,
 * each closed by its own CRC. append, load and trim_covered take mutex_ with a time limit and read
 * the whole file afresh, so only last_seq_ is carried between calls, and it only rises. append
 * adds a block, while trim_covered rewrites the file without the records its test accepts.
 * failure_covered and member_rebuilding compare a record with a saved configuration.
 */
#include "kavro/server/failure_journal.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "kavro/base/logger.h"
#include "kavro/os/file_util.h"
#include "kavro/storage/meta_header.h"

namespace kavro::server {

namespace {

constexpr char HEADER_MAGIC[4] = {'K', 'V', 'F', 'H'};
constexpr char RECORD_MAGIC[4] = {'K', 'V', 'F', 'R'};
constexpr uint32_t JOURNAL_VERSION = 1;
constexpr size_t CRC_AT = FailureJournal::BLOCK_SIZE - 4;
// Before this offset a record holds its magic at 0, identity length at 4, sequence at 8, group
// uuid at 16 and slot at 24.
constexpr size_t ID_AT = 28;
constexpr int READ_MISSING_FILE = -2;
// The longest identity still ends before the CRC.
static_assert(ID_AT + FailureJournal::MAX_DRIVE_ID <= CRC_AT);

// Lowest byte first on any host: 0x0102 in 2 bytes is stored as 02 01.
void put_le(std::string& block, size_t at, uint64_t value, size_t bytes) {
  for (size_t i = 0; i < bytes; ++i) block[at + i] = static_cast<char>(value >> (8 * i));
}

uint64_t get_le(const char* block, size_t at, size_t bytes) {
  uint64_t value = 0;
  // Without the uint8_t cast a byte of 0x80 could be negative as char and set all the higher bits.
  for (size_t i = 0; i < bytes; ++i) value |= static_cast<uint64_t>(static_cast<uint8_t>(block[at + i])) << (8 * i);
  return value;
}

// Must be the last change to a block, as the CRC covers every byte before it.
void seal(std::string& block) { put_le(block, CRC_AT, storage::meta_crc32(block.data(), CRC_AT), 4); }

bool sealed(const char* block) { return get_le(block, CRC_AT, 4) == storage::meta_crc32(block, CRC_AT); }

std::string record_block(const FailureRecord& r) {
  std::string block(FailureJournal::BLOCK_SIZE, '\0');
  std::memcpy(block.data(), RECORD_MAGIC, sizeof(RECORD_MAGIC));
  put_le(block, 4, r.drive_id.size(), 2);
  put_le(block, 8, r.seq, 8);
  put_le(block, 16, r.dg_uuid, 8);
  put_le(block, 24, r.slot, 4);
  std::memcpy(block.data() + ID_AT, r.drive_id.data(), r.drive_id.size());
  seal(block);
  return block;
}

// False when the block is not a record that passes its check.
bool parse_record(const char* block, FailureRecord& r) {
  if (std::memcmp(block, RECORD_MAGIC, sizeof(RECORD_MAGIC)) != 0 || !sealed(block)) return false;
  const size_t len = get_le(block, 4, 2);
  // Checked so that assign stays inside the block.
  if (len > FailureJournal::MAX_DRIVE_ID) return false;
  r.seq = get_le(block, 8, 8);
  r.dg_uuid = get_le(block, 16, 8);
  r.slot = static_cast<uint32_t>(get_le(block, 24, 4));
  r.drive_id.assign(block + ID_AT, len);
  return true;
}

}  // namespace

// Carries last_seq_ so numbers are not reused after a trim: if records 7 and 8 are dropped, the
// header keeps 8 and the next record is 9.
std::string FailureJournal::header_block() const {
  std::string block(BLOCK_SIZE, '\0');
  std::memcpy(block.data(), HEADER_MAGIC, sizeof(HEADER_MAGIC));
  put_le(block, 4, JOURNAL_VERSION, 4);
  put_le(block, 8, last_seq_, 8);
  seal(block);
  return block;
}

// The caller holds mutex_, since this also raises last_seq_. A missing file is no error; it leaves
// exists false.
int FailureJournal::read_contents(Contents& out) {
  auto log = logger();
  out = Contents{};
  std::string bytes;
  if (int rc = os::read_file(path_, bytes, false); rc < 0) {
    if (rc == READ_MISSING_FILE) return 0;
    log->error("Failure journal {} cannot be read: {}", path_, rc);
    return rc;
  }
  out.exists = true;
  out.whole_blocks = bytes.size() / BLOCK_SIZE;
  for (size_t b = 0; b < out.whole_blocks; ++b) {
    const char* block = bytes.data() + b * BLOCK_SIZE;
    if (b == 0) {
      out.header_ok = std::memcmp(block, HEADER_MAGIC, sizeof(HEADER_MAGIC)) == 0 && sealed(block) &&
                      get_le(block, 4, 4) == JOURNAL_VERSION;
      if (out.header_ok) {
        last_seq_ = std::max(last_seq_, get_le(block, 8, 8));
      } else {
        // The records behind a damaged header still count; only the
        // sequence floor it carried is lost.
        log->error("Failure journal {}: header fails its check", path_);
        // Any skipped block also makes trim_covered rewrite the file, even if no record is
        // covered.
        ++out.skipped;
      }
      continue;
    }
    FailureRecord r;
    // Blocks have a fixed size, so one damaged record does not hide those after it.
    if (!parse_record(block, r)) {
      log->error("Failure journal {}: record at offset {} fails its check; skipped", path_, b * BLOCK_SIZE);
      ++out.skipped;
      continue;
    }
    last_seq_ = std::max(last_seq_, r.seq);
    out.records.push_back(std::move(r));
  }
  if (const size_t tail = bytes.size() % BLOCK_SIZE; tail != 0) {
    log->error("Failure journal {}: torn record of {} bytes at offset {}; skipped", path_, tail,
               out.whole_blocks * BLOCK_SIZE);
    ++out.skipped;
  }
  return 0;
}

int FailureJournal::append(uint64_t dg_uuid, uint32_t slot, const std::string& drive_id, uint64_t* seq_out) {
  auto log = logger();
  if (drive_id.size() > MAX_DRIVE_ID) {
    log->error("Failure journal {}: drive identity of {} bytes is too long", path_, drive_id.size());
    return -ENAMETOOLONG;
  }
  std::unique_lock lock(mutex_, LOCK_WAIT);
  if (!lock.owns_lock()) {
    log->error("Failure journal {}: busy for {} ms; record of {} slot {} not made", path_, LOCK_WAIT.count(),
               drive_id, slot);
    return -ETIMEDOUT;
  }
  Contents now;
  // The read gives the block to write at and raises last_seq_ to the highest number on disk; if it
  // fails, nothing is written.
  if (int rc = read_contents(now); rc < 0) return rc;
  // A number is used up even when its write fails: the block may be on disk.
  const FailureRecord record{++last_seq_, dg_uuid, slot, drive_id};
  int rc = 0;
  if (now.whole_blocks == 0) {
    // No file (or not even a header of one): it comes into being whole, its
    // name flushed with its folder.
    rc = os::write_file(path_, header_block() + record_block(record));
  } else {
    // A torn tail is a record never acknowledged; the new one goes over it.
    rc = os::write_file_at(path_, now.whole_blocks * BLOCK_SIZE, record_block(record));
  }
  if (rc < 0) {
    log->error("Failure journal {}: record {} of {} slot {} not written: {}", path_, record.seq, drive_id, slot, rc);
    return rc;
  }
  if (seq_out) *seq_out = record.seq;
  return 0;
}

// An empty result can mean no records, a busy lock or an unreadable file; only the log tells them
// apart.
std::vector<FailureRecord> FailureJournal::load() {
  std::unique_lock lock(mutex_, LOCK_WAIT);
  if (!lock.owns_lock()) {
    logger()->error("Failure journal {}: busy for {} ms; not read", path_, LOCK_WAIT.count());
    return {};
  }
  Contents now;
  read_contents(now);
  return now.records;
}

// 0 also stands for a lock not obtained in time.
uint64_t FailureJournal::last_seq() {
  std::unique_lock lock(mutex_, LOCK_WAIT);
  return lock.owns_lock() ? last_seq_ : 0;
}

// Returns the number of records removed or a negative error. covered runs with mutex_ held.
int FailureJournal::trim_covered(const std::function<bool(const FailureRecord&)>& covered) {
  auto log = logger();
  std::unique_lock lock(mutex_, LOCK_WAIT);
  if (!lock.owns_lock()) {
    log->warn("Failure journal {}: busy for {} ms; trim left to the next save", path_, LOCK_WAIT.count());
    return -ETIMEDOUT;
  }
  Contents now;
  if (int rc = read_contents(now); rc < 0) return rc;
  if (!now.exists) return 0;
  // Built after the read, when last_seq_ already counts the records about to go.
  std::string kept = header_block();
  int removed = 0;
  for (const auto& r : now.records) {
    if (covered(r)) {
      ++removed;
      continue;
    }
    kept += record_block(r);
  }
  if (removed == 0 && now.skipped == 0) return 0;
  if (int rc = os::write_file(path_, kept); rc < 0) {
    log->error("Failure journal {}: trim not written: {}", path_, rc);
    return rc;
  }
  log->debug("Failure journal {}: {} record(s) covered by the saved configuration removed", path_, removed);
  return removed;
}

bool member_flags_in_use(uint32_t flags) {
  return (flags & kvapi::PDF_USED) && !(flags & (kvapi::PDF_DISABLED | kvapi::PDF_ERROR));
}

// True while the saved group still has this drive in the recorded slot, in use and marked
// degraded.
bool member_rebuilding(const kvapi::KavroConfig& saved, const FailureRecord& record) {
  for (const auto& [dg_id, entry] : saved.dg_map()) {
    if (entry.uuid() != record.dg_uuid) continue;
    auto slot = entry.physical_drives_map().find(static_cast<int32_t>(record.slot));
    if (slot == entry.physical_drives_map().end() || slot->second != record.drive_id) return false;
    for (const auto& [pd_id, pd] : saved.pd_map_v3())
      if (pd.guid() == record.drive_id)
        return pd.dg_id() == dg_id && member_flags_in_use(pd.flags()) && (pd.flags() & kvapi::PDF_DEGRADED);
  }
  return false;
}

// True when the configuration no longer needs the record: the group is gone, the slot is empty or
// holds another drive, the drive is unlisted or in another group, or its flags already show it out
// of use. A drive still flagged in use in its recorded place keeps the record.
bool failure_covered(const kvapi::KavroConfig& saved, const FailureRecord& record) {
  const kvapi::DriveGroupConfig* group = nullptr;
  int32_t group_id = -1;
  for (const auto& [dg_id, entry] : saved.dg_map()) {
    if (entry.uuid() != record.dg_uuid) continue;
    group = &entry;
    group_id = dg_id;
  }
  if (!group) return true;
  auto slot = group->physical_drives_map().find(static_cast<int32_t>(record.slot));
  if (slot == group->physical_drives_map().end() || slot->second != record.drive_id) return true;
  for (const auto& [pd_id, pd] : saved.pd_map_v3()) {
    if (pd.guid() != record.drive_id) continue;
    return pd.dg_id() != group_id || !member_flags_in_use(pd.flags());
  }
  return true;
}

}  // namespace kavro::server
