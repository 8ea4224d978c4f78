// The worker's rhythm on an injected clock, its event-table trim, the
// diagnostic report after a GPU assert and the report's compression.

#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "kavro/base/event_db.h"
#include "kavro/base/testing/test_support.h"
#include "kavro/gpu/gpu_launch.h"
#include "kavro/gpu/ipc_access.h"
#include "kavro/os/install_paths.h"
#include "kavro/server/service_fixture.h"

namespace kavro::server {
namespace {

using kavro::testing::LogCapture;
using testing::ServiceFixture;

// Bounded wait for something another thread brings about.
template <typename Pred>
bool eventually(Pred pred) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

std::string gunzip(const std::string& in) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, 31), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[65536];
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof(buf);
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof(buf) - zs.avail_out);
  }
  EXPECT_EQ(rc, Z_STREAM_END);
  inflateEnd(&zs);
  return out;
}

class WorkerTest : public ::testing::Test {
 protected:
  ServiceFixture::Options with_clock() {
    ServiceFixture::Options o;
    o.clock = clock_;
    return o;
  }
  // One more pass: the clock moves a second and the worker is back asleep.
  void pass() {
    clock_->advance(std::chrono::seconds(1));
    clock_->await_waiters(1);
  }

  std::shared_ptr<ManualClock> clock_ = ManualClock::at_epoch(1700000000);
  LogCapture log_;
};

TEST_F(WorkerTest, OnePassPerSecondOfTheInjectedClock) {
  ServiceFixture f(with_clock());
  ASSERT_EQ(f.init_result(), 0);
  clock_->await_waiters(1);
  EXPECT_EQ(f.service().worker_passes(), 0u);
  for (uint64_t n = 1; n <= 5; ++n) {
    pass();
    EXPECT_EQ(f.service().worker_passes(), n);
  }
}

TEST_F(WorkerTest, StopWakesASleepingWorkerWithoutMovingTheClock) {
  ServiceFixture f(with_clock());
  ASSERT_EQ(f.init_result(), 0);
  clock_->await_waiters(1);
  f.service().shutdown();
  EXPECT_FALSE(f.service().hold().worker_running());
  EXPECT_EQ(clock_->epoch_seconds(), 1700000000u);
}

TEST_F(WorkerTest, BusyServiceMutexIsSkippedThenWaitedFor) {
  ServiceFixture f(with_clock());
  ASSERT_EQ(f.init_result(), 0);
  clock_->await_waiters(1);
  auto& s = f.service();
  auto held = s.hold();
  // Three passes within 3 s of the last hold: the checks are skipped and the
  // worker keeps its rhythm.
  for (uint64_t n = 1; n <= 3; ++n) {
    pass();
    EXPECT_EQ(s.worker_passes(), n);
  }
  // The fourth is more than 3 s after: the worker waits for the mutex.
  clock_->advance(std::chrono::seconds(1));
  ASSERT_TRUE(eventually([&] { return s.worker_passes() == 4; }));
  EXPECT_EQ(clock_->waiters(), 0u);
  held.release();
  clock_->await_waiters(1);
  EXPECT_EQ(s.worker_passes(), 4u);
}

TEST_F(WorkerTest, EventTableIsTrimmedToTheNewestThousandEveryEighthPass) {
  ServiceFixture f(with_clock());
  ASSERT_EQ(f.init_result(), 0);
  clock_->await_waiters(1);
  auto db = f.service().events();
  ASSERT_NE(db, nullptr);
  {
    auto lock = f.service().hold();
    for (int i = 0; i < 1001; ++i) ASSERT_EQ(db->add_event(10009, {{"pd_id", std::to_string(i % 32)}}), 0);
  }
  for (int n = 1; n <= 7; ++n) pass();
  EXPECT_EQ(db->count_events(), 1001);  // passes 1 to 7 do not trim
  pass();                                // pass 8 does
  EXPECT_EQ(db->count_events(), 1000);
  std::vector<EventRecord> rows;
  ASSERT_EQ(db->list_events(0, UINT64_MAX, 0, rows), 0);
  ASSERT_EQ(rows.size(), 1000u);
  EXPECT_EQ(rows.front().event_keys.at("pd_id"), std::to_string(1 % 32));  // the oldest row went
}

TEST(GzipCompress, ProducesAGzipStreamOfTheInput) {
  const std::string cases[] = {"", "a", std::string(100000, 'x'), std::string(3000, '\0') + "tail"};
  for (const auto& input : cases) {
    std::string z = gzip_compress(input.data(), input.size(), -1);
    ASSERT_GE(z.size(), 18u);
    EXPECT_EQ(static_cast<unsigned char>(z[0]), 0x1f);  // gzip magic
    EXPECT_EQ(static_cast<unsigned char>(z[1]), 0x8b);
    EXPECT_EQ(gunzip(z), input);
  }
}

TEST(GzipCompress, IncompressibleInputNeedsMoreThanOneRound) {
  std::string input(50000, '\0');
  uint64_t x = 88172645463325252ull;
  for (auto& c : input) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  // Random bytes do not shrink: the first round of input/2 + 1024 bytes is too small.
  std::string z = gzip_compress(input.data(), input.size(), -1);
  EXPECT_GT(z.size(), input.size() / 2 + 1024);
  EXPECT_EQ(gunzip(z), input);
}

TEST(GzipCompress, RefusesInputsAboveTwoBillionBytes) {
  char byte = 0;
  try {
    gzip_compress(&byte, 2000000001ull, -1);
    FAIL() << "no refusal";
  } catch (const std::length_error& e) {
    EXPECT_STREQ(e.what(), "size may use more memory than intended when decompressing");
  }
}

TEST_F(WorkerTest, GpuAssertWritesOneDiagnosticReport) {
  ServiceFixture f(with_clock());
  ASSERT_EQ(f.init_result(), 0);
  clock_->await_waiters(1);
  auto& s = f.service();
  const std::string logs = os::get_log_dir();
  std::filesystem::create_directories(logs);
  ipc_store(s.shared_ipc_page()->gpu_assert, uint32_t{1});
  pass();
  ASSERT_EQ(ipc_load(s.shared_ipc_page()->assert_handled), 1u);
  EXPECT_TRUE(log_.has("error GPU assertion occured"));
  EXPECT_TRUE(log_.has("info Generating diagnostic report..."));

  std::vector<std::filesystem::path> reports;
  for (const auto& e : std::filesystem::directory_iterator(logs))
    if (e.path().filename().string().rfind("diagReport-", 0) == 0) reports.push_back(e.path());
  ASSERT_EQ(reports.size(), 1u);
  const uint64_t stamp = 1700000001;  // the clock at the pass that saw the assert
  std::time_t t = static_cast<std::time_t>(stamp);
  std::tm local{};
  localtime_r(&t, &local);
  char name[32];
  std::strftime(name, sizeof(name), "diagReport-%Y%m%d-%H%M%S", &local);
  EXPECT_EQ(reports[0].filename().string(), name);
  EXPECT_TRUE(log_.has("info Diagnostic report created: " + reports[0].string()));

  std::string file = kavro::testing::read_text(reports[0].string());
  ASSERT_GT(file.size(), 8u);
  uint64_t head = 0;
  for (int b = 7; b >= 0; --b) head = head << 8 | static_cast<unsigned char>(file[b]);
  EXPECT_EQ(head, stamp);
  // Undo the key stream by hand: xorshift 13, 7, 17 from the stamp, words
  // little-endian, the tail from the next value's most significant byte.
  std::string body = file.substr(8);
  uint64_t x = stamp;
  auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  size_t words = body.size() / 8;
  for (size_t k = 0; k < words; ++k) {
    uint64_t v = next();
    for (int b = 0; b < 8; ++b) body[k * 8 + b] = static_cast<char>(body[k * 8 + b] ^ static_cast<char>(v >> (8 * b)));
  }
  if (body.size() % 8) {
    uint64_t v = next();
    for (size_t j = 0; j < body.size() % 8; ++j)
      body[words * 8 + j] = static_cast<char>(body[words * 8 + j] ^ static_cast<char>(v >> (8 * (7 - j))));
  }
  std::string image = gunzip(body);
  EXPECT_EQ(image.size(), DIAG_POOLS_BYTES);

  // No second report for the life of the service.
  pass();
  size_t count = 0;
  for (const auto& e : std::filesystem::directory_iterator(logs))
    count += e.path().filename().string().rfind("diagReport-", 0) == 0;
  EXPECT_EQ(count, 1u);
  // The service refuses to stop now; the fixture's stop leaves the threads to
  // the destructor, which must not end the process.
  EXPECT_FALSE(s.can_stop());
  EXPECT_TRUE(log_.has("warning GPU Asserted: Force shutdown required."));
}

}  // namespace
}  // namespace kavro::server
