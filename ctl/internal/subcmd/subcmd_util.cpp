/*
 * Builds the common parts of verb and noun commands from one CmdText, and reads the md
 * configuration for commands that need it.
 */
#include "internal/subcmd/subcmd_util.h"

#include "internal/kvoutput/output.h"
#include "internal/mdutil/md_config.h"

namespace kavroctl::subcmd {

namespace {

void apply(cmdline::Command& cmd, const CmdText& text) {
  cmd.aliases = text.aliases;
  cmd.short_help = text.short_help;
  cmd.long_help = text.long_help;
  cmd.example = text.example;
}

}  // namespace

::kvapi::KavroAPI::Stub& api(App& app) { return *app.api->get_api_client(); }

common::Parsed<::kvapi::MDConfig> load_md(App& app) {
  // The lock lives until the function returns, so it covers the whole read; as an unnamed
  // temporary it would be released before the load starts.
  mdutil::MdLock lock(app.host());
  return mdutil::load_md_config(app.host());
}

std::unique_ptr<cmdline::Command> make_verb(App& app, const CmdText& text, bool check) {
  auto cmd = std::make_unique<cmdline::Command>(text.use);
  apply(*cmd, text);
  if (check) cmd->persistent_pre_run = app.common_check();
  return cmd;
}

std::unique_ptr<cmdline::Command> make_noun(const CmdText& text) {
  auto cmd = std::make_unique<cmdline::Command>(text.use);
  apply(*cmd, text);
  cmd->run = [](cmdline::Command& c, const std::vector<std::string>&) {
    return kvoutput::output_command_result(c, CmdError::status(12, "not implemented"));
  };
  return cmd;
}

}  // namespace kavroctl::subcmd
