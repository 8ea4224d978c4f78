/*
 * Exercises IpmiSession against an emulated management controller. A test first scripts the
 * emulator with completion codes, transport errors, a server type or bay positions, then runs the
 * session and compares the raw requests that arrived. The emulator is shared, so the fixture
 * resets it before each test, and a few tests reset it again between cases.
 */
#include "kavro/led/ipmi_session.h"

#include <gtest/gtest.h>

#include "kavro/emu/ipmi_bmc.h"
#include "kavroapi.pb.h"
#include "led_test_support.h"

namespace kavro::led::testing {
namespace {

using Bytes = std::vector<uint8_t>;

class IpmiSessionTest : public ::testing::Test {
 protected:
  void SetUp() override { bmc_.reset(); }
  emu::EmuIpmiBmc& bmc_ = emu::EmuIpmiBmc::machine();
  // The provider is not handed the emulator but reaches the shared one by itself, so settings made
  // through bmc_ apply to this session.
  IpmiSession session_{make_system_ipmi_provider()};
  LogCapture log_;
};

TEST_F(IpmiSessionTest, EnableCommandLinesBecomeRawRequests) {
  // The uneven spacing is deliberate input: extra blanks between words must not shift the request
  // bytes.
  EXPECT_EQ(session_.run_ipmi_commands("ipmitool raw 0x30 0x70 0x0c 0 && ipmitool  raw 0x30 0x70 0x0d 1"), 0);
  auto reqs = bmc_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.network_function, 0x30);
    EXPECT_EQ(r.command, 0x70);
    EXPECT_EQ(r.lun, 0);
    EXPECT_EQ(r.responder_address, 0x20);
  }
  EXPECT_EQ(reqs[0].request_data, (Bytes{0x0C, 0x00}));
  EXPECT_EQ(reqs[0].request_data_size, 2);
  EXPECT_EQ(reqs[1].request_data, (Bytes{0x0D, 0x01}));
  // Each command opens and closes its own connection.
  EXPECT_EQ(bmc_.connects(), 2);
  EXPECT_EQ(bmc_.disconnects(), 2);
  EXPECT_FALSE(session_.is_open());
}

TEST_F(IpmiSessionTest, AFailedCommandDoesNotStopTheOthers) {
  // The code applies to the first command only. The second still goes out, yet the result stays
  // negative; 193 in the log is 0xC1, and rc is 0 because the transport itself worked.
  bmc_.push_completion_code(0xC1);
  EXPECT_LT(session_.run_ipmi_commands("ipmitool raw 0x30 0x70 0x0c 0&&ipmitool raw 0x30 0x70 0x0d 1"), 0);
  EXPECT_EQ(bmc_.requests().size(), 2u);
  EXPECT_TRUE(log_.has("Send IPMI raw command failed. rc = 0, ccode = 193"));
}

TEST_F(IpmiSessionTest, CommandsThatSpellNoWholeRequestAreNotSent) {
  // Decimal words read their leading digits; "0X" reads as 0.
  EXPECT_EQ(session_.run_ipmi_commands("raw 48 112 12abc 0X1F"), 0);
  ASSERT_EQ(bmc_.requests().size(), 1u);
  EXPECT_EQ(bmc_.requests()[0].request_data, (Bytes{12, 0}));
  bmc_.clear_requests();
  // The first line lacks the command byte and the second has a data word without digits, so both
  // fail before anything is sent.
  EXPECT_LT(session_.run_ipmi_commands("ipmitool raw 0x30"), 0);
  EXPECT_LT(session_.run_ipmi_commands("ipmitool raw 0x30 0x70 on"), 0);
  EXPECT_TRUE(bmc_.requests().empty());
}

TEST_F(IpmiSessionTest, NoProviderFailsEveryRequest) {
  bmc_.set_present(false);
  uint8_t resp[4];
  int len = sizeof(resp);
  uint8_t cc = 0;
  // The command comes before the network function in this call, the reverse of their order in a
  // raw command line.
  EXPECT_EQ(session_.ipmi_cmdraw_ms(0x70, 0x30, 0, 0x20, nullptr, 0, resp, &len, &cc), -1);
  EXPECT_LT(session_.run_ipmi_commands("ipmitool raw 0x30 0x70 0x0c 0"), 0);
  EXPECT_TRUE(bmc_.requests().empty());
}

TEST_F(IpmiSessionTest, ResponseIsCopiedOnlyWithinTheBytesDeliveredAndTheBuffer) {
  // The controller claims 100 bytes more than it delivers.
  bmc_.claim_extra_response_bytes(100);
  const uint8_t req[] = {0x00, 0xDD, 0x02, 0x00};
  // The 0xAA filler shows which bytes were touched, and the odd start value of cc shows that the 0
  // was really stored.
  std::vector<uint8_t> buf(256, 0xAA);
  int len = 256;
  uint8_t cc = 0xEE;
  ASSERT_EQ(session_.ipmi_cmdraw_ms(0x59, 0x06, 0, 0x20, req, 4, buf.data(), &len, &cc), 0);
  EXPECT_EQ(cc, 0);
  EXPECT_EQ(len, 16);  // what the controller really sent after its completion code
  EXPECT_EQ(buf[10], 0x31);
  // With 16 bytes delivered, index 16 is the first that must keep its filler despite the larger
  // length claimed.
  EXPECT_EQ(buf[16], 0xAA);

  // A buffer smaller than the answer gets only its capacity.
  std::vector<uint8_t> small(8, 0xAA);
  // The capacity passed is 4 although the vector has 8 bytes, so a write past the limit shows up
  // at index 4 instead of corrupting memory.
  len = 4;
  ASSERT_EQ(session_.ipmi_cmdraw_ms(0x59, 0x06, 0, 0x20, req, 4, small.data(), &len, &cc), 0);
  EXPECT_EQ(len, 4);
  EXPECT_EQ(small[0], 0x11);
  EXPECT_EQ(small[4], 0xAA);
}

TEST_F(IpmiSessionTest, TransportErrorIsANegativeResult) {
  // Opened beforehand so that the error hits the request and not the connect.
  ASSERT_EQ(session_.ipmi_open_ms(), 0);
  bmc_.push_transport_error(0x80041003u);
  uint8_t resp[4];
  int len = sizeof(resp);
  uint8_t cc = 0;
  EXPECT_EQ(session_.ipmi_cmdraw_ms(0x70, 0x30, 0, 0x20, nullptr, 0, resp, &len, &cc), -1);
}

// Each server type has its own query and set codes, with 0x31 and 0x51 sharing theirs. Three
// requests are expected in order: the server type, the bay and slot of the device, then the new
// drive state.
TEST_F(IpmiSessionTest, DriveStateRequestsForEachServerGeneration) {
  struct {
    uint8_t type, query_code, set_code;
  } cases[] = {{0x10, 0x07, 0x04}, {0x21, 0x17, 0x14}, {0x31, 0x37, 0x34}, {0x51, 0x37, 0x34}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    bmc_.reset();
    bmc_.set_server_type(c.type);
    bmc_.set_bay_slot(0x3B, 0x02, 0x01, 0x00, 0x07);
    // A new session per case, because a session remembers the server type once it is known.
    IpmiSession session(make_system_ipmi_provider());
    session.ipmi_set_drive_state(0x3B, 0x02, 0x01, 0x0012);
    EXPECT_EQ(session.server_type(), c.type);
    auto reqs = bmc_.requests();
    ASSERT_EQ(reqs.size(), 3u);
    // The last byte packs device and function: device 2, function 1 gives (2 << 3) | 1 = 0x11.
    EXPECT_EQ(reqs[1].request_data, (Bytes{0x01, c.query_code, 0x06, 0, 0, 0, 0x3B, 0x11}));
    // Bytes 8 and 9 are the bay and slot from the query, and the state 0x0012 follows with its low
    // byte first.
    Bytes set = {0x00, c.set_code, 0x0E, 0, 0, 0, 0x0E, 0, 0x00, 0x07, 0x12, 0x00};
    set.resize(20, 0);
    EXPECT_EQ(reqs[2].request_data, set);
    EXPECT_EQ(bmc_.drive_state(0, 7), std::optional<uint16_t>(0x12));
    EXPECT_EQ(bmc_.connects(), 3);
    EXPECT_EQ(bmc_.disconnects(), 3);
  }
}

TEST_F(IpmiSessionTest, UnknownBayOrServerTypeSendsNoDriveState) {
  bmc_.set_server_type(0x31);
  session_.ipmi_set_drive_state(0x3B, 0, 0, 0x0022);  // no bay known: 0xFF
  // Only the server type and bay queries went out; the set request was held back.
  EXPECT_EQ(bmc_.requests().size(), 2u);
  EXPECT_TRUE(log_.has("Unable to determine bay/slot for device 3b:0.0"));

  bmc_.reset();
  bmc_.set_server_type(0x99);
  IpmiSession session(make_system_ipmi_provider());
  session.ipmi_set_drive_state(0x3B, 0, 0, 0x0022);
  EXPECT_TRUE(log_.has("Unable to determine Dell Server type"));
  // An unrecognized type is not remembered, which lets the same session succeed below once the
  // controller reports a known one.
  EXPECT_EQ(session.server_type(), 0);
  bmc_.set_server_type(0x20);
  bmc_.set_bay_slot(0x3B, 0, 0, 2, 3);
  session.ipmi_set_drive_state(0x3B, 0, 0, 0x0022);  // asked again
  EXPECT_EQ(session.server_type(), 0x20);
  EXPECT_EQ(bmc_.drive_state(2, 3), std::optional<uint16_t>(0x22));

  bmc_.set_present(false);
  IpmiSession absent(make_system_ipmi_provider());
  absent.ipmi_set_drive_state(0x3B, 0, 0, 0x0022);
  EXPECT_TRUE(log_.has("Unable to issue IPMI command GetSystemInfo"));
}

TEST_F(IpmiSessionTest, RefusingControllerAnswersZerosWhichAreUsedAsTheyAre) {
  bmc_.set_server_type(0x31);
  bmc_.set_bay_slot(0x3B, 0, 0, 1, 5);
  session_.ipmi_set_drive_state(0x3B, 0, 0, 0x000A);
  // The first call has already learned the server type, so the next one sends two requests and the
  // pushed code meets the bay query.
  bmc_.clear_requests();
  bmc_.push_completion_code(0xC0);  // bay/slot answered with zeros
  session_.ipmi_set_drive_state(0x3B, 0, 0, 0x000A);
  auto reqs = bmc_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].request_data[8], 0);  // bay 0
  EXPECT_EQ(reqs[1].request_data[9], 0);  // slot 0
}

// Apart from LP_NONE, each code contains 0x0002, and most patterns add one bit: failure is 0x0002
// + 0x0020 = 0x0022. Missing has the same code as normal.
TEST(IpmiDriveStateCode, CodeOfEachPattern) {
  EXPECT_EQ(ipmi_drive_state_code(kvapi::LP_NORMAL), 0x0002);
  EXPECT_EQ(ipmi_drive_state_code(kvapi::LP_FAILURE), 0x0022);
  EXPECT_EQ(ipmi_drive_state_code(kvapi::LP_REBUILD), 0x0012);
  EXPECT_EQ(ipmi_drive_state_code(kvapi::LP_LOCATE), 0x000A);
  EXPECT_EQ(ipmi_drive_state_code(kvapi::LP_HOTSPARE), 0x0006);
  EXPECT_EQ(ipmi_drive_state_code(kvapi::LP_MISSING), 0x0002);
  EXPECT_EQ(ipmi_drive_state_code(kvapi::LP_NONE), 0x0000);
}

}  // namespace
}  // namespace kavro::led::testing
