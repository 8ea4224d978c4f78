/*
 * Lets a drive run in a test without hardware: the doubles stand in for the ports the drive is
 * given, answer from fields the test sets beforehand, and log what was asked of them. PdRig owns
 * one of each and hands them to a drive through ctx(), so drives made from the same rig share
 * disks, driver numbers, IPC page and logs. Disk traffic passes through FakePlatform, which
 * records an operation first and then applies any scripted failure, so a failed call still shows
 * up in ops. The rig has to outlive its drives, since part of the context is plain pointers.
 */
#pragma once
// Small doubles of what a drive reaches: a scriptable platform layer with
// sparse in-memory disks, DMA pages backed by real buffers, and recorders for
// LED, events and notices.
#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "kavro/storage/pd_ports.h"

namespace kavro::storage::testing {

// Sparse byte store: only written 4 KiB blocks take memory; the rest reads as zero.
class SparseDisk {
 public:
  // Works byte by byte, so a range may start anywhere and cross blocks: two bytes at offset 4095
  // land in blocks 0 and 1.
  void write(uint64_t off, const uint8_t* p, uint64_t len) {
    for (uint64_t i = 0; i < len; ++i) block(off + i)[(off + i) % 4096] = p[i];
  }
  // Looks blocks up with find and not with operator[], so reading an untouched range does not
  // allocate it.
  void read(uint64_t off, uint8_t* p, uint64_t len) const {
    for (uint64_t i = 0; i < len; ++i) {
      auto it = blocks_.find((off + i) / 4096);
      p[i] = it == blocks_.end() ? 0 : it->second[(off + i) % 4096];
    }
  }
  std::vector<uint8_t> bytes(uint64_t off, uint64_t len) const {
    std::vector<uint8_t> v(len);
    read(off, v.data(), len);
    return v;
  }

 private:
  std::array<uint8_t, 4096>& block(uint64_t off) {
    // A new entry is value-initialized, so the bytes of a block that were not written read as
    // zero.
    auto& b = blocks_[off / 4096];
    return b;
  }
  std::unordered_map<uint64_t, std::array<uint8_t, 4096>> blocks_;
};

struct FakeController {
  NvmeQueryInfo info;
  int not_ready_answers = 0;  // -12 answers before the driver holds it
  bool query_fails = false;   // -5 on every query
  std::string inbox_path;
  std::string kavro_path;
  uint64_t slot_bdf = 0x00010800;  // 0000:01:08.0
  // A negative value is returned by get_slot_bdf_by_nqn in place of a slot; zero or more lets the
  // lookup succeed.
  int slot_rc = 0;
  uint64_t dev_bdf = 0x00020000;
  uint64_t caps = 0x24;
  // Set by nvme_bind and cleared by nvme_unbind_devpath. The queries here answer the same whether
  // it is set or not.
  bool bound = false;
};

class FakePlatform : public PdPlatform {
 public:
  // Written by one task per drive at once (record, dev_rw); read once they are joined.
  std::vector<std::string> ops;
  std::map<std::string, SparseDisk> disks;       // by device path (and "nvme:" + instance)
  std::map<std::string, uint64_t> disk_sizes;    // by device path
  std::map<std::string, std::string> scsi_paths; // wwid -> path
  std::map<std::string, std::string> scsi_models;// path -> model
  std::map<std::string, FakeController> ctrls;   // by NQN
  NvmeDiskList nvme_list;
  int list_rc = 0;
  // Shared by alloc_id and blk_create, so both draw from one sequence. A test sets it to choose
  // the next number: 7 gives 7, then 8.
  int next_id = 0;
  int alloc_rc = 0;          // non-zero: alloc_id answers this
  int blk_create_rc = 0;
  int blk_forced_id = -1;    // >= 0: blk_create hands out this number
  int bind_rc = 0;
  std::vector<int> reset_rcs;   // consumed per reset call, then 0
  std::vector<int> disable_rcs;
  int dblfw_setup_rc = 0;
  // Non-zero fails both dev_rw and pci_internal_io, after the request is recorded and before the
  // disk is touched.
  int io_rc = 0;
  // Called before every block-device write (tests look at the world then).
  std::function<void(const std::string& path)> on_write;
  int smart_rc = 0;
  uint8_t smart_log[512] = {};
  bool smart_blocks = false;  // SMART queries wait until released
  std::string cpu = "Emulated CPU";
  // Moves only when sleep_sec is called or a test sets it, so waits and timeouts pass without real
  // time going by.
  std::atomic<uint64_t> now_sec{1000};
  int sleeps = 0;
  int queries = 0;
  bool vwc = true;

  std::mutex mu;  // guards the SMART hand-shake with the drive's thread
  std::condition_variable cv;
  // The fake sets smart_entered once a query is waiting, and the test answers by setting
  // smart_release under mu and notifying cv. The release stays set, so later queries pass straight
  // through.
  bool smart_entered = false;
  bool smart_release = false;

  // helpers for tests
  void add_disk(const std::string& path, uint64_t size) { disk_sizes[path] = size; }
  // Adds a controller, or replaces the one with the same NQN. The reference points into a std::map
  // and stays valid when more controllers are added, so a test can keep it and change the answers
  // later.
  FakeController& add_ctrl(const std::string& nqn, uint32_t instance) {
    FakeController c;
    c.info.bar0 = 0xF0000000;
    c.info.sectors = (1ull << 30) / 512;  // 1 GiB
    c.info.instance = instance;
    c.info.nrq = 16;
    c.info.db_stride = 8;
    c.info.qlen = 10;
    c.info.mdts = 64;
    c.info.lba_shift = 9;
    // Padded to the fixed widths of the NVMe identify fields: 14 characters and 26 spaces make 40
    // for the model; 4, 14 spaces and CR LF make 20 for the serial.
    c.info.model = std::string("Emu NVMe Model").append(26, ' ');
    c.info.serial = std::string("SN01").append(14, ' ') + "\r\n";
    c.info.timeout_ms = 30000;
    c.info.nsid = 1;
    c.inbox_path = "\\\\?\\pci#inbox#" + nqn;
    c.kavro_path = "\\\\?\\pci#kavro#" + nqn;
    return ctrls[nqn] = c;
  }
  // Matches by prefix, so "read" counts the reads of any path, but "free_id 3" would also count
  // "free_id 32". It takes no lock, so call it once the tasks that write ops are joined.
  size_t count(const std::string& prefix) const {
    return std::count_if(ops.begin(), ops.end(), [&](const std::string& s) { return s.rfind(prefix, 0) == 0; });
  }

  int alloc_id() override {
    record("alloc_id");
    return alloc_rc ? alloc_rc : next_id++;
  }
  int free_id(uint32_t id) override {
    record("free_id " + std::to_string(id));
    return 0;
  }
  int blk_create(const std::string& devpath, uint32_t nr_queues, uint32_t* id_out) override {
    record("blk_create " + devpath + " " + std::to_string(nr_queues));
    // A failure leaves id_out untouched and uses up no number; a forced number does not advance
    // next_id either.
    if (blk_create_rc) return blk_create_rc;
    *id_out = blk_forced_id >= 0 ? static_cast<uint32_t>(blk_forced_id) : static_cast<uint32_t>(next_id++);
    return 0;
  }
  int blk_destroy(uint32_t id) override {
    record("blk_destroy " + std::to_string(id));
    return 0;
  }
  int blk_reset(uint32_t dg, uint32_t id) override {
    record("blk_reset " + std::to_string(dg) + " " + std::to_string(id));
    return next_rc(reset_rcs);
  }
  // Unknown or failing controllers answer -5. A count of 2 in not_ready_answers gives -12 twice
  // and then the info; out is written on that success alone.
  int query_pci_nvme(const std::string& nqn, NvmeQueryInfo* out) override {
    ++queries;
    record("query " + nqn);
    auto it = ctrls.find(nqn);
    if (it == ctrls.end() || it->second.query_fails) return -5;
    if (it->second.not_ready_answers > 0) {
      --it->second.not_ready_answers;
      return -12;
    }
    *out = it->second.info;
    return 0;
  }
  int pci_nvme_reset(uint32_t dg, uint32_t id) override {
    record("nvme_reset " + std::to_string(dg) + " " + std::to_string(id));
    return next_rc(reset_rcs);
  }
  int pci_nvme_ctrler_disable(uint32_t id) override {
    record("nvme_disable " + std::to_string(id));
    return next_rc(disable_rcs);
  }
  int pci_nvme_dealloc(uint32_t id) override {
    record("nvme_dealloc " + std::to_string(id));
    return 0;
  }
  int dblfw_setup(uint32_t id, uint32_t nrq, uint32_t dg) override {
    record("dblfw_setup " + std::to_string(id) + " " + std::to_string(nrq) + " " + std::to_string(dg));
    return dblfw_setup_rc;
  }
  int dblfw_clear(uint32_t id) override {
    record("dblfw_clear " + std::to_string(id));
    return 0;
  }
  int forcekmem_set(const std::string& nqn) override {
    record("forcekmem " + nqn);
    return 0;
  }
  // Type 0 reads and type 1 writes; other types are recorded and succeed without touching data.
  // Each instance has its own disk, so instance 3 uses the key "nvme:3".
  int pci_internal_io(const InternalIoRequest& r) override {
    record("internal_io " + std::to_string(r.type) + " " + std::to_string(r.offset) + " " +
                  std::to_string(r.length));
    if (io_rc) return io_rc;
    auto& d = disks["nvme:" + std::to_string(r.instance)];
    if (r.type == 0) d.read(r.offset, reinterpret_cast<uint8_t*>(r.buf), r.length);
    else if (r.type == 1) d.write(r.offset, reinterpret_cast<const uint8_t*>(r.buf), r.length);
    return 0;
  }
  int nvme_bind(const std::string& nqn) override {
    record("bind " + nqn);
    if (bind_rc) return bind_rc;
    auto it = ctrls.find(nqn);
    if (it == ctrls.end()) return -19;
    it->second.bound = true;
    return 0;
  }
  // Succeeds for an unknown NQN too, whereas nvme_bind answers -19 for one.
  int nvme_unbind_devpath(const std::string& nqn, const std::string& path) override {
    record("unbind " + nqn + " " + path);
    auto it = ctrls.find(nqn);
    if (it != ctrls.end()) it->second.bound = false;
    return 0;
  }
  int nvme_get_devpath(const std::string& nqn, std::string* path, int choice) override {
    auto it = ctrls.find(nqn);
    if (it == ctrls.end()) return -2;
    *path = choice ? it->second.kavro_path : it->second.inbox_path;
    return 0;
  }
  int get_slot_bdf_by_nqn(const std::string& nqn, uint64_t* bdf, int) override {
    auto it = ctrls.find(nqn);
    if (it == ctrls.end()) return -2;
    if (it->second.slot_rc < 0) return it->second.slot_rc;
    *bdf = it->second.slot_bdf;
    return 0;
  }
  int get_bdf_by_nqn(const std::string& nqn, uint64_t* bdf, int) override {
    auto it = ctrls.find(nqn);
    if (it == ctrls.end()) return -2;
    *bdf = it->second.dev_bdf;
    return 0;
  }
  // Controllers are found by their kavro_path, so an inbox path does not match. For a path that
  // matches nothing the result is still 0 and caps keeps the caller's value.
  int nvme_get_caps(const std::string& path, uint64_t* caps) override {
    for (auto& [nqn, c] : ctrls)
      if (c.kavro_path == path) *caps = c.caps;
    if (path.rfind("fabric", 0) == 0) *caps = 0x24;
    return 0;
  }
  int nvme_get_smart(const std::string& path, uint8_t* log) override {
    std::unique_lock lock(mu);
    if (smart_blocks) {
      smart_entered = true;
      cv.notify_all();
      // Waiting gives up mu, which lets the test take it to set smart_release. Until that happens
      // the calling thread stays here.
      cv.wait(lock, [&] { return smart_release; });
    }
    // The log is copied even when smart_rc reports a failure, so a caller has to go by the return
    // code.
    std::memcpy(log, smart_log, 512);
    return smart_rc;
  }
  // One flag serves every path: switching the cache on one drive changes the answer for the
  // others.
  int nvme_get_write_cache(const std::string&, bool* on) override {
    *on = vwc;
    return 0;
  }
  int nvme_set_write_cache(const std::string& path, bool on) override {
    record("set_vwc " + path + " " + std::to_string(on));
    vwc = on;
    return 0;
  }
  int nvme_dealloc(const std::string& path, uint64_t sects, uint32_t nsid) override {
    record("os_dealloc " + path + " " + std::to_string(sects) + " " + std::to_string(nsid));
    return 0;
  }
  int list_nvme_disks(NvmeDiskList* out) override {
    record("list_nvme_disks");
    if (list_rc) return list_rc;
    *out = nvme_list;
    return 0;
  }
  int get_dev_numa_node(const std::string&, int* node) override {
    *node = 1;
    return 0;
  }
  int scsi_get_devpath_by_wwid(const std::string& wwid, std::string* path) override {
    auto it = scsi_paths.find(wwid);
    if (it == scsi_paths.end()) return -2;
    *path = it->second;
    return 0;
  }
  // The path must have been given a size through disk_sizes, or the answer is -13. A path without
  // a model gets an empty one.
  int scsi_get_dev_info(const std::string& path, std::string* wwid, std::string* model, uint64_t* size,
                        uint8_t* slow) override {
    auto it = disk_sizes.find(path);
    if (it == disk_sizes.end()) return -13;
    *wwid = "";
    *model = scsi_models[path];
    *size = it->second;
    *slow = 0;
    return 0;
  }
  int get_dev_size(const std::string& path, uint64_t* size) override {
    record("get_dev_size " + path);
    auto it = disk_sizes.find(path);
    if (it == disk_sizes.end()) return -13;
    *size = it->second;
    return 0;
  }
  // A path needs an entry in disk_sizes, otherwise the answer is -13. Failing requests are in ops
  // as well, because recording comes first.
  int dev_rw(const std::string& path, void* buf, uint64_t off, uint64_t len, bool read) override {
    record(std::string(read ? "read " : "write ") + path + " " + std::to_string(off) + " " +
                  std::to_string(len));
    // The hook runs before the data is stored and with ops_mu_ free. It therefore sees the disk as
    // it was, and may call recording methods, which would deadlock on the non-recursive mutex if
    // it were held.
    if (!read && on_write) on_write(path);
    if (io_rc) return io_rc;
    // Covers reads as well, since disks[path] may insert a new disk while another drive's task is
    // doing I/O.
    std::scoped_lock lock(ops_mu_);
    if (!disk_sizes.count(path)) return -13;
    if (read) disks[path].read(off, static_cast<uint8_t*>(buf), len);
    else disks[path].write(off, static_cast<const uint8_t*>(buf), len);
    return 0;
  }
  std::string cpu_brand() override { return cpu; }
  void sleep_sec(unsigned s) override {
    ++sleeps;
    now_sec += s;
  }
  uint64_t mono_sec() override { return now_sec; }

 private:
  void record(std::string op) {
    std::scoped_lock lock(ops_mu_);
    ops.push_back(std::move(op));
  }
  std::mutex ops_mu_;

  // Takes answers from the front and falls back to 0: {-16, -16} gives -16, -16, then 0 from there
  // on.
  static int next_rc(std::vector<int>& v) {
    if (v.empty()) return 0;
    const int rc = v.front();
    v.erase(v.begin());
    return rc;
  }
};

// DMA pages backed by buffers of the real sizes.
class FakeDma : public PdDmaPort {
 public:
  DMAAddr pd_doorbell_addrs(int inst) override { return page("db", inst, 0, DMA_DOORBELL_BYTES); }
  DMAAddr pd_sq_addrs(int inst, int qid, bool) override { return page("sq", inst, qid, DMA_PD_SQ_BYTES); }
  DMAAddr pd_cq_addrs(int inst, int qid, bool) override { return page("cq", inst, qid, DMA_PD_CQ_BYTES); }
  // The kind, instance and queue form the key, such as "sq7.2", so asking again gives the same
  // buffer and the first size stays. The 0xAB fill makes bytes nobody wrote stand out from zeros.
  DMAAddr page(const std::string& kind, int inst, int qid, uint64_t size) {
    auto& buf = pages_[kind + std::to_string(inst) + "." + std::to_string(qid)];
    if (buf.empty()) buf.assign(size, 0xAB);
    const uint64_t h = reinterpret_cast<uint64_t>(buf.data());
    // The first address alone points at real memory. The other two are shifted by fixed amounts so
    // that the three differ and a mix-up shows.
    return DMAAddr{h, h + 0x100000000000ull, h + 0x200000000000ull};
  }

 private:
  std::map<std::string, std::vector<uint8_t>> pages_;
};

class FakeGpu : public PdGpuPort {
 public:
  std::vector<std::string> ops;
  bool fail = false;
  // Even a failing call is recorded. On success the bus address comes back as the third value,
  // which lets a test follow it from the request to its use.
  DMAAddr map_host(uint64_t bus, uint64_t len) override {
    ops.push_back("map " + std::to_string(bus) + " " + std::to_string(len));
    if (fail) return DMAAddr{};
    return DMAAddr{0x7000000000ull, 0x8000000000ull, bus};
  }
  void queue_unmap(uint64_t bus, uint64_t len) override {
    ops.push_back("unmap " + std::to_string(bus) + " " + std::to_string(len));
  }
};

class FakeLed : public PdLedPort {
 public:
  std::vector<std::string> ops;
  void update_pd_led(const PdLedLocation& l) override { ops.push_back("update " + std::to_string(l.state)); }
  void locate_pd_led(const PdLedLocation& l) override { ops.push_back("locate " + std::to_string(l.state)); }
  void release_pd_led(const PdLedLocation&) override { ops.push_back("release"); }
  void query_led_reg(uint64_t bdf, int slot) override {
    ops.push_back("query_led_reg " + std::to_string(bdf) + " " + std::to_string(slot));
  }
  int slot_of_bdf(uint64_t, int& slot) override {
    slot = 5;
    return 0;
  }
};

// Stores what the event database would store: codes without a catalogue entry are dropped.
class FakeEvents : public PdEventSink {
 public:
  struct Event {
    int64_t code;
    std::map<std::string, std::string> keys;
  };
  std::vector<Event> stored;
  // Counts rejected codes too, so a test can tell an event that was dropped from one that was not
  // sent at all.
  int calls = 0;
  int add_event(int64_t code, const std::map<std::string, std::string>& keys) override {
    ++calls;
    if (code < 10000 || code > 10006) return -2;
    stored.push_back({code, keys});
    return 0;
  }
};

class FakeNotifier : public PdNotifier {
 public:
  std::vector<std::vector<int>> notices;
  int notify(const std::vector<int>& types) override {
    notices.push_back(types);
    return 0;
  }
};

class FakeSed : public PdSedPort {
 public:
  std::vector<std::string> ops;
  bool locked = true;
  int discover_rc = 0;
  int unlock_rc = 0;
  // The lock state is written even if discover_rc reports a failure. A successful unlock does not
  // change it; a test that needs an unlocked drive sets locked itself.
  int discover(uint32_t inst, bool* l) override {
    ops.push_back("discover " + std::to_string(inst));
    *l = locked;
    return discover_rc;
  }
  int unlock(uint32_t inst, const std::string&) override {
    ops.push_back("unlock " + std::to_string(inst));
    return unlock_rc;
  }
};

class FakeOptions : public PdOptions {
 public:
  std::map<std::string, bool> values;
  // An option that was not set reads as false, and testing count first keeps the lookup from
  // adding it.
  bool get_bool(const std::string& key) override { return values.count(key) && values[key]; }
};

// One set of doubles with a zeroed IPC page and a private descriptor table.
struct PdRig {
  std::shared_ptr<FakePlatform> platform = std::make_shared<FakePlatform>();
  std::shared_ptr<FakeDma> dma = std::make_shared<FakeDma>();
  std::shared_ptr<FakeGpu> gpu = std::make_shared<FakeGpu>();
  std::shared_ptr<FakeLed> led = std::make_shared<FakeLed>();
  std::shared_ptr<FakeEvents> events = std::make_shared<FakeEvents>();
  std::shared_ptr<FakeNotifier> notifier = std::make_shared<FakeNotifier>();
  std::shared_ptr<FakeSed> sed = std::make_shared<FakeSed>();
  std::shared_ptr<FakeOptions> options = std::make_shared<FakeOptions>();
  std::unique_ptr<IPCPage> ipc = std::make_unique<IPCPage>();
  std::unique_ptr<NvmeQpTable> qps = std::make_unique<NvmeQpTable>();

  PdRig() {
    // Tests compare the whole page with a zeroed one to show that no slot was written, so it must
    // start as zeros, padding included.
    std::memset(ipc.get(), 0, sizeof(IPCPage));
    std::memset(qps->data(), 0xFF, sizeof(NvmeQpTable));
  }
  // The doubles are shared, but ipc and qps are plain pointers into this rig: destroy the drives
  // before the rig is destroyed or assigned over.
  PdContext ctx() {
    PdContext c;
    c.platform = platform;
    c.dma = dma;
    c.gpu = gpu;
    c.led = led;
    c.events = events;
    c.notifier = notifier;
    c.sed = sed;
    c.options = options;
    c.ipc = ipc.get();
    c.qps = qps.get();
    c.smart_tick_ms = 1;
    return c;
  }
};

// Describes a drive in no group (-1) with no rebuild under way (~0). The UUID follows the id,
// 0x1002 for drive 2, so drives with different ids stay distinct.
inline kvapi::PhysicalDriveConfig pd_conf(int pd_id, kvapi::PhysicalDriveType type, const std::string& guid,
                                          uint32_t flags = 0, uint64_t restricted = 0, uint32_t timeout_ms = 5000) {
  kvapi::PhysicalDriveConfig c;
  c.set_pd_id(pd_id);
  c.set_dg_id(-1);
  c.set_guid(guid);
  c.set_flags(flags);
  c.set_rebuild_pos(~0ull);
  c.set_pd_type(type);
  c.set_timeout_ms(timeout_ms);
  c.set_restricted_nr_sects(restricted);
  c.set_uuid(0x1000 + pd_id);
  return c;
}

}  // namespace kavro::storage::testing
