// A value or the text of why it could not be had (a plain error).
#pragma once

#include <string>
#include <utility>

namespace kavroctl::common {

template <typename T>
struct Parsed {
  T value{};
  std::string error;

  bool ok() const { return error.empty(); }
  static Parsed fail(std::string why) {
    Parsed p;
    p.error = std::move(why);
    return p;
  }
};

}  // namespace kavroctl::common
