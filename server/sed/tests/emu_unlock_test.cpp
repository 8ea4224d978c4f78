// The client against the emulated Opal drive: a locked drive is unlocked with
// its key, a wrong key leaves it locked and costs a try.
#include <gtest/gtest.h>

#include "kavro/emu/opal_drive.h"
#include "kavro/sed/opal_command.h"
#include "kavro/sed/opal_pwd_hash.h"
#include "kavro/sed/opal_response.h"
#include "kavro/sed/sed.h"
#include "emu_invoker.h"
#include "log_capture.h"

namespace kavro {
namespace {

using emu::EmuOpalDrive;
using emu::OpalDriveConfig;

using testing::DirectInvoker;
using testing::no_pause;
using testing::pin;

// Sets only the SSC and the PIN, so the tests rely on the config's defaults for a drive that has
// locking enabled and starts locked. The PIN is derived from the same text the tests pass as the
// right key.
OpalDriveConfig locked_drive(OpalDriveConfig::Ssc ssc = OpalDriveConfig::Ssc::OPAL2) {
  OpalDriveConfig c;
  c.ssc = ssc;
  c.admin1_pin = pin("drive key");
  return c;
}

// Each entry point consumes its transport, so every call gets a new one. The transport only refers
// to the drive, which therefore has to outlive the call and carries its lock state, tries and
// operation list from one call to the next.
std::unique_ptr<COpalInvoker> to(EmuOpalDrive& d) { return std::make_unique<DirectInvoker>(d); }

TEST(SedEmuUnlock, LockedDriveIsUnlocked) {
  for (auto ssc : {OpalDriveConfig::Ssc::OPAL2, OpalDriveConfig::Ssc::OPAL1, OpalDriveConfig::Ssc::ENTERPRISE}) {
    EmuOpalDrive drive(locked_drive(ssc));
    bool locked = false;
    ASSERT_EQ(sed_discover(to(drive), 0, locked, no_pause()), 0);
    EXPECT_TRUE(locked);
    EXPECT_EQ(sed_unlock(to(drive), 0, "drive key", no_pause()), 0);
    EXPECT_FALSE(drive.locked());
    EXPECT_FALSE(drive.session_open());
    // The first discovery belongs to sed_discover, the second to sed_unlock, which reads the state
    // again for itself. The list is compared before the last sed_discover below can add another
    // entry.
    EXPECT_EQ(drive.operations(),
              (std::vector<std::string>{"discovery", "discovery", "StartSession tsn 4097",
                                        "Set ReadLocked 0 WriteLocked 0", "EndSession tsn 4097"}));
    ASSERT_EQ(sed_discover(to(drive), 0, locked, no_pause()), 0);
    EXPECT_FALSE(locked);
  }
}

TEST(SedEmuUnlock, WrongKeyLeavesTheDriveLocked) {
  testing::LogCapture logs;
  EmuOpalDrive drive(locked_drive());
  EXPECT_EQ(sed_unlock(to(drive), 0, "not the key", no_pause()), -13);
  EXPECT_TRUE(drive.locked());
  EXPECT_EQ(drive.tries(), 1u);
  EXPECT_FALSE(drive.session_open());
  // No EndSession follows, because a refused StartSession opens no session to close.
  EXPECT_EQ(drive.operations(), (std::vector<std::string>{"discovery", "StartSession refused 1"}));
  EXPECT_NE(logs.text().find("error UnlockGlobalRange failed(1380) (1)"), std::string::npos) << logs.text();
  // The key text must not reach the log, even when the unlock fails.
  EXPECT_EQ(logs.text().find("not the key"), std::string::npos);
  // The right key still works and clears the tries.
  EXPECT_EQ(sed_unlock(to(drive), 0, "drive key", no_pause()), 0);
  EXPECT_FALSE(drive.locked());
  EXPECT_EQ(drive.tries(), 0u);
}

TEST(SedEmuUnlock, UsedUpTriesLockTheAuthorityOut) {
  testing::LogCapture logs;
  OpalDriveConfig c = locked_drive();
  c.try_limit = 2;
  EmuOpalDrive drive(c);
  EXPECT_EQ(sed_unlock(to(drive), 0, "a", no_pause()), -13);
  EXPECT_EQ(sed_unlock(to(drive), 0, "b", no_pause()), -13);
  // Two wrong keys have used up the limit of 2, so even the right key is refused, now with status
  // 18 instead of 1.
  EXPECT_EQ(sed_unlock(to(drive), 0, "drive key", no_pause()), -13);
  EXPECT_NE(logs.text().find("UnlockGlobalRange failed(1380) (18)"), std::string::npos) << logs.text();
  EXPECT_TRUE(drive.locked());
  drive.power_cycle();
  EXPECT_EQ(sed_unlock(to(drive), 0, "drive key", no_pause()), 0);
  EXPECT_FALSE(drive.locked());
}

TEST(SedEmuUnlock, UnlockedOrPlainDrivesAreLeftAlone) {
  OpalDriveConfig open = locked_drive();
  open.locked = false;
  OpalDriveConfig disabled = locked_drive();
  disabled.locking_enabled = false;
  // The rest of this config still describes a locked drive; without an SSC the unlock has to treat
  // it as not locked and return 0.
  OpalDriveConfig plain = locked_drive(OpalDriveConfig::Ssc::NONE);
  for (const auto& c : {open, disabled, plain}) {
    EmuOpalDrive drive(c);
    EXPECT_EQ(sed_unlock(to(drive), 0, "drive key", no_pause()), 0);
    EXPECT_EQ(drive.operations(), (std::vector<std::string>{"discovery"}));
  }
}

TEST(SedEmuUnlock, PowerCycleRelocks) {
  EmuOpalDrive drive(locked_drive());
  ASSERT_EQ(sed_unlock(to(drive), 0, "drive key", no_pause()), 0);
  drive.power_cycle();
  EXPECT_TRUE(drive.locked());
  bool locked = false;
  ASSERT_EQ(sed_discover(to(drive), 0, locked, no_pause()), 0);
  EXPECT_TRUE(locked);
}

TEST(SedEmuUnlock, FailedTransfersFailTheUnlock) {
  testing::LogCapture logs;
  EmuOpalDrive drive(locked_drive());
  // Discovery is a receive with no send before it, so this fails the first transfer of the unlock.
  drive.fail_next_recv(1117);
  EXPECT_EQ(sed_unlock(to(drive), 0, "drive key", no_pause()), -13);
  EXPECT_NE(logs.text().find("Try SED Discovery0 failed(1117)"), std::string::npos);
  // As discovery sends nothing, the next send is the StartSession. No method reply arrives, so the
  // logged status is 63, and the drive has seen no credential to count as a try.
  drive.fail_next_send(31);
  EXPECT_EQ(sed_unlock(to(drive), 0, "drive key", no_pause()), -13);
  EXPECT_NE(logs.text().find("UnlockGlobalRange failed(31) (63)"), std::string::npos);
  EXPECT_TRUE(drive.locked());
  EXPECT_EQ(drive.tries(), 0u);
}

}  // namespace
}  // namespace kavro

namespace kavro {
namespace {

TEST(SedEmuUnlock, SetOutsideASessionIsRefused) {
  EmuOpalDrive drive(locked_drive());
  // The numbers look like those of a real session, but no StartSession was sent, so the drive has
  // to refuse the Set by status and stay locked.
  CLockGlobalRange cmd(257, 4097, 0x1000);
  cmd.build(0, 0);
  std::vector<uint8_t> buf(4096, 0);
  ASSERT_GT(cmd.write_compacket(buf.data(), buf.size()), 0u);
  ASSERT_EQ(drive.security_send(1, 0x1000, buf.data(), buf.size()), 0u);
  // Clears the sent command so that the reply cannot be confused with it.
  std::fill(buf.begin(), buf.end(), 0);
  ASSERT_EQ(drive.security_recv(1, 0x1000, buf.data(), buf.size()), 0u);
  COpalMethodResp resp(buf.data(), buf.size());
  EXPECT_EQ(resp.method_status(), 1);
  EXPECT_TRUE(drive.locked());
  // Nothing more is waiting: the next receive gets an empty ComPacket.
  ASSERT_EQ(drive.security_recv(1, 0x1000, buf.data(), buf.size()), 0u);
  COpalMethodResp none(buf.data(), buf.size());
  EXPECT_EQ(none.method_status(), OPAL_STATUS_FAIL);
}

}  // namespace
}  // namespace kavro
