/*
 * Builds the completion command, which prints a shell completion script for bash, zsh or fish. The
 * argument check accepts exactly one of these three names, and the run step relies on that when it
 * reads the first argument. Tab completion offers the same three names, so the check and the
 * candidate list have to change together.
 */
#include "internal/cmdline/completion.h"
#include "internal/subcmd/subcmd_util.h"
#include "internal/subcmd/verbs.h"

#include <ostream>

namespace kavroctl::subcmd {

std::unique_ptr<cmdline::Command> new_completion_cmd(App&) {
  auto cmd = std::make_unique<cmdline::Command>("completion [bash|zsh|fish]");
  cmd->short_help = "Generate completion script";
  cmd->long_help =
      "To load completions:\n"
      "\n"
      "Bash:\n"
      "\n"
      "  $ source <(kavroctl completion bash)\n"
      "\n"
      "  # To load completions for each session, execute once:\n"
      "  # Linux:\n"
      "  $ kavroctl completion bash > /etc/bash_completion.d/kavroctl\n"
      "\n"
      "Zsh:\n"
      "\n"
      "  # If shell completion is not already enabled in your environment,\n"
      "  # you will need to enable it.  You can execute the following once:\n"
      "  $ echo \"autoload -U compinit; compinit\" >> ~/.zshrc\n"
      "\n"
      "  # To load completions in the current shell:\n"
      "  $ source <(kavroctl completion zsh)\n"
      "\n"
      "  # To load completions for each session, execute once:\n"
      "  $ kavroctl completion zsh > \"${fpath[1]}/_kavroctl\"\n"
      "\n"
      "  # You will need to start a new shell for this setup to take effect.\n"
      "\n"
      "Fish:\n"
      "\n"
      "  $ kavroctl completion fish | source\n"
      "\n"
      "  # To load completions for each session, execute once:\n"
      "  $ kavroctl completion fish > ~/.config/fish/completions/kavroctl.fish\n";
  cmd->disable_flags_in_use_line = true;
  // Returns the error text; an empty string means the arguments are accepted. The count is tested
  // first because args[0] does not exist when nothing was given.
  cmd->args_check = [](const std::vector<std::string>& args) -> std::string {
    if (args.size() != 1) return "accepts 1 arg(s), received " + std::to_string(args.size());
    if (args[0] != "bash" && args[0] != "zsh" && args[0] != "fish") {
      return "invalid argument \"" + args[0] + "\" for \"kavroctl completion\"";
    }
    return "";
  };
  cmd->complete = [](cmdline::Command&, const std::vector<std::string>& args, const std::string& typed) {
    cmdline::Completion c;
    c.directive = cmdline::COMP_NO_FILE;
    // Only the first position has candidates; once a shell is given the list stays empty.
    if (args.empty()) {
      for (const char* shell : {"bash", "zsh", "fish"}) {
        // rfind from position 0 finds the typed text only at the start, so "z" keeps zsh alone and
        // an empty text keeps all three.
        if (std::string(shell).rfind(typed, 0) == 0) c.candidates.push_back(shell);
      }
    }
    return c;
  };
  cmd->run = [](cmdline::Command& c, const std::vector<std::string>& args) {
    c.out() << cmdline::completion_script(args[0], c.root().name());
    return CmdError();
  };
  return cmd;
}

}  // namespace kavroctl::subcmd
