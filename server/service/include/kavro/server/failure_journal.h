// FailureJournal: the durable record of member failures, one file beside
// "kavro.conf" ("member_failures.journal"). A write that the engine completed
// without a failed member is acknowledged only after that failure is here, so
// a service killed before the configuration shows the failure still never
// trusts the stale member when it starts again.
//
// The file is a run of 512-byte little-endian blocks: a header ("KVFH",
// version 1, the highest sequence number issued when the file was written,
// CRC-32 of bytes 0..507 at 508), then one block per record ("KVFR", u16
// length of the drive identity, u16 0, u64 sequence, u64 group uuid, u32 slot,
// the identity from byte 28, zero fill, CRC-32 at 508). Fixed blocks keep one
// damaged record from hiding the ones after it; a record that fails its check,
// or a torn last block, is skipped with an error-level log line (a torn record
// was never acknowledged: append answers only after the flush).
//
// The file only ever comes into being whole, by a write to a temporary file
// that is flushed and renamed over the name with the folder flushed; an append
// then writes one block into that existing file and flushes it, which covers
// the file's new size, so the folder holds nothing more to flush. Sequence
// numbers never repeat, across restarts and trims.
//
// Thread-safe under its own lock, never the service mutex. No call waits more
// than LOCK_WAIT for that lock (it answers -ETIMEDOUT then); the file I/O that
// a holder does is bounded only by the disk, so a caller that must not wait
// longer than it can bound its whole step and give up (the member-failure
// handler fails the held writes with Write Fault past its bound).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "kavroapi.pb.h"

namespace kavro::server {

struct FailureRecord {
  uint64_t seq = 0;
  uint64_t dg_uuid = 0;
  uint32_t slot = 0;
  std::string drive_id;  // the drive's identity (guid), the key of the PD map
  bool operator==(const FailureRecord&) const = default;
};

class FailureJournal {
 public:
  static constexpr size_t BLOCK_SIZE = 512;
  static constexpr size_t MAX_DRIVE_ID = BLOCK_SIZE - 32;
  static constexpr std::chrono::milliseconds LOCK_WAIT{2000};

  explicit FailureJournal(std::string path) : path_(std::move(path)) {}
  FailureJournal(const FailureJournal&) = delete;
  FailureJournal& operator=(const FailureJournal&) = delete;

  const std::string& path() const { return path_; }

  // The highest sequence number issued or found so far; 0 when the journal's
  // lock did not come within LOCK_WAIT (which covers nothing).
  uint64_t last_seq();

  // Appends the record and flushes it to stable media. 0 and the record's
  // sequence number in *seq_out, or a negative code and nothing acknowledged:
  // -ENAMETOOLONG for an identity longer than MAX_DRIVE_ID, -ETIMEDOUT when
  // the lock did not come within LOCK_WAIT, else the file layer's negative
  // code. A journal that exists but cannot be read is never written over.
  int append(uint64_t dg_uuid, uint32_t slot, const std::string& drive_id, uint64_t* seq_out);

  // The valid records in file (sequence) order; skipped blocks are logged.
  std::vector<FailureRecord> load();

  // Rewrites the journal without the records `covered` answers true for (and
  // without blocks that failed their check), atomically: temporary file,
  // flush, rename, folder flushed. The lock is held throughout, so an append
  // that races it lands in the file before the rewrite reads it (and is judged
  // by `covered` like any other) or after the rename. Nothing is written when
  // nothing goes. The number of records removed, or a negative code (the
  // journal is then unchanged).
  int trim_covered(const std::function<bool(const FailureRecord&)>& covered);

 private:
  struct Contents {
    bool exists = false;
    size_t whole_blocks = 0;  // whole blocks in the file, header included
    size_t skipped = 0;       // blocks that failed their check, a torn tail included
    bool header_ok = false;
    std::vector<FailureRecord> records;
  };
  // Reads and parses the file (the caller holds mutex_); raises last_seq_ to
  // the highest number it finds. 0, or the read's negative code.
  int read_contents(Contents& out);
  std::string header_block() const;

  std::timed_mutex mutex_;
  const std::string path_;
  uint64_t last_seq_ = 0;  // highest sequence number issued or found
};

// The flags of a group member the drive derives as online or rebuilding
// (used, neither disabled nor failed), whether or not the drive is present.
bool member_flags_in_use(uint32_t flags);

// The saved configuration has the record's drive in the record's slot of its
// group, in use and in rebuild.
bool member_rebuilding(const kvapi::KavroConfig& saved, const FailureRecord& record);

// True when the configuration as saved already shows the failure: the group
// (by uuid) is gone, another drive (or none) holds the slot, or the drive's
// entry is out of use there (not in that group, disabled, failed or not a
// member). A save that raced the record's append does not show it, so it
// never answers true for that record.
bool failure_covered(const kvapi::KavroConfig& saved, const FailureRecord& record);

}  // namespace kavro::server
