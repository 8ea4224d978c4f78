// Parity and recovery of one stripe, behind one interface for every caller.
//
// A stripe as this unit sees it: `data_nr` data blocks, then P, then (RAID6) Q,
// each `len` bytes; `len` is a multiple of 64 and every block starts on a
// 64-byte boundary (the engine's blocks are whole pages).
//   parity_gen:         P (and Q) from the data blocks;
//   parity_recover:     the listed blocks rebuilt from the others (RAID5 one,
//                       RAID6 any two: data+P, data+Q, two data, P+Q);
//   parity_apply_delta: a read-modify-write: data block i changed by
//                       delta = old ^ new, so P ^= delta and Q ^= 2^i * delta;
//   parity_locate:      the one bad data block that P and Q read beside the
//                       data's own name (RAID6), if they name one.
// Q = sum of 2^i * D_i over GF(2^8), polynomial 0x11D (gf256.cuh).
//
// Two implementations of the same contract: parity_loops, plain device code
// that the GPU runs and that also compiles as host C++ (a unit test holds it
// against ISA-L), and parity_isal, which the emulated GPU runs. The entry
// points pick the one of the machine the program is built for.
#pragma once

#include <cstdint>

#include "gf256.cuh"

#if !defined(KAVRO_GPU_CUDA)
#include <isa-l/erasure_code.h>
#include <isa-l/raid.h>
#endif

constexpr uint32_t PARITY_MAX_DATA = 30;  // 32 members less P and Q

struct ParityStripe {
  uint8_t** blocks;  // data_nr + 1 (+ 1 for RAID6) pointers
  uint32_t data_nr;
  bool raid6;
  uint32_t len;
};

__device__ __forceinline__ uint32_t parity_block_nr(const ParityStripe& s) { return s.data_nr + (s.raid6 ? 2 : 1); }

namespace parity_loops {

__device__ inline void gen(const GfTables& t, const ParityStripe& s) {
  uint8_t* p = s.blocks[s.data_nr];
  uint8_t* q = s.raid6 ? s.blocks[s.data_nr + 1] : nullptr;
  for (uint32_t b = 0; b < s.len; ++b) {
    uint8_t pv = 0, qv = 0;
    for (uint32_t i = 0; i < s.data_nr; ++i) {
      const uint8_t d = s.blocks[i][b];
      pv ^= d;
      if (q) qv ^= gf_mul(t, gf_pow2(t, i), d);
    }
    p[b] = pv;
    if (q) q[b] = qv;
  }
}

// Sums of the data blocks not in `skip` (a bit per data index): P-sum and Q-sum.
__device__ inline void partial_sums(const GfTables& t, const ParityStripe& s, uint64_t skip, uint32_t b, uint8_t& pv,
                                    uint8_t& qv) {
  pv = 0;
  qv = 0;
  for (uint32_t i = 0; i < s.data_nr; ++i) {
    if (skip & (1ull << i)) continue;
    const uint8_t d = s.blocks[i][b];
    pv ^= d;
    qv ^= gf_mul(t, gf_pow2(t, i), d);
  }
}

__device__ inline int recover(const GfTables& t, const ParityStripe& s, const uint32_t* lost, uint32_t lost_nr) {
  const uint32_t n = parity_block_nr(s);
  if (lost_nr > (s.raid6 ? 2u : 1u)) return -22;
  uint64_t lost_data = 0;
  uint32_t data_idx[2] = {0, 0};
  uint32_t data_lost = 0;
  bool p_lost = false, q_lost = false;
  for (uint32_t k = 0; k < lost_nr; ++k) {
    if (lost[k] >= n) return -22;
    if (lost[k] < s.data_nr) {
      if (lost_data & (1ull << lost[k])) return -22;
      lost_data |= 1ull << lost[k];
      data_idx[data_lost++] = lost[k];
    } else if (lost[k] == s.data_nr) {
      p_lost = true;
    } else {
      q_lost = true;
    }
  }
  uint8_t* p = s.blocks[s.data_nr];
  uint8_t* q = s.raid6 ? s.blocks[s.data_nr + 1] : nullptr;
  for (uint32_t b = 0; b < s.len; ++b) {
    uint8_t pv, qv;
    partial_sums(t, s, lost_data, b, pv, qv);
    if (data_lost == 1) {
      const uint32_t i = data_idx[0];
      uint8_t d;
      if (!p_lost) {
        d = p[b] ^ pv;
      } else {  // data + P: from Q
        d = gf_mul(t, t.inv[gf_pow2(t, i)], static_cast<uint8_t>(q[b] ^ qv));
      }
      s.blocks[i][b] = d;
      pv ^= d;
      qv ^= gf_mul(t, gf_pow2(t, i), d);
    } else if (data_lost == 2) {
      const uint32_t i = data_idx[0], j = data_idx[1];
      const uint8_t pxy = p[b] ^ pv;  // D_i ^ D_j
      const uint8_t qxy = q[b] ^ qv;  // 2^i D_i ^ 2^j D_j
      const uint8_t gi = gf_pow2(t, i), gj = gf_pow2(t, j);
      const uint8_t di = gf_mul(t, t.inv[gi ^ gj], static_cast<uint8_t>(qxy ^ gf_mul(t, gj, pxy)));
      s.blocks[i][b] = di;
      s.blocks[j][b] = pxy ^ di;
      pv = p[b];
      qv = q[b];
    }
    if (p_lost) p[b] = pv;
    if (q_lost) q[b] = qv;
  }
  return 0;
}

__device__ inline void apply_delta(const GfTables& t, const ParityStripe& s, uint32_t index, const uint8_t* delta) {
  uint8_t* p = s.blocks[s.data_nr];
  uint8_t* q = s.raid6 ? s.blocks[s.data_nr + 1] : nullptr;
  const uint8_t g = gf_pow2(t, index);
  for (uint32_t b = 0; b < s.len; ++b) {
    p[b] ^= delta[b];
    if (q) q[b] ^= gf_mul(t, g, delta[b]);
  }
}

}  // namespace parity_loops

#if !defined(KAVRO_GPU_CUDA)
namespace parity_isal {

inline void gen(const ParityStripe& s) {
  void** array = reinterpret_cast<void**>(s.blocks);
  if (s.raid6)
    pq_gen(static_cast<int>(s.data_nr + 2), static_cast<int>(s.len), array);
  else
    xor_gen(static_cast<int>(s.data_nr + 1), static_cast<int>(s.len), array);
}

// One output block as a combination of the data blocks with these coefficients.
inline void encode_row(const ParityStripe& s, const uint8_t* coeffs, uint8_t* out) {
  unsigned char tables[32 * PARITY_MAX_DATA];
  ec_init_tables(static_cast<int>(s.data_nr), 1, const_cast<unsigned char*>(coeffs), tables);
  ec_encode_data(static_cast<int>(s.len), static_cast<int>(s.data_nr), 1, tables, s.blocks, &out);
}

inline void q_coeffs(uint32_t data_nr, uint8_t* row) {
  uint8_t g = 1;
  for (uint32_t i = 0; i < data_nr; ++i) {
    row[i] = g;
    g = gf_mul(g, 2);
  }
}

inline int recover(const ParityStripe& s, const uint32_t* lost, uint32_t lost_nr) {
  const uint32_t n = parity_block_nr(s);
  const uint32_t d = s.data_nr;
  if (lost_nr > (s.raid6 ? 2u : 1u) || d > PARITY_MAX_DATA) return -22;
  bool is_lost[PARITY_MAX_DATA + 2] = {};
  uint32_t data_lost[2];
  uint32_t data_lost_nr = 0;
  for (uint32_t k = 0; k < lost_nr; ++k) {
    if (lost[k] >= n || is_lost[lost[k]]) return -22;
    is_lost[lost[k]] = true;
    if (lost[k] < d) data_lost[data_lost_nr++] = lost[k];
  }
  if (data_lost_nr == 1 && !is_lost[d] && d >= 2) {
    // One data block with P whole (every RAID5 data loss, and RAID6's data
    // with Q): it is the XOR of P and the other data blocks, a plain XOR pass
    // instead of a multiply per byte over inverted generator rows.
    void* array[PARITY_MAX_DATA + 1];
    int v = 0;
    for (uint32_t b = 0; b <= d; ++b)
      if (b != data_lost[0]) array[v++] = s.blocks[b];
    array[v++] = s.blocks[data_lost[0]];
    xor_gen(v, static_cast<int>(s.len), array);
  } else if (data_lost_nr > 0) {
    // Rows of the generator (identity for data, then P, then Q) of d surviving
    // blocks; inverting them gives each lost data block from the survivors.
    unsigned char rows[PARITY_MAX_DATA * PARITY_MAX_DATA];
    unsigned char inverse[PARITY_MAX_DATA * PARITY_MAX_DATA];
    uint8_t* survivors[PARITY_MAX_DATA];
    uint8_t q_row[PARITY_MAX_DATA];
    q_coeffs(d, q_row);
    uint32_t r = 0;
    for (uint32_t b = 0; b < n && r < d; ++b) {
      if (is_lost[b]) continue;
      for (uint32_t c = 0; c < d; ++c) {
        unsigned char v;
        if (b < d) v = b == c ? 1 : 0;
        else if (b == d) v = 1;
        else v = q_row[c];
        rows[r * d + c] = v;
      }
      survivors[r++] = s.blocks[b];
    }
    if (r < d || gf_invert_matrix(rows, inverse, static_cast<int>(d)) != 0) return -22;
    unsigned char decode[2 * PARITY_MAX_DATA];
    uint8_t* outs[2];
    for (uint32_t k = 0; k < data_lost_nr; ++k) {
      for (uint32_t c = 0; c < d; ++c) decode[k * d + c] = inverse[data_lost[k] * d + c];
      outs[k] = s.blocks[data_lost[k]];
    }
    unsigned char tables[32 * PARITY_MAX_DATA * 2];
    ec_init_tables(static_cast<int>(d), static_cast<int>(data_lost_nr), decode, tables);
    ec_encode_data(static_cast<int>(s.len), static_cast<int>(d), static_cast<int>(data_lost_nr), tables, survivors,
                   outs);
  }
  // Every data block is whole now: lost parity is generated again.
  if (is_lost[d] && s.raid6 && is_lost[d + 1]) {
    gen(s);
  } else if (is_lost[d]) {
    xor_gen(static_cast<int>(d + 1), static_cast<int>(s.len), reinterpret_cast<void**>(s.blocks));
  } else if (s.raid6 && is_lost[d + 1]) {
    uint8_t q_row[PARITY_MAX_DATA];
    q_coeffs(d, q_row);
    encode_row(s, q_row, s.blocks[d + 1]);
  }
  return 0;
}

inline void apply_delta(const ParityStripe& s, uint32_t index, const uint8_t* delta) {
  void* p_pair[3] = {s.blocks[s.data_nr], const_cast<uint8_t*>(delta), s.blocks[s.data_nr]};
  xor_gen(3, static_cast<int>(s.len), p_pair);
  if (s.raid6) {
    unsigned char tables[32];
    unsigned char g = 1;
    for (uint32_t i = 0; i < index; ++i) g = gf_mul(g, 2);
    ec_init_tables(1, 1, &g, tables);
    // Q ^= g * delta, one multiply-and-add over the whole block.
    gf_vect_mad(static_cast<int>(s.len), 1, 0, tables, const_cast<unsigned char*>(delta), s.blocks[s.data_nr + 1]);
  }
}

}  // namespace parity_isal
#endif

__device__ inline void parity_gen(const GfTables& t, const ParityStripe& s) {
#if defined(KAVRO_GPU_CUDA)
  parity_loops::gen(t, s);
#else
  (void)t;
  parity_isal::gen(s);
#endif
}

__device__ inline int parity_recover(const GfTables& t, const ParityStripe& s, const uint32_t* lost, uint32_t lost_nr) {
#if defined(KAVRO_GPU_CUDA)
  return parity_loops::recover(t, s, lost, lost_nr);
#else
  (void)t;
  return parity_isal::recover(s, lost, lost_nr);
#endif
}

__device__ inline void parity_apply_delta(const GfTables& t, const ParityStripe& s, uint32_t index,
                                          const uint8_t* delta) {
#if defined(KAVRO_GPU_CUDA)
  parity_loops::apply_delta(t, s, index, delta);
#else
  (void)t;
  parity_isal::apply_delta(s, index, delta);
#endif
}

// The one data block of a RAID6 stripe whose corruption explains a mismatch of
// both P and Q (as read) against P and Q of the data (as computed). With the
// syndromes P' = P_read ^ P_data and Q' = Q_read ^ Q_data, a bad block z
// changed by e gives P' = e and Q' = 2^z * e, so Q' / P' = 2^z at every byte
// where they are not zero, and the block's right content is D_z ^ P'. Answers
// z, or -1 when the syndromes point nowhere: a byte where only one of them is
// zero, bytes that name different blocks, an exponent past the data blocks, or
// no difference at all. Plain byte loop on both machines: it runs only on a
// stripe that already mismatches.
__device__ inline int parity_locate(const GfTables& t, const uint8_t* p_read, const uint8_t* p_data,
                                    const uint8_t* q_read, const uint8_t* q_data, uint32_t len, uint32_t data_nr) {
  int z = -1;
  for (uint32_t b = 0; b < len; ++b) {
    const uint8_t p = p_read[b] ^ p_data[b];
    const uint8_t q = q_read[b] ^ q_data[b];
    if ((p | q) == 0) continue;
    if (p == 0 || q == 0) return -1;
    const int e = static_cast<int>((t.log2[q] + 255u - t.log2[p]) % 255u);
    if (z >= 0 && e != z) return -1;
    z = e;
  }
  return z >= 0 && static_cast<uint32_t>(z) < data_nr ? z : -1;
}
