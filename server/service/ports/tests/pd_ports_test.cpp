// The drive ports over the real event database and options file.
#include "kavro/server/ports/pd_port_adapters.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "kavro/storage/nvme_pci_drive.h"
#include "pd_test_doubles.h"

namespace kavro::storage {
namespace {

namespace fs = std::filesystem;
using testing::PdRig;
using testing::pd_conf;

// A directory that lives as long as the object; whatever a test leaves in it is deleted with it.
class TempDir {
 public:
  TempDir() {
    // The process id keeps parallel test runs apart, and the object's address separates
    // directories alive within one process.
    path_ = fs::temp_directory_path() / ("kavro_pd_ports_" + std::to_string(::getpid()) + "_" +
                                         std::to_string(reinterpret_cast<uintptr_t>(this)));
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// Follows one fake drive through its state changes and reads back which of them the database kept.
TEST(PdPorts, StateTransitionsLandInTheEventDatabase) {
  TempDir dir;
  auto db = KavroEventDB::open(dir.file("event.db"), dir.file("missing-en-us.json"));
  ASSERT_TRUE(db);
  PdRig rig;
  rig.events.reset();
  PdContext ctx = rig.ctx();
  // Replaces the rig's event sink with the real adapter, so the rows below come from the database.
  ctx.events = std::make_shared<server::EventDbPort>(db);
  auto pd = KavroPhysicalDrive::create_drive(ctx, pd_conf(3, kvapi::PDT_FAKE, "kavro.fake:3"));
  pd->set_flags(kvapi::PDF_HOTSPARE);
  pd->update_state(PD_MODE_DERIVE);  // hotspare: no catalogue entry, nothing stored
  pd->set_flags(0);
  pd->bind_dg(1, false);
  std::vector<EventRecord> rows;
  // The bound is 2^63 - 1, the largest signed 64-bit value, so no row is cut off by it.
  ASSERT_EQ(db->list_events(0, ~0ull >> 1, 0, rows), 0);
  // Creation and the bind each leave a row. The second has "hotspare" as its old state, so the
  // unstored change did take effect, and clearing the flags alone did not alter the state.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].event_type, 10006u);
  EXPECT_EQ(rows[0].event_keys.at("pd_id"), "3");
  EXPECT_EQ(rows[0].event_keys.at("st_old"), "unknown");
  EXPECT_EQ(rows[1].event_type, 10004u);
  EXPECT_EQ(rows[1].event_keys.at("st_old"), "hotspare");
}

TEST(PdPorts, OptionsFileChoosesDoorbellForwarding) {
  TempDir dir;
  {
    // The inner block closes the stream, so the text is on disk before the options are read.
    std::ofstream f(dir.file("kavroserver.conf"));
    f << "[global]\nall_auto_dblfwd=true\n";
  }
  server::ServerOptionsPort opts(dir.file("kavroserver.conf"));
  EXPECT_TRUE(opts.get_bool("all_auto_dblfwd"));
  // A key that is not in the file reads as false, and so does any lookup in a file that does not
  // exist, as checked below.
  EXPECT_FALSE(opts.get_bool("intel_auto_dblfwd"));
  server::ServerOptionsPort none(dir.file("absent.conf"));
  EXPECT_FALSE(none.get_bool("all_auto_dblfwd"));

  PdRig rig;
  rig.platform->add_ctrl("nqn.2014-08.org.emu:n1", 1);
  PdContext ctx = rig.ctx();
  ctx.options = std::make_shared<server::ServerOptionsPort>(dir.file("kavroserver.conf"));
  auto pd = KavroPhysicalDrive::create_drive(ctx, pd_conf(1, kvapi::PDT_NVME_PCI, "nqn.2014-08.org.emu:n1"));
  // The option turns forwarding on for the drive without marking it as forced.
  EXPECT_TRUE(pd->dblfwd());
  EXPECT_FALSE(pd->forced_dblfwd());
}

}  // namespace
}  // namespace kavro::storage
