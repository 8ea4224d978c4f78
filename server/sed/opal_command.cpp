/*
 * Turns session commands for a self-encrypting drive into ComPackets ready to send. A command's
 * constructor fixes the session numbers, the comid and, for a method call, two table indices.
 * build() then fills payload_ with the UIDs and arguments, and write_compacket() measures the
 * encoded command, derives the nested lengths from it and writes headers, payload and padding.
 * build() has to come first, because write_compacket() frames whatever payload_ holds at that
 * moment.
 */
#include "kavro/sed/opal_command.h"

#include <cstring>

#include "kavro/byte_order.h"
#include "kavro/sed/opal_pwd_hash.h"
#include "kavro/sed/opal_uid.h"

namespace kavro {

namespace {

// Name pair whose name is a 1-byte integer (a column or parameter number).
std::unique_ptr<COpalData> named(uint8_t name, const COpalData& value) {
  return std::make_unique<COpalNamePair>(COpalDataAtom(name), value);
}

}  // namespace

COpalCommand::COpalCommand(uint32_t hsn, uint32_t tsn, uint16_t comid) : comid_(comid), hsn_(hsn), tsn_(tsn) {}

size_t COpalCommand::encode(uint8_t* buf, size_t room) const { return payload_.encode(buf, room); }

// Relies on padding_, which write_compacket() works out (0 to 3 bytes) before it calls this.
size_t COpalCommand::fill_zero(uint8_t* buf, size_t room) const {
  if (buf == nullptr || room < padding_) {
    return 0;
  }
  std::memset(buf, 0, padding_);
  return padding_;
}

size_t COpalCommand::encoded_size() const { return payload_.encoded_size(); }

// Clearing first lets a command be built again without the earlier arguments piling up. The status
// list survives clear(), so the call still ends with it.
void COpalCommand::start_payload() {
  payload_.clear();
  payload_.invoking_uid().set_uid(opal_uid(invoking_index_));
  payload_.method_uid().set_uid(opal_method(method_index_));
}

size_t COpalCommand::write_compacket(uint8_t* buf, size_t size) {
  packet_.hsn = hsn_;
  packet_.tsn = tsn_;
  compacket_.comid = comid_;

  // The SubPacket length leaves the padding out, while the Packet length includes it. A
  // StartSession with a key encodes to 91 bytes: with the 12-byte SubPacket header that is 103,
  // rounded up to p = 104, so padding is 1, the ComPacket length 128 and the total 148.
  const size_t s = encoded_size();
  const size_t p = (s + OPAL_SUBPACKET_HEADER_SIZE + 3) / 4 * 4;
  subpacket_.length = static_cast<uint32_t>(s);
  packet_.length = static_cast<uint32_t>(p);
  padding_ = static_cast<uint32_t>(p - (s + OPAL_SUBPACKET_HEADER_SIZE));
  compacket_.length = static_cast<uint32_t>(p + OPAL_PACKET_HEADER_SIZE);
  total_ = static_cast<uint32_t>(p + OPAL_COMPACKET_HEADER_SIZE + OPAL_PACKET_HEADER_SIZE);
  // Refused before the first byte is written, so a short buffer stays untouched.
  if (buf == nullptr || total_ > size) {
    return 0;
  }

  uint8_t* c = buf;
  // The first six SubPacket bytes are not written below and get their zeros here.
  std::memset(c, 0, OPAL_HEADERS_SIZE);
  put_be32(c + 0, compacket_.reserved);
  put_be16(c + 4, compacket_.comid);
  put_be16(c + 6, compacket_.comid_extension);
  put_be32(c + 8, compacket_.outstanding_data);
  put_be32(c + 12, compacket_.min_transfer);
  put_be32(c + 16, compacket_.length);
  uint8_t* k = buf + OPAL_COMPACKET_HEADER_SIZE;
  put_be32(k + 0, packet_.tsn);
  put_be32(k + 4, packet_.hsn);
  put_be32(k + 8, packet_.seq_number);
  put_be16(k + 12, packet_.reserved);
  put_be16(k + 14, packet_.ack_type);
  put_be32(k + 16, packet_.acknowledgement);
  put_be32(k + 20, packet_.length);
  uint8_t* sp = k + OPAL_PACKET_HEADER_SIZE;
  put_be16(sp + 6, subpacket_.kind);
  put_be32(sp + 8, subpacket_.length);

  size_t pos = OPAL_HEADERS_SIZE;
  pos += encode(buf + pos, size - pos);
  pos += fill_zero(buf + pos, size - pos);
  return pos;
}

// Both session numbers in the Packet header are 0 because no session exists yet; the host's number
// travels as the first argument.
CCmdStartSession::CCmdStartSession(uint16_t comid) : COpalCommand(0, 0, comid) {
  invoking_index_ = OPAL_UID_SMUID;
  method_index_ = OPAL_METHOD_START_SESSION;
}

int CCmdStartSession::build(uint32_t hsn, int sp_index, int authority_index, bool write, const std::string& key,
                            COpalPwdHash* hasher) {
  start_payload();
  COpalList& args = payload_.arguments();
  // These three arguments are recognised by position, so their order matters; the later ones carry
  // a number as their name.
  args.append(std::make_unique<COpalDataAtom>(COpalDataAtom::uint4(hsn)));
  args.append(std::make_unique<COpalDataAtom>(opal_uid(sp_index)));
  args.append(std::make_unique<COpalDataAtom>(static_cast<uint8_t>(write ? 1 : 0)));
  if (!key.empty()) {
    OpalCredential credential{};
    if (derive_opal_credential(key, credential, hasher) != 0) {
      // Drops the half-built call; after -1 there is nothing valid to send.
      payload_.clear();
      return -1;
    }
    COpalDataAtom challenge(credential.data(), credential.size());
    // The atom holds its own copy by now, so the stack copy can go at once.
    opal_wipe(credential.data(), credential.size());
    args.append(named(0, challenge));  // HostChallenge
  }
  args.append(named(3, COpalDataAtom(opal_uid(authority_index))));  // HostSigningAuthority
  return 0;
}

CLockGlobalRange::CLockGlobalRange(uint32_t hsn, uint32_t tsn, uint16_t comid) : COpalCommand(hsn, tsn, comid) {
  invoking_index_ = OPAL_UID_LOCKING_GLOBAL_RANGE;
  method_index_ = OPAL_METHOD_SET;
}

// With both flags 0 the single argument encodes as F2 01 F0 F2 07 00 F3 F2 08 00 F3 F1 F3.
void CLockGlobalRange::build(uint8_t read_locked, uint8_t write_locked) {
  start_payload();
  COpalList columns;
  columns.append(named(7, COpalDataAtom(read_locked)));   // ReadLocked
  columns.append(named(8, COpalDataAtom(write_locked)));  // WriteLocked
  payload_.arguments().append(named(1, columns));         // Values
}

CCmdEndSession::CCmdEndSession(uint32_t hsn, uint32_t tsn, uint16_t comid) : COpalCommand(hsn, tsn, comid) {}

// One token replaces the whole method call, so payload_ plays no part; encoded_size() has to
// report the same single byte.
size_t CCmdEndSession::encode(uint8_t* buf, size_t room) const {
  if (buf == nullptr || room < 1) {
    return 0;
  }
  buf[0] = end_of_session_;
  return 1;
}

size_t CCmdEndSession::fill_zero(uint8_t* /*buf*/, size_t /*room*/) const { return 0; }

size_t CCmdEndSession::encoded_size() const { return 1; }

}  // namespace kavro
