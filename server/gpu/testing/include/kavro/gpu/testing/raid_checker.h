// The tests' own view of where a drive group keeps its blocks, and a checker of
// its redundancy read straight from the members.
//
// Written apart from the engine on purpose (plain loops, its own GF(2^8)
// arithmetic by shift and add), so that a test compares the engine against a
// second reading of the layout and not against itself. Layout, for group block
// g of a group of n members, 4 KiB blocks:
//   RAID0  member g % n, block g / n;
//   RAID1  every member, block g;
//   RAID10 pair k = g % (n/2) on members k and n-1-k, block g / (n/2);
//   RAID5  stripe s = g / (n-1) at block s; P on p = n-1 - s % n; data i = g % (n-1) on (p + 1 + i) % n;
//   RAID6  stripe s = g / (n-2) at block s; P on p = n-1 - s % n, Q on (p + 1) % n; data i on (p + 2 + i) % n;
//          Q = sum of 2^i * D_i over GF(2^8), polynomial 0x11D.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kavro::testing {

enum class RaidMode { RAID0, RAID1, RAID5, RAID6, RAID10 };

constexpr uint32_t RAID_BLOCK = 4096;

struct BlockPlace {
  uint32_t member;
  uint64_t block;  // member block (4 KiB)
};

// Every place that holds group block g (one for RAID0/5/6, the copies for RAID1/10).
std::vector<BlockPlace> data_places(RaidMode mode, uint32_t members, uint64_t g);
// Where the stripe of group block g keeps its parity: P, then Q for RAID6;
// nothing for the modes without parity.
std::vector<BlockPlace> parity_places(RaidMode mode, uint32_t members, uint64_t g);
// Group blocks in one member block row of every member.
uint32_t blocks_per_row(RaidMode mode, uint32_t members);

// Reads one 4 KiB block of a member; false when the member cannot be read
// (it is missing or failed), and the checker leaves it out.
using MemberReader = std::function<bool(uint32_t member, uint64_t block, uint8_t* out)>;

struct RedundancyReport {
  uint64_t rows_checked = 0;
  std::vector<uint64_t> bad_rows;  // member block rows whose mirrors or parity disagree
  std::string first_problem;       // a readable line about the first bad row
};

// Checks mirrors (RAID1/10: every readable copy equal) and parity (RAID5: P;
// RAID6: P and Q) of member block rows [0, rows). A row with an unreadable
// member is checked on the redundancy left: mirrors among the readable copies;
// a RAID6 stripe with one block unreadable on its other syndrome (a lost data
// block rebuilt from P first); a stripe with no redundancy left (RAID5 with a
// block unreadable, RAID6 with two) is not judged. RAID0 has nothing to check.
RedundancyReport check_redundancy(RaidMode mode, uint32_t members, uint64_t rows, const MemberReader& read);

// GF(2^8) product under 0x11D, by shift and add.
uint8_t gf_mul_slow(uint8_t a, uint8_t b);

}  // namespace kavro::testing
