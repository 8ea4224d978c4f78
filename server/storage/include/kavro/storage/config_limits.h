#pragma once
// The limits that the drive, group and virtual-drive methods keep on every
// change, and the check that a configuration read from a file keeps them too
// (a hand-edited file must not start what no method could have made).
#include <cstddef>
#include <string>

#include "kavroapi.pb.h"

namespace kavro::storage {

constexpr size_t MAX_DGS = 4;
constexpr size_t MAX_VDS_PER_DG = 8;

// True when a group of this mode can be built over this many members.
bool dg_member_count_ok(int mode, size_t members);

// Empty when the record keeps every limit; else what it breaks, as a message.
std::string config_limit_violation(const kvapi::KavroConfig& rec);

}  // namespace kavro::storage
