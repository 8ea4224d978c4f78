// The configuration copy every save writes to each member drive: the header
// with the CRC over the serialized configuration, and its check at read-back.
#include <benchmark/benchmark.h>

#include <string>

#include "kavro/storage/meta_header.h"

namespace {

using namespace kavro::storage;

void BM_MetaHeaderMake(benchmark::State& state) {
  const std::string conf(static_cast<size_t>(state.range(0)), 'k');
  for (auto _ : state) {
    benchmark::DoNotOptimize(make_meta_header(1, 2, conf, 3));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_MetaHeaderMake)->Arg(4 << 10)->Arg(64 << 10)->Arg(1 << 20);

void BM_MetaCopyCheck(benchmark::State& state) {
  const std::string conf(static_cast<size_t>(state.range(0)), 'k');
  const KavroMetaHeader h = make_meta_header(1, 2, conf, 3);
  for (auto _ : state) {
    benchmark::DoNotOptimize(meta_copy_check(h, conf));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_MetaCopyCheck)->Arg(4 << 10)->Arg(64 << 10)->Arg(1 << 20);

}  // namespace
