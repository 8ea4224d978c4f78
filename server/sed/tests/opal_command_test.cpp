// ComPacket framing of the three commands, checked against bytes worked out by
// hand from the header layouts and the token encoding.
#include <gtest/gtest.h>

#include "kavro/sed/opal_command.h"
#include "kavro/sed/opal_uid.h"
#include "test_bytes.h"

namespace kavro {
namespace {

using testing::Bytes;
using testing::be32;
using testing::cat;
using testing::hex;

const Bytes SMUID = hex("00000000000000FF");
const Bytes START_SESSION = hex("000000000000FF02");
const Bytes LOCKING_SP = hex("0000020500000002");
const Bytes ADMIN1 = hex("0000000900010001");
const Bytes GLOBAL_RANGE = hex("0000080200000001");
const Bytes SET = hex("0000000600000017");
// PBKDF2-HMAC-SHA1("correct horse battery staple", "KavroOpalCredential!", 75000, 32),
// computed with an independent implementation.
const Bytes CREDENTIAL = hex("d8c9505a774a1e5b42f88076f1bb0fb79af62328371f0aa527d9907b3cc27101");

// Builds the 56 header bytes: 20 for the ComPacket, 24 for the Packet, 12 for the SubPacket. The
// lengths nest: with a payload of 40 the SubPacket says 40, the Packet 40 + 12 = 52 and the
// ComPacket 52 + 24 = 76. Padding counts in the outer two but not in the SubPacket length.
Bytes headers(uint16_t comid, uint32_t tsn, uint32_t hsn, uint32_t compacket, uint32_t packet, uint32_t subpacket) {
  return cat({Bytes(4, 0), {static_cast<uint8_t>(comid >> 8), static_cast<uint8_t>(comid)}, Bytes(2, 0),
              Bytes(8, 0), be32(compacket), be32(tsn), be32(hsn), Bytes(12, 0), be32(packet), Bytes(8, 0),
              be32(subpacket)});
}

TEST(OpalCommand, EndSessionFrame) {
  CCmdEndSession cmd(257, 4097, 0x07FE);
  Bytes buf(4096, 0xEE);
  // 56 header bytes and the single payload byte. The three padding bytes are not in this count,
  // though the Packet length 12 + 1 + 3 = 16 includes them.
  EXPECT_EQ(cmd.write_compacket(buf.data(), buf.size()), 57u);
  const Bytes expected = cat({headers(0x07FE, 4097, 257, 40, 16, 1), {0xFA}});
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 57), expected);
  // The padding is not written: those bytes stay as they were.
  EXPECT_EQ(Bytes(buf.begin() + 57, buf.begin() + 60), Bytes(3, 0xEE));
}

TEST(OpalCommand, LockGlobalRangeFrame) {
  CLockGlobalRange cmd(257, 4097, 0x1000);
  cmd.build(0, 0);
  Bytes buf(4096, 0xEE);
  // A payload of 40 is already a multiple of four, so no padding is added and 56 + 40 = 96.
  EXPECT_EQ(cmd.write_compacket(buf.data(), buf.size()), 96u);
  const Bytes payload = cat({{0xF8, 0xA8}, GLOBAL_RANGE, {0xA8}, SET,
                             {0xF0, 0xF2, 0x01, 0xF0, 0xF2, 0x07, 0x00, 0xF3, 0xF2, 0x08, 0x00, 0xF3, 0xF1, 0xF3,
                              0xF1, 0xF9, 0xF0, 0x00, 0x00, 0x00, 0xF1}});
  ASSERT_EQ(payload.size(), 40u);
  const Bytes expected = cat({headers(0x1000, 4097, 257, 76, 52, 40), payload});
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 96), expected);
  EXPECT_EQ(buf[96], 0xEE);
  EXPECT_EQ(cmd.padding(), 0u);
}

TEST(OpalCommand, StartSessionWithKeyFrame) {
  CCmdStartSession cmd(0x07FE);
  // 257 travels as the four-byte integer 84 00 00 01 01, and true becomes the 01 after the Locking
  // SP's UID. The key itself is not in the frame, only the 32 bytes derived from it, after D0 20.
  ASSERT_EQ(cmd.build(257, OPAL_UID_LOCKING_SP, OPAL_UID_ADMIN1, true, "correct horse battery staple"), 0);
  Bytes buf(4096, 0xEE);
  // 56 + 91 + 1 = 148: here the padding byte is part of the returned count.
  EXPECT_EQ(cmd.write_compacket(buf.data(), buf.size()), 148u);
  const Bytes payload = cat({{0xF8, 0xA8}, SMUID, {0xA8}, START_SESSION, {0xF0, 0x84, 0x00, 0x00, 0x01, 0x01, 0xA8},
                             LOCKING_SP, {0x01, 0xF2, 0x00, 0xD0, 0x20}, CREDENTIAL, {0xF3, 0xF2, 0x03, 0xA8},
                             ADMIN1, {0xF3, 0xF1, 0xF9, 0xF0, 0x00, 0x00, 0x00, 0xF1}});
  ASSERT_EQ(payload.size(), 91u);
  // Outside a session the Packet carries TSN and HSN 0; one byte of padding.
  const Bytes expected = cat({headers(0x07FE, 0, 0, 128, 104, 91), payload, {0x00}});
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 148), expected);
  EXPECT_EQ(cmd.padding(), 1u);
}

TEST(OpalCommand, StartSessionWithoutKeyHasNoChallenge) {
  // An empty key counts as none.
  {
    CCmdStartSession cmd(0x07FE);
    // Compared with the frame above, the flag after the Locking SP's UID is 00 and the whole pair
    // 00 with the credential is gone, while pair 03 with the authority stays.
    ASSERT_EQ(cmd.build(257, OPAL_UID_LOCKING_SP, OPAL_UID_ADMIN1, false, std::string()), 0);
    Bytes buf(4096, 0);
    size_t n = cmd.write_compacket(buf.data(), buf.size());
    const Bytes payload = cat({{0xF8, 0xA8}, SMUID, {0xA8}, START_SESSION, {0xF0, 0x84, 0x00, 0x00, 0x01, 0x01, 0xA8},
                               LOCKING_SP, {0x00, 0xF2, 0x03, 0xA8}, ADMIN1,
                               {0xF3, 0xF1, 0xF9, 0xF0, 0x00, 0x00, 0x00, 0xF1}});
    EXPECT_EQ(Bytes(buf.begin() + 56, buf.begin() + 56 + static_cast<long>(payload.size())), payload);
    // The payload has 54 bytes: (54 + 12 + 3) / 4 * 4 = 68 is the SubPacket with its header,
    // rounded up to four. Taking off the 12 already counted in 56 gives 112.
    EXPECT_EQ(n, 56 + (payload.size() + 12 + 3) / 4 * 4 - 12);
  }
}

TEST(OpalCommand, ComIdIsBigEndianAtOffsetFour) {
  CCmdEndSession cmd(1, 2, 0x07FE);
  Bytes buf(64, 0);
  ASSERT_GT(cmd.write_compacket(buf.data(), buf.size()), 0u);
  EXPECT_EQ(buf[4], 0x07);
  EXPECT_EQ(buf[5], 0xFE);
}

TEST(OpalCommand, BufferOneByteShortIsLeftUntouched) {
  CLockGlobalRange cmd(257, 4097, 0x1000);
  cmd.build(0, 0);
  // The frame needs 96 bytes. A return of 0 has to mean that nothing was written, not that the
  // frame was cut.
  Bytes buf(95, 0xEE);
  EXPECT_EQ(cmd.write_compacket(buf.data(), buf.size()), 0u);
  EXPECT_EQ(buf, Bytes(95, 0xEE));

  CCmdEndSession end(257, 4097, 0x1000);
  Bytes small(59, 0xEE);  // the framed EndSession needs 60 with its padding
  // 59 bytes would hold the 57 that a successful call reports, but the room check counts the
  // padding as well.
  EXPECT_EQ(end.write_compacket(small.data(), small.size()), 0u);
  EXPECT_EQ(small, Bytes(59, 0xEE));
}

class FailingHash : public COpalPwdHash {
 public:
  int derive(const uint8_t*, size_t, uint32_t, const uint8_t*, size_t, uint8_t* out, size_t out_len) override {
    // Half a credential, then a failure.
    for (size_t i = 0; i < out_len / 2; ++i) out[i] = 0x5A;
    return -1;
  }
};

// Claims success without writing a credential, so a check of the return code alone would let it
// pass.
class ZeroHash : public COpalPwdHash {
 public:
  int derive(const uint8_t*, size_t, uint32_t, const uint8_t*, size_t, uint8_t*, size_t) override { return 0; }
};

TEST(OpalCommand, FailedDerivationLeavesNoCredential) {
  FailingHash failing;
  ZeroHash zero;
  // The casts give both pointers one type, without which the braced list could not be deduced.
  for (COpalPwdHash* hasher : {static_cast<COpalPwdHash*>(&failing), static_cast<COpalPwdHash*>(&zero)}) {
    CCmdStartSession cmd(0x07FE);
    EXPECT_EQ(cmd.build(257, OPAL_UID_LOCKING_SP, OPAL_UID_ADMIN1, true, "secret", hasher), -1);
    // No argument may be left behind, or a later write could send a StartSession built from a bad
    // credential.
    EXPECT_EQ(cmd.payload().arguments().size(), 0u);
  }
  OpalCredential out;
  // The filler shows that a failure clears the output: neither 77 nor the half-written 5A may
  // remain.
  out.fill(0x77);
  EXPECT_EQ(derive_opal_credential("secret", out, &failing), -1);
  EXPECT_EQ(out, OpalCredential{});
}

TEST(OpalUidTables, PublishedValues) {
  EXPECT_EQ(Bytes(opal_uid(0).begin(), opal_uid(0).end()), SMUID);
  EXPECT_EQ(Bytes(opal_uid(3).begin(), opal_uid(3).end()), LOCKING_SP);
  EXPECT_EQ(Bytes(opal_uid(7).begin(), opal_uid(7).end()), ADMIN1);
  EXPECT_EQ(Bytes(opal_uid(13).begin(), opal_uid(13).end()), GLOBAL_RANGE);
  EXPECT_EQ(Bytes(opal_uid(29).begin(), opal_uid(29).end()), hex("0000000B00008402"));
  // Index 34 still has an entry, made of FF bytes; index 35 below gives eight zero bytes.
  EXPECT_EQ(Bytes(opal_uid(34).begin(), opal_uid(34).end()), Bytes(8, 0xFF));
  EXPECT_EQ(Bytes(opal_method(1).begin(), opal_method(1).end()), START_SESSION);
  EXPECT_EQ(Bytes(opal_method(12).begin(), opal_method(12).end()), SET);
  EXPECT_EQ(Bytes(opal_method(15).begin(), opal_method(15).end()), hex("0000000600000803"));
  EXPECT_EQ(Bytes(opal_uid(35).begin(), opal_uid(35).end()), Bytes(8, 0));
}

}  // namespace
}  // namespace kavro
