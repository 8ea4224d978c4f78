// A locked self-encrypting NVMe drive as the physical-drive code brings it up:
// unlocked with its key, or left locked and missing with a wrong one.
#include <gtest/gtest.h>

#include "emu_invoker.h"
#include "kavro/emu/opal_drive.h"
#include "kavro/sed/sed.h"
#include "kavro/storage/nvme_pci_drive.h"
#include "log_capture.h"
#include "pd_test_doubles.h"

namespace kavro {
namespace {

using emu::EmuOpalDrive;
using emu::OpalDriveConfig;

// Used for both the platform's controller and the drive's configuration, and expected in front of
// the unlock failure message.
const std::string NQN = "nqn.2014-08.org.emu:sed1";

// The drive code's self-encrypting-drive port over the real client.
class ClientSedPort : public storage::PdSedPort {
 public:
  // Keeps a reference, so the emulated drive must outlive the port and whatever holds it.
  explicit ClientSedPort(EmuOpalDrive& d) : d_(d) {}
  int discover(uint32_t instance, bool* locked) override {
    // Each call builds a fresh invoker and gives it away; lock state and tries persist because
    // they live in the drive behind d_.
    return sed_discover(std::make_unique<testing::DirectInvoker>(d_), instance, *locked, testing::no_pause());
  }
  int unlock(uint32_t instance, const std::string& key) override {
    return sed_unlock(std::make_unique<testing::DirectInvoker>(d_), instance, key, testing::no_pause());
  }

 private:
  EmuOpalDrive& d_;
};

struct Started {
  std::unique_ptr<storage::KavroPhysicalDrive> pd;
  std::string log;
};

// Brings a drive up with the given key. Controller, port and key must be in place before
// create_drive, which already does the discovery and unlocking. Instance 2 and drive id 4 differ,
// so a mix-up would show. The log text is taken before the capture ends with this function.
Started start(storage::testing::PdRig& rig, EmuOpalDrive& drive, const std::string& key) {
  testing::LogCapture logs;
  rig.platform->add_ctrl(NQN, 2);
  auto ctx = rig.ctx();
  ctx.sed = std::make_shared<ClientSedPort>(drive);
  auto conf = storage::testing::pd_conf(4, kvapi::PDT_NVME_PCI, NQN);
  conf.set_sed_key(key);
  auto pd = storage::KavroPhysicalDrive::create_drive(ctx, conf);
  return {std::move(pd), logs.text()};
}

// The lock flag keeps its default here, and the last test has to clear it to get an unlocked
// drive.
OpalDriveConfig locked_drive() {
  OpalDriveConfig c;
  c.admin1_pin = testing::pin("the right key");
  return c;
}

TEST(SedPdStart, LockedDriveIsUnlockedWhenItComesUp) {
  storage::testing::PdRig rig;
  // Declared before the started drive and so destroyed after it, which keeps the port's reference
  // valid.
  EmuOpalDrive drive(locked_drive());
  auto s = start(rig, drive, "the right key");
  ASSERT_NE(s.pd, nullptr);
  EXPECT_FALSE(drive.locked());
  EXPECT_EQ(s.pd->state(), kvapi::PDS_UNCONFIGURED_GOOD);
  EXPECT_NE(s.log.find("instance 2 is locked"), std::string::npos) << s.log;
  EXPECT_NE(s.log.find("Unlock (2)-() successfully"), std::string::npos) << s.log;
  EXPECT_EQ(s.log.find("the right key"), std::string::npos);
}

TEST(SedPdStart, WrongKeyLeavesTheDriveLockedAndMissing) {
  storage::testing::PdRig rig;
  EmuOpalDrive drive(locked_drive());
  auto s = start(rig, drive, "a wrong key");
  // A failed unlock does not make creation fail: the object exists and reports the trouble through
  // its missing state.
  ASSERT_NE(s.pd, nullptr);
  EXPECT_TRUE(drive.locked());
  EXPECT_EQ(drive.tries(), 1u);
  EXPECT_EQ(s.pd->state(), kvapi::PDS_MISSING);
  EXPECT_NE(s.log.find("UnlockGlobalRange failed(1380) (1)"), std::string::npos) << s.log;
  EXPECT_NE(s.log.find(NQN + ": SED unlock failed"), std::string::npos) << s.log;
  EXPECT_EQ(s.log.find("a wrong key"), std::string::npos);
  // The state change is recorded as the drive's missing event.
  ASSERT_FALSE(rig.events->stored.empty());
  EXPECT_EQ(rig.events->stored.back().code, 10003);
  // The id is the 4 given to pd_conf, not the controller instance 2.
  EXPECT_EQ(rig.events->stored.back().keys.at("pd_id"), "4");
}

TEST(SedPdStart, UnlockedDriveGetsDiscoveryOnly) {
  storage::testing::PdRig rig;
  OpalDriveConfig c = locked_drive();
  c.locked = false;
  EmuOpalDrive drive(c);
  auto s = start(rig, drive, "the right key");
  EXPECT_EQ(s.pd->state(), kvapi::PDS_UNCONFIGURED_GOOD);
  // Comparing the whole list proves that no session was opened, even though a valid key was
  // configured.
  EXPECT_EQ(drive.operations(), std::vector<std::string>{"discovery"});
}

}  // namespace
}  // namespace kavro
