// Reads one command line against the tree: finds the command (verb, noun) and
// sets its flags. Global flags may stand anywhere on the line; a token "-" followed
// by digits only is a (negative) number, never a flag.
#pragma once

#include "internal/cmdline/command.h"

#include <string>
#include <vector>

namespace kavroctl::cmdline {

struct ParseResult {
  Command* command = nullptr;
  std::vector<std::string> args;  // positional arguments of `command`
  // A word where a verb or noun was expected that names none.
  std::string unknown_command;
  // The parser's own text for a flag that could not be read.
  std::string flag_error;
  const Flag* failed_flag = nullptr;  // set when a value could not be read
  bool number_error = false;          // the value of an integer flag was no number or out of range
  bool help = false;                  // -h or --help
};

ParseResult parse_command_line(Command& root, const std::vector<std::string>& tokens);

// Walks the tree like the parser but sets nothing: the command a partial command
// line names, its positional arguments so far, and whether the last token is a
// flag still waiting for its value.
struct FindResult {
  Command* command = nullptr;
  std::vector<std::string> args;
  bool expects_flag_value = false;
};
FindResult find_command(Command& root, const std::vector<std::string>& tokens);

bool is_negative_number(const std::string& token);

}  // namespace kavroctl::cmdline
