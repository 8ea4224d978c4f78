// Status errors of the tool. The message is always built from a literal format, so
// text from the service, a file or the user is only ever an argument of it.
#pragma once

#include "internal/cmdline/cmd_error.h"
#include "internal/kvoutput/status_codes.h"

#include <fmt/format.h>

#include <string>

namespace kavroctl::kvoutput {

template <typename... Args>
CmdError syntax_error(fmt::format_string<Args...> format, Args&&... args) {
  return CmdError::status(CODE_SYNTAX, fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
CmdError general_error(fmt::format_string<Args...> format, Args&&... args) {
  return CmdError::status(CODE_GENERAL, fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
CmdError non_exist_error(fmt::format_string<Args...> format, Args&&... args) {
  return CmdError::status(CODE_NOT_FOUND, fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
CmdError command_partial_error(fmt::format_string<Args...> format, Args&&... args) {
  return CmdError::status(CODE_PARTIAL, fmt::format(format, std::forward<Args>(args)...));
}

// The code and message of an error: 0 and "" for none, the status code and message,
// or 2 and the text of a plain error.
struct CodeMessage {
  uint32_t code = 0;
  std::string message;
};
inline CodeMessage extract_code_message(const CmdError& err) { return {err.code(), err.message()}; }

}  // namespace kavroctl::kvoutput
