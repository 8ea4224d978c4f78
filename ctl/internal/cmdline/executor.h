// Runs one command line through the tree, in this order: flag parsing, the help
// request (help flag, or a verb given without a noun), the parser's own argument
// check, the nearest persistent pre-run hook, the command's pre-run and run steps,
// and the nearest persistent post-run hook after a successful run. The result is
// the code of the error that ended the command (0 on success); for code 3 the
// usage of the failing command follows on the error stream.
#pragma once

#include "internal/cmdline/command.h"
#include "internal/cmdline/parser.h"

#include <functional>
#include <string>
#include <vector>

namespace kavroctl::cmdline {

struct ExecuteHandlers {
  // A flag that cannot be read: prints the failure and returns it.
  std::function<CmdError(Command&, const ParseResult&)> flag_error;
  // A word where a verb or noun was expected that names none: prints and returns it.
  std::function<CmdError(Command&, const std::string&)> unknown_command;
};

uint32_t execute(Command& root, const std::vector<std::string>& tokens, const ExecuteHandlers& handlers);

}  // namespace kavroctl::cmdline
