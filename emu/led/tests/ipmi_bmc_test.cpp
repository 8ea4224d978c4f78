/*
 * Drives the emulated BMC through raw request and reply records. The first test sets up a server
 * type and a bay mapping, reads both back by command and then stores a drive state; the second
 * walks through the failures a caller can inject. Both need connect() to succeed before requests
 * are answered.
 */
#include <gtest/gtest.h>

#include "kavro/emu/ipmi_bmc.h"

using kavro::emu::EmuIpmiBmc;
using kavro::emu::WmiIpmiReply;
using kavro::emu::WmiIpmiRequest;

namespace {
WmiIpmiRequest request(uint8_t netfn, uint8_t cmd, std::vector<uint8_t> data) {
  WmiIpmiRequest r;
  r.network_function = netfn;
  r.command = cmd;
  r.responder_address = 0x20;
  // The size is taken before the vector is moved from on the next line.
  r.request_data_size = static_cast<int32_t>(data.size());
  r.request_data = std::move(data);
  return r;
}
}  // namespace

TEST(EmuIpmiBmc, AnswersServerTypeBaySlotAndKeepsDriveState) {
  EmuIpmiBmc bmc;
  bmc.reset();
  bmc.set_server_type(0x21);
  bmc.set_bay_slot(0x3B, 0, 0, 1, 5);
  ASSERT_EQ(bmc.connect(), 0);

  WmiIpmiReply out;
  ASSERT_EQ(bmc.request_response(request(0x06, 0x59, {0x00, 0xDD, 0x02, 0x00}), out), 0u);
  ASSERT_GE(out.response_data.size(), 12u);
  EXPECT_EQ(out.response_data[0], 0);     // completion code first
  EXPECT_EQ(out.response_data[11], 0x21);  // byte 10 after the completion code

  ASSERT_EQ(bmc.request_response(request(0x30, 0xD5, {1, 0x17, 6, 0, 0, 0, 0x3B, 0x00}), out), 0u);
  EXPECT_EQ(out.response_data[8], 1);
  EXPECT_EQ(out.response_data[9], 5);
  EXPECT_EQ(out.response_data_size, out.response_data.size());

  // Bytes 8 and 9 carry the 1 and 5 that drive_state() is asked for below, and bytes 10 and 11 the
  // state 0x22, low byte first.
  std::vector<uint8_t> set = {0, 0x14, 0x0E, 0, 0, 0, 0x0E, 0, 1, 5, 0x22, 0x00};
  set.resize(20, 0);
  ASSERT_EQ(bmc.request_response(request(0x30, 0xD5, set), out), 0u);
  EXPECT_EQ(bmc.drive_state(1, 5), std::optional<uint16_t>(0x22));
}

TEST(EmuIpmiBmc, InjectedFailures) {
  EmuIpmiBmc bmc;
  bmc.reset();
  WmiIpmiReply out;
  // Not connected: the method call fails.
  EXPECT_EQ(bmc.request_response(request(0x30, 0x70, {0x0C, 0}), out), EmuIpmiBmc::WBEM_E_FAILED);
  ASSERT_EQ(bmc.connect(), 0);
  bmc.push_completion_code(0xC1);
  ASSERT_EQ(bmc.request_response(request(0x30, 0x70, {0x0C, 0}), out), 0u);
  EXPECT_EQ(out.completion_code, 0xC1);
  // The claimed size grows but the data does not: one real byte plus 100 gives 101.
  bmc.claim_extra_response_bytes(100);
  ASSERT_EQ(bmc.request_response(request(0x30, 0x70, {0x0C, 0}), out), 0u);
  EXPECT_EQ(out.response_data.size(), 1u);
  EXPECT_EQ(out.response_data_size, 101u);
  bmc.set_present(false);
  bmc.disconnect();
  EXPECT_EQ(bmc.connect(), -1);
}
