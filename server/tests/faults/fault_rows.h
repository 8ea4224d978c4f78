// The fault suite's two tables: the RAID modes it runs (one entry per mode) and the
// faults a round injects (one entry per fault, with the promise it checks),
// and run_round(), which plays one round of a mode on a fresh copy of the
// prepared machine.
//
// A round: random I/O on the virtual drive's file with a shadow; the fault
// while it runs; then the whole drive read back against the shadow, and the
// independent checker over the member images of the members still online.
// Promises (the group state rules for an unclean stop): no byte ever read back
// is wrong; a healthy group or a mirror reads back every acknowledged write,
// across a kill and restart too (after its resync); RAID0 past its redundancy
// fails only the commands that touch the failed member. A parity group killed
// with a member failed is failed by the rules at restart (its parity may not
// match its data where a write was cut off); the row forces it online as an
// administrator would and then reads back every acknowledged write, except the
// failed member's blocks in stripes a cut-off write left half written, which
// no redundancy can give back (the write hole the rules guard against). A
// member failure is on record before any write that depends on it is
// acknowledged, so a kill at any point right after a member failure (the
// window row) keeps every acknowledged write too. Relaunches while a slowed
// member is pulled never hang a call; a kill in the middle of a rebuild
// resumes the rebuild at restart.
#pragma once

#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "fault_rig.h"
#include "kavro/gpu/testing/raid_checker.h"

namespace kavro::faults {

enum class Fault {
  MEDIA_ERROR,         // unrecovered read errors on one member: the member stays
  WRITE_ERROR,         // a write error fails the member
  TIMEOUT,             // a command never completes; the clock moves past the drive's time-out
  HOT_REMOVE_RETURN,   // the member is pulled and put back
  RELAUNCH,            // configuration changes relaunch the engine under I/O
  KILL,                // kill -9 mid-write, restart
  KILL_AFTER_FAILURE,  // a member fails, the failure is recorded, then kill -9 mid-write
  WINDOW,              // kill -9 at a random point right after a member failure
  RELAUNCH_PULL,       // relaunches in a loop while a slowed member is pulled
  KILL_REBUILD,        // kill -9 while a returned member is rebuilt, restart
};

struct FaultRow {
  Fault fault;
  const char* name;
  bool needs_redundancy;  // only for groups that survive a member failure
};

struct ModeRow {
  const char* name;
  kvapi::DriveGroupMode mode;
  kavro::testing::RaidMode layout;
  std::uint32_t members;
  std::uint32_t data_drives;  // the group's first VD starts after this many blocks (one full stripe)
  bool redundant;             // survives the failure of any one member
  // The state rules fail the group when it restarts after an unclean stop
  // with a member failed (RAID5/6); the administrator forces it online.
  bool dirty_degraded_fails;
};

// Test names and failure messages show a mode by its name.
inline void PrintTo(const ModeRow& mode, std::ostream* out) { *out << mode.name; }

const std::vector<FaultRow>& fault_rows();
const std::vector<ModeRow>& mode_rows();

// The faults a round of `mode` may inject.
std::vector<FaultRow> faults_for(const ModeRow& mode);

struct RoundResult {
  std::string failure;  // empty: the round kept every promise
  std::string summary;  // one line: fault, victim, transfers, what the row noted
};

RoundResult run_round(FaultRig& rig, const ModeRow& mode, const FaultRow& fault, std::uint64_t seed);

}  // namespace kavro::faults
