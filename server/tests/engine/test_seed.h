// The seed of a randomised engine test: KAVRO_ENGINE_SEED when set (to replay a
// failure), else a fresh one. Tests print it with every failure.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>

namespace kavro::engine_testing {

inline std::uint64_t test_seed() {
  if (const char* text = std::getenv("KAVRO_ENGINE_SEED")) return std::strtoull(text, nullptr, 0);
  std::random_device dev;
  return (std::uint64_t{dev()} << 32) | dev();
}

inline std::string seed_note(std::uint64_t seed) {
  return "seed " + std::to_string(seed) + " (replay with KAVRO_ENGINE_SEED=" + std::to_string(seed) + ")";
}

}  // namespace kavro::engine_testing
