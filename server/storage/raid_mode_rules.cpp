/*
 * Holds the rules that differ between RAID levels: member counts, capacity arithmetic and the
 * group state that follows from the members' condition. mode_rules hands out a constant table for
 * a level, and its evaluator updates an Evaluation in place. The evaluators read e.state back
 * while they loop and leave it alone when every member is online, so the caller must set a
 * starting state along with init, rescue, resync and parity.
 */
#include "raid_mode_rules.h"

namespace kavro::storage::raid {

namespace {

constexpr int32_t S_OPTIMAL = kvapi::DGS_OPTIMAL;
constexpr int32_t S_OFFLINE = kvapi::DGS_OFFLINE;
constexpr int32_t S_FAILED = kvapi::DGS_FAILED;
constexpr int32_t S_DEGRADED = kvapi::DGS_DEGRADED;
constexpr int32_t S_RECOVERY = kvapi::DGS_RECOVERY;

// ---- RAID0: every member carries a share of every stripe ----

void evaluate_raid0(const std::vector<MemberView>& members, Evaluation& e) {
  for (const auto& m : members) {
    if (m.online) continue;
    if (e.rescue) {
      // In rescue a rebuilding member is tolerated, and staleness is not looked at.
      if (!m.rebuilding) e.state = S_OFFLINE;
      continue;
    }
    if (m.stale) {
      e.state = S_FAILED;
      return;
    }
    // The loop goes on, because a stale member further down still turns offline into failed.
    e.state = S_OFFLINE;
  }
}

// ---- RAID1: every member a full copy ----

void evaluate_raid1(const std::vector<MemberView>& members, Evaluation& e) {
  const size_t n = members.size();
  size_t online = 0, usable = 0, stale = 0, bad = 0;
  for (const auto& m : members) {
    if (m.online) {
      ++usable;
      ++online;
      if (usable >= 2) e.two_copies = true;
      // Two online members are needed for partial, whereas two_copies is also reached with a
      // rebuilding member as the second.
      if (online >= 2) e.partial = e.two_copies = true;
      continue;
    }
    // A rebuilding member counts as usable, and then goes through the stale
    // and bad rules like every member that is not online.
    if (m.rebuilding) {
      ++usable;
      if (usable >= 2) e.two_copies = true;
    }
    if (!e.rescue && m.stale) {
      ++stale;
      // During initialisation one stale member fails the group and one bad member takes it
      // offline. The offline case continues the loop, so that a later stale member can still fail
      // it.
      if (e.init) {
        e.state = S_FAILED;
        return;
      }
    }
    if (!(e.rescue && e.state != S_OFFLINE && m.rebuilding)) {
      ++bad;
      if (e.init) {
        e.state = S_OFFLINE;
        continue;
      }
    }
    // Outside rescue a stale member also counts as bad, so this test must come before the one on
    // bad. In a two-way mirror with both members stale, the second one makes stale 2 and the group
    // fails. With one stale and one merely absent, stale stays 1, bad reaches 2 and the group is
    // offline.
    if (stale == n) {
      e.state = S_FAILED;
      return;
    }
    if (bad == n) {
      e.state = S_OFFLINE;
      return;
    }
    // Recovery is sticky: a further absent member does not turn it back into degraded.
    if (m.rebuilding) e.state = S_RECOVERY;
    else if (e.state != S_RECOVERY) e.state = S_DEGRADED;
  }
}

// ---- RAID10: mirror pairs (i, n-1-i) ----

void evaluate_raid10(const std::vector<MemberView>& members, Evaluation& e) {
  const size_t n = members.size();
  // One side online: degraded, unless a rebuild is under way.
  auto half = [&e](const MemberView& b) {
    if (b.rebuilding || e.state == S_RECOVERY) {
      e.state = S_RECOVERY;
      e.two_copies = true;
    } else {
      e.state = S_DEGRADED;
    }
  };
  // Neither side online: the pair's data is gone (failed) or out of reach.
  auto dead = [&e](const MemberView& f, const MemberView& b) {
    // Failed needs both sides stale; if one is merely absent, its data may come back.
    e.state = (f.stale && b.stale) ? S_FAILED : S_OFFLINE;
  };
  // With four members the pairs are (0, 3) and (1, 2). Each pair is judged alone, and the worst
  // outcomes return at once.
  for (size_t i = 0; i < n / 2; ++i) {
    const MemberView& f = members[i];
    const MemberView& b = members[n - 1 - i];
    if (e.init) {
      if (f.stale || b.stale) {
        e.state = S_FAILED;
        return;
      }
      // Once offline, later pairs are still visited, but only to find a stale member.
      if (e.state == S_OFFLINE || !f.online || !b.online) {
        e.state = S_OFFLINE;
        continue;
      }
    }
    if (f.online && b.online) {
      e.partial = e.two_copies = true;
      continue;
    }
    if (f.online) {
      half(b);
      continue;
    }
    if (e.rescue && !f.rebuilding) {
      if (b.online) {
        half(b);
      } else if (b.rebuilding) {
        dead(f, b);
        return;
      } else {
        e.state = S_OFFLINE;
      }
      continue;
    }
    if (!b.online) {
      dead(f, b);
      return;
    }
    if (f.rebuilding) {
      e.state = S_RECOVERY;
      e.two_copies = true;
    } else {
      half(b);
    }
  }
}

// ---- RAID5 and RAID6: `parity` members' worth of redundancy ----

void evaluate_parity(const std::vector<MemberView>& members, Evaluation& e) {
  const size_t p = static_cast<size_t>(e.parity);
  size_t not_online = 0, stale = 0, bad = 0;
  e.partial = true;
  for (const auto& m : members) {
    if (m.online) continue;
    ++not_online;
    if (!e.rescue && m.stale) {
      ++stale;
      // While parity is being built or resynchronised it cannot stand in for a member, so a single
      // stale or bad one decides the state.
      if (e.init || e.resync) {
        e.state = S_FAILED;
        return;
      }
    }
    if (!(e.rescue && e.state != S_OFFLINE && m.rebuilding)) {
      ++bad;
      if (e.init || e.resync) {
        e.state = S_OFFLINE;
        continue;
      }
    }
    // With parity 1 the first absent member clears partial; with parity 2 the first leaves it set
    // and the second clears it.
    if (not_online >= p) e.partial = false;
    // The limit itself is still survivable: with parity 2, two stale members leave the group
    // degraded and the third fails it.
    if (stale > p) {
      e.state = S_FAILED;
      return;
    }
    if (bad > p) {
      e.state = S_OFFLINE;
      return;
    }
    if (m.rebuilding) e.state = S_RECOVERY;
    else if (e.state != S_RECOVERY) e.state = S_DEGRADED;
  }
}

int32_t all_members(int32_t n) { return n; }
int32_t one_member(int32_t) { return 1; }
int32_t less_one(int32_t n) { return n - 1; }
int32_t less_two(int32_t n) { return n - 2; }

// These turn a group size in blocks of 8 sectors into sectors per member. The division comes
// before the multiplication, so the result is a multiple of 8 and a remainder is dropped: 1000
// blocks on four RAID5 members give 1000 / 3 = 333 blocks, or 2664 sectors. Member counts that
// would divide by zero return 0.
uint64_t sectors_striped(uint64_t b, int32_t n) { return n > 0 ? b / static_cast<uint64_t>(n) * 8 : 0; }
uint64_t sectors_mirror(uint64_t b, int32_t) { return b * 8; }
uint64_t sectors_raid10(uint64_t b, int32_t n) { return n > 0 ? 2 * b / static_cast<uint64_t>(n) * 8 : 0; }
uint64_t sectors_raid5(uint64_t b, int32_t n) { return n > 1 ? b / static_cast<uint64_t>(n - 1) * 8 : 0; }
uint64_t sectors_raid6(uint64_t b, int32_t n) { return n > 2 ? b / static_cast<uint64_t>(n - 2) * 8 : 0; }

bool members_raid0(size_t n) { return n >= 1; }
bool members_raid1(size_t n) { return n >= 2; }
// An odd count would pair the middle member with itself in evaluate_raid10.
bool members_raid10(size_t n) { return n >= 2 && n % 2 == 0; }
bool members_raid5(size_t n) { return n >= 3; }
bool members_raid6(size_t n) { return n >= 4; }

constexpr ModeRules RAID0{members_raid0, all_members, sectors_striped, evaluate_raid0};
constexpr ModeRules RAID1{members_raid1, one_member, sectors_mirror, evaluate_raid1};
constexpr ModeRules RAID10{members_raid10, all_members, sectors_raid10, evaluate_raid10};
// RAID5 and RAID6 share one evaluator, which tells them apart only by e.parity.
constexpr ModeRules RAID5{members_raid5, less_one, sectors_raid5, evaluate_parity};
constexpr ModeRules RAID6{members_raid6, less_two, sectors_raid6, evaluate_parity};

}  // namespace

// Returns null for an unknown mode. Other results point to constants that live as long as the
// program and must not be freed.
const ModeRules* mode_rules(int32_t mode) {
  switch (mode) {
    case kvapi::DGM_RAID0: return &RAID0;
    case kvapi::DGM_RAID1: return &RAID1;
    case kvapi::DGM_RAID10: return &RAID10;
    case kvapi::DGM_RAID5: return &RAID5;
    case kvapi::DGM_RAID6: return &RAID6;
    default: return nullptr;
  }
}

}  // namespace kavro::storage::raid
