// The single reporting path of every command: a status line on standard error,
// then on standard output either the JSON record (--format json) or the
// command's human form.
//
// "CommandResult" line: "<Verb> <noun> successfully." or "<Verb> <noun> failed: <msg>".
// "CreateResult" line: the same with an object part ("DG0", "PD1 (nqn...)") after the noun.
// The verb part is the parent command's name with a capital first letter, the
// noun part the command's name with underscores as blanks.
#pragma once

#include "internal/cmdline/command.h"
#include "internal/kvoutput/errors.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>

namespace kavroctl::kvoutput {

using Result = nlohmann::ordered_json;
// Writes the human form of the command's result (tables, lists, further lines).
using HumanPrinter = std::function<void()>;

std::string verb_part(cmdline::Command& cmd);
std::string noun_part(cmdline::Command& cmd);
// Whether --format is "json".
bool json_format(cmdline::Command& cmd);

// The JSON record {"ErrorCode", "ErrorMessage", "Result"}, indented four blanks.
std::string command_result_json(const CmdError& err, const std::optional<Result>& result);

// Status line, then the JSON record or the printer (only when a result is given).
// Returns `err` so a command can end with it.
CmdError output_command_result(cmdline::Command& cmd, const CmdError& err,
                               const std::optional<Result>& result = std::nullopt,
                               const HumanPrinter& printer = {});

// One "CreateResult" line; `object` (already formatted) may be empty. Returns `err`.
CmdError print_command_result(cmdline::Command& cmd, const CmdError& err, const std::string& object = "");

template <typename... Args>
CmdError print_syntax_error(cmdline::Command& cmd, fmt::format_string<Args...> format, Args&&... args) {
  return print_command_result(cmd, CmdError::status(CODE_SYNTAX, fmt::format(format, std::forward<Args>(args)...)));
}

template <typename... Args>
CmdError print_general_error(cmdline::Command& cmd, fmt::format_string<Args...> format, Args&&... args) {
  return print_command_result(cmd, CmdError::status(CODE_GENERAL, fmt::format(format, std::forward<Args>(args)...)));
}

template <typename... Args>
CmdError print_operation_canceled(cmdline::Command& cmd, fmt::format_string<Args...> format, Args&&... args) {
  return print_command_result(cmd,
                              CmdError::status(CODE_CANCELED, fmt::format(format, std::forward<Args>(args)...)));
}

// A failed object of a partial result; JSON keys are the field names.
struct FailedIdStatus {
  uint32_t id = 0;
  uint32_t error_code = 0;
  std::string error_message;
};
Result to_json(const FailedIdStatus& s);

}  // namespace kavroctl::kvoutput
