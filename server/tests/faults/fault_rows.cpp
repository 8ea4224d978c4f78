#include "fault_rows.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "io_load.h"

namespace kavro::faults {

namespace {

using kavro::testing::RaidMode;
using std::chrono::milliseconds;

constexpr int THREADS = 4;
// How long the service may take to show a member's new state (its worker
// records a failure within about a second).
constexpr milliseconds STATE_BOUND{10000};
// How long a round waits for the resync a restart after a kill starts.
constexpr milliseconds RESYNC_BOUND{3000};
// Drive time-out (30 s) passed at once on the emulation clock.
constexpr const char* PAST_TIMEOUT = "31s";
// The driver's I/O time-out (twice the drive's) passed at once.
constexpr const char* PAST_IO_TIMEOUT = "61s";
constexpr int TIMEOUT_ADVANCES = 5;
// How long the member's failure may take to show after a move past the drive's
// time-out. A second move pushes the load's own waiting requests past the
// driver's time-out, so a loaded machine gets time here rather than a move.
constexpr auto TIMED_OUT_SHOWN = std::chrono::milliseconds(15000);
// Relaunches the relaunch_pull row makes around its pull.
constexpr int RELAUNCHES = 4;
// How long a rebuild cut off by a kill may take to end after the restart.
constexpr milliseconds REBUILD_BOUND{60000};

const char* pd_state_name(kvapi::PhysicalDriveState s) { return kvapi::PhysicalDriveState_Name(s).c_str(); }
const char* dg_state_name(kvapi::DriveGroupState s) { return kvapi::DriveGroupState_Name(s).c_str(); }

class Round {
 public:
  Round(FaultRig& rig, const ModeRow& mode, const FaultRow& fault, std::uint64_t seed)
      : rig_(rig),
        mode_(mode),
        fault_(fault),
        rng_(seed),
        shadow_(rig.vd_bytes() / BLOCK, seed),
        victim_(static_cast<std::uint32_t>(rng_() % mode.members)) {}

  RoundResult run() {
    play();
    if (load_) stop_load();
    if (fail_.empty()) verify();
    RoundResult r;
    r.failure = fail_;
    std::ostringstream line;
    line << mode_.name << " " << fault_.name << " victim=" << victim_ << " (" << device() << "): " << writes_
         << " writes, " << reads_ << " reads acknowledged, " << failed_ << " failed";
    for (const auto& n : notes_) line << "; " << n;
    r.summary = line.str();
    if (!fail_.empty()) r.failure += "\n" + r.summary + "\nservice log:\n" + rig_.log_tail();
    return r;
  }

 private:
  const std::string& device() const { return rig_.member_device(victim_); }

  void play() {
    switch (fault_.fault) {
      case Fault::MEDIA_ERROR: return media_error();
      case Fault::WRITE_ERROR: return write_error();
      case Fault::TIMEOUT: return timeout();
      case Fault::HOT_REMOVE_RETURN: return hot_remove_return();
      case Fault::RELAUNCH: return relaunch();
      case Fault::KILL: return kill(false);
      case Fault::KILL_AFTER_FAILURE: return kill(true);
      case Fault::WINDOW: return window();
      case Fault::RELAUNCH_PULL: return relaunch_pull();
      case Fault::KILL_REBUILD: return kill_rebuild();
    }
  }

  // --- the rows ---

  void media_error() {
    start_load();
    io_for(100 + rng_() % 200);
    tool("inject " + device() + " fail count=4 status=2/0x81 opcode=read");
    io_for(600);
    stop_load();
    tool("clear " + device());
    // A media error is not a drive failure.
    expect_state(kvapi::PDS_ONLINE);
  }

  void write_error() {
    start_load();
    io_for(100 + rng_() % 200);
    past_redundancy();
    tool("inject " + device() + " fail count=1 status=2/0x80 opcode=write");
    wait_state(kvapi::PDS_FAILED);
    io_for(300);
  }

  void timeout() {
    start_load();
    io_for(100 + rng_() % 200);
    past_redundancy();
    tool("inject " + device() + " hang count=1");
    io_for(150);
    // Until a command has been taken by the hang, moving the clock ends
    // nothing; a command waits at most twice the drive's time-out, so the
    // clock moves once per recorded try only.
    bool failed = false;
    int advances = 0;
    for (int i = 0; i < TIMEOUT_ADVANCES && !failed && fail_.empty(); ++i, ++advances) {
      tool(std::string("advance ") + PAST_TIMEOUT);
      failed = FaultRig::wait_for([&] { return rig_.pd_state(rig_.member_pd(victim_)) == kvapi::PDS_FAILED; },
                                  TIMED_OUT_SHOWN);
    }
    expect(failed, "the member whose command timed out is " + std::string(pd_state_name(victim_state())) +
                       ", not PDS_FAILED");
    notes_.push_back("failed after " + std::to_string(advances) + " clock moves");
    io_for(300);
  }

  void hot_remove_return() {
    start_load();
    io_for(100 + rng_() % 200);
    pull();
    io_for(300);
    put_back();
    io_for(300);
    notes_.push_back(std::string("returned member ") + pd_state_name(victim_state()));
  }

  void relaunch() {
    start_load();
    io_for(100 + rng_() % 200);
    const std::string why = rig_.relaunch();
    expect(why.empty(), "relaunch: " + why);
    io_for(200);
  }

  // kill -9 while writes are in flight, then restart. With `after_failure` a
  // member fails first, and the kill waits until the service has recorded it:
  // out of the known window.
  void kill(bool after_failure) {
    start_load();
    io_for(100 + rng_() % 300);
    if (after_failure) {
      tool("inject " + device() + " fail count=1 status=2/0x80 opcode=write");
      wait_state(kvapi::PDS_FAILED);
      io_for(100 + rng_() % 300);
    }
    if (!fail_.empty()) return;
    load_->set_expect_errors(true);
    rig_.kill();
    stop_load();
    if (after_failure && mode_.dirty_degraded_fails) {
      restart_forced_online();
    } else {
      restart();
    }
    if (after_failure) expect_state(kvapi::PDS_FAILED);  // a recorded failure sticks
  }

  // A write fails on the victim and the service is killed at a random point
  // right after, with writes in flight: whether or not the worker saw the
  // failure, every write acknowledged before the kill reads back, and the
  // victim never comes back as a usable member if a write was acknowledged
  // without it.
  void window() {
    start_load();
    io_for(100 + rng_() % 200);
    tool("inject " + device() + " fail count=1 status=2/0x80 opcode=write");
    io_for(rng_() % 300);
    if (!fail_.empty()) return;
    load_->set_expect_errors(true);
    rig_.kill();
    stop_load();
    restart_after_kill();
    notes_.push_back(std::string("member after restart ") + pd_state_name(victim_state()));
  }

  // Relaunches one after another while the victim, slowed, is pulled: every
  // call returns, the group goes on degraded, the member comes back.
  void relaunch_pull() {
    start_load();
    io_for(100 + rng_() % 200);
    tool("inject " + device() + " delay time=50ms count=0");
    io_for(100);
    std::string why;
    std::thread kicks([&] {
      for (int i = 0; i < RELAUNCHES && why.empty(); ++i) why = rig_.relaunch();
    });
    io_for(rng_() % 200);
    tool("hot-remove " + device());
    kicks.join();
    expect(why.empty(), "relaunch: " + why);
    wait_state(kvapi::PDS_MISSING);
    io_for(200);
    tool("clear " + device());
    put_back();
    io_for(200);
  }

  // The victim is pulled and put back; while it is rebuilt (slowed, so that
  // the kill lands inside the rebuild) the service is killed; at restart the
  // rebuild goes on and ends.
  void kill_rebuild() {
    start_load();
    io_for(100 + rng_() % 200);
    pull();
    io_for(200);
    tool("hot-add " + device());
    tool("inject " + device() + " delay time=20ms count=0 opcode=write");
    const bool rebuilding = FaultRig::wait_for([&] { return victim_state() == kvapi::PDS_REBUILD; }, STATE_BOUND);
    notes_.push_back(rebuilding ? "killed inside the rebuild" : "the rebuild ended before the kill");
    io_for(rng_() % 300);
    if (!fail_.empty()) return;
    load_->set_expect_errors(true);
    rig_.kill();
    stop_load();
    restart_after_kill();
    if (!fail_.empty()) return;
    expect(FaultRig::wait_for([&] { return victim_state() == kvapi::PDS_ONLINE; }, REBUILD_BOUND),
           "after the restart the rebuilt member is " + std::string(pd_state_name(victim_state())) + ", not ONLINE");
  }

  // --- helpers ---

  // The victim is pulled and waited for as missing.
  void pull() {
    tool("hot-remove " + device());
    wait_state(kvapi::PDS_MISSING);
  }

  // The pulled victim is put back and waited for in its group (rebuilding or online).
  void put_back() {
    tool("hot-add " + device());
    expect(FaultRig::wait_for([&] {
             auto s = victim_state();
             return s == kvapi::PDS_REBUILD || s == kvapi::PDS_ONLINE;
           }, STATE_BOUND),
           "the returned member is " + std::string(pd_state_name(victim_state())) + ", not back in its group");
  }

  // A fault past the redundancy: every transfer from now on may fail.
  void past_redundancy() {
    if (mode_.redundant) return;
    load_->set_expect_errors(true);
    group_lost_ = true;
  }

  void restart() {
    const std::string why = rig_.restart();
    if (!expect(why.empty(), "restart: " + why)) return;
    // An unclean stop resynchronises a mirror; the resync is the background
    // engine's (not every build serves it yet), so it is waited for a while only.
    const bool synced = FaultRig::wait_for([&] {
      auto s = rig_.dg_state();
      return s != kvapi::DGS_RESYNC && s != kvapi::DGS_INIT && s != kvapi::DGS_UNKNOWN;
    }, RESYNC_BOUND);
    if (!synced) {
      resync_unfinished_ = true;
      notes_.push_back("resync not finished within " + std::to_string(RESYNC_BOUND.count()) +
                       " ms: rows with unacknowledged writes left out of the mirror check");
    }
  }

  // A restart after a kill that may have come before or after a member
  // failed: a parity group the state rules fail is forced online as an
  // administrator does; anything else restarts as usual.
  void restart_after_kill() {
    const std::string why = rig_.restart(false);
    if (!expect(why.empty(), "restart: " + why)) return;
    kvapi::DriveGroupState s = kvapi::DGS_UNKNOWN;
    FaultRig::wait_for([&] { return (s = rig_.dg_state()) != kvapi::DGS_UNKNOWN; }, STATE_BOUND);
    if (s == kvapi::DGS_FAILED && mode_.dirty_degraded_fails) {
      const std::string forced = rig_.force_online();
      if (!expect(forced.empty(), "forced online: " + forced)) return;
      forced_online_ = true;
      notes_.push_back(std::string("forced online: ") + dg_state_name(rig_.dg_state()));
      return;
    }
    const std::string view = rig_.restart_view();
    if (!expect(view.empty(), "after the restart: " + view)) return;
    const bool synced = FaultRig::wait_for([&] {
      auto st = rig_.dg_state();
      return st != kvapi::DGS_RESYNC && st != kvapi::DGS_INIT && st != kvapi::DGS_UNKNOWN;
    }, RESYNC_BOUND);
    if (!synced) {
      resync_unfinished_ = true;
      notes_.push_back("resync not finished within " + std::to_string(RESYNC_BOUND.count()) +
                       " ms: rows with unacknowledged writes left out of the mirror check");
    }
  }

  // The state rules fail a parity group that stopped uncleanly with a member
  // failed; the administrator's way back is to force it online, after which it
  // serves degraded with no resync.
  void restart_forced_online() {
    const std::string why = rig_.restart(false);
    if (!expect(why.empty(), "restart: " + why)) return;
    kvapi::DriveGroupState s = kvapi::DGS_UNKNOWN;
    FaultRig::wait_for([&] { return (s = rig_.dg_state()) != kvapi::DGS_UNKNOWN; }, STATE_BOUND);
    if (!expect(s == kvapi::DGS_FAILED, std::string("after the restart the group is ") + dg_state_name(s) +
                                            ", not DGS_FAILED"))
      return;
    const std::string forced = rig_.force_online();
    if (!expect(forced.empty(), "forced online: " + forced)) return;
    forced_online_ = true;
    s = rig_.dg_state();
    expect(s == kvapi::DGS_DEGRADED || s == kvapi::DGS_PARTIALLY_DEGRADED,
           std::string("forced online, the group is ") + dg_state_name(s));
    notes_.push_back(std::string("forced online: ") + dg_state_name(s));
  }

  std::uint64_t block_on_victim() {
    for (;;) {
      const std::uint64_t b = rng_() % shadow_.blocks();
      for (const auto& p : kavro::testing::data_places(mode_.layout, mode_.members, b + mode_.data_drives))
        if (p.member == victim_) return b;
    }
  }

  bool touches_victim(const FailedIo& f) const {
    for (std::uint64_t b = f.first; b < f.first + f.count; ++b)
      for (const auto& p : kavro::testing::data_places(mode_.layout, mode_.members, b + mode_.data_drives))
        if (p.member == victim_) return true;
    return false;
  }

  void start_load() {
    load_ = std::make_unique<IoLoad>(rig_.vd_path(), shadow_, THREADS, rng_());
    load_->start();
  }

  void stop_load() {
    // Past the redundancy the group is no longer served: transfers in flight
    // end at the driver's time-out, which the clock passes at once.
    load_->stop(group_lost_ ? std::function<void()>([this] { tool(std::string("advance ") + PAST_IO_TIMEOUT); })
                            : std::function<void()>());
    writes_ += load_->writes();
    reads_ += load_->reads();
    failed_ += load_->failures().size();
    for (const auto& p : load_->problems()) expect(false, p);
    for (const auto& f : load_->failures()) {
      // Past the redundancy of RAID0 a media error fails the reads of that member only.
      const bool allowed = f.expected || (fault_.fault == Fault::MEDIA_ERROR && !mode_.redundant && !f.write &&
                                          touches_victim(f));
      expect(allowed, std::string(f.write ? "a write" : "a read") + " of blocks " + std::to_string(f.first) + "+" +
                          std::to_string(f.count) + " failed: " + std::strerror(f.error));
    }
    load_.reset();
  }

  void io_for(std::uint64_t ms) { std::this_thread::sleep_for(milliseconds(ms)); }

  bool expect(bool ok, const std::string& what) {
    if (!ok && fail_.empty()) fail_ = what;
    return ok;
  }

  // The child's emulated host through its control socket (not the tool's
  // process: see FaultRig::emuctl).
  void tool(const std::string& command) {
    std::string out;
    const int rc = rig_.control(command, &out);
    expect(rc == 0, "control " + command + ": " + std::to_string(rc) + ": " + out);
  }

  kvapi::PhysicalDriveState victim_state() { return rig_.pd_state(rig_.member_pd(victim_)); }

  void wait_state(kvapi::PhysicalDriveState want) {
    if (!fail_.empty()) return;
    expect(FaultRig::wait_for([&] { return victim_state() == want; }, STATE_BOUND),
           "member " + std::to_string(victim_) + " is " + pd_state_name(victim_state()) + ", not " +
               pd_state_name(want));
  }

  void expect_state(kvapi::PhysicalDriveState want) {
    if (!fail_.empty()) return;
    const auto s = victim_state();
    expect(s == want, "member " + std::to_string(victim_) + " is " + pd_state_name(s) + ", not " + pd_state_name(want));
  }

  void verify() {
    if (group_lost_) {
      // Failed past its redundancy, the group serves nothing more (its disk
      // goes); what its reads returned before was checked as they came.
      notes_.push_back(::access(rig_.vd_path().c_str(), F_OK) == 0 ? "the failed group's disk is still shown"
                                                                   : "the failed group's disk is gone");
      return;
    }
    const std::set<std::uint64_t> hole = forced_online_ ? write_hole() : std::set<std::uint64_t>();
    std::uint64_t hole_wrong = 0;
    const std::string problem = verify_whole_drive(rig_.vd_path(), shadow_, hole, &hole_wrong);
    if (!expect(problem.empty(), "read-back: " + problem)) return;
    if (forced_online_)
      notes_.push_back(std::to_string(hole.size()) + " blocks of the failed member in half-written stripes, " +
                       std::to_string(hole_wrong) + " of them read back as no write left them");
    check_members();
  }

  // Forced online with no resync, a degraded stripe that a cut-off write left
  // with data and parity apart rebuilds the failed member's block from parity
  // that does not match: those blocks, and only those, may read back wrong.
  std::set<std::uint64_t> write_hole() const {
    std::set<std::uint64_t> out;
    const std::uint32_t d = mode_.data_drives;
    for (std::uint64_t b = 0; b < shadow_.blocks(); ++b) {
      if (!shadow_.uncertain(b)) continue;
      const std::uint64_t stripe = (b + d) / d;
      for (std::uint64_t g = stripe * d; g < (stripe + 1) * d; ++g) {
        const auto places = kavro::testing::data_places(mode_.layout, mode_.members, g);
        if (g - d < shadow_.blocks() && places[0].member == victim_) out.insert(g - d);
      }
    }
    return out;
  }

  // The independent checker over the images of the members still online.
  void check_members() {
    const std::uint32_t n = mode_.members;
    std::vector<int> fds(n, -1);
    for (std::uint32_t m = 0; m < n; ++m)
      if (rig_.pd_state(rig_.member_pd(m)) == kvapi::PDS_ONLINE)
        fds[m] = ::open(rig_.member_image(m).c_str(), O_RDONLY | O_CLOEXEC);
    const std::uint32_t per_row = kavro::testing::blocks_per_row(mode_.layout, n);
    const std::uint64_t rows = (mode_.data_drives + shadow_.blocks() + per_row - 1) / per_row;
    auto report = kavro::testing::check_redundancy(mode_.layout, n, rows, [&](std::uint32_t m, std::uint64_t block,
                                                                               std::uint8_t* out) {
      return fds[m] >= 0 &&
             ::pread(fds[m], out, BLOCK, static_cast<off_t>(block * BLOCK)) == static_cast<ssize_t>(BLOCK);
    });
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
    // Copies may disagree only where a write was cut off and no resync has run.
    std::set<std::uint64_t> tolerated;
    if (resync_unfinished_ || forced_online_)
      for (std::uint64_t b = 0; b < shadow_.blocks(); ++b)
        if (shadow_.uncertain(b))
          for (const auto& p : kavro::testing::data_places(mode_.layout, n, b + mode_.data_drives))
            tolerated.insert(p.block);
    std::uint64_t left_out = 0;
    for (auto row : report.bad_rows) {
      if (tolerated.count(row)) {
        ++left_out;
        continue;
      }
      expect(false, "checker: member row " + std::to_string(row) + " disagrees: " + report.first_problem);
      return;
    }
    notes_.push_back("checker: " + std::to_string(report.rows_checked) + " rows" +
                     (left_out ? ", " + std::to_string(left_out) + " with cut-off writes left out" : ""));
  }

  FaultRig& rig_;
  const ModeRow& mode_;
  const FaultRow& fault_;
  std::mt19937_64 rng_;
  VdShadow shadow_;
  std::uint32_t victim_;
  std::unique_ptr<IoLoad> load_;
  std::uint64_t writes_ = 0, reads_ = 0, failed_ = 0;
  bool resync_unfinished_ = false;
  bool group_lost_ = false;
  bool forced_online_ = false;
  std::vector<std::string> notes_;
  std::string fail_;
};

}  // namespace

const std::vector<FaultRow>& fault_rows() {
  static const std::vector<FaultRow> rows = {
      {Fault::MEDIA_ERROR, "media_error", false},
      {Fault::WRITE_ERROR, "write_error", false},
      {Fault::TIMEOUT, "timeout", false},
      {Fault::HOT_REMOVE_RETURN, "hot_remove_return", true},
      {Fault::RELAUNCH, "relaunch", false},
      {Fault::KILL, "kill", false},
      {Fault::KILL_AFTER_FAILURE, "kill_after_failure", true},
      {Fault::WINDOW, "window", true},
      {Fault::RELAUNCH_PULL, "relaunch_pull", true},
      {Fault::KILL_REBUILD, "kill_rebuild", true},
  };
  return rows;
}

const std::vector<ModeRow>& mode_rows() {
  static const std::vector<ModeRow> rows = {
      {"RAID0", kvapi::DGM_RAID0, RaidMode::RAID0, 2, 2, false, false},
      {"RAID1", kvapi::DGM_RAID1, RaidMode::RAID1, 2, 1, true, false},
      {"RAID10", kvapi::DGM_RAID10, RaidMode::RAID10, 4, 4, true, false},
      {"RAID5", kvapi::DGM_RAID5, RaidMode::RAID5, 4, 3, true, true},
      {"RAID6", kvapi::DGM_RAID6, RaidMode::RAID6, 5, 3, true, true},
  };
  return rows;
}

std::vector<FaultRow> faults_for(const ModeRow& mode) {
  std::vector<FaultRow> out;
  for (const auto& f : fault_rows())
    if (mode.redundant || !f.needs_redundancy) out.push_back(f);
  return out;
}

RoundResult run_round(FaultRig& rig, const ModeRow& mode, const FaultRow& fault, std::uint64_t seed) {
  return Round(rig, mode, fault, seed).run();
}

}  // namespace kavro::faults
