// Random reads and writes on a virtual drive's file, checked against a shadow
// as they go. Each thread owns one slice of the drive (so the shadow of a block
// has one writer) and a descriptor of the file of its own; writes are 1 to 64
// blocks, mostly small, reads likewise, so transfers cross members and stripe
// boundaries.
//
// A read that succeeds is checked at once: wrong data is recorded as a
// problem. A failed transfer is recorded with what it touched and whether it
// failed while errors were expected (set_expect_errors), so the row decides
// afterwards whether the failure was one its promise allows. A failed write is
// unacknowledged in the shadow. After a kill the file's mount is gone: every
// call fails at once, so the load is stopped right after.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "vd_shadow.h"

namespace kavro::faults {

struct FailedIo {
  bool write = false;
  std::uint64_t first = 0;  // VD block
  std::uint64_t count = 0;
  int error = 0;            // errno
  bool expected = false;    // errors were expected when it failed
};

class IoLoad {
 public:
  IoLoad(std::string path, VdShadow& shadow, int threads, std::uint64_t seed);
  ~IoLoad();
  IoLoad(const IoLoad&) = delete;
  IoLoad& operator=(const IoLoad&) = delete;

  void start();
  // Ends every thread after its transfer in flight; idempotent. While some
  // still run, `nudge` is called every half second (a transfer the engine will
  // never serve ends only when the clock passes the driver's time-out).
  void stop(const std::function<void()>& nudge = {});
  void set_expect_errors(bool expect) { expect_errors_ = expect; }
  // Acknowledged writes and successful reads so far.
  std::uint64_t transfers() const { return writes_ + reads_; }
  std::uint64_t writes() const { return writes_; }
  std::uint64_t reads() const { return reads_; }

  // After stop().
  const std::vector<FailedIo>& failures() const { return failures_; }
  const std::vector<std::string>& problems() const { return problems_; }

 private:
  void run(int fd, std::uint64_t first, std::uint64_t blocks, std::uint64_t seed);
  void record_failure(const FailedIo& failure);

  std::string path_;
  VdShadow& shadow_;
  int thread_count_;
  std::uint64_t seed_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
  std::atomic<int> running_{0};
  std::atomic<bool> expect_errors_{false};
  std::atomic<std::uint64_t> writes_{0};
  std::atomic<std::uint64_t> reads_{0};
  std::mutex mu_;
  std::vector<FailedIo> failures_;
  std::vector<std::string> problems_;
};

// Reads the whole drive through a fresh open of its file and checks every
// block; empty when all is right, else the first problem. Blocks in
// `unprotected` (no redundancy can give them back) may be wrong: they are
// counted in *unprotected_wrong instead.
std::string verify_whole_drive(const std::string& path, const VdShadow& shadow,
                               const std::set<std::uint64_t>& unprotected = {},
                               std::uint64_t* unprotected_wrong = nullptr);

}  // namespace kavro::faults
