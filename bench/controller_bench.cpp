// The emulated controller against direct pread/pwrite on the same image, in one
// run: 4 KiB random reads and writes at depth 1 and 32, 128 KiB sequential
// reads and writes. Ends with the ratios controller / direct (commands per
// second). Printed, never asserted.
//
//   build/bench/kavro_controller_bench            full sizes
//   build/bench/kavro_controller_bench --tiny     a few MiB and a few iterations (CI)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kavro/emu/driver/emu_driver.h"
#include "kavro/emu/driver/nvme_controller.h"
#include "kavro/emu/driver/queue_host.h"
#include "workload.h"

namespace {

using namespace kavro::emu;
using namespace kavro::emu::nvme;

constexpr std::uint64_t P = 4096;
constexpr std::uint32_t LBA_SHIFT = 9;

struct Setup {
  bool tiny = false;
  std::uint64_t working_set = 512ull << 20;  // bytes written once, then read and rewritten
  std::string dir;
  std::unique_ptr<DmaMemory> dma;
  std::shared_ptr<ImageFile> image;
  int fd = -1;  // the same file, for the direct side
};
Setup setup;

using kavro::bench::next_random;
using kavro::bench::Work;

// The offset of command i.
struct Offsets {
  Work w;
  std::uint64_t seed = 0x9E3779B97F4A7C15ull;
  std::uint64_t seq = 0;
  std::uint64_t next() {
    const std::uint64_t slots = setup.working_set / w.size;
    std::uint64_t slot = w.random ? next_random(seed) % slots : seq++ % slots;
    return slot * w.size;
  }
};

void direct(benchmark::State& state, Work w) {
  std::vector<std::uint8_t> buf(w.size + P);
  std::uint8_t* b = buf.data() + (P - reinterpret_cast<std::uintptr_t>(buf.data()) % P) % P;
  std::memset(b, 0x5A, w.size);
  Offsets off{w};
  for (auto _ : state) {
    const std::uint64_t o = off.next();
    const ssize_t n = w.write ? ::pwrite(setup.fd, b, w.size, static_cast<off_t>(o))
                              : ::pread(setup.fd, b, w.size, static_cast<off_t>(o));
    if (n != static_cast<ssize_t>(w.size)) state.SkipWithError("direct transfer failed");
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * w.size));
}

void controller(benchmark::State& state, Work w, std::uint32_t depth) {
  DmaMemory& dma = *setup.dma;
  NvmeController::Config c;
  c.instance = 0;
  c.image = setup.image;
  c.lba_shift = LBA_SHIFT;
  c.queues = 1;
  c.timeout = DRIVE_TIMEOUT;
  NvmeController ctl(dma, c);
  std::memset(dma.view(ctl.sq_paddr(1), 512 * SQE_BYTES), 0, 512 * SQE_BYTES);
  std::memset(dma.view(ctl.cq_paddr(1), 512 * CQE_BYTES), 0, 512 * CQE_BYTES);
  QueueHost host(ctl, dma, 1);

  // Data pages scattered (every other page), as pool pages of a real buffer are,
  // shared by every command in flight; one PRP list for all.
  const std::uint64_t base = dma.pool().kern_node_paddr[0];
  const std::uint64_t pages = w.size / P;
  const std::uint64_t list = base + 2 * pages * P;
  auto* entries = static_cast<std::uint64_t*>(dma.view(list, P));
  for (std::uint64_t i = 1; i < pages; ++i) entries[i - 1] = base + 2 * i * P;
  const std::uint64_t prp2 = pages == 2 ? base + 2 * P : (pages > 2 ? list : 0);
  std::memset(dma.view(base, 2 * pages * P), 0x5A, 2 * pages * P);

  Offsets off{w};
  std::uint16_t cid = 0;
  auto push = [&] {
    const std::uint64_t slba = off.next() >> LBA_SHIFT;
    const Sqe s = block_command(w.write ? OP_WRITE : OP_READ, cid++, 1, slba,
                                static_cast<std::uint32_t>(w.size >> LBA_SHIFT), base, prp2);
    host.push(s);
  };
  for (std::uint32_t i = 0; i < depth; ++i) push();
  host.ring();
  std::int64_t done = 0;
  for (auto _ : state) {
    auto got = host.reap();
    if (got.empty()) {
      got = host.wait(1);
      auto more = host.reap();  // what came with it: one ring for the lot
      got.insert(got.end(), more.begin(), more.end());
    }
    for (const auto& e : got) {
      if (e.code() != SC_SUCCESS) state.SkipWithError("command failed");
      push();
    }
    if (got.empty()) state.SkipWithError("no completion");
    done += static_cast<std::int64_t>(got.size());
    host.ring();
  }
  host.wait(depth);  // what is still in flight
  state.SetItemsProcessed(done);
  state.SetBytesProcessed(done * static_cast<std::int64_t>(w.size));
}

// Keeps each run's commands per second, to print the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      auto it = r.counters.find("items_per_second");
      if (it != r.counters.end() && r.run_type == Run::RT_Iteration) rate[r.run_name.function_name] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rate;
};

struct Named {
  const char* name;
  Work work;
};
const Named WORKS[] = {
    {"rand_read_4k", {false, 4096, true}},
    {"rand_write_4k", {true, 4096, true}},
    {"seq_read_128k", {false, 128 * 1024, false}},
    {"seq_write_128k", {true, 128 * 1024, false}},
};
constexpr std::uint32_t DEPTHS[] = {1, 32};

}  // namespace

int main(int argc, char** argv) {
  setup.tiny = kavro::bench::initialize(argc, argv);

  if (setup.tiny) setup.working_set = 4ull << 20;
  std::string pattern = (std::filesystem::temp_directory_path() / "kavro-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return 1;
  setup.dir = pattern;
  setup.dma = std::make_unique<DmaMemory>(1);
  setup.image = ImageFile::open(setup.dir + "/drive.img", setup.working_set);
  setup.fd = ::open((setup.dir + "/drive.img").c_str(), O_RDWR | O_CLOEXEC);
  if (!setup.image || setup.fd < 0 || !setup.dma->ok()) return 1;
  // Written once, so reads find data in the page cache on both sides.
  std::vector<std::uint8_t> chunk(1 << 20, 0xA5);
  for (std::uint64_t o = 0; o < setup.working_set; o += chunk.size()) setup.image->write(o, chunk.data(), chunk.size());

  for (const auto& w : WORKS) {
    auto* d = benchmark::RegisterBenchmark((std::string("direct/") + w.name).c_str(), direct, w.work);
    d->UseRealTime();
    if (setup.tiny) d->Iterations(16);
    for (std::uint32_t depth : DEPTHS) {
      auto* c = benchmark::RegisterBenchmark(
          (std::string("controller/") + w.name + "/depth:" + std::to_string(depth)).c_str(), controller, w.work, depth);
      c->UseRealTime();
      if (setup.tiny) c->Iterations(16);
    }
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  std::printf("\nController / direct, commands per second (target at depth 32: at least 0.5)\n");
  for (const auto& w : WORKS) {
    const auto d = reporter.rate.find(std::string("direct/") + w.name);
    if (d == reporter.rate.end() || d->second <= 0) continue;
    for (std::uint32_t depth : DEPTHS) {
      const auto c = reporter.rate.find(std::string("controller/") + w.name + "/depth:" + std::to_string(depth));
      if (c != reporter.rate.end()) std::printf("  %-16s depth %2u: %.2f\n", w.name, depth, c->second / d->second);
    }
  }
  ::close(setup.fd);
  setup.image.reset();
  setup.dma.reset();
  std::filesystem::remove_all(setup.dir);
  benchmark::Shutdown();
  return 0;
}
