/*
 * Plays the drive's end of the Opal exchange. A send is checked for framing, split into tokens and
 * walked by a cursor that recognises the end of a session, StartSession and Set; the outcome
 * changes the session, the try count or the lock flags and is framed into a single pending reply.
 * A later receive takes that reply, while discovery is built afresh from the current state. The
 * public members take the mutex, and the private ones rely on the caller holding it.
 */
#include "kavro/emu/opal_drive.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>

namespace kavro::emu {

namespace {

using Bytes = std::vector<uint8_t>;
using Uid = std::array<uint8_t, 8>;

// Identifiers are compared as whole 8-byte strings, so a shorter or longer atom does not match.
constexpr Uid SMUID = {0, 0, 0, 0, 0, 0, 0, 0xFF};
constexpr Uid START_SESSION = {0, 0, 0, 0, 0, 0, 0xFF, 0x02};
constexpr Uid SYNC_SESSION = {0, 0, 0, 0, 0, 0, 0xFF, 0x03};
constexpr Uid LOCKING_SP = {0, 0, 0x02, 0x05, 0, 0, 0, 0x02};
constexpr Uid ADMIN1 = {0, 0, 0, 0x09, 0, 0x01, 0, 0x01};
constexpr Uid GLOBAL_RANGE = {0, 0, 0x08, 0x02, 0, 0, 0, 0x01};
constexpr Uid METHOD_SET = {0, 0, 0, 0x06, 0, 0, 0, 0x17};

constexpr uint8_t START_LIST = 0xF0;
constexpr uint8_t END_LIST = 0xF1;
constexpr uint8_t START_NAME = 0xF2;
constexpr uint8_t END_NAME = 0xF3;
constexpr uint8_t CALL = 0xF8;
constexpr uint8_t END_OF_DATA = 0xF9;
constexpr uint8_t END_OF_SESSION = 0xFA;

// The three nested headers in front of the payload: 20 bytes of ComPacket, 24 of Packet and 12 of
// SubPacket.
constexpr size_t HEADERS = 56;
constexpr size_t DISCOVERY_SIZE = 2048;

// Reads big-endian, as the headers are; the caller must have checked that four bytes are there.
uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

void put16(Bytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}

void put32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// One token of the data stream, read the way a drive reads it.
struct Token {
  enum Kind { UINT, BYTES, CONTROL } kind = CONTROL;
  uint64_t value = 0;  // UINT; CONTROL: the token byte
  Bytes bytes;         // BYTES
};

// Splits a payload into tokens; nullopt for anything a drive would refuse.
std::optional<std::vector<Token>> tokenize(const uint8_t* p, size_t n) {
  std::vector<Token> out;
  size_t i = 0;
  while (i < n) {
    const uint8_t t = p[i];
    Token tok;
    size_t head = 1;
    size_t len = 0;
    bool bytes = false;
    if (t < 0x80) {
      tok.kind = Token::UINT;
      // A byte below 0x80 is a whole token with its value in the low six bits: 0x05 is the integer
      // 5.
      tok.value = t & 0x3F;
      out.push_back(tok);
      ++i;
      continue;
    } else if (t < 0xC0) {
      // One header byte: bit 0x20 tells bytes from an integer and the low four bits give the
      // length. 0x84 starts a 4-byte integer, 0xA8 an 8-byte string.
      bytes = (t & 0x20) != 0;
      len = t & 0x0F;
    } else if (t < 0xE0) {
      // Two header bytes with an 11-bit length: D0 20 starts a string of 32 bytes.
      head = 2;
      if (i + 1 >= n) return std::nullopt;
      bytes = (t & 0x10) != 0;
      len = (size_t{t & 0x07u} << 8) | p[i + 1];
    } else if (t < 0xE4) {
      // Four header bytes, the last three being the length.
      head = 4;
      if (i + 3 >= n) return std::nullopt;
      bytes = (t & 0x02) != 0;
      len = (size_t{p[i + 1]} << 16) | (size_t{p[i + 2]} << 8) | p[i + 3];
    } else if (t >= 0xF0 && t <= 0xFB) {
      tok.kind = Token::CONTROL;
      tok.value = t;
      out.push_back(tok);
      ++i;
      continue;
    } else {
      return std::nullopt;
    }
    // The header is known to fit by now, so this subtraction cannot wrap, and a length running
    // past the payload refuses it all.
    if (n - i - head < len) return std::nullopt;
    const uint8_t* v = p + i + head;
    if (bytes) {
      tok.kind = Token::BYTES;
      tok.bytes.assign(v, v + len);
    } else {
      // A longer integer would lose its top bytes in the 64-bit value. A length of 0 passes and
      // gives 0.
      if (len > 8) return std::nullopt;
      tok.kind = Token::UINT;
      for (size_t k = 0; k < len; ++k) tok.value = (tok.value << 8) | v[k];
    }
    out.push_back(std::move(tok));
    i += head + len;
  }
  return out;
}

// A cursor over the tokens of one call.
class Reader {
 public:
  // Keeps a reference, so the token vector must outlive the reader. A token of the wrong kind
  // leaves the cursor where it is, which lets callers test for one form and then try another.
  explicit Reader(const std::vector<Token>& t) : t_(t) {}
  bool control(uint8_t c) {
    if (pos_ < t_.size() && t_[pos_].kind == Token::CONTROL && t_[pos_].value == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool peek_control(uint8_t c) const {
    return pos_ < t_.size() && t_[pos_].kind == Token::CONTROL && t_[pos_].value == c;
  }
  std::optional<uint64_t> uint() {
    if (pos_ < t_.size() && t_[pos_].kind == Token::UINT) return t_[pos_++].value;
    return std::nullopt;
  }
  std::optional<Bytes> bytes() {
    if (pos_ < t_.size() && t_[pos_].kind == Token::BYTES) return t_[pos_++].bytes;
    return std::nullopt;
  }
  // A byte string with the wrong content is still consumed, so parsing can go on behind a wrong
  // identifier.
  bool uid(const Uid& want) {
    auto b = bytes();
    return b && b->size() == want.size() && std::equal(want.begin(), want.end(), b->begin());
  }
  // The closing status list of a call: F9 F0 s r r F1, and nothing behind it.
  bool call_end() {
    // The short-circuit keeps the tokens in order. The three status values must be integers, but
    // what they hold is not checked.
    return control(END_OF_DATA) && control(START_LIST) && uint() && uint() && uint() && control(END_LIST) &&
           pos_ == t_.size();
  }

 private:
  const std::vector<Token>& t_;
  size_t pos_ = 0;
};

// Uses four bytes even for small values: 4097 becomes 84 00 00 10 01.
Bytes uint4(uint32_t v) {
  return {0x84, static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}

Bytes uid_atom(const Uid& u) {
  // Filling with 0xA8 puts the header for an 8-byte string in front; the copy then overwrites the
  // rest.
  Bytes b(1 + u.size(), 0xA8);
  std::copy(u.begin(), u.end(), b.begin() + 1);
  return b;
}

// The status goes in as a bare byte, which works because the codes used are small enough to be
// one-byte integers.
Bytes status_list(uint8_t status) { return {END_OF_DATA, START_LIST, status, 0x00, 0x00, END_LIST}; }

Bytes sync_session(uint8_t status, uint32_t hsn, uint32_t tsn) {
  Bytes b{CALL};
  auto add = [&b](const Bytes& x) { b.insert(b.end(), x.begin(), x.end()); };
  add(uid_atom(SMUID));
  add(uid_atom(SYNC_SESSION));
  b.push_back(START_LIST);
  // A refusal leaves the parameter list empty, so the host gets no session numbers.
  if (status == OPAL_EMU_SUCCESS) {
    add(uint4(hsn));
    add(uint4(tsn));
  }
  b.push_back(END_LIST);
  add(status_list(status));
  return b;
}

Bytes method_result(uint8_t status) {
  Bytes b{START_LIST, END_LIST};
  Bytes s = status_list(status);
  b.insert(b.end(), s.begin(), s.end());
  return b;
}

}  // namespace

EmuOpalDrive::EmuOpalDrive(OpalDriveConfig config)
    : config_(std::move(config)), read_locked_(config_.locked), write_locked_(config_.locked) {}

EmuOpalDrive::~EmuOpalDrive() { std::fill(config_.admin1_pin.begin(), config_.admin1_pin.end(), 0); }

bool EmuOpalDrive::locked() const {
  std::lock_guard<std::mutex> lock(mu_);
  return read_locked_ || write_locked_;
}

bool EmuOpalDrive::read_locked() const {
  std::lock_guard<std::mutex> lock(mu_);
  return read_locked_;
}

bool EmuOpalDrive::write_locked() const {
  std::lock_guard<std::mutex> lock(mu_);
  return write_locked_;
}

uint32_t EmuOpalDrive::tries() const {
  std::lock_guard<std::mutex> lock(mu_);
  return tries_;
}

bool EmuOpalDrive::session_open() const {
  std::lock_guard<std::mutex> lock(mu_);
  return session_;
}

// The token sequence number is not reset, so the next session does not reuse the number of the one
// ended here. An unread reply is lost.
void EmuOpalDrive::power_cycle() {
  std::lock_guard<std::mutex> lock(mu_);
  if (config_.locking_enabled) {
    read_locked_ = true;
    write_locked_ = true;
  }
  session_ = false;
  tries_ = 0;
  pending_.clear();
}

std::vector<std::string> EmuOpalDrive::operations() const {
  std::lock_guard<std::mutex> lock(mu_);
  return ops_;
}

void EmuOpalDrive::clear_operations() {
  std::lock_guard<std::mutex> lock(mu_);
  ops_.clear();
}

// The error is used up by one transfer; passing 0 disarms a failure still waiting.
void EmuOpalDrive::fail_next_send(uint32_t error) {
  std::lock_guard<std::mutex> lock(mu_);
  fail_send_ = error;
}

void EmuOpalDrive::fail_next_recv(uint32_t error) {
  std::lock_guard<std::mutex> lock(mu_);
  fail_recv_ = error;
}

std::vector<uint8_t> EmuOpalDrive::discovery() const {
  Bytes d(48, 0);
  d[7] = 0x01;  // data structure revision
  // Appends one descriptor: code, version in the high four bits, length, data. The length is one
  // byte, so data must stay within 255 bytes.
  auto feature = [&d](uint16_t code, uint8_t version, const Bytes& data) {
    d.push_back(static_cast<uint8_t>(code >> 8));
    d.push_back(static_cast<uint8_t>(code));
    d.push_back(static_cast<uint8_t>(version << 4));
    d.push_back(static_cast<uint8_t>(data.size()));
    d.insert(d.end(), data.begin(), data.end());
  };
  Bytes tper(12, 0);
  tper[0] = 0x11;  // sync, streaming
  feature(0x0001, 1, tper);
  Bytes locking(12, 0);
  // Supported, media encryption, then enabled and locked as they are.
  locking[0] = static_cast<uint8_t>(0x01 | 0x08 | (config_.locking_enabled ? 0x02 : 0) |
                                    (config_.locking_enabled && (read_locked_ || write_locked_) ? 0x04 : 0));
  feature(0x0002, 1, locking);
  Bytes ssc;
  uint16_t code = 0;
  switch (config_.ssc) {
    case OpalDriveConfig::Ssc::OPAL2: code = 0x0203; ssc.assign(16, 0); break;
    case OpalDriveConfig::Ssc::OPAL1: code = 0x0200; ssc.assign(12, 0); break;
    case OpalDriveConfig::Ssc::ENTERPRISE: code = 0x0100; ssc.assign(16, 0); break;
    case OpalDriveConfig::Ssc::NONE: break;
  }
  if (code != 0) {
    put16(ssc, 0, config_.base_comid);
    put16(ssc, 2, 1);  // one ComID
    feature(code, code == 0x0203 ? 2 : 1, ssc);
  }
  // The length leaves out its own four bytes and must be set before the padding is added. For
  // OPAL2 the data is 48 + 16 + 16 + 20 = 100 bytes, so 96 is stored.
  put32(d, 0, static_cast<uint32_t>(d.size() - 4));
  d.resize(DISCOVERY_SIZE, 0);
  return d;
}

uint32_t EmuOpalDrive::security_recv(uint8_t protocol, uint16_t comid, uint8_t* out, size_t len) {
  std::lock_guard<std::mutex> lock(mu_);
  // Checked before the arguments, so even an invalid receive uses up the injected failure. A
  // pending reply stays for the next receive.
  if (fail_recv_ != 0) {
    uint32_t e = fail_recv_;
    fail_recv_ = 0;
    return e;
  }
  if (protocol != 1 || out == nullptr) {
    return OPAL_EMU_INVALID_PARAMETER;
  }
  // Clears the whole buffer, so what lies behind a short answer reads as zeros.
  std::memset(out, 0, len);
  Bytes data;
  // Discovery works without an SSC too and leaves a pending reply untouched.
  if (comid == 1) {
    ops_.push_back("discovery");
    data = discovery();
  } else if (config_.ssc != OpalDriveConfig::Ssc::NONE && comid == config_.base_comid) {
    if (pending_.empty()) {
      // Nothing waiting: an empty ComPacket on the ComID.
      data.assign(20, 0);
      put16(data, 4, comid);
    } else {
      // The swap empties the pending reply, so it can be read once; if the caller's buffer is too
      // short, the rest is lost.
      data.swap(pending_);
    }
  } else {
    return OPAL_EMU_INVALID_PARAMETER;
  }
  std::memcpy(out, data.data(), std::min(len, data.size()));
  std::fill(data.begin(), data.end(), 0);
  return OPAL_EMU_OK;
}

uint32_t EmuOpalDrive::security_send(uint8_t protocol, uint16_t comid, const uint8_t* data, size_t len) {
  std::lock_guard<std::mutex> lock(mu_);
  if (fail_send_ != 0) {
    uint32_t e = fail_send_;
    fail_send_ = 0;
    return e;
  }
  if (protocol != 1 || data == nullptr || config_.ssc == OpalDriveConfig::Ssc::NONE ||
      comid != config_.base_comid) {
    return OPAL_EMU_INVALID_PARAMETER;
  }
  // The transfer succeeds even when the method is refused; the refusal shows in the reply or the
  // operation log.
  handle_packet(data, len);
  return OPAL_EMU_OK;
}

void EmuOpalDrive::reply(uint32_t tsn, uint32_t hsn, const std::vector<uint8_t>& payload) {
  // The packet length covers the 12-byte SubPacket header and the payload, rounded up to four. A
  // 1-byte payload gives 16, a buffer of 60 bytes and a ComPacket length of 40, while the
  // SubPacket length stays 1 so that the padding is not read as tokens.
  const size_t packet = (payload.size() + 12 + 3) / 4 * 4;
  Bytes b(HEADERS + packet - 12, 0);
  put16(b, 4, config_.base_comid);
  put32(b, 16, static_cast<uint32_t>(packet + 24));
  put32(b, 20, tsn);
  put32(b, 24, hsn);
  put32(b, 40, static_cast<uint32_t>(packet));
  put32(b, 52, static_cast<uint32_t>(payload.size()));
  std::copy(payload.begin(), payload.end(), b.begin() + HEADERS);
  // Replaces any reply the host has not fetched yet.
  pending_.swap(b);
}

void EmuOpalDrive::handle_packet(const uint8_t* data, size_t len) {
  // A drive drops what it cannot frame; the host then receives nothing.
  if (len < HEADERS) {
    ops_.push_back("refused");
    return;
  }
  const uint64_t compacket = be32(data + 16);
  const uint64_t packet = be32(data + 40);
  const uint64_t subpacket = be32(data + 52);
  // Each length must fit in the one around it, which together proves that 56 + subpacket bytes are
  // present. The 64-bit sums keep huge lengths from wrapping past the checks.
  if (compacket + 20 > len || packet + 24 > compacket || subpacket + 12 > packet) {
    ops_.push_back("refused");
    return;
  }
  const uint32_t tsn = be32(data + 20);
  const uint32_t hsn = be32(data + 24);
  auto tokens = tokenize(data + HEADERS, static_cast<size_t>(subpacket));
  if (!tokens || tokens->empty()) {
    ops_.push_back("refused");
    return;
  }
  Reader r(*tokens);
  // Both session numbers must match the open session.
  const bool in_session = session_ && tsn == session_tsn_ && hsn == session_hsn_;

  if (r.control(END_OF_SESSION)) {
    if (in_session) {
      session_ = false;
      ops_.push_back("EndSession tsn " + std::to_string(tsn));
      reply(tsn, hsn, {END_OF_SESSION});
    } else {
      // No reply is made here, so this send adds nothing for the next receive to take.
      ops_.push_back("EndSession refused");
    }
    return;
  }
  if (!r.control(CALL)) {
    ops_.push_back("refused");
    return;
  }
  auto invoking = r.bytes();
  auto method = r.bytes();
  auto is = [](const std::optional<Bytes>& b, const Uid& u) {
    return b && b->size() == u.size() && std::equal(u.begin(), u.end(), b->begin());
  };

  // The session number must be 0 here, since the host has none before the session starts.
  if (tsn == 0 && is(invoking, SMUID) && is(method, START_SESSION)) {
    uint8_t status = OPAL_EMU_SUCCESS;
    std::optional<uint64_t> host_sn, write;
    std::optional<Bytes> challenge, authority;
    bool sp_ok = false;
    // The comma expression lets parsing continue past a wrong SP; sp_ok remembers the mismatch for
    // the check below.
    bool well_formed = r.control(START_LIST) && (host_sn = r.uint()) && (sp_ok = r.uid(LOCKING_SP), true) &&
                       (write = r.uint());
    while (well_formed && r.control(START_NAME)) {
      auto name = r.uint();
      auto value = r.bytes();
      well_formed = name && value && r.control(END_NAME);
      // Name 0 carries the credential and name 3 the authority. Other names with a byte-string
      // value are read and ignored.
      if (well_formed && *name == 0) challenge = value;
      if (well_formed && *name == 3) authority = value;
    }
    well_formed = well_formed && r.control(END_LIST) && r.call_end();
    const uint32_t new_hsn = host_sn ? static_cast<uint32_t>(*host_sn) : 0;
    // Tested before the credential, so a malformed call or another authority costs no try.
    if (!well_formed || !sp_ok || !authority || authority->size() != 8 ||
        !std::equal(ADMIN1.begin(), ADMIN1.end(), authority->begin())) {
      status = OPAL_EMU_INVALID_PARAMETER_STATUS;
    } else if (config_.try_limit != 0 && tries_ >= config_.try_limit) {
      status = OPAL_EMU_AUTHORITY_LOCKED_OUT;
    } else if (!challenge || config_.admin1_pin.empty() || *challenge != config_.admin1_pin) {
      ++tries_;
      status = OPAL_EMU_NOT_AUTHORIZED;
    }
    if (challenge) std::fill(challenge->begin(), challenge->end(), 0);
    if (status != OPAL_EMU_SUCCESS) {
      ops_.push_back("StartSession refused " + std::to_string(status));
      reply(0, 0, sync_session(status, 0, 0));
      return;
    }
    // A successful authentication gives back the full number of tries.
    tries_ = 0;
    session_ = true;
    session_write_ = *write != 0;
    session_hsn_ = new_hsn;
    session_tsn_ = next_tsn_++;
    ops_.push_back("StartSession tsn " + std::to_string(session_tsn_));
    // The reply is framed outside the session, with zeros in its header; the new numbers travel in
    // the payload.
    reply(0, 0, sync_session(OPAL_EMU_SUCCESS, session_hsn_, session_tsn_));
    return;
  }

  if (is(invoking, GLOBAL_RANGE) && is(method, METHOD_SET)) {
    // A session opened without the write flag can be ended but cannot change the lock flags.
    if (!in_session || !session_write_) {
      ops_.push_back("Set refused " + std::to_string(OPAL_EMU_NOT_AUTHORIZED));
      reply(tsn, hsn, method_result(OPAL_EMU_NOT_AUTHORIZED));
      return;
    }
    std::optional<bool> rd, wr;
    // Expects F0 F2 01 F0, then column pairs such as F2 07 00 F3, and the closing F1 F3 F1 below.
    bool well_formed = r.control(START_LIST) && r.control(START_NAME) && r.uint() == 1u && r.control(START_LIST);
    while (well_formed && r.control(START_NAME)) {
      auto column = r.uint();
      auto value = r.uint();
      well_formed = column && value && *value <= 1 && r.control(END_NAME);
      // Column 7 is ReadLocked and 8 is WriteLocked; another column, or a value above 1, refuses
      // the whole Set.
      if (well_formed && *column == 7) rd = *value != 0;
      else if (well_formed && *column == 8) wr = *value != 0;
      else well_formed = false;
    }
    well_formed = well_formed && r.control(END_LIST) && r.control(END_NAME) && r.control(END_LIST) && r.call_end();
    if (!well_formed) {
      ops_.push_back("Set refused " + std::to_string(OPAL_EMU_INVALID_PARAMETER_STATUS));
      reply(tsn, hsn, method_result(OPAL_EMU_INVALID_PARAMETER_STATUS));
      return;
    }
    // Applied after the entire call has parsed, so a refused Set changes neither flag. A column
    // left out keeps its value: 7 = 0 alone clears ReadLocked and leaves WriteLocked as it was.
    if (rd) read_locked_ = *rd;
    if (wr) write_locked_ = *wr;
    ops_.push_back("Set ReadLocked " + std::to_string(read_locked_) + " WriteLocked " + std::to_string(write_locked_));
    reply(tsn, hsn, method_result(OPAL_EMU_SUCCESS));
    return;
  }

  // Other calls end here, including a StartSession whose header carries a nonzero session number,
  // and are answered with status 0x0C.
  ops_.push_back("refused");
  reply(tsn, hsn, method_result(OPAL_EMU_INVALID_PARAMETER_STATUS));
}

}  // namespace kavro::emu
