// What the I/O benchmarks share: the shape of one kind of transfer, a cheap
// random sequence for its offsets, and the start with the `--tiny` switch (a few MiB and a
// few iterations, for CI).
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kavro::bench {

struct Work {
  bool write;
  std::uint64_t size;  // bytes per transfer
  bool random;
};

// xorshift64: the same offsets in every run.
inline std::uint64_t next_random(std::uint64_t& s) {
  s ^= s << 13;
  s ^= s >> 7;
  s ^= s << 17;
  return s;
}

// Google Benchmark's start with the arguments less "--tiny": true when it was there.
inline bool initialize(int argc, char** argv) {
  static std::vector<char*> args;
  bool tiny = false;
  for (int i = 0; i < argc; ++i) {
    if (std::string(argv[i]) == "--tiny")
      tiny = true;
    else
      args.push_back(argv[i]);
  }
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  return tiny;
}

}  // namespace kavro::bench
