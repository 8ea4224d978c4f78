// Small byte helpers shared by the suites.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace kavro::testing {

using Bytes = std::vector<uint8_t>;

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Takes two digits at a time with no separators, so "07fe" gives 07 FE; a trailing odd digit is
// dropped and empty text gives no bytes.
inline Bytes hex(const std::string& text) {
  Bytes out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Shifts put the most significant byte first whatever the host's byte order: 0x07FE becomes 00 00
// 07 FE.
inline Bytes be32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}

// A ComPacket around one payload, headers written field by field. The lengths
// can be overridden to build broken framing.
struct Frame {
  uint16_t comid = 0x07FE;
  uint32_t tsn = 0;
  uint32_t hsn = 0;
  Bytes payload;
  // Any value from 0 up is written as given, so a length of zero can be forced too.
  long compacket_length = -1;  // -1: computed
  long packet_length = -1;
  long subpacket_length = -1;

  Bytes build() const {
    const uint32_t s = static_cast<uint32_t>(payload.size());
    // The 12-byte subpacket header plus payload, rounded up to a multiple of 4: 5 payload bytes
    // give 17, so p is 20 and cl 44.
    const uint32_t p = (s + 12 + 3) / 4 * 4;
    const uint32_t pl = packet_length >= 0 ? static_cast<uint32_t>(packet_length) : p;
    const uint32_t cl = compacket_length >= 0 ? static_cast<uint32_t>(compacket_length) : p + 24;
    const uint32_t sl = subpacket_length >= 0 ? static_cast<uint32_t>(subpacket_length) : s;
    Bytes out = cat({{0, 0, 0, 0, static_cast<uint8_t>(comid >> 8), static_cast<uint8_t>(comid), 0, 0},
                     Bytes(8, 0), be32(cl), be32(tsn), be32(hsn), Bytes(12, 0), be32(pl), Bytes(6, 0), {0, 0},
                     be32(sl), payload});
    // Zero-pads the payload using the computed p, so overridden lengths change only header fields,
    // never the buffer size; 5 payload bytes give 64 in all.
    out.resize(20 + 24 + 12 + (p - 12), 0);
    return out;
  }
};

}  // namespace kavro::testing
