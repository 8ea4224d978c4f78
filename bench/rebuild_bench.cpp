// Rebuild of one member through the whole service, next to a plain copy of the
// same bytes between two image files: a RAID1 of 2 members and a RAID5 of 5,
// with no foreground load. The copy is the baseline: 1 MiB reads from one of
// the group's member images and 1 MiB writes to a scratch image, as many bytes
// as the rebuild writes on its member, over bytes the scratch image already
// holds as the member image does, with no flush on either side (the rebuild
// never flushes its target). For the RAID5 group a second baseline does the
// rebuild's own reads and writes directly on the images: per 1 MiB of the
// member, one read from each member that stays and one write to the scratch
// image, each into a buffer of its own; no parity is computed (the XOR is the
// engine's extra work, as in the engine bench), so its MB/s bound what the
// rebuild's I/O alone allows. For a RAID1 it is the plain copy, so it is not
// run. Every timed side starts with every image clean (flushed outside the
// timing): the service flushes each member when its rebuild starts, and
// without this the rebuild would pay that flush for the bytes the round before
// left unwritten while the copy's own are written back for free. A rebuild's
// time runs from the member's return;
// the time until its job first shows (the service's relaunch) and the rate
// from then on are printed beside it. Each round copies, then rebuilds, so both
// sides see the same load on the machine; it prints each round's MB/s and
// ratio rebuild / copy, and the ratio of the medians. Then 4 KiB random reads
// at depth 1 on a VD of each group while one member rebuilds at speed 1 and at
// speed 16: reads per second, median and p99 latency, and the rebuild's own
// rate. Printed, never asserted.
//
// A rebuild that publishes no progress for a while ends its row with an error
// instead of waiting: a group whose mode the engine cannot rebuild yet skips
// its rows.
//
//   build/bench/kavro_rebuild_bench            drives of 256 MiB usable, five rounds
//   build/bench/kavro_rebuild_bench --tiny     drives of 64 MiB usable, one round (CI)
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kavro/base/clock.h"
#include "kavro/emu/driver/dg_submitter.h"
#include "kavro/emu/driver/emu_driver.h"
#include "kavro/gpu/ipc_access.h"
#include "kavro/driver_records.h"
#include "kavro/server/kavro_service.h"
#include "kavro/server/service_fixture.h"
#include "kavroapi.grpc.pb.h"
#include "workload.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint64_t BLOCK = 4096;
constexpr int SCRATCH_DRIVE = 7;  // the plain copy's target
constexpr int DRIVES = 8;

struct Group {
  const char* name;
  kvapi::DriveGroupMode mode;
  std::vector<int> drives;  // nvme<i>, PD id i, member slot = position
  int dg = -1;
  std::uint32_t vd_key = 0;
  std::uint64_t vd_blocks = 0;
  // Once a rebuild of the group published no progress within the stall
  // bound, its later rows are skipped at once.
  bool stalled = false;
  // MB/s of each round of the rebuild row and of the copy beside it.
  std::vector<double> rebuild_mbps;
  std::vector<double> copy_mbps;
  std::vector<double> direct_mbps;  // the rebuild's reads and writes done directly (parity groups)
  std::vector<double> start_ms;  // of each rebuild round, until its job showed
  std::vector<double> job_mbps;  // of each rebuild round, from its job's start
};

struct Setup {
  bool tiny = false;
  std::uint64_t usable = 256ull << 20;
  std::chrono::seconds stall_bound{10};
  std::shared_ptr<kavro::ManualClock> clock = kavro::ManualClock::at_epoch(1800000000);
  std::unique_ptr<kavro::server::testing::ServiceFixture> f;
  std::vector<Group> groups;
};
Setup setup;

bool await(const std::function<bool()>& done, std::chrono::seconds bound = std::chrono::seconds(600)) {
  const auto end = Clock::now() + bound;
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// One worker pass on the manual clock.
void pass() {
  setup.clock->advance(std::chrono::seconds(1));
  await([] { return setup.clock->waiters() >= 1; });
}

bool call_ok(const grpc::Status& s, const char* what) {
  if (!s.ok()) std::fprintf(stderr, "%s failed: %s\n", what, s.error_message().c_str());
  return s.ok();
}

kvapi::DriveGroupInfo describe(const Group& g) {
  kvapi::DriveGroupDescribeRequest req;
  req.set_dg_id(g.dg);
  kvapi::DriveGroupDescribeReply reply;
  grpc::ClientContext ctx;
  setup.f->stub().DriveGroupDescribe(&ctx, req, &reply);
  return reply.drive_group();
}

// Worker passes until the group shows `state`; false after a minute of passes without it.
bool reach(const Group& g, kvapi::DriveGroupState state) {
  const auto end = Clock::now() + std::chrono::seconds(60);
  while (describe(g).state() != state) {
    if (Clock::now() > end) return false;
    pass();
  }
  return true;
}

bool mark_pd(int pd, const char* marker) {
  kvapi::PhysicalDriveEditRequest req;
  req.set_pd_id(pd);
  req.set_attr("marker");
  req.set_val(marker);
  kvapi::PhysicalDriveEditReply reply;
  grpc::ClientContext ctx;
  return call_ok(setup.f->stub().PhysicalDriveEdit(&ctx, req, &reply), "PhysicalDriveEdit");
}

// The service refuses to set the speed a group already has.
bool set_speed(const Group& g, const char* speed) {
  if (describe(g).attrs().at("rebuild_speed") == speed) return true;
  kvapi::DriveGroupEditRequest req;
  req.set_dg_id(g.dg);
  req.set_attr("rebuild_speed");
  req.set_val(speed);
  kvapi::DriveGroupEditReply reply;
  grpc::ClientContext ctx;
  return call_ok(setup.f->stub().DriveGroupEdit(&ctx, req, &reply), "DriveGroupEdit");
}

bool make_groups() {
  kavro::server::testing::ServiceFixture::Options o;
  o.nvme_count = DRIVES;
  o.nvme_size = setup.usable + kavro::emu::META_RESERVED_BYTES;
  o.clock = setup.clock;
  setup.f = std::make_unique<kavro::server::testing::ServiceFixture>(o);
  // The service's own lines (a member out is an error-level state change) would bury the figures.
  spdlog::set_level(spdlog::level::critical);
  if (setup.f->init_result() != 0 || !await([] { return setup.clock->waiters() >= 1; })) return false;
  kvapi::PhysicalDriveCreateRequest pr;
  for (int i = 0; i < SCRATCH_DRIVE; ++i) {
    pr.add_nvme_devs(setup.f->nqn("nvme" + std::to_string(i)));
    pr.add_pd_ids(i);
  }
  kvapi::PhysicalDriveCreateReply prr;
  grpc::ClientContext pc;
  if (!call_ok(setup.f->stub().PhysicalDriveCreate(&pc, pr, &prr), "PhysicalDriveCreate")) return false;

  setup.groups = {{"raid1x2", kvapi::DGM_RAID1, {0, 1}}, {"raid5x5", kvapi::DGM_RAID5, {2, 3, 4, 5, 6}}};
  std::vector<std::uint8_t> chunk(1 << 20, 0x5A);
  // The rebuild overwrites bytes its member image already holds, so the copy
  // overwrites too: no round pays for growing a file the other does not.
  auto scratch = setup.f->machine()->image("nvme" + std::to_string(SCRATCH_DRIVE));
  for (std::uint64_t off = 0; off < setup.usable; off += chunk.size()) scratch->write(off, chunk.data(), chunk.size());
  for (Group& g : setup.groups) {
    kvapi::DriveGroupCreateRequest gr;
    gr.set_mode(g.mode);
    for (int d : g.drives) gr.add_pd_ids(static_cast<std::uint32_t>(d));
    kvapi::DriveGroupCreateReply grr;
    grpc::ClientContext gc;
    if (!call_ok(setup.f->stub().DriveGroupCreate(&gc, gr, &grr), "DriveGroupCreate")) return false;
    g.dg = grr.dg_id();
    kvapi::VirtualDriveCreateRequest vr;
    vr.set_dg_id(g.dg);
    vr.set_size(setup.usable / 2);
    kvapi::VirtualDriveCreateReply vrr;
    grpc::ClientContext vc;
    if (!call_ok(setup.f->stub().VirtualDriveCreate(&vc, vr, &vrr), "VirtualDriveCreate")) return false;
    g.vd_key = kavro::driver::vd_key(static_cast<std::uint32_t>(g.dg), static_cast<std::uint32_t>(vrr.vd_id()));
    const auto vd = setup.f->driver()->virtual_drive(g.vd_key);
    if (!vd) return false;
    g.vd_blocks = vd->payload.blocks;
    // Every member holds data everywhere, so no side reads holes.
    for (int d : g.drives) {
      auto image = setup.f->machine()->image("nvme" + std::to_string(d));
      for (std::uint64_t off = 0; off < setup.usable; off += chunk.size()) image->write(off, chunk.data(), chunk.size());
    }
  }
  return true;
}

// What the engine publishes of the group's rebuild: progress and its end in
// member sectors, or nothing while another group's job (or none) is shown.
struct Progress {
  bool shown = false;
  std::uint64_t pos = 0;
  std::uint64_t end = 0;
  bool done() const { return shown && end != 0 && pos == end; }
};

Progress rebuild_progress(const Group& g) {
  const IPCPage* page = setup.f->service().shared_ipc_page();
  Progress p;
  p.shown = ipc_load(page->rebuilding_dg_id) == g.dg && ipc_load(page->rebuild_pd_nr) == 1;
  p.pos = ipc_load(page->progress_pos);
  p.end = ipc_load(page->progress_end);
  return p;
}

// Watches the rebuild between calls of poll(): it has ended, or it has shown no
// new progress for the stall bound.
class RebuildWatch {
 public:
  explicit RebuildWatch(const Group& g) : g_(g), moved_(Clock::now()) {}
  bool done() {
    const Progress p = rebuild_progress(g_);
    if (p.done()) return true;
    if (p.shown && p.pos != last_) {
      last_ = p.pos;
      moved_ = Clock::now();
    }
    return false;
  }
  bool stalled() const { return Clock::now() - moved_ > setup.stall_bound; }

 private:
  const Group& g_;
  std::uint64_t last_ = ~std::uint64_t{0};
  Clock::time_point moved_;
};

// Every image's cached writes reach the disk, outside any timing.
void settle_images() {
  for (int d = 0; d < DRIVES; ++d) setup.f->machine()->image("nvme" + std::to_string(d))->flush();
}

// The group's last member goes out and comes back; `during` runs from its
// return until the rebuild has ended (it returns false when it has) or
// stalled. The time from the return to the end, or an error text.
struct RebuildRun {
  double seconds = 0;
  double start_seconds = 0;  // of them, until the job first showed
  std::uint64_t bytes = 0;   // rebuilt on the member
  std::string error;
};

RebuildRun rebuild_once(Group& g, const std::function<void(RebuildWatch&)>& during) {
  RebuildRun out;
  const int pd = g.drives.back();
  if (!mark_pd(pd, "offline") || !reach(g, kvapi::DGS_DEGRADED)) {
    out.error = "the member did not go out";
    return out;
  }
  settle_images();
  // When the job first shows is watched from before the member's return: the
  // call that brings it back returns only after the service has flushed the
  // members, by when the job may be well on or over.
  std::atomic<bool> returned_and_done{false};
  std::optional<Clock::time_point> shown;
  const auto start = Clock::now();
  std::thread first_show([&] {
    while (!returned_and_done.load()) {
      if (rebuild_progress(g).shown) {
        shown = Clock::now();
        return;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  const bool back = mark_pd(pd, "online");
  RebuildWatch watch(g);
  if (back) {
    during(watch);
    while (!watch.done() && !watch.stalled()) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  returned_and_done = true;
  first_show.join();
  if (!back) {
    out.error = "the member did not come back";
    return out;
  }
  if (shown) out.start_seconds = std::chrono::duration<double>(*shown - start).count();
  if (!watch.done()) {
    g.stalled = true;
    out.error = "the rebuild showed no progress for " + std::to_string(setup.stall_bound.count()) + " s";
    return out;
  }
  out.bytes = rebuild_progress(g).end * 512;
  if (!reach(g, kvapi::DGS_OPTIMAL)) out.error = "the group did not come back to optimal";
  return out;
}

// `bytes` from the members of the group that stay (`sources` of them: the
// first for the plain copy, all for the direct rebuild) to the scratch image,
// 1 MiB at a time, each member into a buffer of its own, without a flush at
// the end: the rebuild writes through its controller and never flushes
// either. Seconds taken.
double copy_from_members(const Group& g, std::uint64_t bytes, std::size_t sources) {
  std::vector<std::shared_ptr<kavro::emu::ImageFile>> from;
  for (std::size_t i = 0; i < sources && i + 1 < g.drives.size(); ++i)
    from.push_back(setup.f->machine()->image("nvme" + std::to_string(g.drives[i])));
  auto to = setup.f->machine()->image("nvme" + std::to_string(SCRATCH_DRIVE));
  static std::vector<std::vector<std::uint8_t>> chunks;
  chunks.resize(std::max(chunks.size(), from.size()));
  for (auto& c : chunks) c.resize(1 << 20);
  settle_images();
  const auto start = Clock::now();
  for (std::uint64_t o = 0; o < bytes; o += chunks[0].size()) {
    const std::uint64_t n = std::min<std::uint64_t>(chunks[0].size(), bytes - o);
    for (std::size_t i = 0; i < from.size(); ++i) from[i]->read(o, chunks[i].data(), n);
    to->write(o, chunks[0].data(), n);
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t h = v.size() / 2;
  return v.size() % 2 ? v[h] : (v[h - 1] + v[h]) / 2;
}

// Each round: the copy, then the rebuild of as many bytes; the rebuild's time
// is the row's.
void rebuild(benchmark::State& state, Group* g) {
  if (g->stalled || !set_speed(*g, "high")) {
    state.SkipWithError("the group's rebuild does not progress");
    return;
  }
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    const double copy_seconds = copy_from_members(*g, setup.usable, 1);
    const bool parity = g->mode != kvapi::DGM_RAID1;
    const double direct_seconds = parity ? copy_from_members(*g, setup.usable, g->drives.size() - 1) : 0;
    const RebuildRun r = rebuild_once(*g, [](RebuildWatch&) {});
    state.SetIterationTime(r.seconds);
    if (!r.error.empty()) {
      state.SkipWithError(r.error.c_str());
      return;
    }
    bytes += r.bytes;
    g->copy_mbps.push_back(static_cast<double>(setup.usable) / copy_seconds / 1e6);
    if (parity) g->direct_mbps.push_back(static_cast<double>(setup.usable) / direct_seconds / 1e6);
    g->rebuild_mbps.push_back(static_cast<double>(r.bytes) / r.seconds / 1e6);
    g->start_ms.push_back(r.start_seconds * 1e3);
    g->job_mbps.push_back(static_cast<double>(r.bytes) / (r.seconds - r.start_seconds) / 1e6);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["rebuild_MBps"] = median(g->rebuild_mbps);
  state.counters["copy_MBps"] = median(g->copy_mbps);
}

// Depth-1 4 KiB random reads of the group's VD for as long as a rebuild at
// `speed` runs.
void reads_during_rebuild(benchmark::State& state, Group* g, const char* speed) {
  if (g->stalled || !set_speed(*g, speed)) {
    state.SkipWithError("the group's rebuild does not progress");
    return;
  }
  auto& submitter = setup.f->driver()->dg_submitter();
  std::vector<std::uint8_t> buf(BLOCK);
  std::vector<double> us;
  std::uint64_t seed = 0x9E3779B97F4A7C15ull;
  double seconds = 0;       // from the member's return to the rebuild's end
  double read_seconds = 0;  // of that, while the reads ran
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    std::string failed;
    const RebuildRun r = rebuild_once(*g, [&](RebuildWatch& watch) {
      const auto begin = Clock::now();
      while (!watch.done() && !watch.stalled()) {
        kavro::emu::DgSubmitter::Transfer t;
        t.kind = kavro::emu::DgSubmitter::Kind::READ;
        t.offset = kavro::bench::next_random(seed) % g->vd_blocks * BLOCK;
        t.buffer = buf.data();
        t.length = BLOCK;
        const auto start = Clock::now();
        if (submitter.transfer(g->vd_key, t) != 0) {
          failed = "a read failed";
          return;
        }
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      }
      read_seconds += std::chrono::duration<double>(Clock::now() - begin).count();
    });
    state.SetIterationTime(r.seconds);
    if (!failed.empty() || !r.error.empty()) {
      state.SkipWithError((failed.empty() ? r.error : failed).c_str());
      return;
    }
    seconds += r.seconds;
    bytes += r.bytes;
  }
  state.counters["reads"] = static_cast<double>(us.size());
  state.counters["IOPS"] = read_seconds > 0 ? static_cast<double>(us.size()) / read_seconds : 0;
  state.counters["rebuild_MBps"] = seconds > 0 ? static_cast<double>(bytes) / seconds / 1e6 : 0;
  if (!us.empty()) {
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  }
}

class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.error_occurred) continue;
      for (const auto& [name, counter] : r.counters) figures[r.run_name.function_name][name] = counter.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double get(const std::string& run, const std::string& counter) {
    const auto it = figures.find(run);
    if (it == figures.end()) return -1;
    const auto c = it->second.find(counter);
    return c == it->second.end() ? -1 : c->second;
  }
  std::map<std::string, std::map<std::string, double>> figures;
};

}  // namespace

int main(int argc, char** argv) {
  setup.tiny = kavro::bench::initialize(argc, argv);
  if (setup.tiny) {
    setup.usable = 64ull << 20;
    setup.stall_bound = std::chrono::seconds(3);
  }
  if (!make_groups()) {
    std::fprintf(stderr, "the service or the groups could not be made\n");
    return 1;
  }
  const int rounds = setup.tiny ? 1 : 5;
  for (Group& g : setup.groups)
    benchmark::RegisterBenchmark((std::string(g.name) + "_rebuild").c_str(), rebuild, &g)
        ->UseManualTime()
        ->Iterations(rounds);
  const int read_rounds = setup.tiny ? 1 : 3;
  for (Group& g : setup.groups) {
    for (const auto& [speed, label] : {std::pair{"low", "1"}, std::pair{"high", "16"}}) {
      benchmark::RegisterBenchmark((std::string(g.name) + "_reads_4k_qd1_rebuild_speed" + label).c_str(),
                                   reads_during_rebuild, &g, speed)
          ->UseManualTime()
          ->Iterations(read_rounds);
    }
  }
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  std::printf("\n");
  for (const Group& g : setup.groups) {
    const std::string name = g.name;
    if (g.rebuild_mbps.empty()) {
      std::printf("%s rebuild of one member: skipped (no progress)\n", g.name);
    } else {
      for (std::size_t i = 0; i < g.rebuild_mbps.size(); ++i)
        std::printf("%s round %zu: rebuild %.1f MB/s, plain copy %.1f MB/s, ratio %.2f; the job showed after %.0f ms, "
                    "from then %.1f MB/s, ratio %.2f\n",
                    g.name, i + 1, g.rebuild_mbps[i], g.copy_mbps[i], g.rebuild_mbps[i] / g.copy_mbps[i], g.start_ms[i],
                    g.job_mbps[i], g.job_mbps[i] / g.copy_mbps[i]);
      const double r = median(g.rebuild_mbps);
      const double c = median(g.copy_mbps);
      std::printf("%s rebuild of one member: median %.1f MB/s; plain copy: median %.1f MB/s; ratio of the medians "
                  "%.2f (target at least 0.5)\n",
                  g.name, r, c, c > 0 ? r / c : 0.0);
      if (!g.direct_mbps.empty()) {
        const double d = median(g.direct_mbps);
        std::printf("%s the rebuild's reads and writes done directly: median %.1f MB/s; rebuild / direct %.2f, "
                    "from its job's start %.2f\n",
                    g.name, d, d > 0 ? r / d : 0.0, d > 0 ? median(g.job_mbps) / d : 0.0);
      }
      const double job = median(g.job_mbps);
      std::printf("%s rebuild from its job's start: median %.1f MB/s, %.0f ms before it; ratio of the medians %.2f\n",
                  g.name, job, median(g.start_ms), c > 0 ? job / c : 0.0);
    }
    for (const char* label : {"1", "16"}) {
      const std::string run = name + "_reads_4k_qd1_rebuild_speed" + label;
      if (reporter.get(run, "IOPS") < 0) {
        std::printf("%s 4 KiB reads, depth 1, rebuild at speed %s: skipped\n", g.name, label);
        continue;
      }
      std::printf("%s 4 KiB reads, depth 1, rebuild at speed %s: %.0f IOPS, median %.0f us, p99 %.0f us; rebuild %.1f MB/s\n",
                  g.name, label, reporter.get(run, "IOPS"), reporter.get(run, "p50_us"), reporter.get(run, "p99_us"),
                  reporter.get(run, "rebuild_MBps"));
    }
  }
  setup.f.reset();
  benchmark::Shutdown();
  return 0;
}
