/*
 * Drives one command from tokens to exit code. Parsing fills the flags in the tree, then each
 * stage may end the run before the next: parse failures first, then help, the argument check and
 * the hooks. Errors of handlers and hooks pass through finish, while help and a rejected argument
 * check return directly.
 */
#include "internal/cmdline/executor.h"

#include "internal/cmdline/help.h"

#include <ostream>

namespace kavroctl::cmdline {

namespace {

uint32_t finish(Command& cmd, const CmdError& err) {
  uint32_t code = err.code();
  if (code == 3) cmd.err() << usage_text(cmd);
  return code;
}

}  // namespace

uint32_t execute(Command& root, const std::vector<std::string>& tokens, const ExecuteHandlers& handlers) {
  ParseResult parsed = parse_command_line(root, tokens);
  Command& cmd = *parsed.command;

  if (!parsed.unknown_command.empty()) {
    CmdError err = handlers.unknown_command
                       ? handlers.unknown_command(cmd, parsed.unknown_command)
                       : CmdError::status(3, "unknown command \"" + parsed.unknown_command + "\"");
    return finish(cmd, err);
  }
  if (!parsed.flag_error.empty()) {
    CmdError err = handlers.flag_error ? handlers.flag_error(cmd, parsed) : CmdError::status(3, parsed.flag_error);
    return finish(cmd, err);
  }
  // A parent below the root shows help even if it has a run hook. Past this test cmd.run is known
  // to be set.
  if (parsed.help || (cmd.parent() != nullptr && cmd.has_children()) || !cmd.runnable()) {
    cmd.out() << help_text(cmd);
    return 0;
  }
  if (cmd.args_check) {
    std::string why = cmd.args_check(parsed.args);
    if (!why.empty()) return 2;
  }

  CmdError err;
  // The hook may belong to an ancestor but receives the command being run, so it sees that
  // command's flags.
  for (Command* c = &cmd; c != nullptr; c = c->parent()) {
    if (c->persistent_pre_run) {
      err = c->persistent_pre_run(cmd, parsed.args);
      break;
    }
  }
  if (err.ok() && cmd.pre_run) err = cmd.pre_run(cmd, parsed.args);
  if (err.ok()) err = cmd.run(cmd, parsed.args);
  if (err.ok()) {
    for (Command* c = &cmd; c != nullptr; c = c->parent()) {
      if (c->persistent_post_run) {
        err = c->persistent_post_run(cmd, parsed.args);
        break;
      }
    }
  }
  return finish(cmd, err);
}

}  // namespace kavroctl::cmdline
