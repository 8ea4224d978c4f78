#include "kavro/os/command_line.h"

namespace kavro::os {

namespace {

std::string quote_arg(const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) return arg;
  std::string out = "\"";
  std::size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
      continue;
    }
    if (c == '"') {
      out.append(slashes * 2 + 1, '\\');  // escape the run of backslashes and the quote
    } else {
      out.append(slashes, '\\');
    }
    slashes = 0;
    out += c;
  }
  out.append(slashes * 2, '\\');  // a run before the closing quote must not escape it
  out += '"';
  return out;
}

}  // namespace

std::string build_command_line(const std::string& program, const std::vector<std::string>& args) {
  std::string line = "\"" + program + "\"";
  for (const auto& a : args) line += " " + quote_arg(a);
  return line;
}

}  // namespace kavro::os
