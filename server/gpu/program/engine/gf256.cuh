// Arithmetic in GF(2^8) with the polynomial 0x11D and generator 2, the field of
// the RAID6 Q parity (Q = sum of 2^i * D_i over the data blocks of a stripe).
//
// The tables live in device variables that gpu_init_resources fills once:
//   pow2: 2^i for i in [0, GF_POW2_ENTRIES), so that a product needs no modulo
//         (log a + log b <= 508);
//   log2: the logarithm of each non-zero byte (entry 0 unused);
//   inv:  the multiplicative inverse of each non-zero byte (entry 0 is 0).
// gf_build_tables() is plain code so that host tests build the same tables.
#pragma once

#include <cstdint>

#include "gpu_compat.h"

constexpr uint32_t GF_POLY = 0x11D;
constexpr uint32_t GF_POW2_ENTRIES = 512;

struct GfTables {
  const uint8_t* pow2;
  const uint8_t* log2;
  const uint8_t* inv;
};

__device__ inline void gf_build_tables(uint8_t* pow2, uint8_t* log2, uint8_t* inv) {
  uint32_t x = 1;
  for (uint32_t i = 0; i < 255; ++i) {
    pow2[i] = static_cast<uint8_t>(x);
    log2[x] = static_cast<uint8_t>(i);
    x <<= 1;
    if (x & 0x100) x ^= GF_POLY;
  }
  for (uint32_t i = 255; i < GF_POW2_ENTRIES; ++i) pow2[i] = pow2[i - 255];
  log2[0] = 0;
  inv[0] = 0;
  for (uint32_t a = 1; a < 256; ++a) inv[a] = pow2[(255 - log2[a]) % 255];
}

__device__ __forceinline__ uint8_t gf_mul(const GfTables& t, uint8_t a, uint8_t b) {
  if (a == 0 || b == 0) return 0;
  return t.pow2[t.log2[a] + t.log2[b]];
}

// 2^e for any e >= 0.
__device__ __forceinline__ uint8_t gf_pow2(const GfTables& t, uint32_t e) { return t.pow2[e % 255]; }
