// The RAID engine end to end: transfers on a VD's disk (emulated Win32 calls ->
// driver -> drive-group queues -> engine -> member controllers -> images) next
// to the same work done directly on the member images with pread/pwrite, in one
// run. Groups made through the service's API: RAID0 of 4 members, RAID1 of 2,
// RAID5 of 5, RAID6 of 6.
// The direct side (the baseline of every ratio) is one pread/pwrite per member
// a transfer touches, covering all the transfer puts on or takes from that
// member: RAID0 a member's run, RAID1 every member on a write (one, taking
// turns, on a read), RAID5/6 on a write the data and parity blocks of every
// stripe touched (a full-stripe 1 MiB write: each member's whole chunk in one
// call). No parity is computed and nothing is flushed on either side.
// Work: 4 KiB random reads and writes at depth 1 and 32 (32 threads, each one
// transfer in flight: a transfer is synchronous), 1 MiB sequential writes.
// Ends with the ratios VD / direct (transfers per second), the depth-1 latency
// (median, p99) as counters, the process's resident memory before and after
// sustained 4 KiB writes (30 s), and its CPU use while idle with the groups
// running. Printed, never asserted.
// Then, with a second service, RAID5 of 3, 5 and 8 members: 1 MiB sequential
// writes on each, VD and direct, and how the VD's MB/s grow with members. The
// direct side of these rows is the same fair baseline: per member one pwrite
// of all the data and parity blocks the write puts there (for a RAID5 of 8 a
// 1 MiB write at a 1 MiB offset starts and ends inside a stripe, and its
// direct side writes just the blocks it touches; the VD pays the edges'
// old-block reads on top).
//
//   build/bench/kavro_engine_bench                   full sizes, 10 s idle
//   build/bench/kavro_engine_bench --tiny            a few MiB, a few iterations, 1 s idle (CI)
//   build/bench/kavro_engine_bench --parity-scale    the RAID5 rows by members only
//   build/bench/kavro_engine_bench --idle            the idle line only, on a service fresh from set-up
// On a loaded machine add --benchmark_repetitions=5
// --benchmark_enable_random_interleaving=true: the ratios then come from the
// medians of runs that alternate between the sides.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kavro/emu/driver/controller_faults.h"
#include "kavro/emu/driver/emu_driver.h"
#include "kavro/emu/win32/device.h"
#include "kavro/os/win.h"
#include "kavro/server/service_fixture.h"
#include "workload.h"

namespace {

using kavro::server::testing::ServiceFixture;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t BLOCK = 4096;

struct Group {
  const char* name;
  kvapi::DriveGroupMode mode;
  std::vector<int> drives;       // nvme<i>, PD id i, member slot = position
  std::string disk;              // "\\.\vd<dg>_0"
  std::string device;            // its entry in the device registry, "vd<dg>_0"
  std::uint64_t first_block = 0;  // the VD's first group block
  std::vector<int> fds;          // member images, for the direct side
};

struct Setup {
  bool tiny = false;
  std::uint64_t drive_size = 2ull << 30;
  std::uint64_t vd_size = 1ull << 30;
  std::uint64_t working_set = 256ull << 20;  // written once, then read and rewritten
  std::unique_ptr<ServiceFixture> fixture;
  std::vector<Group> groups;
};
Setup setup;

using kavro::bench::next_random;
using kavro::bench::Work;

// VD offsets of one thread's transfers.
struct Offsets {
  Work w;
  std::uint64_t seed;
  std::uint64_t seq;
  std::uint64_t next() {
    const std::uint64_t slots = setup.working_set / w.size;
    return (w.random ? next_random(seed) % slots : seq++ % slots) * w.size;
  }
};

// One member transfer of the direct side.
struct Piece {
  int fd;
  std::uint64_t offset;
  std::uint64_t length;
};

// The member transfers a VD transfer amounts to, as the layout places it:
// RAID0 block g on member g % n at g / n, runs of one member joined; RAID1
// writes on every member, reads from one (taking turns); RAID5/6 block g of
// stripe s = g / d on its data member at s, and a write also puts P (and Q)
// of every stripe it touches (computing parity is the engine's extra work).
// Every member gets one call for all it holds of the transfer: a 1 MiB
// full-stripe write is one 256 KiB pwrite per member of a RAID5 of 5, what the
// write puts on each member, not 4 KiB pieces.
std::vector<Piece> member_pieces(const Group& g, std::uint64_t vd_offset, std::uint64_t length, bool write,
                                 std::uint64_t turn) {
  std::vector<Piece> out;
  const std::uint64_t first = g.first_block + vd_offset / BLOCK;
  const std::uint64_t blocks = length / BLOCK;
  if (g.mode == kvapi::DGM_RAID1) {
    if (write)
      for (int fd : g.fds) out.push_back({fd, first * BLOCK, length});
    else
      out.push_back({g.fds[turn % g.fds.size()], first * BLOCK, length});
    return out;
  }
  const std::uint64_t n = g.fds.size();
  if (g.mode == kvapi::DGM_RAID5 || g.mode == kvapi::DGM_RAID6) {
    // Per member the span of member blocks the transfer touches: a run of
    // stripes puts data or parity on every member at the same blocks, so each
    // member gets one call for the whole run, as the engine could issue it.
    const bool raid6 = g.mode == kvapi::DGM_RAID6;
    const std::uint64_t d = n - (raid6 ? 2 : 1);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> span(n, {~0ull, 0});  // first, last + 1
    auto touch = [&](std::uint64_t member, std::uint64_t m) {
      span[member].first = std::min(span[member].first, m);
      span[member].second = std::max(span[member].second, m + 1);
    };
    for (std::uint64_t b = first; b < first + blocks; ++b) {
      const std::uint64_t s = b / d, p = n - 1 - s % n;
      touch((p + (raid6 ? 2 : 1) + b % d) % n, s);
      if (write) {
        touch(p, s);
        if (raid6) touch((p + 1) % n, s);
      }
    }
    for (std::uint64_t k = 0; k < n; ++k)
      if (span[k].first < span[k].second)
        out.push_back({g.fds[k], span[k].first * BLOCK, (span[k].second - span[k].first) * BLOCK});
    return out;
  }
  for (std::uint64_t k = 0; k < n && k < blocks; ++k) {
    const std::uint64_t b0 = first + k;  // the first block of member b0 % n's run
    const std::uint64_t count = (blocks - k + n - 1) / n;
    out.push_back({g.fds[b0 % n], b0 / n * BLOCK, count * BLOCK});
  }
  return out;
}

std::uint8_t* aligned(std::vector<std::uint8_t>& buf) {
  return buf.data() + (BLOCK - reinterpret_cast<std::uintptr_t>(buf.data()) % BLOCK) % BLOCK;
}

HANDLE open_disk(const Group& g) {
  std::u16string path(g.disk.begin(), g.disk.end());
  return CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                     OPEN_EXISTING, 0, nullptr);
}

bool vd_transfer(HANDLE h, std::uint64_t offset, void* data, std::uint64_t length, bool write) {
  LARGE_INTEGER to{};
  to.QuadPart = static_cast<LONGLONG>(offset);
  DWORD done = 0;
  const auto n = static_cast<DWORD>(length);
  return SetFilePointerEx(h, to, nullptr, FILE_BEGIN) &&
         (write ? WriteFile(h, data, n, &done, nullptr) : ReadFile(h, data, n, &done, nullptr)) && done == n;
}

// Every piece moves through the caller's one buffer: only the bytes moved count here.
bool direct_transfer(const std::vector<Piece>& pieces, std::uint8_t* data, bool write) {
  for (const auto& p : pieces) {
    const ssize_t n = write ? ::pwrite(p.fd, data, p.length, static_cast<off_t>(p.offset))
                            : ::pread(p.fd, data, p.length, static_cast<off_t>(p.offset));
    if (n != static_cast<ssize_t>(p.length)) return false;
  }
  return true;
}

// One thread of a run: `vd` on the VD's disk, else directly on the members.
void run(benchmark::State& state, std::size_t group, bool vd, Work w) {
  const Group& g = setup.groups[group];
  std::vector<std::uint8_t> buf(w.size + BLOCK);
  std::uint8_t* b = aligned(buf);
  std::memset(b, 0x5A + state.thread_index(), w.size);
  Offsets off{w, 0x9E3779B97F4A7C15ull * (state.thread_index() + 1), state.thread_index() * 64ull};
  HANDLE h = vd ? open_disk(g) : INVALID_HANDLE_VALUE;
  if (vd && h == INVALID_HANDLE_VALUE) {
    state.SkipWithError("the VD's disk does not open");
    return;
  }
  const bool timed = state.threads() == 1;
  std::vector<double> us;
  std::uint64_t turn = 0;
  for (auto _ : state) {
    const std::uint64_t o = off.next();
    const auto start = Clock::now();
    const bool ok = vd ? vd_transfer(h, o, b, w.size, w.write)
                       : direct_transfer(member_pieces(g, o, w.size, w.write, turn++), b, w.write);
    if (timed) us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (!ok) {
      state.SkipWithError("transfer failed");
      break;
    }
  }
  if (vd) CloseHandle(h);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * w.size));
  if (timed && !us.empty()) {
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  }
}

// Keeps each run's transfers per second and latencies, for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      // With --benchmark_repetitions the median of the repetitions counts (it
      // comes after them); with --benchmark_enable_random_interleaving too, the
      // VD and direct runs take turns, so a change of the machine's load meets
      // both sides alike.
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if ((r.run_type != Run::RT_Iteration && !median) || r.error_occurred) continue;
      const std::string key = r.run_name.function_name + "/" + std::to_string(r.threads);
      if (auto it = r.counters.find("items_per_second"); it != r.counters.end()) rate[key] = it->second.value;
      if (auto it = r.counters.find("p50_us"); it != r.counters.end()) p50[key] = it->second.value;
      if (auto it = r.counters.find("p99_us"); it != r.counters.end()) p99[key] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rate, p50, p99;
};

struct Named {
  const char* name;
  Work work;
  std::vector<int> depths;
};
const Named WORKS[] = {
    {"rand_read_4k", {false, 4096, true}, {1, 32}},
    {"rand_write_4k", {true, 4096, true}, {1, 32}},
    {"seq_write_1m", {true, 1 << 20, false}, {1}},
};

std::string run_name(const Group& g, bool vd, const Named& w) {
  return std::string(g.name) + (vd ? "/vd/" : "/direct/") + w.name;
}

// --- the service and its groups ---

bool call_ok(const grpc::Status& s, const char* what) {
  if (!s.ok()) std::fprintf(stderr, "%s failed: %s\n", what, s.error_message().c_str());
  return s.ok();
}

// The groups of a service, members taken from nvme0 up in order.
struct GroupSpec {
  const char* name;
  kvapi::DriveGroupMode mode;
  int members;
};
const GroupSpec MAIN_GROUPS[] = {{"raid0x4", kvapi::DGM_RAID0, 4},
                                 {"raid1x2", kvapi::DGM_RAID1, 2},
                                 {"raid5x5", kvapi::DGM_RAID5, 5},
                                 {"raid6x6", kvapi::DGM_RAID6, 6}};
const GroupSpec SCALE_GROUPS[] = {{"raid5x3", kvapi::DGM_RAID5, 3},
                                  {"raid5x5", kvapi::DGM_RAID5, 5},
                                  {"raid5x8", kvapi::DGM_RAID5, 8}};

bool make_groups(const std::vector<GroupSpec>& specs) {
  ServiceFixture& f = *setup.fixture;
  int drives = 0;
  setup.groups.clear();
  for (const auto& spec : specs) {
    Group g{spec.name, spec.mode, {}};
    for (int k = 0; k < spec.members; ++k) g.drives.push_back(drives++);
    setup.groups.push_back(std::move(g));
  }
  {
    kvapi::PhysicalDriveCreateRequest req;
    for (int i = 0; i < drives; ++i) {
      req.add_nvme_devs(f.nqn("nvme" + std::to_string(i)));
      req.add_pd_ids(static_cast<std::uint32_t>(i));
    }
    kvapi::PhysicalDriveCreateReply reply;
    grpc::ClientContext ctx;
    if (!call_ok(f.stub().PhysicalDriveCreate(&ctx, req, &reply), "PhysicalDriveCreate")) return false;
  }
  for (std::size_t i = 0; i < setup.groups.size(); ++i) {
    Group& g = setup.groups[i];
    kvapi::DriveGroupCreateRequest dg;
    dg.set_mode(g.mode);
    for (int d : g.drives) dg.add_pd_ids(static_cast<std::uint32_t>(d));
    kvapi::DriveGroupCreateReply dg_reply;
    grpc::ClientContext dg_ctx;
    if (!call_ok(f.stub().DriveGroupCreate(&dg_ctx, dg, &dg_reply), "DriveGroupCreate")) return false;
    kvapi::VirtualDriveCreateRequest vd;
    vd.set_dg_id(dg_reply.dg_id());
    vd.set_size(setup.vd_size);
    kvapi::VirtualDriveCreateReply vd_reply;
    grpc::ClientContext vd_ctx;
    if (!call_ok(f.stub().VirtualDriveCreate(&vd_ctx, vd, &vd_reply), "VirtualDriveCreate")) return false;
    auto info = f.driver()->virtual_drive(kavro::driver::vd_key(static_cast<std::uint32_t>(dg_reply.dg_id()),
                                                            static_cast<std::uint32_t>(vd_reply.vd_id())));
    if (!info) return false;
    g.disk = "\\\\.\\" + info->disk;
    g.device = info->disk;
    g.first_block = info->payload.first_block;
    for (int d : g.drives) {
      const auto* dev = f.machine()->description().find("nvme" + std::to_string(d));
      const int fd = dev ? ::open(dev->image.c_str(), O_RDWR | O_CLOEXEC) : -1;
      if (fd < 0) return false;
      g.fds.push_back(fd);
    }
  }
  // Written once through each VD, so that reads find data on both sides.
  std::vector<std::uint8_t> buf((1 << 20) + BLOCK);
  std::memset(aligned(buf), 0xA5, 1 << 20);
  for (const auto& g : setup.groups) {
    HANDLE h = open_disk(g);
    if (h == INVALID_HANDLE_VALUE) return false;
    for (std::uint64_t o = 0; o < setup.working_set; o += 1 << 20) {
      if (!vd_transfer(h, o, aligned(buf), 1 << 20, true)) {
        std::fprintf(stderr, "writing %s's VD failed (Windows error %u): is the engine serving its queues?\n", g.name,
                     GetLastError());
        CloseHandle(h);
        return false;
      }
    }
    CloseHandle(h);
  }
  return true;
}

// The process's resident memory, from /proc/self/status; 0 when unknown.
std::uint64_t resident_bytes() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  std::uint64_t kib = 0;
  while (std::fgets(line, sizeof(line), f))
    if (std::sscanf(line, "VmRSS: %lu kB", &kib) == 1) break;
  std::fclose(f);
  return kib * 1024;
}

// Sustained 4 KiB random writes on the first group's VD from 4 threads for
// `length`; the resident memory before and after, and the transfers between.
void resident_under_io(std::chrono::seconds length) {
  const Group& g = setup.groups[0];
  std::atomic<std::uint64_t> transfers{0};
  std::atomic<bool> stop{false};
  const std::uint64_t before = resident_bytes();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::vector<std::uint8_t> buf(2 * BLOCK);
      std::uint8_t* b = aligned(buf);
      std::memset(b, 0x33 + t, BLOCK);
      std::uint64_t seed = 0x51ED270B27A3F3A5ull * (t + 1);
      HANDLE h = open_disk(g);
      if (h == INVALID_HANDLE_VALUE) return;
      while (!stop.load(std::memory_order_relaxed)) {
        const std::uint64_t o = next_random(seed) % (setup.working_set / BLOCK) * BLOCK;
        if (!vd_transfer(h, o, b, BLOCK, true)) break;
        transfers.fetch_add(1, std::memory_order_relaxed);
      }
      CloseHandle(h);
    });
  }
  std::this_thread::sleep_for(length);
  stop = true;
  for (auto& t : threads) t.join();
  const std::uint64_t after = resident_bytes();
  const double grown = static_cast<double>(after) - static_cast<double>(before);
  std::printf("Resident memory over %llu 4 KiB writes on %s's VD (%lld s): %.1f MiB before, %.1f MiB after "
              "(%+.1f bytes per transfer)\n",
              static_cast<unsigned long long>(transfers.load()), g.name, static_cast<long long>(length.count()),
              static_cast<double>(before) / (1 << 20), static_cast<double>(after) / (1 << 20),
              transfers.load() ? grown / static_cast<double>(transfers.load()) : 0.0);
}

// What a member failure costs the writes that meet it: depth-1 4 KiB random
// writes on a redundant group, a member's writes then failing (Write Fault),
// and the writes after. The first write that leaves the member out waits until
// the failure is on record (the controller disabled, one journal append with
// its fsync); later writes need no new record. Printed, never asserted; run
// last, since the group stays degraded.
void degraded_writes(kvapi::DriveGroupMode mode, int writes) {
  const Group* found = nullptr;
  for (const auto& g : setup.groups)
    if (g.mode == mode) found = &g;
  if (!found) return;
  const Group& g = *found;
  std::vector<std::uint8_t> buf(2 * BLOCK);
  std::uint8_t* b = aligned(buf);
  std::memset(b, 0x5A, BLOCK);
  HANDLE h = open_disk(g);
  if (h == INVALID_HANDLE_VALUE) return;
  std::uint64_t seed = 0x0DE6AADEDull;
  auto timed_write = [&] {
    const std::uint64_t o = next_random(seed) % (setup.working_set / BLOCK) * BLOCK;
    const auto t0 = Clock::now();
    const bool ok = vd_transfer(h, o, b, BLOCK, true);
    return ok ? std::chrono::duration<double, std::micro>(Clock::now() - t0).count() : -1.0;
  };
  auto median = [](std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  std::vector<double> healthy, after;
  for (int i = 0; i < writes; ++i) healthy.push_back(timed_write());
  const auto& drv = *setup.fixture->driver();
  const auto ctl = drv.controller(setup.fixture->nqn("nvme" + std::to_string(g.drives.back())));
  const auto member = ctl ? drv.nvme_controller(ctl->instance) : nullptr;
  if (!member) {
    CloseHandle(h);
    return;
  }
  kavro::emu::ControllerFault fault;
  fault.action = kavro::emu::ControllerFault::Action::FAIL;
  fault.status = 0x0280;  // media errors type, write fault
  fault.opcode = 0x01;
  fault.count = 0;
  member->inject(fault);
  const double first = timed_write();
  for (int i = 0; i < writes; ++i) after.push_back(timed_write());
  CloseHandle(h);
  std::printf("Degraded writes on %s, 4 KiB at depth 1: healthy median %.1f us; the write that met the member's "
              "failure %.1f us (its record); after it median %.1f us\n",
              g.name, median(healthy), first, median(after));
}

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

// The whole process's CPU while the groups run with no I/O: the service and
// the emulated host it runs on (driver, controllers, device registry, disk
// view), all of which a real machine would also run while idle.
void idle_line() {
  const auto idle = std::chrono::seconds(setup.tiny ? 1 : 10);
  std::printf("Idle from now, for %lld s\n", static_cast<long long>(idle.count()));
  std::fflush(stdout);  // so that a profiler watching the output knows when to look
  const double cpu0 = cpu_seconds();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(idle);
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("Service CPU while idle with four groups running, over %.0f s: %.2f%% of one core (target under 0.5%%)\n",
              wall, 100.0 * (cpu_seconds() - cpu0) / wall);
}

// A service with these groups, each VD written once; false when it did not come up.
bool start_service(const std::vector<GroupSpec>& specs) {
  int drives = 0;
  for (const auto& spec : specs) drives += spec.members;
  // The service's own start-up lines would bury the figures.
  spdlog::set_level(spdlog::level::warn);
  ServiceFixture::Options options;
  options.nvme_count = drives;
  options.nvme_size = setup.drive_size;
  setup.fixture = std::make_unique<ServiceFixture>(options);
  spdlog::set_level(spdlog::level::warn);
  if (setup.fixture->init_result() != 0 || !make_groups(specs)) {
    std::fprintf(stderr, "the service or its groups did not come up\n");
    return false;
  }
  return true;
}

void stop_service() {
  for (auto& g : setup.groups)
    for (int fd : g.fds) ::close(fd);
  setup.groups.clear();
  setup.fixture.reset();
}

// Every work on every group of the service, VD and direct.
void run_works(const std::vector<Named>& works, SummaryReporter& reporter) {
  benchmark::ClearRegisteredBenchmarks();
  for (std::size_t gi = 0; gi < setup.groups.size(); ++gi) {
    for (const auto& w : works) {
      for (bool vd : {false, true}) {
        for (int depth : w.depths) {
          auto* b = benchmark::RegisterBenchmark(run_name(setup.groups[gi], vd, w).c_str(), run, gi, vd, w.work);
          b->UseRealTime()->Threads(depth);
          if (setup.tiny) b->Iterations(16);
        }
      }
    }
  }
  benchmark::RunSpecifiedBenchmarks(&reporter);
}

// VD transfers per second over direct ones; 0 when either is missing.
double ratio(const SummaryReporter& reporter, const Group& g, const Named& w, int depth) {
  const std::string suffix = "/" + std::to_string(depth);
  const auto d = reporter.rate.find(run_name(g, false, w) + suffix);
  const auto v = reporter.rate.find(run_name(g, true, w) + suffix);
  if (d == reporter.rate.end() || v == reporter.rate.end() || d->second <= 0) return 0;
  return v->second / d->second;
}

void print_ratios(const SummaryReporter& reporter, const std::vector<Named>& works) {
  std::printf("\nVD / direct on the member images, transfers per second\n");
  for (const auto& g : setup.groups)
    for (const auto& w : works)
      for (int depth : w.depths)
        if (const double r = ratio(reporter, g, w, depth); r > 0)
          std::printf("  %-8s %-14s depth %2d: %.2f\n", g.name, w.name, depth, r);
}

// The RAID5 groups by members: sequential 1 MiB writes, VD and direct.
void parity_scale() {
  if (!start_service({std::begin(SCALE_GROUPS), std::end(SCALE_GROUPS)})) return;
  const std::vector<Named> works = {WORKS[2]};  // seq_write_1m
  const Named& w = works[0];
  SummaryReporter reporter;
  run_works(works, reporter);
  print_ratios(reporter, works);
  std::printf("RAID5 sequential 1 MiB writes by members, on the VD (target: 8 members at least as fast as 3)\n");
  double mb_first = 0;
  for (const auto& g : setup.groups) {
    const auto v = reporter.rate.find(run_name(g, true, w) + "/1");
    if (v == reporter.rate.end()) continue;
    const double mb = v->second * static_cast<double>(w.work.size) / 1e6;
    if (mb_first == 0) mb_first = mb;
    std::printf("  %-8s %8.0f MB/s, %.2f of direct, %.2f of %s\n", g.name, mb, ratio(reporter, g, w, 1),
                mb / mb_first, setup.groups.front().name);
  }
  stop_service();
}

}  // namespace

int main(int argc, char** argv) {
  bool scale_only = false;
  bool idle_only = false;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::string(argv[i]) == "--parity-scale") scale_only = true;
    else if (std::string(argv[i]) == "--idle") idle_only = true;
    else args.push_back(argv[i]);
  }
  setup.tiny = kavro::bench::initialize(static_cast<int>(args.size()), args.data());
  if (setup.tiny) {
    setup.drive_size = 256ull << 20;
    setup.vd_size = 64ull << 20;
    setup.working_set = 8ull << 20;
  }
  if (scale_only) {
    parity_scale();
    benchmark::Shutdown();
    return 0;
  }

  if (!start_service({std::begin(MAIN_GROUPS), std::end(MAIN_GROUPS)})) return 1;
  if (idle_only) {
    idle_line();
    stop_service();
    benchmark::Shutdown();
    return 0;
  }
  const std::vector<Named> works(std::begin(WORKS), std::end(WORKS));
  SummaryReporter reporter;
  run_works(works, reporter);
  print_ratios(reporter, works);
  std::printf("Depth-1 latency on the VD, median / p99 (target for 4 KiB reads: median at most 25 us)\n");
  for (const auto& g : setup.groups) {
    for (const auto& w : WORKS) {
      const std::string key = run_name(g, true, w) + "/1";
      const auto m = reporter.p50.find(key);
      const auto t = reporter.p99.find(key);
      if (m != reporter.p50.end() && t != reporter.p99.end())
        std::printf("  %-8s %-14s %9.1f us / %9.1f us\n", g.name, w.name, m->second, t->second);
    }
  }
  std::printf("Targets: RAID0 seq_write_1m at least 0.50 of direct; RAID5/RAID6 seq_write_1m at least 0.40\n");

  resident_under_io(std::chrono::seconds(setup.tiny ? 1 : 30));

  idle_line();

  degraded_writes(kvapi::DGM_RAID1, setup.tiny ? 16 : 2000);
  degraded_writes(kvapi::DGM_RAID5, setup.tiny ? 16 : 2000);
  stop_service();

  parity_scale();
  benchmark::Shutdown();
  return 0;
}
