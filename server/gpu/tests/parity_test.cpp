// The engine's parity unit: the plain device code (built here as host C++, the
// code the GPU runs) and the ISA-L path of the emulated GPU, each held against
// hand-derived bytes and against ISA-L called directly on random data.
#include <gtest/gtest.h>
#include <isa-l/erasure_code.h>
#include <isa-l/raid.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "gpu_compat.h"
#include "engine/parity.cuh"

namespace {

struct Tables {
  uint8_t pow2[GF_POW2_ENTRIES];
  uint8_t log2[256];
  uint8_t inv[256];
  Tables() { gf_build_tables(pow2, log2, inv); }
  GfTables view() const { return {pow2, log2, inv}; }
};

const Tables& tables() {
  static Tables t;
  return t;
}

// A stripe of 64-byte aligned blocks: data, P, and Q for RAID6.
struct Stripe {
  uint32_t data_nr;
  bool raid6;
  uint32_t len;
  std::vector<std::unique_ptr<uint8_t, decltype(&std::free)>> mem;
  std::vector<uint8_t*> ptrs;
  Stripe(uint32_t d, bool r6, uint32_t l) : data_nr(d), raid6(r6), len(l) {
    for (uint32_t i = 0; i < d + (r6 ? 2 : 1); ++i) {
      mem.emplace_back(static_cast<uint8_t*>(std::aligned_alloc(64, l)), &std::free);
      ptrs.push_back(mem.back().get());
      std::memset(ptrs.back(), 0, l);
    }
  }
  ParityStripe view() { return {ptrs.data(), data_nr, raid6, len}; }
  uint32_t blocks() const { return static_cast<uint32_t>(ptrs.size()); }
  std::vector<uint8_t> copy(uint32_t b) const { return {ptrs[b], ptrs[b] + len}; }
  void fill_random(std::mt19937& rng) {
    for (uint32_t i = 0; i < data_nr; ++i)
      for (uint32_t b = 0; b < len; ++b) ptrs[i][b] = static_cast<uint8_t>(rng());
  }
};

enum class Impl { LOOPS, ISAL };

void gen(Impl impl, Stripe& s) {
  if (impl == Impl::LOOPS)
    parity_loops::gen(tables().view(), s.view());
  else
    parity_isal::gen(s.view());
}

int recover(Impl impl, Stripe& s, const std::vector<uint32_t>& lost) {
  return impl == Impl::LOOPS ? parity_loops::recover(tables().view(), s.view(), lost.data(), lost.size())
                             : parity_isal::recover(s.view(), lost.data(), lost.size());
}

void apply_delta(Impl impl, Stripe& s, uint32_t index, const uint8_t* delta) {
  if (impl == Impl::LOOPS)
    parity_loops::apply_delta(tables().view(), s.view(), index, delta);
  else
    parity_isal::apply_delta(s.view(), index, delta);
}

const char* name(Impl impl) { return impl == Impl::LOOPS ? "loops" : "isal"; }

}  // namespace

TEST(GfTables, HandDerivedEntries) {
  const Tables& t = tables();
  EXPECT_EQ(t.pow2[0], 0x01);
  EXPECT_EQ(t.pow2[7], 0x80);
  EXPECT_EQ(t.pow2[8], 0x1D);  // x^8 = x^4 + x^3 + x^2 + 1 under 0x11D
  EXPECT_EQ(t.pow2[9], 0x3A);
  EXPECT_EQ(t.pow2[255], 0x01);  // the generator's order is 255
  EXPECT_EQ(t.log2[0x1D], 8);
  EXPECT_EQ(t.inv[2], 0x8E);  // 2 * 0x8E = 0x11C, and 0x11C ^ 0x11D = 1
  for (int a = 1; a < 256; ++a) EXPECT_EQ(gf_mul(t.view(), static_cast<uint8_t>(a), t.inv[a]), 1) << a;
}

TEST(Parity, HandDerivedStripe) {
  // D0 = 01, D1 = 01, D2 = 80: P = 80, Q = 1*01 ^ 2*01 ^ 4*80 = 01 ^ 02 ^ 3A = 39.
  for (Impl impl : {Impl::LOOPS, Impl::ISAL}) {
    Stripe s(3, true, 64);
    std::memset(s.ptrs[0], 0x01, 64);
    std::memset(s.ptrs[1], 0x01, 64);
    std::memset(s.ptrs[2], 0x80, 64);
    gen(impl, s);
    EXPECT_EQ(s.copy(3), std::vector<uint8_t>(64, 0x80)) << name(impl);
    EXPECT_EQ(s.copy(4), std::vector<uint8_t>(64, 0x39)) << name(impl);
  }
}

TEST(Parity, GenerationAgreesWithIsalOnRandomData) {
  std::mt19937 rng(7);
  for (bool raid6 : {false, true}) {
    for (uint32_t d : {2u, 3u, 4u, 6u, 7u, 30u}) {
      Stripe s(d, raid6, 4096);
      s.fill_random(rng);
      std::vector<void*> array(s.ptrs.begin(), s.ptrs.end());
      std::vector<uint8_t> want_p(4096), want_q(4096);
      array[d] = want_p.data();
      if (raid6) {
        array[d + 1] = want_q.data();
        ASSERT_EQ(pq_gen(static_cast<int>(d + 2), 4096, array.data()), 0);
      } else {
        ASSERT_EQ(xor_gen(static_cast<int>(d + 1), 4096, array.data()), 0);
      }
      for (Impl impl : {Impl::LOOPS, Impl::ISAL}) {
        gen(impl, s);
        EXPECT_EQ(s.copy(d), want_p) << name(impl) << " d=" << d << " raid6=" << raid6;
        if (raid6) {
          EXPECT_EQ(s.copy(d + 1), want_q) << name(impl) << " d=" << d;
        }
      }
    }
  }
}

TEST(Parity, EveryLossWithinTheRedundancyIsRecovered) {
  std::mt19937 rng(11);
  struct Case {
    uint32_t d;
    bool raid6;
  };
  for (Case c : {Case{2, false}, Case{4, false}, Case{7, false}, Case{2, true}, Case{3, true}, Case{4, true},
                 Case{6, true}}) {
    Stripe s(c.d, c.raid6, 128);
    s.fill_random(rng);
    gen(Impl::ISAL, s);
    std::vector<std::vector<uint8_t>> good;
    for (uint32_t b = 0; b < s.blocks(); ++b) good.push_back(s.copy(b));
    std::vector<std::vector<uint32_t>> losses;
    for (uint32_t a = 0; a < s.blocks(); ++a) {
      losses.push_back({a});
      if (c.raid6)
        for (uint32_t b = a + 1; b < s.blocks(); ++b) losses.push_back({b, a});  // unordered lists too
    }
    for (Impl impl : {Impl::LOOPS, Impl::ISAL}) {
      for (const auto& lost : losses) {
        for (uint32_t b : lost) std::memset(s.ptrs[b], 0xEE, s.len);
        ASSERT_EQ(recover(impl, s, lost), 0);
        for (uint32_t b = 0; b < s.blocks(); ++b) {
          std::string what = std::string(name(impl)) + " d=" + std::to_string(c.d) + " raid6=" +
                             std::to_string(c.raid6) + " lost " + std::to_string(lost[0]) +
                             (lost.size() > 1 ? "," + std::to_string(lost[1]) : "") + " block " + std::to_string(b);
          ASSERT_EQ(s.copy(b), good[b]) << what;
        }
      }
    }
  }
}

TEST(Parity, MoreLossesThanTheRedundancyAreRefusedUntouched) {
  struct Case {
    bool raid6;
    std::vector<uint32_t> lost;
  };
  const Case cases[] = {
      {false, {0, 1}},      // RAID5: two
      {true, {0, 1, 2}},    // RAID6: three
      {true, {1, 1}},       // the same block twice
      {false, {4}},         // past the stripe (3 data + P)
      {true, {6}},          // past the stripe (4 data + P + Q)
  };
  for (Impl impl : {Impl::LOOPS, Impl::ISAL}) {
    for (const Case& c : cases) {
      Stripe s(c.raid6 ? 4 : 3, c.raid6, 64);
      for (uint32_t b = 0; b < s.blocks(); ++b) std::memset(s.ptrs[b], static_cast<int>(b + 1), 64);
      EXPECT_EQ(recover(impl, s, c.lost), -22) << name(impl);
      for (uint32_t b = 0; b < s.blocks(); ++b)
        EXPECT_EQ(s.copy(b), std::vector<uint8_t>(64, static_cast<uint8_t>(b + 1))) << name(impl);
    }
  }
}

TEST(Parity, ReadModifyWriteDeltaMatchesAFullGeneration) {
  std::mt19937 rng(3);
  for (bool raid6 : {false, true}) {
    for (Impl impl : {Impl::LOOPS, Impl::ISAL}) {
      Stripe s(5, raid6, 256);
      s.fill_random(rng);
      gen(Impl::ISAL, s);
      for (uint32_t index : {0u, 2u, 4u}) {
        std::vector<uint8_t> next(256), delta(256);
        for (uint32_t b = 0; b < 256; ++b) {
          next[b] = static_cast<uint8_t>(rng());
          delta[b] = s.ptrs[index][b] ^ next[b];
        }
        std::memcpy(s.ptrs[index], next.data(), 256);
        apply_delta(impl, s, index, delta.data());
        Stripe want(5, raid6, 256);
        for (uint32_t i = 0; i < 5; ++i) std::memcpy(want.ptrs[i], s.ptrs[i], 256);
        gen(Impl::ISAL, want);
        EXPECT_EQ(s.copy(5), want.copy(5)) << name(impl) << " index " << index;
        if (raid6) {
          EXPECT_EQ(s.copy(6), want.copy(6)) << name(impl) << " index " << index;
        }
      }
    }
  }
}

// The syndromes of a RAID6 stripe naming its one bad data block. Reference
// stripe (d = 3): D0 = 01, D1 = 01, D2 = 80, so P = 80 and Q = 39 (above).
// Each row gives, for the first and the second half of a 64-byte block, the
// parity read and the parity of the data as it now is; products under 0x11D:
// 2*10 = 20, 4*80 = 3A, 8*10 = 80, 2*81 = 1F, 2*80 = 1D.
TEST(ParityLocate, HandDerivedSyndromes) {
  struct Half {
    uint8_t p_read, p_data, q_read, q_data;
  };
  struct Case {
    const char* what;
    uint32_t data_nr;
    Half lo, hi;
    int want;
  };
  const Half d1_by_10 = {0x80, 0x90, 0x39, 0x19};  // D1 = 11: P 90, Q 01^22^3A = 19; P' 10, Q' 20
  const Half d2_by_80 = {0x80, 0x00, 0x39, 0x03};  // D2 = 00: P 00, Q 01^02 = 03; P' 80, Q' 3A
  const Half d0_by_01 = {0x80, 0x81, 0x39, 0x38};  // D0 = 00: P 81, Q 02^3A = 38; P' 01, Q' 01
  const Half d1_by_80 = {0x80, 0x00, 0x39, 0x24};  // D1 = 81: P 00, Q 01^1F^3A = 24; P' 80, Q' 1D
  const Half clean = {0x80, 0x80, 0x39, 0x39};
  const Half ratio_8 = {0x80, 0x90, 0x39, 0xB9};   // P' 10, Q' 80 = 2^3 * 10
  const Half only_p = {0x80, 0x90, 0x39, 0x39};
  const Half only_q = {0x80, 0x80, 0x39, 0x19};
  const Case cases[] = {
      {"D1 bad", 3, d1_by_10, d1_by_10, 1},
      {"D2 bad, the product reduced by the polynomial", 3, d2_by_80, d2_by_80, 2},
      {"D0 bad", 3, d0_by_01, d0_by_01, 0},
      {"D1 bad by different bytes in each half", 3, d1_by_10, d1_by_80, 1},
      {"half the block clean", 3, clean, d2_by_80, 2},
      {"2^3 past three data blocks", 3, ratio_8, ratio_8, -1},
      {"2^3 is the fourth of four data blocks", 4, ratio_8, ratio_8, 3},
      {"only P differs", 3, only_p, only_p, -1},
      {"only Q differs", 3, only_q, only_q, -1},
      {"halves name different blocks", 3, d1_by_10, d0_by_01, -1},
      {"no difference", 3, clean, clean, -1},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> pr(64), pd(64), qr(64), qd(64);
    for (uint32_t b = 0; b < 64; ++b) {
      const Half& h = b < 32 ? c.lo : c.hi;
      pr[b] = h.p_read;
      pd[b] = h.p_data;
      qr[b] = h.q_read;
      qd[b] = h.q_data;
    }
    EXPECT_EQ(parity_locate(tables().view(), pr.data(), pd.data(), qr.data(), qd.data(), 64, c.data_nr), c.want)
        << c.what;
  }
}

// As the check mends a stripe: the parity of the corrupted data computed beside
// the parity read, the block located, then recovered from the parity read as
// if it were lost; every data index of a few widths, random data and errors.
TEST(ParityLocate, OneBadDataBlockIsFoundAndMendedFromTheParityRead) {
  std::mt19937 rng(5);
  for (uint32_t d : {2u, 4u, 30u}) {
    for (Impl impl : {Impl::LOOPS, Impl::ISAL}) {
      for (uint32_t z = 0; z < d; ++z) {
        Stripe s(d, true, 256);
        s.fill_random(rng);
        gen(Impl::ISAL, s);
        const std::vector<uint8_t> good = s.copy(z), read_p = s.copy(d), read_q = s.copy(d + 1);
        for (uint32_t b = 0; b < 256; b += 3) s.ptrs[z][b] ^= static_cast<uint8_t>(rng() | 1);
        gen(impl, s);
        ASSERT_EQ(parity_locate(tables().view(), read_p.data(), s.ptrs[d], read_q.data(), s.ptrs[d + 1], 256, d),
                  static_cast<int>(z))
            << name(impl) << " d=" << d;
        std::memcpy(s.ptrs[d], read_p.data(), 256);
        std::memcpy(s.ptrs[d + 1], read_q.data(), 256);
        ASSERT_EQ(recover(impl, s, {z}), 0);
        EXPECT_EQ(s.copy(z), good) << name(impl) << " d=" << d << " z=" << z;
        EXPECT_EQ(s.copy(d + 1), read_q) << name(impl) << " d=" << d << " z=" << z;
      }
    }
  }
}
