// Shell completion. The scripts ask the program itself: "kavroctl __complete"
// followed by the words typed so far and the word being typed prints one candidate
// a line ("value" or "value<TAB>description") and then ":" and the directive.
// The candidates come from the tree (verbs, nouns, flags) and from the completer
// of the command for its arguments.
#pragma once

#include "internal/cmdline/command.h"

#include <functional>
#include <string>
#include <vector>

namespace kavroctl::cmdline {

inline constexpr const char* COMPLETE_REQUEST_CMD = "__complete";

// Before the argument completer of the command runs, the flags typed so far are
// read into the tree and `prepare` (when given) sees the command, so a completer
// that asks the service asks it where --daemon-port says. A `prepare` that
// returns false stops the argument completion: no candidates, no file names.
using CompletionPrepare = std::function<bool(Command&)>;
Completion complete_request(Command& root, const std::vector<std::string>& words,
                            const CompletionPrepare& prepare = {});
std::string format_completion(const Completion& completion);

// The script for "bash", "zsh" or "fish"; empty for another shell.
std::string completion_script(const std::string& shell, const std::string& program);

}  // namespace kavroctl::cmdline
