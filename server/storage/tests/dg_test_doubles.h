/*
 * A test describes a group as a string of member letters, and the rig turns it into drives in
 * those states and a real KavroDriveGroup on top of them. The group's calls to the driver, the
 * event recorder and the consistency checks land in doubles that the rig shares among its groups.
 * Results are scripted by setting plain fields before the call, and the recorded calls are read
 * afterwards. The rig must outlive its groups, because they hold a bare pointer to its shared
 * memory.
 */
#pragma once
// Doubles of what a drive group reaches: a recording driver port with scripted
// helper-program answers, a consistency-check manager view and an event
// recorder that keeps every code. Members are fake drives from pd_test_doubles.
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kavro/storage/drive_group.h"
#include "pd_test_doubles.h"

namespace kavro::storage::testing {

// Calls are recorded before their scripted code is returned, so a call made to fail still shows
// up. Helper programs go to runs instead of ops, and disk path lookups are not recorded.
class FakeDgDriver : public DgDriverPort {
 public:
  struct Run {
    std::string program;
    std::vector<std::string> args;
  };
  struct Answer {
    int rc = 0;
    std::string output;
  };
  // One text per call, the operation followed by its arguments, in the order made across all kinds
  // of operation. A test can therefore check sequences, such as a destroy before a create.
  std::vector<std::string> ops;
  std::vector<driver::DgCreatePayload> dg_payloads;
  std::vector<driver::VdCreatePayload> vd_payloads;
  std::vector<Run> runs;
  // Answers of helper programs by their first argument ("info", "status"...),
  // taken in order; the last one stays.
  std::map<std::string, std::deque<Answer>> answers;
  std::map<std::string, std::deque<std::string>> disk_paths;  // by NQN; last stays
  int dg_create_rc = 0, dg_destroy_rc = 0, dg_reset_rc = 0;
  int vd_create_rc = 0, vd_destroy_rc = 0, vd_resume_rc = 0;
  int write_zeros_rc = 0;
  // Unlike the other codes this one is not 0 by default, so a test that needs the removal to
  // succeed sets it.
  int remove_rc = -130;
  int sleeps = 0;

  // Counts by the start of the text, so "vd_create 0" finds the creations in group 0 whatever the
  // drive. A number at the end of the prefix matches longer ones too: "dg_destroy 1" also counts
  // group 12.
  size_t count_ops(const std::string& prefix) const {
    size_t n = 0;
    for (const auto& op : ops) n += op.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }

  int dg_create(const driver::DgCreatePayload& p) override {
    ops.push_back("dg_create " + std::to_string(p.dg_id) + " " + std::to_string(p.blocks));
    dg_payloads.push_back(p);
    return dg_create_rc;
  }
  int dg_destroy(uint32_t id) override {
    ops.push_back("dg_destroy " + std::to_string(id));
    return dg_destroy_rc;
  }
  int dg_reset(uint32_t id) override {
    ops.push_back("dg_reset " + std::to_string(id));
    return dg_reset_rc;
  }
  int vd_create(driver::VdCreatePayload& p) override {
    ops.push_back("vd_create " + std::to_string(p.dg_id) + " " + std::to_string(p.vd_id));
    // The payload is copied as it came in. The parameter can be written to, but this double leaves
    // it alone.
    vd_payloads.push_back(p);
    return vd_create_rc;
  }
  int vd_destroy(uint32_t key) override {
    ops.push_back("vd_destroy " + std::to_string(key));
    return vd_destroy_rc;
  }
  int vd_resume(uint64_t v) override {
    ops.push_back("vd_resume " + std::to_string(v));
    return vd_resume_rc;
  }
  // A list of "N/A" and then a path plays a disk that appears late: the first lookup finds
  // nothing, the second and all later ones get the path.
  std::string vd_disk_path(const std::string& nqn) override {
    auto it = disk_paths.find(nqn);
    if (it == disk_paths.end() || it->second.empty()) return "N/A";
    std::string p = it->second.front();
    if (it->second.size() > 1) it->second.pop_front();
    return p;
  }
  int exec(const std::string& program, const std::vector<std::string>& args, std::string* out) override {
    runs.push_back({program, args});
    // The first argument selects the script, whatever the program is called, so two programs with
    // the same verb share one list of answers.
    const std::string verb = args.empty() ? "" : args[0];
    auto it = answers.find(verb);
    if (it == answers.end() || it->second.empty()) {
      // A program without a script succeeds with empty output. The output is cleared so that text
      // from an earlier call is not read as the answer.
      out->clear();
      return 0;
    }
    // The answer is copied out because pop_front destroys the element it came from.
    Answer a = it->second.front();
    if (it->second.size() > 1) it->second.pop_front();
    *out = a.output;
    return a.rc;
  }
  int write_zeros(const std::string& path, uint64_t off, uint64_t len) override {
    ops.push_back("write_zeros " + path + " " + std::to_string(off) + " " + std::to_string(len));
    return write_zeros_rc;
  }
  int remove_dm_target(const std::string& name) override {
    ops.push_back("remove_dm " + name);
    return remove_rc;
  }
  // No time passes, so code that waits between tries runs at once and the test checks the number
  // of waits.
  void sleep_sec(unsigned) override { ++sleeps; }
};

// The task is handed out as a copy, so a test changes what the group sees by setting the field
// between calls.
class FakeCc : public DgCcPort {
 public:
  CcTaskView task;
  std::vector<int> cleared;
  CcTaskView current_task() override { return task; }
  void clear_dg_cc_error(int dg_id) override { cleared.push_back(dg_id); }
};

class GroupEvents : public PdEventSink {
 public:
  struct Event {
    int64_t code;
    std::map<std::string, std::string> keys;
  };
  std::vector<Event> stored;
  // Nothing is filtered or merged, so an event recorded twice by mistake shows up as two entries.
  int add_event(int64_t code, const std::map<std::string, std::string>& keys) override {
    stored.push_back({code, keys});
    return 0;
  }
};

// A member drive whose answers a test sets: kind, driver number, slow media,
// write cache, and the results of deallocation, reset and flush.
class TestDrive : public KavroPhysicalDrive {
 public:
  TestDrive(const PdContext& ctx, const kvapi::PhysicalDriveConfig& conf, int instance)
      : KavroPhysicalDrive(ctx, conf) {
    // The number, size and queue values are set before the state is derived, so the drive starts
    // as one that is present. 2^21 sectors of 512 bytes are 1 GiB, and a shift of 12 means
    // 4096-byte blocks.
    instance_ = instance;
    nr_sects_ = 1ull << 21;
    qlen_ = 10;
    lba_shift_ = 12;
    update_state(PD_MODE_DERIVE);
  }
  bool slow = false;
  bool vwc_on = true;
  int vwc_rc = 0;
  int dealloc_rc = 0;
  int reset_rc = 0;
  int flush_rc = 0;
  uint32_t nsid = 1;
  // Atomic, so the counts stay exact even if members are worked on from several threads.
  std::atomic<int> deallocs{0};
  std::atomic<int> resets{0};
  std::atomic<int> flushes{0};

  void set_forced_dblfwd(bool on) { forced_dblfwd_ = on; }
  void set_queue(int qlen, int lba_shift) {
    qlen_ = qlen;
    lba_shift_ = lba_shift;
  }

  int get_doorbell(DMAAddr* out) override {
    *out = DMAAddr{};
    return 0;
  }
  uint32_t get_doorbell_stride() override { return 4; }
  bool is_slow_media() override { return slow; }
  int reset_drive() override {
    ++resets;
    return reset_rc;
  }
  int dealloc() override {
    ++deallocs;
    return dealloc_rc;
  }
  int get_vwc(bool* on) override {
    // On an error the output is left untouched, so a caller must look at the code before using the
    // value.
    if (vwc_rc) return vwc_rc;
    *on = vwc_on;
    return 0;
  }
  int disable_vwc(bool) override { return 0; }
  uint32_t get_nsid() override { return nsid; }
  int internal_io(InternalIoRequest& req) override {
    // Only flushes are counted, but flush_rc answers every type of request. A flush that fails is
    // counted as well.
    if (req.type == INTERNAL_IO_FLUSH) ++flushes;
    return flush_rc;
  }
  int hot_plugged() override { return 0; }
  int hot_removed() override {
    update_state(PD_MODE_MISSING);
    return 0;
  }
};

// The drive behind a group member, as the rig made it.
inline TestDrive& td(const std::shared_ptr<KavroPhysicalDrive>& pd) { return static_cast<TestDrive&>(*pd); }

// Group flag bits by the short names the group tests use.
inline constexpr uint32_t INCONS = kvapi::DGF_INCONSISTENT;
inline constexpr uint32_t INIT = kvapi::DGF_INIT;
inline constexpr uint32_t DIRTY = kvapi::DGF_DIRTY;
inline constexpr uint32_t RESYNC = kvapi::DGF_RESYNC;
inline constexpr uint32_t RESCUE = kvapi::DGF_RESCUE;
inline constexpr uint32_t ZERO = kvapi::DGF_ZERO_INIT;
inline constexpr uint32_t SKIP = kvapi::DGF_SKIP_HEAD_STRIPE;

// Member states by letter: O online, M missing, S missing and stale,
// R rebuilding, F failed (in use, error), G unconfigured good.
inline void set_member_state(KavroPhysicalDrive& pd, char c, int dg_id) {
  switch (c) {
    case 'O': pd.bind_dg(dg_id, false); break;
    case 'R': pd.bind_dg(dg_id, true); break;
    case 'M':
      // The drive is bound before it goes missing, so it still belongs to the group while absent.
      pd.bind_dg(dg_id, false);
      pd.update_state(PD_MODE_MISSING);
      break;
    case 'S':
      pd.bind_dg(dg_id, false);
      pd.update_state(PD_MODE_MISSING);
      // The flag is added to those set by the binding. Replacing them would lose the membership
      // along with it.
      pd.set_flags(pd.flags() | kvapi::PDF_DEGRADED);
      break;
    case 'F':
      // The flags are replaced as a whole here, without a binding, and the failed state then
      // follows from them by derivation.
      pd.set_flags(kvapi::PDF_USED | kvapi::PDF_ERROR);
      pd.update_state(PD_MODE_DERIVE);
      break;
    // Other letters, G among them, leave the drive as its constructor made it.
    default: break;
  }
}

// A rig of fake member drives and the group's doubles.
struct DgRig {
  PdRig pds;
  std::shared_ptr<FakeDgDriver> driver = std::make_shared<FakeDgDriver>();
  std::shared_ptr<FakeCc> cc = std::make_shared<FakeCc>();
  std::shared_ptr<GroupEvents> events = std::make_shared<GroupEvents>();

  // Groups made by one rig get the same doubles, so their events and driver calls end up in the
  // same lists.
  DgContext ctx() const { return DgContext{driver, events, cc}; }

  // A drive with PD id and driver number `pd_id`, unconfigured.
  std::shared_ptr<TestDrive> drive(int pd_id, int type = kvapi::PDT_FAKE) {
    return std::make_shared<TestDrive>(
        pds.ctx(), pd_conf(pd_id, static_cast<kvapi::PhysicalDriveType>(type), "kavro.test:" + std::to_string(pd_id)),
        pd_id);
  }
  // Drives with PD ids first_id.. and the member states of `states`.
  PdList members(const std::string& states, int dg_id = 0, int first_id = 0) {
    PdList list;
    for (size_t i = 0; i < states.size(); ++i) {
      auto pd = drive(first_id + static_cast<int>(i));
      set_member_state(*pd, states[i], dg_id);
      list.push_back(pd);
    }
    return list;
  }

  std::shared_ptr<KavroDriveGroup> group(int mode, const std::string& states, uint32_t flags = 0,
                                         uint64_t blocks = 1000, int dg_id = 0) {
    // Member ids start at dg_id * 8, so groups of up to eight members never share an id: group 1
    // starts at 8. Construction already derives the state and records the first event. RBS_HIGH is
    // the stored speed that the rebuild speed test counts on.
    return std::make_shared<KavroDriveGroup>(dg_id, mode, blocks, members(states, dg_id, dg_id * 8), pds.ipc.get(),
                                             ctx(), flags, 0x41, SYNC_POS_DONE, kvapi::RBS_HIGH);
  }
};

inline kvapi::VirtualDriveConfig vd_entry(int dg_id, int vd_id, uint64_t offset, uint64_t blocks,
                                          const std::string& serial = "00000000000000AB") {
  kvapi::VirtualDriveConfig v;
  v.set_dg_id(dg_id);
  v.set_vd_id(vd_id);
  v.set_block_offset(offset);
  v.set_block_num(blocks);
  // The serial ends the NQN, so a test with several drives passes its own serials to keep their
  // names apart.
  v.set_nqn("nqn.2024-01.test.kavro:SER0001" + serial);
  v.set_model("SER0001");
  v.set_serial(serial);
  v.set_fw_rev("0.01");
  v.set_uuid(0x82);
  v.set_cache_dg_vd_id(-1);
  return v;
}

}  // namespace kavro::storage::testing
