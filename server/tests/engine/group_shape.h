// One row of a test table over drive-group shapes: a name for the test, the
// RAID mode and the number of members.
#pragma once

#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "kavroapi.pb.h"

namespace kavro::engine_testing {

struct GroupShape {
  const char* name;
  kvapi::DriveGroupMode mode;
  int members;
};

inline void PrintTo(const GroupShape& shape, std::ostream* os) { *os << shape.name; }

// The test name of a row.
inline std::string shape_name(const ::testing::TestParamInfo<GroupShape>& info) { return info.param.name; }

}  // namespace kavro::engine_testing
