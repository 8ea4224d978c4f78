// The published TCG Storage UIDs and method UIDs by small index. Both tables are
// built during static initialisation and only read afterwards, so any thread
// may use them. Only the listed indices exist; any other yields all zeros.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace kavro {

using OpalUid = std::array<uint8_t, 8>;

// UID table indices the commands use.
inline constexpr int OPAL_UID_SMUID = 0;
inline constexpr int OPAL_UID_THIS_SP = 1;
inline constexpr int OPAL_UID_ADMIN_SP = 2;
inline constexpr int OPAL_UID_LOCKING_SP = 3;
inline constexpr int OPAL_UID_ADMIN1 = 7;
inline constexpr int OPAL_UID_LOCKING_GLOBAL_RANGE = 13;
inline constexpr int OPAL_UID_TABLE_SIZE = 35;

// Method table indices the commands use.
inline constexpr int OPAL_METHOD_PROPERTIES = 0;
inline constexpr int OPAL_METHOD_START_SESSION = 1;
inline constexpr int OPAL_METHOD_SET = 12;
inline constexpr int OPAL_METHOD_TABLE_SIZE = 16;

const OpalUid& opal_uid(int index);
const OpalUid& opal_method(int index);

}  // namespace kavro
