// Commands to a self-encrypting drive, each framed as one ComPacket holding one
// Packet holding one data SubPacket whose payload is a method call (or the
// EndOfSession token). A command is built on the stack for one exchange, filled
// by its builder and written once into a zeroed send buffer.
// Not thread-safe; a command belongs to the thread that builds it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "kavro/sed/opal_data.h"
#include "kavro/sed/opal_pwd_hash.h"

namespace kavro {

inline constexpr size_t OPAL_COMPACKET_HEADER_SIZE = 20;
inline constexpr size_t OPAL_PACKET_HEADER_SIZE = 24;
inline constexpr size_t OPAL_SUBPACKET_HEADER_SIZE = 12;
inline constexpr size_t OPAL_HEADERS_SIZE =
    OPAL_COMPACKET_HEADER_SIZE + OPAL_PACKET_HEADER_SIZE + OPAL_SUBPACKET_HEADER_SIZE;

// Wire headers in host order; written big-endian.
struct OpalComPacketHeader {
  uint32_t reserved = 0;
  uint16_t comid = 0;
  uint16_t comid_extension = 0;
  uint32_t outstanding_data = 0;
  uint32_t min_transfer = 0;
  uint32_t length = 0;
};

struct OpalPacketHeader {
  uint32_t tsn = 0;
  uint32_t hsn = 0;
  uint32_t seq_number = 0;
  uint16_t reserved = 0;
  uint16_t ack_type = 0;
  uint32_t acknowledgement = 0;
  uint32_t length = 0;
};

struct OpalSubPacketHeader {
  uint16_t kind = 0;
  uint32_t length = 0;
};

class COpalCommand {
 public:
  COpalCommand(uint32_t hsn, uint32_t tsn, uint16_t comid);
  virtual ~COpalCommand() = default;
  COpalCommand(const COpalCommand&) = delete;
  COpalCommand& operator=(const COpalCommand&) = delete;

  // Frames the command into buf: the bytes written, or 0 (buf untouched) when
  // the framed command does not fit.
  size_t write_compacket(uint8_t* buf, size_t size);

  virtual size_t encode(uint8_t* buf, size_t room) const;
  // Writes the padding behind the payload; returns its length.
  virtual size_t fill_zero(uint8_t* buf, size_t room) const;
  virtual size_t encoded_size() const;

  const COpalCmdPayload& payload() const { return payload_; }
  uint32_t padding() const { return padding_; }
  uint32_t total() const { return total_; }

 protected:
  void start_payload();

  OpalComPacketHeader compacket_;
  OpalPacketHeader packet_;
  OpalSubPacketHeader subpacket_;
  COpalCmdPayload payload_;
  uint32_t padding_ = 0;
  uint32_t total_ = 0;
  uint16_t comid_ = 0;
  uint32_t hsn_ = 0;
  uint32_t tsn_ = 0;
  int invoking_index_ = 0;
  int method_index_ = 1;
};

class CCmdStartSession : public COpalCommand {
 public:
  explicit CCmdStartSession(uint16_t comid);
  ~CCmdStartSession() override = default;

  // Fills the StartSession call. A non-empty key is derived into the
  // HostChallenge; 0 on success, -1 when the derivation fails (the command is
  // then left without arguments and must not be sent).
  // `hasher` null means the platform's.
  int build(uint32_t hsn, int sp_index, int authority_index, bool write, const std::string& key,
            COpalPwdHash* hasher = nullptr);
};

class CLockGlobalRange : public COpalCommand {
 public:
  CLockGlobalRange(uint32_t hsn, uint32_t tsn, uint16_t comid);
  ~CLockGlobalRange() override = default;

  // Fills a Set of ReadLocked and WriteLocked on the global locking range.
  void build(uint8_t read_locked, uint8_t write_locked);
};

class CCmdEndSession : public COpalCommand {
 public:
  CCmdEndSession(uint32_t hsn, uint32_t tsn, uint16_t comid);
  ~CCmdEndSession() override = default;

  size_t encode(uint8_t* buf, size_t room) const override;
  size_t fill_zero(uint8_t* buf, size_t room) const override;
  size_t encoded_size() const override;

 private:
  uint8_t end_of_session_ = TOKEN_END_OF_SESSION;
};

}  // namespace kavro
