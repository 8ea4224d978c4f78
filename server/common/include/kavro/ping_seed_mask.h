// The liveness handshake of the management API: the tool sends Ping with a random
// seed, the service answers the seed XOR this mask, and the tool counts the service
// as running only on exactly that answer. Both programs include this one header.
#pragma once

#include <cstdint>

namespace kavro {

inline constexpr uint32_t PING_SEED_MASK = 0x5A17C3E9u;

}  // namespace kavro
