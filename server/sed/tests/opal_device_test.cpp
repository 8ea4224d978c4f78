// Discovery and unlock over a scripted transport: what goes to the drive, in
// which order, and what the entry points report and log.
#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "kavro/sed/opal_command.h"
#include "kavro/sed/opal_device.h"
#include "kavro/sed/sed.h"
#include "emu_invoker.h"
#include "log_capture.h"
#include "test_bytes.h"

namespace kavro {
namespace {

using testing::Bytes;
using testing::cat;
using testing::Frame;
using testing::hex;
using testing::no_pause;

// One recorded call. A receive is recorded before its outcome is known, with data left empty, so
// failed ones count as transfers too.
struct Transfer {
  bool send;
  uint32_t drive_id;
  uint32_t len;
  uint8_t protocol;
  uint16_t comid;
  Bytes data;  // what was sent
};

// Kept outside the transport because the entry points consume and destroy that, and the tests read
// the log afterwards. A Script has to outlive the invoker that refers to it.
struct Script {
  std::deque<std::pair<uint32_t, Bytes>> replies;  // per receive: error code, bytes
  std::deque<uint32_t> send_results;               // per send (0 when empty)
  std::vector<Transfer> log;
};

// Answers receives from the script and records every transfer.
class ScriptedInvoker : public COpalInvoker {
 public:
  explicit ScriptedInvoker(Script& s) : COpalInvoker(nullptr), s_(s) {}
  uint32_t open() override { return 0; }
  void close() override {}
  // The ATA and SCSI paths answer 50 and are not recorded, so the log holds just the transfers
  // that go through driver_send and driver_recv.
  uint32_t ata_send(const uint8_t*, uint32_t, uint8_t, uint16_t) override { return 50; }
  uint32_t scsi_send(const uint8_t*, uint32_t, uint8_t, uint16_t) override { return 50; }
  uint32_t ata_recv(uint8_t*, uint32_t, uint8_t, uint16_t) override { return 50; }
  uint32_t scsi_recv(uint8_t*, uint32_t, uint8_t, uint16_t) override { return 50; }
  uint32_t driver_send(uint32_t id, const uint8_t* buf, uint32_t len, uint8_t protocol, uint16_t comid) override {
    // The bytes are copied, as the buffer belongs to the caller and may be reused for the reply.
    s_.log.push_back({true, id, len, protocol, comid, Bytes(buf, buf + len)});
    if (s_.send_results.empty()) return 0;
    uint32_t rc = s_.send_results.front();
    s_.send_results.pop_front();
    return rc;
  }
  uint32_t driver_recv(uint32_t id, uint8_t* buf, uint32_t len, uint8_t protocol, uint16_t comid) override {
    s_.log.push_back({false, id, len, protocol, comid, {}});
    if (s_.replies.empty()) return 1117;  // nothing scripted: an I/O error
    // A copy, not a reference, since the entry is removed on the next line before its bytes are
    // used.
    auto [rc, bytes] = s_.replies.front();
    s_.replies.pop_front();
    // Copies at most len bytes; with a shorter reply the rest of the caller's buffer stays as it
    // was. Scripted bytes are delivered even along with an error code.
    std::copy(bytes.begin(), bytes.begin() + static_cast<long>(std::min<size_t>(bytes.size(), len)), buf);
    return rc;
  }

 private:
  Script& s_;
};

struct Feature {
  uint16_t code;
  Bytes data;
};

// Lays out a discovery reply: a 48-byte header that starts with the length, then for each feature
// its code, a version byte, the length of its data in one byte and the data. A param_length that
// is not negative replaces the computed length, which lets a test make the drive misreport it.
Bytes discovery(const std::vector<Feature>& features, long param_length = -1) {
  Bytes body;
  for (const auto& f : features) {
    body.insert(body.end(), {static_cast<uint8_t>(f.code >> 8), static_cast<uint8_t>(f.code), 0x10,
                             static_cast<uint8_t>(f.data.size())});
    body.insert(body.end(), f.data.begin(), f.data.end());
  }
  // The length does not count its own four bytes, so the 48-byte header adds 44. LOCKED_OPAL2 has
  // 16 + 16 + 20 = 52 bytes of features and reports 96.
  const uint32_t len = param_length >= 0 ? static_cast<uint32_t>(param_length) : static_cast<uint32_t>(44 + body.size());
  Bytes out = cat({testing::be32(len), Bytes(44, 0), body});
  out.resize(2048, 0);
  return out;
}

Bytes locking(uint8_t state) {
  Bytes b(12, 0);
  b[0] = state;
  return b;
}

// Puts the base ComID in the first two bytes, high byte first, and 1 in the next two; len must be
// at least 4.
Bytes ssc(uint16_t comid, size_t len) {
  Bytes b(len, 0);
  b[0] = static_cast<uint8_t>(comid >> 8);
  b[1] = static_cast<uint8_t>(comid);
  b[2] = 0x00;
  b[3] = 0x01;
  return b;
}

const Bytes LOCKED_OPAL2 = discovery({{0x0001, Bytes(12, 0x11)}, {0x0002, locking(0x07)}, {0x0203, ssc(0x1000, 16)}});
const Bytes UNLOCKED_OPAL2 = discovery({{0x0002, locking(0x03)}, {0x0203, ssc(0x1000, 16)}});

Bytes reply(uint32_t tsn, uint32_t hsn, const Bytes& payload) {
  Frame f;
  f.comid = 0x1000;
  f.tsn = tsn;
  f.hsn = hsn;
  f.payload = payload;
  return f.build();
}

// The drive's answer to StartSession. On success the arguments are the host's number 257, then the
// drive's 4097, both as four-byte integers; otherwise the list is empty and only the status
// speaks. It travels outside a session, so the Packet has TSN and HSN 0.
Bytes sync_session(uint8_t status) {
  Bytes args = status == 0 ? Bytes{0x84, 0, 0, 1, 1, 0x84, 0, 0, 0x10, 0x01} : Bytes{};
  return reply(0, 0, cat({{0xF8, 0xA8}, hex("00000000000000FF"), {0xA8}, hex("000000000000FF03"), {0xF0}, args,
                          {0xF1, 0xF9, 0xF0, status, 0x00, 0x00, 0xF1}}));
}

// Sent within the session, so it carries the numbers that sync_session gave; the result list is
// empty and the status follows it.
Bytes set_reply(uint8_t status) { return reply(4097, 257, {0xF0, 0xF1, 0xF9, 0xF0, status, 0x00, 0x00, 0xF1}); }

Bytes end_reply() { return reply(4097, 257, {0xFA}); }

std::unique_ptr<COpalInvoker> invoker(Script& s) { return std::make_unique<ScriptedInvoker>(s); }

// The method UID of the call a send carried (payload at offset 56: F8, A8 and
// the invoking UID, A8 and the method UID).
Bytes sent_method(const Transfer& t) { return Bytes(t.data.begin() + 67, t.data.begin() + 75); }

TEST(OpalDiscovery, BothOpalVersionsGiveTwoHundredThree) {
  for (bool opal2_first : {true, false}) {
    Feature f1{0x0200, ssc(0x0BBB, 12)};
    // The different ComIDs show which feature was used. 0203 wins over 0200 in either order, so
    // the position in the reply must not decide.
    Feature f2{0x0203, ssc(0x1000, 16)};
    Script s;
    s.replies.push_back({0, discovery(opal2_first ? std::vector<Feature>{f2, f1, {0x0002, locking(7)}}
                                                  : std::vector<Feature>{f1, {0x0002, locking(7)}, f2})});
    CKavroOpalDevice dev(invoker(s), 3, no_pause());
    ASSERT_EQ(dev.Discovery0(), 0u);
    EXPECT_EQ(dev.ssc_code(), 0x0203);
    EXPECT_EQ(dev.base_comid(), 0x1000);
    EXPECT_TRUE(dev.is_locked());
    ASSERT_EQ(s.log.size(), 1u);
    EXPECT_FALSE(s.log[0].send);
    EXPECT_EQ(s.log[0].drive_id, 3u);
    EXPECT_EQ(s.log[0].len, 2048u);
    EXPECT_EQ(s.log[0].protocol, 1);
    EXPECT_EQ(s.log[0].comid, 1);
  }
}

TEST(OpalDiscovery, LockedNeedsEnabledAndLocked) {
  // Both 02 (enabled) and 04 (locked) must be set: 06 counts as locked, while 03 lacks 04 and 05
  // lacks 02. The case 06 also shows that bit 01 is not required.
  struct Case {
    uint8_t state;
    bool locked;
  } cases[] = {{0x07, true}, {0x06, true}, {0x03, false}, {0x05, false}, {0x00, false}};
  for (const auto& c : cases) {
    Script s;
    s.replies.push_back({0, discovery({{0x0002, locking(c.state)}, {0x0100, ssc(0x07FE, 16)}})});
    CKavroOpalDevice dev(invoker(s), 0, no_pause());
    ASSERT_EQ(dev.Discovery0(), 0u);
    EXPECT_EQ(dev.is_locked(), c.locked) << int(c.state);
    EXPECT_EQ(dev.base_comid(), 0x07FE);
  }
}

TEST(OpalDiscovery, WithoutSscNothingIsLocked) {
  Script s;
  s.replies.push_back({0, discovery({{0x0002, locking(0x07)}})});
  CKavroOpalDevice dev(invoker(s), 0, no_pause());
  ASSERT_EQ(dev.Discovery0(), 0u);
  // The locking feature says locked, but without an SSC there is no ComID to unlock through.
  EXPECT_FALSE(dev.is_locked());
  EXPECT_EQ(dev.base_comid(), 0);
}

TEST(OpalDiscovery, ZeroLengthDescriptorEndsTheWalk) {
  Script s;
  s.replies.push_back({0, discovery({{0x0203, ssc(0x1000, 16)}, {0x0001, {}}, {0x0002, locking(0x07)}})});
  CKavroOpalDevice dev(invoker(s), 0, no_pause());
  ASSERT_EQ(dev.Discovery0(), 0u);
  EXPECT_EQ(dev.ssc_code(), 0x0203);
  EXPECT_FALSE(dev.is_locked());  // the locking feature sits behind the empty one
}

TEST(OpalDiscovery, HostileDescriptorWalks) {
  // A descriptor reaching beyond the parameter data the drive reported.
  Bytes beyond = discovery({{0x0203, ssc(0x1000, 16)}, {0x0002, locking(0x07)}});
  // The features take 20 + 16 bytes, so the true length would be 80. 74 ends ten bytes into the
  // locking descriptor, and error 13 is expected rather than a lock state read from half a
  // descriptor.
  beyond[3] = 44 + 20 + 10;  // cuts the locking descriptor
  // Parameter data claiming far more than the buffer, descriptors to its end.
  std::vector<Feature> many(200, Feature{0x0999, Bytes(6, 0xAB)});
  Bytes huge = discovery(many, 0xFFFFFFF0);
  huge[2044] = 0x00;
  huge[2045] = 0x02;
  huge[2046] = 0x10;
  huge[2047] = 0xFF;  // a locking descriptor whose data lies outside the buffer
  struct Case {
    const char* name;
    Bytes data;
    uint32_t rc;
  } cases[] = {
      {"descriptor beyond the parameter data", beyond, 13},
      {"parameter data beyond the buffer", huge, 0},
      {"parameter data shorter than the header", discovery({{0x0203, ssc(0x1000, 16)}}, 20), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script s;
    s.replies.push_back({0, c.data});
    CKavroOpalDevice dev(invoker(s), 0, no_pause());
    EXPECT_EQ(dev.Discovery0(), c.rc);
    EXPECT_FALSE(dev.is_locked());
  }
}

TEST(SedEntry, DiscoveryFailureIsLoggedAndMinusThirteen) {
  testing::LogCapture logs;
  Script s;
  s.replies.push_back({31, {}});
  bool locked = true;
  EXPECT_EQ(sed_discover(invoker(s), 2, locked, no_pause()), -13);
  EXPECT_NE(logs.text().find("error Try SED Discovery0 failed(31)"), std::string::npos) << logs.text();

  Script s2;
  s2.replies.push_back({1167, {}});
  EXPECT_EQ(sed_unlock(invoker(s2), 2, "key", no_pause()), -13);
  EXPECT_NE(logs.text().find("Try SED Discovery0 failed(1167)"), std::string::npos);
}

TEST(SedEntry, DiscoverReportsTheLockedFlag) {
  for (const auto& [data, expected] : {std::pair{LOCKED_OPAL2, true}, std::pair{UNLOCKED_OPAL2, false}}) {
    Script s;
    s.replies.push_back({0, data});
    // Starts at the opposite value, so the check passes only if the call writes it.
    bool locked = !expected;
    EXPECT_EQ(sed_discover(invoker(s), 0, locked, no_pause()), 0);
    EXPECT_EQ(locked, expected);
  }
}

TEST(SedEntry, UnlockedDriveGetsOnlyTheDiscovery) {
  Script s;
  s.replies.push_back({0, UNLOCKED_OPAL2});
  EXPECT_EQ(sed_unlock(invoker(s), 0, "key", no_pause()), 0);
  ASSERT_EQ(s.log.size(), 1u);
  EXPECT_FALSE(s.log[0].send);
}

TEST(SedEntry, UnlockExchange) {
  testing::LogCapture logs;
  Script s;
  s.replies = {{0, LOCKED_OPAL2}, {0, sync_session(0)}, {0, set_reply(0)}, {0, end_reply()}};
  int pauses = 0;
  OpalDeviceOptions o;
  o.pause = [&](std::chrono::milliseconds ms) {
    EXPECT_EQ(ms.count(), 50);
    ++pauses;
  };
  EXPECT_EQ(sed_unlock(invoker(s), 9, "correct horse battery staple", o), 0);
  EXPECT_EQ(pauses, 3);
  ASSERT_EQ(s.log.size(), 7u);
  // Discovery is one receive; StartSession, Set and EndSession are a send and a receive each. That
  // makes seven transfers, and the three pauses match the three exchanges.
  const bool sends[] = {false, true, false, true, false, true, false};
  for (size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(s.log[i].send, sends[i]) << i;
    EXPECT_EQ(s.log[i].drive_id, 9u);
    EXPECT_EQ(s.log[i].protocol, 1);
    // Discovery is left out of this check: it uses ComID 1 and 2048 bytes, as the drive's own
    // ComID is not known before it.
    if (i > 0) {
      EXPECT_EQ(s.log[i].comid, 0x1000);
      EXPECT_EQ(s.log[i].len, 4096u);
    }
  }
  // StartSession to the Session Manager, then Set on the global range in the
  // session the drive gave (TSN 4097, HSN 257), then EndSession.
  EXPECT_EQ(sent_method(s.log[1]), hex("000000000000FF02"));
  // Bytes 20 to 27 are the TSN and HSN, four bytes each with the high byte first: 00001001 is 4097
  // and 00000101 is 257.
  EXPECT_EQ(Bytes(s.log[3].data.begin() + 20, s.log[3].data.begin() + 28), hex("0000100100000101"));
  EXPECT_EQ(sent_method(s.log[3]), hex("0000000600000017"));
  // Offset 56 is the first payload byte; FA is the whole EndSession payload.
  EXPECT_EQ(s.log[5].data[56], 0xFA);
  EXPECT_EQ(Bytes(s.log[5].data.begin() + 20, s.log[5].data.begin() + 28), hex("0000100100000101"));
  EXPECT_EQ(logs.text().find("correct horse"), std::string::npos);
}

TEST(SedEntry, WrongKeyIsRefusedAtStartSession) {
  testing::LogCapture logs;
  Script s;
  // Nothing is scripted past the refusal, so any further receive would get 1117.
  s.replies = {{0, LOCKED_OPAL2}, {0, sync_session(1)}};
  EXPECT_EQ(sed_unlock(invoker(s), 0, "wrong key", no_pause()), -13);
  EXPECT_NE(logs.text().find("error UnlockGlobalRange failed(1380) (1)"), std::string::npos) << logs.text();
  // Only the StartSession went out: no Set, no EndSession.
  ASSERT_EQ(s.log.size(), 3u);
  EXPECT_TRUE(s.log[1].send);
  EXPECT_EQ(logs.text().find("wrong key"), std::string::npos);
}

TEST(SedEntry, RefusedSetStillEndsTheSession) {
  testing::LogCapture logs;
  Script s;
  s.replies = {{0, LOCKED_OPAL2}, {0, sync_session(0)}, {0, set_reply(0x0C)}, {0, end_reply()}};
  EXPECT_EQ(sed_unlock(invoker(s), 0, "key", no_pause()), -13);
  // 12 is the status 0C of the Set. The EndSession that follows succeeds and must not replace it
  // in the log.
  EXPECT_NE(logs.text().find("UnlockGlobalRange failed(1359) (12)"), std::string::npos) << logs.text();
  ASSERT_EQ(s.log.size(), 7u);
  EXPECT_EQ(s.log[5].data[56], 0xFA);
}

TEST(SedEntry, TransferFailuresAfterTheSessionOpened) {
  // The second number in the log tells how far the unlock came: 63 while no method status has been
  // read, 0 once the SyncSession succeeded. From then on the session is closed even if the Set
  // fails, and the error of the Set is the one reported.
  struct Case {
    const char* name;
    std::deque<uint32_t> send_results;
    std::deque<std::pair<uint32_t, Bytes>> replies;
    std::string log;
    size_t transfers;
  } cases[] = {
      {"Set send fails", {0, 121}, {{0, LOCKED_OPAL2}, {0, sync_session(0)}, {0, end_reply()}},
       "UnlockGlobalRange failed(121) (0)", 6},
      {"Set receive fails", {}, {{0, LOCKED_OPAL2}, {0, sync_session(0)}, {1117, {}}, {0, end_reply()}},
       "UnlockGlobalRange failed(1117) (0)", 7},
      {"StartSession send fails", {55}, {{0, LOCKED_OPAL2}}, "UnlockGlobalRange failed(55) (63)", 2},
      {"StartSession receive fails", {}, {{0, LOCKED_OPAL2}, {1117, {}}}, "UnlockGlobalRange failed(1117) (63)", 3},
      {"SyncSession unreadable", {}, {{0, LOCKED_OPAL2}, {0, Bytes(4096, 0)}}, "UnlockGlobalRange failed(1380) (63)",
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    Script s;
    // When the list of send results runs out, sends succeed: with {0, 121} the StartSession
    // passes, the Set fails and the EndSession passes. That makes 1 + 2 + 1 + 2 = 6 transfers,
    // since no receive follows the failed send.
    s.send_results = c.send_results;
    s.replies = c.replies;
    EXPECT_EQ(sed_unlock(invoker(s), 0, "key", no_pause()), -13);
    EXPECT_NE(logs.text().find(c.log), std::string::npos) << logs.text();
    EXPECT_EQ(s.log.size(), c.transfers);
  }
}

TEST(SedEntry, UnsupportedSessionNumberFailsTheUnlock) {
  testing::LogCapture logs;
  // Header 90 and sixteen zero bytes stand where the drive's session number belongs. The atom
  // decodes without a value, so the unlock has to stop after the StartSession exchange instead of
  // going on with number 0.
  Bytes wide(17, 0);
  wide[0] = 0x90;
  Bytes sync = reply(0, 0, cat({{0xF8, 0xA8}, hex("00000000000000FF"), {0xA8}, hex("000000000000FF03"), {0xF0},
                                {0x84, 0, 0, 1, 1}, wide, {0xF1, 0xF9, 0xF0, 0, 0, 0, 0xF1}}));
  Script s;
  s.replies = {{0, LOCKED_OPAL2}, {0, sync}};
  EXPECT_EQ(sed_unlock(invoker(s), 0, "key", no_pause()), -13);
  EXPECT_NE(logs.text().find("Unsupported ATOM type!!!"), std::string::npos);
  EXPECT_EQ(s.log.size(), 3u);
}

class BrokenHash : public COpalPwdHash {
 public:
  explicit BrokenHash(int rc) : rc_(rc) {}
  int derive(const uint8_t*, size_t, uint32_t, const uint8_t*, size_t, uint8_t* out, size_t len) override {
    for (size_t i = 0; i < len / 2; ++i) out[i] = 0x33;  // a partial credential
    if (rc_ == 0) std::fill(out, out + len, 0);      // or all zeros reported as success
    return rc_;
  }

 private:
  int rc_;
};

// Each credential the drive refuses uses up one of its few tries: a failed
// derivation must fail the unlock before anything is sent.
TEST(SedEntry, FailedDerivationSendsNothing) {
  // -1 reports the failure; 0 claims success for an all-zero credential. Both have to end in the
  // same error.
  for (int rc : {-1, 0}) {
    testing::LogCapture logs;
    Script s;
    s.replies = {{0, LOCKED_OPAL2}};
    OpalDeviceOptions o = no_pause();
    o.make_hash = [rc] { return std::make_unique<BrokenHash>(rc); };
    EXPECT_EQ(sed_unlock(invoker(s), 0, "key", o), -13);
    EXPECT_NE(logs.text().find("UnlockGlobalRange failed(1627) (63)"), std::string::npos) << logs.text();
    ASSERT_EQ(s.log.size(), 1u);  // the discovery only
    EXPECT_FALSE(s.log[0].send);
  }
}

}  // namespace
}  // namespace kavro
