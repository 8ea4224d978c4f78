// The emulated GPU's warps on threads reused from launch to launch: every warp
// of a grid runs at once on a thread of its own with its own built-ins, its
// stream's work ends when the last warp returns, and nothing one launch left in
// a thread reaches the next.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "kavro/emu/cuda_device_emu.h"
#include "kavro/emu/cuda_runtime_emu.h"
#include "kavro/emu/emu_gpu.h"
#include "kavro/emu/wake.h"

namespace {

// Kernels are known by address; the bodies run the test's lambdas.
void rendezvous_kernel() {}
void barrier_kernel() {}
void place_kernel() {}
void leftovers_kernel() {}

struct Place {
  unsigned block = ~0u, thread = ~0u, block_dim = ~0u, grid_dim = ~0u;
  unsigned calls = 0;
};

// Waits for `n` to reach `want`, with a bound so that a grid whose warps do not
// all run at once fails the test instead of hanging it.
bool reached(const std::atomic<unsigned>& n, unsigned want) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (n.load() < want) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

class WarpThreadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    emu_cuda::EmuGpu::instance().reset();
    for (auto [fn, name] : {std::pair{&rendezvous_kernel, "rendezvous"}, std::pair{&barrier_kernel, "barrier"},
                            std::pair{&place_kernel, "place"}, std::pair{&leftovers_kernel, "leftovers"}})
      emu_cuda_register_function(nullptr, reinterpret_cast<const void*>(fn), name, 1024, 32, 0);
    ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
  }
  void TearDown() override {
    cudaStreamDestroy(stream);
    emu_cuda::EmuGpu::instance().reset();
  }

  cudaError_t launch(void (*kernel)(), dim3 grid, dim3 block, std::function<void()> body, cudaStream_t on = nullptr) {
    return emu_cuda_launch(reinterpret_cast<const void*>(kernel), grid, block, 0, on ? on : stream, std::move(body));
  }

  cudaStream_t stream = nullptr;
};

TEST_F(WarpThreadsTest, WarpsOfABlockMeetAtItsBarriersOnReusedThreads) {
  // 2 blocks of 4 warps. Each warp writes its slot, meets its block at the
  // barrier, counts the slots of its block written in this round, and meets
  // it again before the next round's writes.
  constexpr unsigned BLOCKS = 2, WARPS = 4, ROUNDS = 3;
  std::array<std::atomic<unsigned>, BLOCKS * WARPS> slot{};
  std::array<std::atomic<unsigned>, BLOCKS * WARPS> seen{};
  for (unsigned launch_nr = 1; launch_nr <= 3; ++launch_nr) {
    for (auto& s : seen) s = 0;
    ASSERT_EQ(launch(&barrier_kernel, dim3(BLOCKS), dim3(WARPS * 32), [&] {
                const unsigned me = blockIdx.x * WARPS + threadIdx.x / 32;
                for (unsigned r = 1; r <= ROUNDS; ++r) {
                  const unsigned mark = launch_nr * 100 + r;
                  slot[me] = mark;
                  emu_cuda_syncthreads();
                  unsigned n = 0;
                  for (unsigned w = 0; w < WARPS; ++w) n += slot[blockIdx.x * WARPS + w] == mark;
                  seen[me] += n;
                  emu_cuda_syncthreads();
                }
              }),
              cudaSuccess);
    ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
    for (unsigned i = 0; i < BLOCKS * WARPS; ++i) EXPECT_EQ(seen[i], WARPS * ROUNDS) << "launch " << launch_nr << " warp " << i;
  }
}

TEST_F(WarpThreadsTest, ALargerGridAfterASmallerOneRunsEveryWarpAtOnceInItsOwnPlace) {
  // Each shape runs after the others: 2 warps, then 24 (more than any grid
  // before it in this test), then 2 again. Every warp waits until the whole
  // grid has arrived, which only ends if all of its warps run at the same time.
  struct Shape {
    dim3 grid, block;
  };
  for (const Shape& s : {Shape{dim3(1), dim3(64)}, Shape{dim3(3), dim3(256)}, Shape{dim3(2), dim3(32)}}) {
    const unsigned warps_per_block = (s.block.x + 31) / 32;
    const unsigned total = s.grid.x * warps_per_block;
    std::vector<Place> places(total);
    std::atomic<unsigned> arrived{0};
    std::atomic<unsigned> waited_out{0};
    ASSERT_EQ(launch(&place_kernel, s.grid, s.block, [&] {
                arrived.fetch_add(1);
                if (!reached(arrived, total)) waited_out.fetch_add(1);
                Place& p = places[blockIdx.x * warps_per_block + threadIdx.x / 32];
                p = Place{blockIdx.x, threadIdx.x, blockDim.x, gridDim.x, p.calls + 1};
              }),
              cudaSuccess);
    ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
    EXPECT_EQ(arrived, total);
    EXPECT_EQ(waited_out, 0u);
    for (unsigned b = 0; b < s.grid.x; ++b) {
      for (unsigned w = 0; w < warps_per_block; ++w) {
        const Place& p = places[b * warps_per_block + w];
        EXPECT_EQ(p.block, b);
        EXPECT_EQ(p.thread, w * 32);
        EXPECT_EQ(p.block_dim, s.block.x);
        EXPECT_EQ(p.grid_dim, s.grid.x);
        EXPECT_EQ(p.calls, 1u);
      }
    }
  }
}

TEST_F(WarpThreadsTest, NothingAWarpLeavesInItsThreadReachesTheNextLaunch) {
  // One warp a launch, so the second runs on the thread the first parked.
  std::thread::id first_thread, second_thread;
  std::uint32_t word = 0;
  const kavro::emu::wake::Source source{kavro::emu::wake::SourceKind::IPC_PAGE, 0, 0};
  emu_cuda::EmuGpu::instance().fail("cudaMalloc", cudaErrorMemoryAllocation);
  ASSERT_EQ(launch(&leftovers_kernel, dim3(1), dim3(32), [&] {
              first_thread = std::this_thread::get_id();
              emu_cuda_watch(&word, static_cast<int>(source.kind), source.a, source.b);  // never unwatched
              void* p = nullptr;
              cudaMalloc(&p, 64);  // fails, and leaves its error behind
            }),
            cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
  // The warp's wake registration ended with the warp.
  EXPECT_EQ(kavro::emu::wake::notify(source), 0);

  cudaError_t error_seen = cudaErrorUnknown;
  dim3 block_seen(0, 0, 0), grid_seen(0, 0, 0), index_seen(9, 9, 9);
  ASSERT_EQ(launch(&leftovers_kernel, dim3(1), dim3(1), [&] {
              second_thread = std::this_thread::get_id();
              error_seen = cudaPeekAtLastError();
              emu_cuda_syncthreads();  // its own block's barrier, of one warp
              block_seen = blockDim;
              grid_seen = gridDim;
              index_seen = blockIdx;
            }),
            cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
  EXPECT_EQ(second_thread, first_thread);
  EXPECT_EQ(error_seen, cudaSuccess);
  EXPECT_EQ(block_seen.x, 1u);
  EXPECT_EQ(grid_seen.x, 1u);
  EXPECT_EQ(index_seen.x, 0u);
  EXPECT_EQ(kavro::emu::wake::notify(source), 0);
}

TEST_F(WarpThreadsTest, RepeatedLaunchesOnTwoStreamsKeepTheThreadsOfTheMostWarpsAtOnce) {
  // Two grids side by side, 8 and 2 warps, all 10 meeting before any returns;
  // the pool needs 10 threads (or what earlier grids in this process left),
  // and no more however often the pair runs.
  cudaStream_t other = nullptr;
  ASSERT_EQ(cudaStreamCreate(&other), cudaSuccess);
  const size_t before = emu_cuda::EmuGpu::instance().warp_threads();
  size_t after_first = 0;
  for (int round = 0; round < 30; ++round) {
    std::atomic<unsigned> arrived{0};
    std::atomic<unsigned> waited_out{0};
    auto body = [&] {
      arrived.fetch_add(1);
      if (!reached(arrived, 10)) waited_out.fetch_add(1);
    };
    ASSERT_EQ(launch(&rendezvous_kernel, dim3(2), dim3(128), body), cudaSuccess);
    ASSERT_EQ(launch(&rendezvous_kernel, dim3(1), dim3(64), body, other), cudaSuccess);
    ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
    ASSERT_EQ(cudaStreamSynchronize(other), cudaSuccess);
    ASSERT_EQ(arrived, 10u);
    ASSERT_EQ(waited_out, 0u);
    if (round == 0) {
      after_first = emu_cuda::EmuGpu::instance().warp_threads();
      EXPECT_EQ(after_first, std::max<size_t>(before, 10));
    }
  }
  EXPECT_EQ(emu_cuda::EmuGpu::instance().warp_threads(), after_first);
  cudaStreamDestroy(other);
}

}  // namespace
