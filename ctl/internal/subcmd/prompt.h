// Interactive questions on the console, one answer a line, so a script (or a
// test) can answer them through the input stream:
//   single choice   the options numbered from 1; the answer is one number
//   multiple choice 12 options a page; the answer is numbers separated by blanks
//                   or commas (any page), ">" and "<" turn the page, an empty
//                   line chooses nothing
//   text input      the line as typed
//   yes/no          y/yes or n/no in any case; an empty line takes the default
// An invalid answer asks again. The end of the input is a failed prompt: a plain
// error (exit status 2 when it ends the command).
#pragma once

#include "pkg/common/parsed.h"

#include <cstddef>
#include <iosfwd>
#include <string>
#include <vector>

namespace kavroctl::subcmd {

inline constexpr size_t PROMPT_PAGE_SIZE = 12;
inline constexpr const char* PROMPT_END_OF_INPUT = "prompt aborted: end of input";

class Prompter {
 public:
  Prompter(std::istream& in, std::ostream& out) : in_(in), out_(out) {}

  common::Parsed<size_t> select(const std::string& message, const std::vector<std::string>& options);
  common::Parsed<std::vector<size_t>> multi_select(const std::string& message, const std::vector<std::string>& options);
  common::Parsed<std::string> input(const std::string& message);
  common::Parsed<bool> confirm(const std::string& message, bool default_yes);

 private:
  bool read_line(std::string& line);

  std::istream& in_;
  std::ostream& out_;
};

}  // namespace kavroctl::subcmd
