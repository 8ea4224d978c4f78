/*
 * Checks the LED manager end to end against emulated hardware: a test plugs in ports, applies a
 * configuration, reports drive states or patterns, then compares the recorded register writes, or
 * the BMC requests, with exact lists. Because the lists are compared whole, a missing, extra or
 * reordered write fails the test as surely as a wrong value. The record keeps growing within a
 * test until it is cleared, so the point of each clear decides what the next comparison covers.
 * The last test leaves the fixture aside and exercises the process-wide instance.
 */
#include <gtest/gtest.h>

#include "kavro/driver_records.h"
#include "led_manager_fixture.h"

namespace kavro::led::testing {
namespace {

// Port addresses carry the bus from bit 16 up and the device in bits 8 to 15, so 0x170000 is
// logged as 0000:17:00.0 and 0x170100 as 0000:17:01.0.
constexpr uint64_t P3 = 0x170000;
constexpr uint64_t P4 = 0x170100;

TEST_F(LedManagerTest, DriveStateChangesWriteTheSlotIndicatorsInOrder) {
  ports_.add_port(P3);
  auto mgr = make_manager();
  ASSERT_EQ(mgr->set_led_config(config_for({P3}, 3)), 0);
  EXPECT_TRUE(mgr->config_applied());
  // Starts at a value the lookup cannot return here, so the 3 must come from the configuration.
  int slot = -9;
  EXPECT_EQ(mgr->slot_of_bdf(P3, slot), 0);
  EXPECT_EQ(slot, 3);
  // Registering a plain port must leave its indicators as they were; the first write comes with
  // the first pattern.
  EXPECT_TRUE(writes().empty());

  // Power first, then attention; the values of the built-in tables.
  const struct {
    kvapi::PhysicalDriveState state;
    uint32_t pwr, attn;
  } steps[] = {
      {kvapi::PDS_FAILED, 0x03, 0x40},            // failure: off, on
      {kvapi::PDS_REBUILD, 0x01, 0x40},           // rebuild: on, on
      {kvapi::PDS_HOTSPARE, 0x02, 0xC0},          // hotspare: blink, off
      {kvapi::PDS_MISSING, 0x03, 0xC0},           // missing has no pair: off, off
      {kvapi::PDS_UNCONFIGURED_BAD, 0x03, 0x40},  // failure
      {kvapi::PDS_ONLINE, 0x03, 0xC0},            // normal
  };
  // Collects the writes of the whole sequence, as the record is not cleared between steps. Both
  // bytes are expected even when one keeps its value: rebuild follows failure with attention 0x40
  // again.
  std::vector<Write> expected;
  for (const auto& s : steps) {
    mgr->update_pd_led(at_slot(P3, s.state));
    expected.push_back({P3, PWR_BYTE, s.pwr});
    expected.push_back({P3, ATTN_BYTE, s.attn});
  }
  mgr->locate_pd_led(at_slot(P3));
  expected.push_back({P3, PWR_BYTE, 0x01});
  expected.push_back({P3, ATTN_BYTE, 0xC0});
  EXPECT_EQ(writes(), expected);
  EXPECT_TRUE(log_.has("Set slot 3 LED (0000:17:00.0) to pattern locate"));
}

TEST_F(LedManagerTest, IndicatorWritesKeepTheOtherBitsOfTheByte) {
  ports_.add_port(P3);
  // The power indicator is the low two bits of its byte and attention the top two, so each update
  // must read, mask and merge. Power 0xF3 becomes 0xF1 for on (0x01), and attention 0x1F becomes
  // 0x5F for on (0x40); writing the bare values would wipe the neighbouring bits.
  ports_.poke(P3, PWR_BYTE, 1, 0xF3);
  ports_.poke(P3, ATTN_BYTE, 1, 0x1F);
  auto mgr = make_manager();
  ASSERT_EQ(mgr->set_led_config(config_for({P3})), 0);
  mgr->set_pd_led(at_slot(P3), kvapi::LP_REBUILD);
  EXPECT_EQ(writes(), (std::vector<Write>{{P3, PWR_BYTE, 0xF1}, {P3, ATTN_BYTE, 0x5F}}));
}

TEST_F(LedManagerTest, EveryNewSlotPatternReshowsAllSlotsAfterTheResetPattern) {
  ports_.add_port(P3);
  ports_.add_port(P4);
  auto mgr = make_manager();
  // Slots are numbered upwards from 3, so P3 is slot 3 and P4 is slot 4.
  auto conf = config_for({P3, P4}, 3);
  conf.set_reset_pattern_before_set("locate");
  ASSERT_EQ(mgr->set_led_config(conf), 0);
  mgr->set_pd_led(at_slot(P3), kvapi::LP_FAILURE);
  // Drops the writes of the first pattern, so the list below holds what the second one causes. The
  // reset pattern goes to the slot being changed, not to slot 3, which just gets its failure
  // pattern again.
  ports_.clear_log();
  mgr->set_pd_led(at_slot(P4), kvapi::LP_REBUILD);
  EXPECT_EQ(writes(), (std::vector<Write>{
                          {P4, PWR_BYTE, 0x01}, {P4, ATTN_BYTE, 0xC0},  // reset: locate
                          {P3, PWR_BYTE, 0x03}, {P3, ATTN_BYTE, 0x40},  // slot 3 again
                          {P4, PWR_BYTE, 0x01}, {P4, ATTN_BYTE, 0x40},  // rebuild
                      }));
  EXPECT_TRUE(log_.has("led: reset parttern with locate before set"));
}

TEST_F(LedManagerTest, ConfiguredRegisterValuesAndPatterns) {
  ports_.add_port(P3);
  auto mgr = make_manager();
  auto conf = config_for({P3});
  conf.set_use_conf_addr(true);
  conf.set_use_conf_pattern(true);
  // Indexed by indicator state: off, on, blink. On and blink are swapped against the built-in
  // values, so a manager that ignored the configuration would write 0x02 and 0x40 below instead of
  // 0x01 and 0x80.
  const uint32_t pwr[] = {0x00, 0x02, 0x01}, attn[] = {0x00, 0x80, 0x40};
  for (int s = 0; s < 3; ++s) {
    (*conf.mutable_pwr_state())[s] = pwr[s];
    (*conf.mutable_attn_state())[s] = attn[s];
  }
  for (int p : {0, 1, 2, 3, 4, 6}) {
    auto& pair = (*conf.mutable_pattern())[p];
    pair.set_pwr(kvapi::LS_BLINK);
    // Failure alone turns attention on, so picking another pattern's pair would show up as a wrong
    // attention byte.
    pair.set_attn(p == kvapi::LP_FAILURE ? kvapi::LS_ON : kvapi::LS_OFF);
  }
  ASSERT_EQ(mgr->set_led_config(conf), 0);
  mgr->set_pd_led(at_slot(P3), kvapi::LP_FAILURE);
  EXPECT_EQ(writes(), (std::vector<Write>{{P3, PWR_BYTE, 0x01}, {P3, ATTN_BYTE, 0x80}}));
}

TEST_F(LedManagerTest, StandardEncodingFlagGivesTheFixedTablesAndItsOwnEntry) {
  ports_.add_port(P3);
  auto mgr = make_manager();
  // The flag travels inside the address and is part of the lookup key, but the writes below still
  // go to plain P3.
  auto conf = config_for({P3 | ENCODING_FLAG}, 5);
  conf.set_use_conf_pattern(true);
  // Attention is left unset and counts as off. These pairs differ from the fixed failure pair
  // (off, on), which shows which table an entry uses.
  for (int p : {0, 1, 2, 3, 4, 6}) (*conf.mutable_pattern())[p].set_pwr(kvapi::LS_ON);
  ASSERT_EQ(mgr->set_led_config(conf), 0);
  // The drive reports the port without the flag: a second entry, no slot number.
  mgr->query_led_reg(P3, -1);
  int slot = 0;
  EXPECT_EQ(mgr->slot_of_bdf(P3 | ENCODING_FLAG, slot), 0);
  EXPECT_EQ(slot, 5);
  // A result of 0 with slot -1 means the entry exists but has no number; an unknown address gives
  // -2 instead.
  EXPECT_EQ(mgr->slot_of_bdf(P3, slot), 0);
  EXPECT_EQ(slot, -1);

  mgr->set_pd_led(at_slot(P3 | ENCODING_FLAG), kvapi::LP_FAILURE);  // standard: off, on
  EXPECT_EQ(writes(), (std::vector<Write>{{P3, PWR_BYTE, 0x03}, {P3, ATTN_BYTE, 0x40}}));
  // Releasing the flagged entry and clearing the record leaves just the plain entry's writes for
  // the next comparison, although both entries drive the same port.
  mgr->release_pd_led(at_slot(P3 | ENCODING_FLAG));
  ports_.clear_log();
  mgr->set_pd_led(at_slot(P3), kvapi::LP_FAILURE);  // configured: on, off
  EXPECT_EQ(writes(), (std::vector<Write>{{P3, PWR_BYTE, 0x01}, {P3, ATTN_BYTE, 0xC0}}));
  EXPECT_TRUE(log_.has("Set slot N/A LED (0000:17:00.0) to pattern failure"));
}

TEST_F(LedManagerTest, NpemPortShowsPatternsThroughItsControlRegister) {
  const uint64_t N = 0x170200;
  ports_.add_port(N, emu::LedPortOptions{.npem = true});
  auto mgr = make_manager();
  auto conf = config_for({N});
  // Gives locate a timed on/off sequence that a plain port could play; the check at the end proves
  // that this port never starts it.
  add_special(conf, kvapi::LP_LOCATE, {{kvapi::LT_PWR, kvapi::LS_ON, 500}, {kvapi::LT_PWR, kvapi::LS_OFF, 500}});
  ASSERT_EQ(mgr->set_led_config(conf), 0);
  // Unlike a plain port, this one is written as soon as it is registered. Bit 0 stays set in all
  // the values here, and the pattern adds its own bit: 0x04 at registration, 0x08 for locate, 0x80
  // for hotspare and none for missing.
  EXPECT_EQ(writes(), (std::vector<Write>{{N, NPEM_CONTROL, 0x05}}));  // at registration
  mgr->locate_pd_led(at_slot(N));  // no blink on an NPEM port
  mgr->update_pd_led(at_slot(N, kvapi::PDS_HOTSPARE));
  mgr->update_pd_led(at_slot(N, kvapi::PDS_MISSING));
  EXPECT_EQ(writes(), (std::vector<Write>{{N, NPEM_CONTROL, 0x05},
                                          {N, NPEM_CONTROL, 0x09},
                                          {N, NPEM_CONTROL, 0x81},
                                          {N, NPEM_CONTROL, 0x01}}));
  EXPECT_FALSE(log_.has("special pettern"));
}

TEST_F(LedManagerTest, RegisterFailuresAreLoggedAndWriteNothingWrong) {
  ports_.add_port(P3);
  ports_.add_port(P4, emu::LedPortOptions{.pcie_capability = false});
  auto mgr = make_manager();
  // A port whose registers cannot be found does not fail the configuration; it is logged and kept
  // as an unsupported entry.
  ASSERT_EQ(mgr->set_led_config(config_for({P3, P4})), 0);
  EXPECT_TRUE(log_.has("Failed to query LED reg of 0000:17:01.0"));

  // A byte that reads as all ones counts as a failed read. The power byte is then left unwritten,
  // since there is nothing valid to merge into, but the attention byte is still handled.
  ports_.poke(P3, PWR_BYTE, 1, 0xFF);
  mgr->set_pd_led(at_slot(P3), kvapi::LP_FAILURE);
  EXPECT_TRUE(log_.has("Read PCI configure space error(byte): 137"));
  EXPECT_EQ(writes(), (std::vector<Write>{{P3, ATTN_BYTE, 0x40}}));

  // The driver refuses the next configuration write: the power byte.
  ports_.poke(P3, PWR_BYTE, 1, 0x03);
  // The power byte reads properly again, so the next error can come only from the refused write.
  // The refusal is used up by that one request, and the attention write after it succeeds.
  ports_.clear_log();
  emu::win32::DeviceRegistry::instance().fail_next(emu::EmuDriver::DEVICE, driver::IOCTL_PCI_CONFIG_WRITE);
  mgr->set_pd_led(at_slot(P3), kvapi::LP_REBUILD);
  EXPECT_TRUE(log_.has("Write PCI configure space error(byte): 137"));
  EXPECT_EQ(writes(), (std::vector<Write>{{P3, ATTN_BYTE, 0x40}}));

  mgr->set_pd_led(at_slot(P4), kvapi::LP_FAILURE);
  EXPECT_TRUE(log_.has("BDF (0000:17:01.0) led is not supported, skip update led state with failure"));
  mgr->set_pd_led(at_slot(0x180000), kvapi::LP_FAILURE);
  EXPECT_TRUE(log_.has("BDF (0000:18:00.0) not found in map, skip update led state with failure"));
  // Still the one attention write from before: neither the unsupported port nor the unknown
  // address caused another.
  EXPECT_EQ(writes().size(), 1u);
}

TEST_F(LedManagerTest, AtMost32SlotsAreRegistered) {
  std::vector<uint64_t> many;
  // No port is added for these addresses, so the lookups below depend on registration alone.
  // Numbering starts at 10, which puts index 31 in slot 41; index 32 is the first one dropped, yet
  // the configuration still returns 0.
  for (uint64_t i = 0; i < 40; ++i) many.push_back(0x200000 + (i << 8));
  auto mgr = make_manager();
  ASSERT_EQ(mgr->set_led_config(config_for(many, 10)), 0);
  int slot = 0;
  EXPECT_EQ(mgr->slot_of_bdf(many[31], slot), 0);
  EXPECT_EQ(slot, 41);
  EXPECT_EQ(mgr->slot_of_bdf(many[32], slot), -2);
  EXPECT_EQ(slot, -1);
}

TEST_F(LedManagerTest, DriveWithoutSlotPortIsOnlyRecorded) {
  ports_.add_port(P3);
  auto mgr = make_manager();
  ASSERT_EQ(mgr->set_led_config(config_for({P3})), 0);
  // With no slot address, the location is named by its device path in the log. P3 is configured to
  // show that the manager does not fall back to some other port.
  PdLedLocation loc;
  loc.devpath = "\\\\?\\pci#ven_1&dev_2";
  loc.state = kvapi::PDS_FAILED;
  mgr->update_pd_led(loc);
  mgr->release_pd_led(loc);
  EXPECT_TRUE(writes().empty());
  EXPECT_TRUE(log_.has("Set slot N/A LED (\\\\?\\pci#ven_1&dev_2) to pattern failure"));
}

TEST_F(LedManagerTest, IpmiVendorSendsTheDriveStateAndTouchesNoPort) {
  auto& bmc = emu::EmuIpmiBmc::machine();
  bmc.set_server_type(0x31);
  // Maps the drive at bus 0x3B, device 0, function 0 to bay 1, slot 5.
  bmc.set_bay_slot(0x3B, 0, 0, 1, 5);
  ports_.add_port(P3);
  auto mgr = make_manager();
  auto conf = config_for({P3});
  conf.set_vendor("Dell Inc.");
  ASSERT_EQ(mgr->set_led_config(conf), 0);
  PdLedLocation loc = at_slot(P3, kvapi::PDS_FAILED);
  // The drive's own address, not the slot port's, is what this route looks up and logs.
  loc.dev_bdf = 0x3B0000;
  mgr->update_pd_led(loc);
  EXPECT_TRUE(writes().empty());
  EXPECT_EQ(bmc.drive_state(1, 5), std::optional<uint16_t>(0x22));
  auto reqs = bmc.requests();
  // The order matters: the server type, then the bay and slot for bus 0x3B, then the state. The
  // last request carries the answer of the second (0x01, 0x05) followed by the state 0x22.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].network_function, 0x06);
  EXPECT_EQ(reqs[0].command, 0x59);
  EXPECT_EQ(reqs[0].request_data, (std::vector<uint8_t>{0x00, 0xDD, 0x02, 0x00}));
  EXPECT_EQ(reqs[1].network_function, 0x30);
  EXPECT_EQ(reqs[1].command, 0xD5);
  EXPECT_EQ(reqs[1].request_data,
            (std::vector<uint8_t>{0x01, 0x37, 0x06, 0x00, 0x00, 0x00, 0x3B, 0x00}));
  EXPECT_EQ(reqs[2].request_data,
            (std::vector<uint8_t>{0x00, 0x34, 0x0E, 0x00, 0x00, 0x00, 0x0E, 0x00, 0x01, 0x05, 0x22,
                                  0x00, 0, 0, 0, 0, 0, 0, 0, 0}));
  for (const auto& r : reqs) {
    EXPECT_EQ(r.lun, 0);
    EXPECT_EQ(r.responder_address, 0x20);
  }
  EXPECT_TRUE(log_.has("Set dev N/A LED (0000:3b:00.0) to pattern failure"));
  // The server type is learned once; release shows normal (0x02).
  bmc.clear_requests();
  mgr->release_pd_led(loc);
  // Two requests instead of three: the bay lookup and the state are sent again, the server type is
  // not.
  EXPECT_EQ(bmc.requests().size(), 2u);
  EXPECT_EQ(bmc.drive_state(1, 5), std::optional<uint16_t>(0x02));
}

TEST_F(LedManagerTest, EnableCommandRunsWhenApplied) {
  auto& bmc = emu::EmuIpmiBmc::machine();
  auto mgr = make_manager();
  auto conf = config_for({});
  // The text "null" counts as no command, so nothing reaches the BMC.
  conf.set_enabled_cmd("null");
  ASSERT_EQ(mgr->set_led_config(conf), 0);
  EXPECT_TRUE(bmc.requests().empty());
  conf.set_enabled_cmd("ipmitool raw 0x30 0x70 0x0c 0");
  ASSERT_EQ(mgr->set_led_config(conf), 0);
  ASSERT_EQ(bmc.requests().size(), 1u);
  EXPECT_TRUE(log_.has("LED config enabled"));
  // A nonzero completion code makes the command fail. That is logged, but applying the
  // configuration still returns 0.
  bmc.push_completion_code(0xC1);
  ASSERT_EQ(mgr->set_led_config(conf), 0);
  EXPECT_TRUE(log_.has("Failed to enable LED. Command: ipmitool raw 0x30 0x70 0x0c 0"));
}

TEST_F(LedManagerTest, InitAllLedAndDestructionShowNormalOnEveryPort) {
  ports_.add_port(P3);
  ports_.add_port(P4);
  // P3 starts with attention on, a state this manager did not set, and initialisation must still
  // turn it off.
  ports_.poke(P3, ATTN_BYTE, 1, 0x40);
  {
    auto mgr = make_manager();
    auto conf = config_for({P3, P4});
    conf.set_init_all_led(true);
    ASSERT_EQ(mgr->set_led_config(conf), 0);
    EXPECT_EQ(writes(), (std::vector<Write>{{P3, PWR_BYTE, 0x03}, {P3, ATTN_BYTE, 0xC0},
                                            {P4, PWR_BYTE, 0x03}, {P4, ATTN_BYTE, 0xC0}}));
    mgr->set_pd_led(at_slot(P4), kvapi::LP_FAILURE);
    // Cleared just before the scope ends, so what remains is written by the manager's destruction.
    // It covers P3 too, which was given no pattern of its own.
    ports_.clear_log();
  }
  EXPECT_EQ(writes(), (std::vector<Write>{{P3, PWR_BYTE, 0x03}, {P3, ATTN_BYTE, 0xC0},
                                          {P4, PWR_BYTE, 0x03}, {P4, ATTN_BYTE, 0xC0}}));
}

TEST_F(LedManagerTest, ClearedConfigurationLeavesTheLedsAlone) {
  ports_.add_port(P3);
  auto mgr = make_manager();
  ASSERT_EQ(mgr->set_led_config(config_for({P3})), 0);
  mgr->set_pd_led(at_slot(P3), kvapi::LP_FAILURE);
  ports_.clear_log();
  // Clearing differs from destruction: it writes no normal pattern, so the failure light (0x40)
  // stays on.
  mgr->clear_led_config();
  EXPECT_FALSE(mgr->config_applied());
  EXPECT_TRUE(log_.has("LED config cleared"));
  EXPECT_TRUE(writes().empty());
  EXPECT_EQ(ports_.peek(P3, ATTN_BYTE, 1), 0x40u);
}

}  // namespace
}  // namespace kavro::led::testing

namespace kavro::led::testing {
namespace {

TEST(LedManagerInstance, OneManagerPerProcess) {
  emu::TempHost host;  // the manager reads its machine and install folder from here, never from $HOME
  // Drops an instance that an earlier test in this process may have left, which would otherwise be
  // returned here.
  KavroLedManager::reset_instance();
  auto first = KavroLedManager::instance();
  // An instance already exists, so passing a platform does not create a second one.
  auto again = KavroLedManager::instance(KavroLedManager::Platform{});
  EXPECT_EQ(first, again);
  EXPECT_FALSE(first->config_applied());
  KavroLedManager::reset_instance();
  auto fresh = KavroLedManager::instance();
  EXPECT_NE(fresh, first);
  // Runs before the temporary host is destroyed at the end of the scope, so no later test inherits
  // a manager set up from it.
  KavroLedManager::reset_instance();
}

}  // namespace
}  // namespace kavro::led::testing
