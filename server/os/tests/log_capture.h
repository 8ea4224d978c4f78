// The service log as the platform layer's tests read it: has looks for a part
// of any line.
#pragma once

#include <string>

#include "kavro/base/testing/test_support.h"

class LogCapture : public kavro::testing::LogCapture {
 public:
  bool has(const std::string& fragment) const { return contains(fragment); }
};
