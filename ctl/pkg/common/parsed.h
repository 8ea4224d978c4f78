// A value or the text of why it could not be had (a plain error). Failure is its
// own flag, not an empty text: the reason may itself be empty (an empty id text
// is its own error text) and must still count as a failure.
#pragma once

#include <string>
#include <utility>

namespace kavroctl::common {

template <typename T>
struct Parsed {
  T value{};
  std::string error;
  bool failed = false;

  bool ok() const { return !failed; }
  static Parsed fail(std::string why, T value = T{}) {
    Parsed p;
    p.value = std::move(value);
    p.error = std::move(why);
    p.failed = true;
    return p;
  }
};

}  // namespace kavroctl::common
