#include "kavro/server/command_line.h"

#include <cctype>
#include <climits>
#include <cstdlib>

namespace kavro::server {

namespace {

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The C runtime's text-to-int: leading blanks, a sign, digits up to the first
// other character; no digits give 0 and a value beyond int is held at its limit.
int text_to_int(const std::string& text) {
  long long value = std::strtoll(text.c_str(), nullptr, 10);
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

}  // namespace

CommandLine parse_command_line(const std::vector<std::string>& args) {
  CommandLine result;
  if (args.empty()) return result;
  std::string first = lower(args[0]);
  if (first == "install") {
    result.action = EntryAction::INSTALL;
  } else if (first == "uninstall") {
    result.action = EntryAction::UNINSTALL;
  } else if (first == "-v") {
    result.action = EntryAction::VERSION;
  } else if (first == "debug") {
    result.action = EntryAction::CONSOLE;
  } else if (first == "-p" && args.size() >= 2) {
    result.port_given = true;
    result.port = text_to_int(args[1]);
  }
  return result;
}

}  // namespace kavro::server
