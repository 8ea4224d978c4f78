/*
 * Runs random reads and writes from several threads and judges the result against the shared
 * shadow. Each thread works in its own slice: a write settles its blocks in the shadow once the
 * transfer returns, and a read is checked against that same state. Failures and wrong data are
 * collected under a mutex, to be read once stop() has joined the threads. The final read-back
 * walks the drive in chunks, and needs the writers stopped because it reads the shadow without a
 * lock.
 */
#include "io_load.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <thread>

namespace kavro::faults {

namespace {

constexpr std::uint64_t MAX_BLOCKS = 64;
constexpr std::uint64_t CHUNK_BLOCKS = 64;

// Whole transfers: a short count is an error of the rest.
ssize_t full_io(bool write, int fd, std::uint8_t* buf, std::size_t length, off_t offset) {
  std::size_t done = 0;
  while (done < length) {
    ssize_t n = write ? ::pwrite(fd, buf + done, length - done, offset + static_cast<off_t>(done))
                      : ::pread(fd, buf + done, length - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A zero count leaves errno untouched, so it is set here for callers that report it.
      if (n == 0) errno = EIO;
      return -1;
    }
    done += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

}  // namespace

IoLoad::IoLoad(std::string path, VdShadow& shadow, int threads, std::uint64_t seed)
    : path_(std::move(path)), shadow_(shadow), thread_count_(threads), seed_(seed) {}

IoLoad::~IoLoad() { stop(); }

void IoLoad::start() {
  // The division drops the remainder: 1000 blocks over 3 threads give slices of 333, and block 999
  // gets no load.
  const std::uint64_t slice = shadow_.blocks() / static_cast<std::uint64_t>(thread_count_);
  // Opened here, before start() returns, so that a fault the caller makes
  // next (a kill) meets transfers, not opens.
  for (int t = 0; t < thread_count_; ++t) {
    const int fd = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
      problems_.push_back("cannot open " + path_ + ": " + std::strerror(errno));
      continue;
    }
    // Counted before the thread exists, so stop() cannot see zero while a thread has yet to begin.
    ++running_;
    threads_.emplace_back([this, t, slice, fd] {
      run(fd, slice * static_cast<std::uint64_t>(t), slice, seed_ + static_cast<std::uint64_t>(t) * 7919);
      ::close(fd);
      --running_;
    });
  }
}

void IoLoad::stop(const std::function<void()>& nudge) {
  stop_ = true;
  if (nudge)
    for (int i = 0; running_ > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      // Ten sleeps of 50 ms pass before the first nudge, at i = 9, and between later ones.
      if (i % 10 == 9) nudge();
    }
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

void IoLoad::run(int fd, std::uint64_t first, std::uint64_t blocks, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::uint8_t> buf(MAX_BLOCKS * BLOCK);
  while (!stop_) {
    // Mostly small transfers, now and then a long one.
    std::uint64_t count = rng() % 4 == 0 ? 1 + rng() % MAX_BLOCKS : 1 + rng() % 4;
    // The cap keeps the subtraction below from wrapping. With a slice of 10 and a count of 4, the
    // offset is 0 to 6, so the transfer ends at block 9 at the latest.
    count = std::min(count, blocks);
    const std::uint64_t at = first + rng() % (blocks - count + 1);
    const bool write = rng() % 100 < 60;
    const std::size_t length = count * BLOCK;
    const off_t offset = static_cast<off_t>(at * BLOCK);
    if (write) {
      const std::uint64_t gen = shadow_.next_generation();
      shadow_.fill(at, count, gen, buf.data());
      if (full_io(true, fd, buf.data(), length, offset) >= 0) {
        shadow_.acknowledged(at, count, gen);
        ++writes_;
        continue;
      }
      // Saved first, because the shadow update may allocate and change errno.
      const int err = errno;
      shadow_.unacknowledged(at, count, gen);
      record_failure({true, at, count, err, expect_errors_});
    } else {
      if (full_io(false, fd, buf.data(), length, offset) >= 0) {
        ++reads_;
        // No write can slip in between the read and this check, since this thread is the slice's
        // only writer.
        if (auto problem = shadow_.check(at, count, buf.data()); !problem.empty()) {
          std::scoped_lock lock(mu_);
          problems_.push_back("read of blocks " + std::to_string(at) + "+" + std::to_string(count) + ": " + problem);
        }
        continue;
      }
      record_failure({false, at, count, errno, expect_errors_});
    }
  }
}

void IoLoad::record_failure(const FailedIo& failure) {
  {
    // The lock ends before the sleep, so a failing thread does not hold up the others.
    std::scoped_lock lock(mu_);
    failures_.push_back(failure);
  }
  // A drive that fails every call (a killed service's mount) must not flood the list.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

std::string verify_whole_drive(const std::string& path, const VdShadow& shadow,
                               const std::set<std::uint64_t>& unprotected, std::uint64_t* unprotected_wrong) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "cannot open " + path + ": " + std::strerror(errno);
  std::vector<std::uint8_t> buf(CHUNK_BLOCKS * BLOCK);
  std::string problem;
  for (std::uint64_t b = 0; b < shadow.blocks() && problem.empty(); b += CHUNK_BLOCKS) {
    const std::uint64_t count = std::min(CHUNK_BLOCKS, shadow.blocks() - b);
    if (full_io(false, fd, buf.data(), count * BLOCK, static_cast<off_t>(b * BLOCK)) < 0) {
      problem = "read of blocks " + std::to_string(b) + "+" + std::to_string(count) + " failed: " + std::strerror(errno);
      break;
    }
    for (std::uint64_t i = 0; i < count && problem.empty(); ++i) {
      // Checked one block at a time, so that a wrong block can be looked up by its own number in
      // the unprotected set.
      std::string wrong = shadow.check(b + i, 1, buf.data() + i * BLOCK);
      if (wrong.empty()) continue;
      if (unprotected.count(b + i)) {
        if (unprotected_wrong) ++*unprotected_wrong;
      } else {
        problem = std::move(wrong);
      }
    }
  }
  ::close(fd);
  return problem;
}

}  // namespace kavro::faults
