/*
 * Checks a received ComPacket and decodes its payload into tokens. load() validates the nested
 * headers and keeps a private copy; the session class then pulls the drive's session number from
 * the arguments, and the method class separates the result from the status behind it. A rejected
 * buffer leaves the payload empty and nothing decoded.
 */
#include "kavro/sed/opal_response.h"

#include "kavro/byte_order.h"
#include "kavro/sed/opal_command.h"
#include "kavro/sed/opal_pwd_hash.h"

namespace kavro {

COpalResponse::~COpalResponse() { opal_wipe(copy_.data(), copy_.size()); }

size_t COpalResponse::load(const uint8_t* received, size_t received_size) {
  copy_.clear();
  payload_offset_ = 0;
  payload_size_ = 0;
  if (received == nullptr || received_size < OPAL_HEADERS_SIZE) {
    return 0;
  }
  const uint64_t compacket = static_cast<uint64_t>(get_be32(received + 16)) + OPAL_COMPACKET_HEADER_SIZE;
  if (compacket < OPAL_HEADERS_SIZE || compacket > received_size) {
    return 0;
  }
  const uint64_t packet_length = get_be32(received + OPAL_COMPACKET_HEADER_SIZE + 20);
  const uint64_t subpacket_length = get_be32(received + OPAL_COMPACKET_HEADER_SIZE + OPAL_PACKET_HEADER_SIZE + 8);
  // Each length must fit in the layer around it: with headers of 24 and 12 bytes, a subpacket
  // length of 40 needs a packet length of at least 52 and a ComPacket length of at least 76. The
  // sums are 64-bit, so a huge length can't wrap round.
  if (packet_length + OPAL_COMPACKET_HEADER_SIZE + OPAL_PACKET_HEADER_SIZE > compacket ||
      subpacket_length + OPAL_SUBPACKET_HEADER_SIZE > packet_length) {
    return 0;
  }
  copy_.assign(received, received + compacket);
  payload_offset_ = OPAL_HEADERS_SIZE;
  payload_size_ = static_cast<size_t>(subpacket_length);
  return OPAL_HEADERS_SIZE;
}

COpalSessionResp::COpalSessionResp(const uint8_t* received, size_t received_size) {
  if (load(received, received_size) == 0 || payload_size() == 0) {
    return;
  }
  payload_.decode(payload(), payload_size());
}

int COpalSessionResp::sp_session_id(uint32_t hsn, int32_t& tsn) const {
  std::vector<std::unique_ptr<COpalData>> items;
  payload_.arguments().copy_items(items);
  int32_t result = 0;
  for (const auto& item : items) {
    uint32_t value = 0;
    if (const auto* atom = dynamic_cast<const COpalDataAtom*>(item.get())) {
      const uint16_t h = atom->header();
      const auto& v = atom->value();
      if (h == 0x81 || h == 0xA1) {
        value = v[0];
      } else if (h >= 0x82 && h <= 0x84) {
        // Bytes are taken least significant first: header 0x82 with 34 12 gives 0x1234.
        for (size_t i = 0; i < h - 0x80u; ++i) {
          value |= static_cast<uint32_t>(v[i]) << (8 * i);
        }
      } else if (h == 0x88) {
        value = get_le32(v.data());
      } else if (h >= 0x89 && h <= 0xA0) {
        tsn = 0;
        return -1;
      }
    }
    // The list echoes the host number too; the last value that differs from hsn is taken as the
    // drive's.
    if (value != hsn) {
      result = static_cast<int32_t>(value);
    }
  }
  tsn = result;
  return 0;
}

COpalMethodResp::COpalMethodResp(const uint8_t* received, size_t received_size) {
  if (load(received, received_size) == 0) {
    return;
  }
  const uint8_t* p = payload();
  const size_t size = payload_size();
  size_t pos = size > 0 ? result_.decode(p, size) : 0;
  // Without the end-of-data token the result is dropped and status_ is not decoded.
  if (pos < size && p[pos] == TOKEN_END_OF_DATA) {
    ++pos;
    if (pos < size) {
      status_.decode(p + pos, size - pos);
    }
  } else {
    result_.clear();
  }
}

}  // namespace kavro
