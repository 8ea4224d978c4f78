// The credential derivation a locked drive's unlock pays at start-up (two
// PBKDF2-HMAC-SHA1 blocks of the provisioned iteration count).
#include <benchmark/benchmark.h>

#include <vector>

#include "kavro/sed/opal_pwd_hash.h"

namespace {

void BM_OpalCredential(benchmark::State& state) {
  auto hasher = kavro::make_opal_pwd_hash();
  const auto salt = kavro::opal_credential_salt();
  const std::vector<uint8_t> key = {'a', 'd', 'm', 'i', 'n', 'k', 'e', 'y'};
  std::vector<uint8_t> out(kavro::OPAL_CREDENTIAL_SIZE);
  for (auto _ : state) {
    benchmark::DoNotOptimize(hasher->derive(key.data(), key.size(), kavro::OPAL_CREDENTIAL_ITERATIONS, salt.data(),
                                            salt.size(), out.data(), out.size()));
  }
}
BENCHMARK(BM_OpalCredential)->Unit(benchmark::kMillisecond);

}  // namespace
