// Parsing of the drive's replies, including replies that are broken on purpose.
#include <gtest/gtest.h>

#include <memory>

#include "kavro/sed/opal_response.h"
#include "test_bytes.h"

namespace kavro {
namespace {

using testing::Bytes;
using testing::cat;
using testing::Frame;
using testing::hex;

// 0xA8 announces eight bytes, so the head takes 1 + 9 + 9 = 19 bytes before the argument list
// opens with 0xF0.
const Bytes SYNC_HEAD = cat({{0xF8, 0xA8}, hex("00000000000000FF"), {0xA8}, hex("000000000000FF03")});
// 0xF9 ends the data and a list of three values follows. The first value is what method_status()
// reports, as the refused session below shows with 0x01.
const Bytes STATUS_OK = {0xF9, 0xF0, 0x00, 0x00, 0x00, 0xF1};

// Wraps the arguments in a list between the head and the status. The zeros are appended after
// build(), so they lie behind the framed bytes, as in a receive buffer larger than the reply.
Bytes sync_reply(const Bytes& args, const Bytes& status = STATUS_OK) {
  Frame f;
  f.payload = cat({SYNC_HEAD, {0xF0}, args, {0xF1}, status});
  Bytes out = f.build();
  out.resize(4096, 0);
  return out;
}

// Unlike sync_reply, this adds no head, list or status: the payload must bring its own, which lets
// a case leave one out.
Bytes method_reply(const Bytes& payload) {
  Frame f;
  f.payload = payload;
  Bytes out = f.build();
  out.resize(4096, 0);
  return out;
}

// 0x84 announces a four-byte integer, highest byte first: 00 00 01 01 is 257, and 00 00 10 01
// below is 4097.
const Bytes HSN_257 = {0x84, 0x00, 0x00, 0x01, 0x01};
const Bytes TSN_4097 = {0x84, 0x00, 0x00, 0x10, 0x01};

TEST(OpalSessionResp, SessionNumberWhicheverOrder) {
  for (const Bytes& args : {cat({HSN_257, TSN_4097}), cat({TSN_4097, HSN_257})}) {
    Bytes reply = sync_reply(args);
    COpalSessionResp resp(reply.data(), reply.size());
    EXPECT_EQ(resp.method_status(), 0);
    // Starting at -1 shows that the call really stored a number, which matters most where the
    // expected value is 0.
    int32_t tsn = -1;
    EXPECT_EQ(resp.sp_session_id(257, tsn), 0);
    EXPECT_EQ(tsn, 4097);
  }
}

TEST(OpalSessionResp, SessionNumberWidths) {
  struct Case {
    Bytes arg;
    // The number read from the argument after the host's 257. Integers go highest byte first: 0x12
    // 0x34 gives 0x1234. A five-byte integer, an eight-byte string and a name pair give 0 while
    // the call still succeeds, so a return of 0 alone does not prove a usable session number.
    int32_t tsn;
  } cases[] = {
      {{0x05}, 5},
      {{0xA1, 0x06}, 6},
      {{0x82, 0x12, 0x34}, 0x1234},
      {{0x83, 0x12, 0x34, 0x56}, 0x123456},
      {{0x88, 0, 0, 0, 1, 0, 0, 0x10, 0x02}, 0x1002},  // the low 32 bits
      {{0x85, 1, 2, 3, 4, 5}, 0},
      {cat({{0xA8}, Bytes(8, 1)}), 0},
      {{0xF2, 0x01, 0x02, 0xF3}, 0},  // a name pair counts as 0
  };
  for (const auto& c : cases) {
    Bytes reply = sync_reply(cat({HSN_257, c.arg}));
    COpalSessionResp resp(reply.data(), reply.size());
    int32_t tsn = -1;
    EXPECT_EQ(resp.sp_session_id(257, tsn), 0);
    EXPECT_EQ(tsn, c.tsn);
  }
}

TEST(OpalSessionResp, SixteenByteIntegerIsUnsupported) {
  Bytes arg(17, 0);
  // 0x90 is 0x80 plus a length of 16, with the value 1 in the last byte. The reply still parses
  // and its status reads 0; just the session number lookup fails, so a caller has to check both.
  arg[0] = 0x90;
  arg[16] = 0x01;
  Bytes reply = sync_reply(cat({HSN_257, arg}));
  COpalSessionResp resp(reply.data(), reply.size());
  EXPECT_EQ(resp.method_status(), 0);
  int32_t tsn = -1;
  EXPECT_EQ(resp.sp_session_id(257, tsn), -1);
}

TEST(OpalSessionResp, RefusedStartSession) {
  Bytes reply = sync_reply({}, {0xF9, 0xF0, 0x01, 0x00, 0x00, 0xF1});
  COpalSessionResp resp(reply.data(), reply.size());
  EXPECT_EQ(resp.method_status(), 1);
}

TEST(OpalMethodResp, StatusCodes) {
  struct Case {
    Bytes payload;
    int32_t status;
    // How many results survive parsing. The last two cases carry the same list holding 5, yet it
    // counts as one result when the status follows and as none when the payload stops early.
    size_t results;
  } cases[] = {
      {{0xF0, 0xF1, 0xF9, 0xF0, 0x00, 0x00, 0x00, 0xF1}, 0, 0},
      {{0xF0, 0xF1, 0xF9, 0xF0, 0x01, 0x00, 0x00, 0xF1}, 1, 0},
      {{0xF0, 0x05, 0xF1, 0xF9, 0xF0, 0x00, 0x00, 0x00, 0xF1}, 0, 1},
      {{0xF0, 0x05, 0xF1}, OPAL_STATUS_FAIL, 0},  // no end of data: results dropped
  };
  for (const auto& c : cases) {
    Bytes reply = method_reply(c.payload);
    COpalMethodResp resp(reply.data(), reply.size());
    EXPECT_EQ(resp.method_status(), c.status);
    EXPECT_EQ(resp.result().size(), c.results);
  }
}

TEST(OpalResponse, CopiesTheComPacket) {
  Frame f;
  f.payload = {0xF0, 0xF1, 0xF9, 0xF0};  // 4 bytes: Packet 16, ComPacket 40
  Bytes reply = f.build();
  ASSERT_EQ(reply.size(), 60u);
  // The 0x55 tail stands for unrelated buffer content. A size of 60 instead of 4096 shows that the
  // copy follows the ComPacket length: 40 plus the 20 bytes in front of what it counts.
  reply.resize(4096, 0x55);
  COpalMethodResp resp(reply.data(), reply.size());
  EXPECT_EQ(resp.size(), 60u);
  EXPECT_EQ(resp.method_status(), OPAL_STATUS_FAIL);
}

// Every broken reply leaves the status failed and reads nothing outside the
// received bytes (each is given as an exact-size heap block).
TEST(OpalResponse, MalformedRepliesKeepTheStatusFailed) {
  // The same payload is accepted with status 0 in StatusCodes above, so in the cases that use it
  // the altered length is what makes parsing fail.
  const Bytes ok_payload = {0xF0, 0xF1, 0xF9, 0xF0, 0x00, 0x00, 0x00, 0xF1};
  // Overrides the ComPacket, Packet and SubPacket lengths one by one; -1 marks a level the case
  // leaves alone. A SubPacket length of 6, for example, keeps F0 F1 F9 F0 00 00 and loses the
  // third status value and the closing 0xF1.
  auto framed = [&](long cl, long pl, long sl, const Bytes& payload) {
    Frame f;
    f.payload = payload;
    f.compacket_length = cl;
    f.packet_length = pl;
    f.subpacket_length = sl;
    return f.build();
  };
  struct Case {
    const char* name;
    Bytes in;
  } cases[] = {
      {"shorter than the headers", Bytes(40, 0)},
      {"ComPacket longer than received", framed(4000, -1, -1, ok_payload)},
      {"ComPacket length all ones", framed(0xFFFFFFFF, -1, -1, ok_payload)},
      {"ComPacket shorter than its headers", framed(30, -1, -1, ok_payload)},
      {"ComPacket length zero (nothing ready)", framed(0, 0, 0, ok_payload)},
      {"Packet longer than its ComPacket", framed(-1, 200, -1, ok_payload)},
      {"SubPacket longer than its Packet", framed(-1, -1, 100, ok_payload)},
      {"SubPacket cuts the status list", framed(-1, -1, 6, ok_payload)},
      {"status list not closed", framed(-1, -1, -1, {0xF0, 0xF1, 0xF9, 0xF0, 0x00, 0x00, 0x00})},
      {"result list not closed", framed(-1, -1, -1, {0xF0, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01})},
      {"atom beyond the payload", framed(-1, -1, -1, {0xF0, 0xD0, 0x20, 0x01, 0xF1, 0xF9, 0xF0, 0x00})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A vector may own spare capacity behind its last element, where an overrun would go
    // unnoticed. This block ends exactly with the data.
    auto data = std::make_unique<uint8_t[]>(c.in.size());
    std::copy(c.in.begin(), c.in.end(), data.get());
    COpalMethodResp method(data.get(), c.in.size());
    EXPECT_EQ(method.method_status(), OPAL_STATUS_FAIL);
    COpalSessionResp session(data.get(), c.in.size());
    EXPECT_EQ(session.method_status(), OPAL_STATUS_FAIL);
  }
}

TEST(OpalResponse, MalformedSyncSessionKeepsTheStatusFailed) {
  const Bytes good = cat({SYNC_HEAD, {0xF0}, HSN_257, TSN_4097, {0xF1}, STATUS_OK});
  // Tries each proper prefix of a valid 37-byte payload (19 head, 12 argument list, 6 status),
  // thus 1 to 36 bytes. The full length is left out because it would parse. The frame is built
  // around the cut payload, so its lengths agree and the missing tokens alone must cause the
  // failure.
  for (size_t n = 1; n < good.size(); ++n) {
    SCOPED_TRACE(n);
    Frame f;
    f.payload = Bytes(good.begin(), good.begin() + static_cast<long>(n));
    Bytes reply = f.build();
    COpalSessionResp resp(reply.data(), reply.size());
    EXPECT_EQ(resp.method_status(), OPAL_STATUS_FAIL);
  }
}

}  // namespace
}  // namespace kavro
