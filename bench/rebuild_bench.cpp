// Rebuild of one member of a RAID1 (2 members) through the whole service with
// no foreground load, next to a plain copy of the same bytes between two image
// files in the same run. Prints MB/s of both and the ratio rebuild / copy.
// Printed, never asserted.
//
//   build/bench/kavro_rebuild_bench            drives of 256 MiB usable, three rounds
//   build/bench/kavro_rebuild_bench --tiny     drives of 64 MiB usable, one round (CI)
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kavro/base/clock.h"
#include "kavro/emu/driver/emu_driver.h"
#include "kavro/gpu/ipc_access.h"
#include "kavro/server/kavro_service.h"
#include "kavro/server/service_fixture.h"
#include "kavroapi.grpc.pb.h"
#include "workload.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Setup {
  bool tiny = false;
  std::uint64_t usable = 256ull << 20;
  std::shared_ptr<kavro::ManualClock> clock = kavro::ManualClock::at_epoch(1800000000);
  std::unique_ptr<kavro::server::testing::ServiceFixture> f;
  int dg = -1;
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

kvapi::DriveGroupState group_state() {
  kvapi::DriveGroupDescribeRequest req;
  req.set_dg_id(setup.dg);
  kvapi::DriveGroupDescribeReply reply;
  grpc::ClientContext ctx;
  setup.f->stub().DriveGroupDescribe(&ctx, req, &reply);
  return reply.drive_group().state();
}

bool mark_pd(int pd, const char* marker) {
  kvapi::PhysicalDriveEditRequest req;
  req.set_pd_id(pd);
  req.set_attr("marker");
  req.set_val(marker);
  kvapi::PhysicalDriveEditReply reply;
  grpc::ClientContext ctx;
  return setup.f->stub().PhysicalDriveEdit(&ctx, req, &reply).ok();
}

bool make_group() {
  kavro::server::testing::ServiceFixture::Options o;
  o.nvme_count = 3;
  o.nvme_size = setup.usable + kavro::emu::META_RESERVED_BYTES;
  o.clock = setup.clock;
  setup.f = std::make_unique<kavro::server::testing::ServiceFixture>(o);
  if (setup.f->init_result() != 0 || !await([] { return setup.clock->waiters() >= 1; })) return false;
  kvapi::PhysicalDriveCreateRequest pr;
  for (int i = 0; i < 2; ++i) {
    pr.add_nvme_devs(setup.f->nqn("nvme" + std::to_string(i)));
    pr.add_pd_ids(i);
  }
  kvapi::PhysicalDriveCreateReply prr;
  grpc::ClientContext pc;
  if (!setup.f->stub().PhysicalDriveCreate(&pc, pr, &prr).ok()) return false;
  kvapi::DriveGroupCreateRequest gr;
  gr.set_mode(kvapi::DGM_RAID1);
  gr.add_pd_ids(0);
  gr.add_pd_ids(1);
  kvapi::DriveGroupCreateReply grr;
  grpc::ClientContext gc;
  if (!setup.f->stub().DriveGroupCreate(&gc, gr, &grr).ok()) return false;
  setup.dg = grr.dg_id();
  // The source holds data everywhere, so neither side reads holes.
  auto image = setup.f->machine()->image("nvme0");
  std::vector<std::uint8_t> chunk(1 << 20, 0x5A);
  for (std::uint64_t o2 = 0; o2 < setup.usable; o2 += chunk.size()) image->write(o2, chunk.data(), chunk.size());
  return true;
}

// Member 1 goes out and comes back; timed from its return to the engine's
// published end of the rebuild.
void rebuild(benchmark::State& state) {
  IPCPage* page = setup.f->service().ipc_page;
  for (auto _ : state) {
    if (!mark_pd(1, "offline")) {
      state.SkipWithError("offline refused");
      break;
    }
    while (group_state() != kvapi::DGS_DEGRADED) pass();
    const auto start = Clock::now();
    if (!mark_pd(1, "online")) {
      state.SkipWithError("online refused");
      break;
    }
    const bool done = await([&] {
      return ipc_load(page->rebuilding_dg_id) == setup.dg && ipc_load(page->rebuild_pd_nr) == 1 &&
             ipc_load(page->progress_end) != 0 && ipc_load(page->progress_pos) == ipc_load(page->progress_end);
    });
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (!done) {
      state.SkipWithError("the rebuild did not end");
      break;
    }
    while (group_state() != kvapi::DGS_OPTIMAL) pass();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * setup.usable));
}

// The same bytes from the source image to a scratch image, 1 MiB at a time.
void plain_copy(benchmark::State& state) {
  auto from = setup.f->machine()->image("nvme0");
  auto to = setup.f->machine()->image("nvme2");
  std::vector<std::uint8_t> chunk(1 << 20);
  for (auto _ : state) {
    const auto start = Clock::now();
    for (std::uint64_t o = 0; o < setup.usable; o += chunk.size()) {
      from->read(o, chunk.data(), chunk.size());
      to->write(o, chunk.data(), chunk.size());
    }
    to->flush();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * setup.usable));
}

class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      const auto it = r.counters.find("bytes_per_second");
      if (it != r.counters.end()) rate[r.run_name.function_name] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rate;
};

}  // namespace

int main(int argc, char** argv) {
  setup.tiny = kavro::bench::initialize(argc, argv);
  if (setup.tiny) setup.usable = 64ull << 20;
  if (!make_group()) {
    std::fprintf(stderr, "the service or the group could not be made\n");
    return 1;
  }
  const int rounds = setup.tiny ? 1 : 3;
  benchmark::RegisterBenchmark("raid1_rebuild", rebuild)->UseManualTime()->Iterations(rounds);
  benchmark::RegisterBenchmark("plain_copy", plain_copy)->UseManualTime()->Iterations(rounds);
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double r = reporter.rate["raid1_rebuild"];
  const double c = reporter.rate["plain_copy"];
  std::printf("\nRAID1 rebuild of one member: %.1f MB/s; plain copy: %.1f MB/s; ratio %.2f (target at least 0.5)\n",
              r / 1e6, c / 1e6, c > 0 ? r / c : 0.0);
  setup.f.reset();
  benchmark::Shutdown();
  return 0;
}
