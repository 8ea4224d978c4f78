// Fixed-width unsigned integers at a byte address in a stated byte order: the
// on-drive records and NVMe structures are little-endian, the storage security
// protocol packets big-endian. No alignment is assumed and the host's own order
// never matters. Header-only, so every layer (including the tool) can use it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kavro {

namespace byte_order_detail {

template <typename T>
inline void store(std::uint8_t* p, T v, bool big) {
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    const std::size_t shift = 8 * (big ? sizeof(T) - 1 - i : i);
    p[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) >> shift);
  }
}

template <typename T>
inline T load(const std::uint8_t* p, bool big) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    const std::size_t shift = 8 * (big ? sizeof(T) - 1 - i : i);
    v |= static_cast<std::uint64_t>(p[i]) << shift;
  }
  return static_cast<T>(v);
}

}  // namespace byte_order_detail

inline void put_le16(std::uint8_t* p, std::uint16_t v) { byte_order_detail::store(p, v, false); }
inline void put_le32(std::uint8_t* p, std::uint32_t v) { byte_order_detail::store(p, v, false); }
inline void put_le64(std::uint8_t* p, std::uint64_t v) { byte_order_detail::store(p, v, false); }
inline std::uint16_t get_le16(const std::uint8_t* p) { return byte_order_detail::load<std::uint16_t>(p, false); }
inline std::uint32_t get_le32(const std::uint8_t* p) { return byte_order_detail::load<std::uint32_t>(p, false); }
inline std::uint64_t get_le64(const std::uint8_t* p) { return byte_order_detail::load<std::uint64_t>(p, false); }

inline void put_be16(std::uint8_t* p, std::uint16_t v) { byte_order_detail::store(p, v, true); }
inline void put_be32(std::uint8_t* p, std::uint32_t v) { byte_order_detail::store(p, v, true); }
inline void put_be64(std::uint8_t* p, std::uint64_t v) { byte_order_detail::store(p, v, true); }
inline std::uint16_t get_be16(const std::uint8_t* p) { return byte_order_detail::load<std::uint16_t>(p, true); }
inline std::uint32_t get_be32(const std::uint8_t* p) { return byte_order_detail::load<std::uint32_t>(p, true); }
inline std::uint64_t get_be64(const std::uint8_t* p) { return byte_order_detail::load<std::uint64_t>(p, true); }

}  // namespace kavro
