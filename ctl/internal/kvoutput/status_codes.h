// Exit status codes of kavroctl that the tool makes itself. Codes from the service
// (gRPC status codes) pass through unchanged, so 3, 5 and 9 from the service cannot
// be told from the tool's own.
#pragma once

#include <cstdint>

namespace kavroctl::kvoutput {

inline constexpr uint32_t CODE_OK = 0;
inline constexpr uint32_t CODE_CANCELED = 1;      // answered No at a prompt
inline constexpr uint32_t CODE_PLAIN = 2;         // an error that carries no status
inline constexpr uint32_t CODE_SYNTAX = 3;        // wrong arguments or flags; the usage follows
inline constexpr uint32_t CODE_NOT_FOUND = 5;
inline constexpr uint32_t CODE_GENERAL = 9;       // service not running, unsupported format, local failures
inline constexpr uint32_t CODE_ZERO_SIZE = 14;    // a virtual drive of size zero
inline constexpr uint32_t CODE_PARTIAL = 1001;    // some of several objects failed

}  // namespace kavroctl::kvoutput
