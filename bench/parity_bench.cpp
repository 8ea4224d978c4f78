// The engine's parity stage next to ISA-L called directly and next to memcpy,
// on the same buffers in one run: 8 data blocks of 64 KiB, once cache-resident
// (one stripe over and over) and once streaming through 160 MiB of stripes.
// Bytes per second count the data bytes read. Ratios are printed, not asserted:
//   build/bench/kavro_parity_bench
#include <benchmark/benchmark.h>
#include <isa-l/raid.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "gpu_compat.h"
#include "engine/parity.cuh"

namespace {

constexpr uint32_t DATA_NR = 8;
constexpr uint32_t BLOCK = 64 * 1024;

struct Buffers {
  std::unique_ptr<uint8_t, decltype(&std::free)> mem{nullptr, &std::free};
  size_t stripes = 0;
  size_t stripe_bytes = 0;
  explicit Buffers(size_t total) {
    stripe_bytes = static_cast<size_t>(DATA_NR + 2) * BLOCK;
    stripes = total / stripe_bytes ? total / stripe_bytes : 1;
    mem.reset(static_cast<uint8_t*>(std::aligned_alloc(64, stripes * stripe_bytes)));
    for (size_t i = 0; i < stripes * stripe_bytes; ++i) mem.get()[i] = static_cast<uint8_t>(i * 131 + 7);
  }
  void blocks(size_t stripe, uint8_t** out) const {
    uint8_t* base = mem.get() + stripe * stripe_bytes;
    for (uint32_t b = 0; b < DATA_NR + 2; ++b) out[b] = base + static_cast<size_t>(b) * BLOCK;
  }
};

Buffers& buffers(int64_t total) {
  static std::unique_ptr<Buffers> cached;
  static int64_t cached_total = -1;
  if (cached_total != total) {
    cached = std::make_unique<Buffers>(static_cast<size_t>(total));
    cached_total = total;
  }
  return *cached;
}

GfTables gf() {
  static uint8_t pow2[GF_POW2_ENTRIES], log2[256], inv[256];
  static bool built = (gf_build_tables(pow2, log2, inv), true);
  (void)built;
  return {pow2, log2, inv};
}

template <typename Fn>
void run(benchmark::State& state, Fn fn) {
  Buffers& buf = buffers(state.range(0));
  uint8_t* blocks[DATA_NR + 2];
  size_t stripe = 0;
  for (auto _ : state) {
    buf.blocks(stripe, blocks);
    fn(blocks);
    benchmark::ClobberMemory();
    stripe = (stripe + 1) % buf.stripes;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * DATA_NR * BLOCK);
}

void BM_EngineRaid5(benchmark::State& state) {
  run(state, [](uint8_t** blocks) { parity_gen(gf(), ParityStripe{blocks, DATA_NR, false, BLOCK}); });
}
void BM_IsalXorGen(benchmark::State& state) {
  run(state, [](uint8_t** blocks) { xor_gen(DATA_NR + 1, BLOCK, reinterpret_cast<void**>(blocks)); });
}
void BM_EngineRaid6(benchmark::State& state) {
  run(state, [](uint8_t** blocks) { parity_gen(gf(), ParityStripe{blocks, DATA_NR, true, BLOCK}); });
}
void BM_IsalPqGen(benchmark::State& state) {
  run(state, [](uint8_t** blocks) { pq_gen(DATA_NR + 2, BLOCK, reinterpret_cast<void**>(blocks)); });
}
void BM_Memcpy(benchmark::State& state) {
  run(state, [](uint8_t** blocks) {
    for (uint32_t i = 0; i < DATA_NR; ++i) std::memcpy(blocks[DATA_NR], blocks[i], BLOCK);
  });
}

// 640 KiB (one stripe, cache-resident) and 160 MiB.
#define SIZES ->Arg(int64_t{DATA_NR + 2} * BLOCK)->Arg(int64_t{160} << 20)
BENCHMARK(BM_EngineRaid5) SIZES;
BENCHMARK(BM_IsalXorGen) SIZES;
BENCHMARK(BM_EngineRaid6) SIZES;
BENCHMARK(BM_IsalPqGen) SIZES;
BENCHMARK(BM_Memcpy) SIZES;

}  // namespace
