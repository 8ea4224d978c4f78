/*
 * Maps group blocks to member blocks and checks a group's redundancy row by row. For each row,
 * check_redundancy reads one block from every member, then compares mirrors or recomputes parity
 * from the data. The parity rotation is worked out separately in data_places, parity_places and
 * check_redundancy, so a layout change has to reach all three. The member count must suit the
 * mode, because it is used in divisors without a check.
 */
#include "kavro/gpu/testing/raid_checker.h"

#include <cstring>

namespace kavro::testing {

uint8_t gf_mul_slow(uint8_t a, uint8_t b) {
  uint32_t x = a, product = 0;
  for (uint32_t bit = 0; bit < 8; ++bit) {
    if (b & (1u << bit)) product ^= x;
    x <<= 1;
    // Keeps x within eight bits. In gf_mul_slow(2, 0x80) the seventh doubling gives 0x100, reduced
    // here to 0x1D, which bit 7 of b then adds to the product.
    if (x & 0x100) x ^= 0x11D;
  }
  return static_cast<uint8_t>(product);
}

uint32_t blocks_per_row(RaidMode mode, uint32_t n) {
  switch (mode) {
    case RaidMode::RAID0: return n;
    case RaidMode::RAID1: return 1;
    case RaidMode::RAID10: return n / 2;
    case RaidMode::RAID5: return n - 1;
    case RaidMode::RAID6: return n - 2;
  }
  return 0;
}

std::vector<BlockPlace> data_places(RaidMode mode, uint32_t n, uint64_t g) {
  std::vector<BlockPlace> out;
  switch (mode) {
    case RaidMode::RAID0:
      out.push_back({static_cast<uint32_t>(g % n), g / n});
      break;
    case RaidMode::RAID1:
      for (uint32_t k = 0; k < n; ++k) out.push_back({k, g});
      break;
    case RaidMode::RAID10: {
      const uint32_t k = static_cast<uint32_t>(g % (n / 2));
      out.push_back({k, g / (n / 2)});
      // Pairs run from the outer members inwards: with n = 6 and g = 7, k is 1, so the copies sit
      // on members 1 and 4, both at block 2.
      out.push_back({n - 1 - k, g / (n / 2)});
      break;
    }
    case RaidMode::RAID5:
    case RaidMode::RAID6: {
      const uint32_t d = blocks_per_row(mode, n);
      const uint64_t s = g / d;
      // P moves down one member per stripe and wraps after n stripes. For RAID5 with n = 3 and g =
      // 3: d = 2, s = 1, p = 1, and data index 1 lands on member (1 + 1 + 1) % 3 = 0.
      const uint32_t p = n - 1 - static_cast<uint32_t>(s % n);
      const uint32_t first = mode == RaidMode::RAID5 ? 1 : 2;
      out.push_back({static_cast<uint32_t>((p + first + g % d) % n), s});
      break;
    }
  }
  return out;
}

std::vector<BlockPlace> parity_places(RaidMode mode, uint32_t n, uint64_t g) {
  if (mode != RaidMode::RAID5 && mode != RaidMode::RAID6) return {};
  const uint64_t s = g / blocks_per_row(mode, n);
  const uint32_t p = n - 1 - static_cast<uint32_t>(s % n);
  std::vector<BlockPlace> out{{p, s}};
  if (mode == RaidMode::RAID6) out.push_back({(p + 1) % n, s});
  return out;
}

namespace {

using Block = std::vector<uint8_t>;

}  // namespace

RedundancyReport check_redundancy(RaidMode mode, uint32_t n, uint64_t rows, const MemberReader& read) {
  RedundancyReport report;
  // These buffers are reused for every row, so an unreadable member's block may still hold old
  // bytes; the readable flags decide whether a block counts.
  std::vector<Block> blocks(n, Block(RAID_BLOCK));
  std::vector<bool> readable(n);
  // Each mode calls this at most once per row, so a row is listed once and first_problem describes
  // the earliest bad one.
  auto bad = [&](uint64_t row, const std::string& what) {
    if (report.bad_rows.empty()) report.first_problem = what + " at row " + std::to_string(row);
    report.bad_rows.push_back(row);
  };
  for (uint64_t row = 0; row < rows; ++row) {
    for (uint32_t m = 0; m < n; ++m) readable[m] = read(m, row, blocks[m].data());
    ++report.rows_checked;
    switch (mode) {
      case RaidMode::RAID0: break;
      case RaidMode::RAID1: {
        int first = -1;
        for (uint32_t m = 0; m < n; ++m) {
          if (!readable[m]) continue;
          if (first < 0) {
            first = static_cast<int>(m);
          } else if (blocks[m] != blocks[first]) {
            bad(row, "mirror copies of members " + std::to_string(first) + " and " + std::to_string(m) + " differ");
            break;
          }
        }
        break;
      }
      case RaidMode::RAID10:
        for (uint32_t k = 0; k < n / 2; ++k) {
          if (readable[k] && readable[n - 1 - k] && blocks[k] != blocks[n - 1 - k]) {
            bad(row, "pair " + std::to_string(k) + " differs");
            break;
          }
        }
        break;
      case RaidMode::RAID5:
      case RaidMode::RAID6: {
        const uint32_t d = blocks_per_row(mode, n);
        const uint32_t p = n - 1 - static_cast<uint32_t>(row % n);
        const uint32_t q = (p + 1) % n;
        const bool raid6 = mode == RaidMode::RAID6;
        const uint32_t first = raid6 ? 2 : 1;
        // lost = n stands for no member lost; as no member has that index, the comparisons with p
        // and q below then hold.
        uint32_t unreadable = 0, lost = n;
        for (uint32_t m = 0; m < n; ++m)
          if (!readable[m]) ++unreadable, lost = m;
        // What the redundancy left can still say: nothing for RAID5 with a
        // member gone; for RAID6 with one gone, the other syndrome, after a
        // lost data block is rebuilt from P.
        if (unreadable > (raid6 ? 1u : 0u)) break;
        if (lost != n && lost != p && lost != q) {
          Block& rebuilt = blocks[lost];
          // Start from P and XOR in the other data blocks; what remains is the lost one. The
          // recomputed P then matches by construction, so only Q can still expose an error in this
          // row.
          rebuilt = blocks[p];
          for (uint32_t i = 0; i < d; ++i) {
            const uint32_t m = (p + first + i) % n;
            if (m == lost) continue;
            for (uint32_t b = 0; b < RAID_BLOCK; ++b) rebuilt[b] ^= blocks[m][b];
          }
        }
        Block want_p(RAID_BLOCK, 0), want_q(RAID_BLOCK, 0);
        // Takes the values 1, 2, 4 and so on, so Q depends on the data index i within the stripe
        // and not on the member number.
        uint8_t coeff = 1;
        for (uint32_t i = 0; i < d; ++i) {
          const Block& data = blocks[(p + first + i) % n];
          for (uint32_t b = 0; b < RAID_BLOCK; ++b) {
            want_p[b] ^= data[b];
            if (raid6) want_q[b] ^= gf_mul_slow(coeff, data[b]);
          }
          coeff = gf_mul_slow(coeff, 2);
        }
        // A lost parity block is skipped because its buffer was not read for this row. When P is
        // wrong, Q is not reported separately.
        if (lost != p && blocks[p] != want_p) {
          bad(row, "P on member " + std::to_string(p) + " is wrong");
        } else if (raid6 && lost != q && blocks[q] != want_q) {
          bad(row, "Q on member " + std::to_string(q) + " is wrong");
        }
        break;
      }
    }
  }
  return report;
}

}  // namespace kavro::testing
