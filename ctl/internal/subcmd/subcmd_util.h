// Small builders shared by the verb folders.
#pragma once

#include "internal/app/app.h"
#include "internal/cmdline/command.h"

#include <memory>
#include <string>
#include <vector>

namespace kavroctl::subcmd {

struct CmdText {
  std::string use;
  std::vector<std::string> aliases;
  std::string short_help;
  std::string long_help;
  std::string example;
};

// A verb; with `check` its pre-run hook is the service check.
std::unique_ptr<cmdline::Command> make_verb(App& app, const CmdText& text, bool check);
// A noun whose body is not in this build: it reports code 12 "not implemented".
std::unique_ptr<cmdline::Command> make_noun(const CmdText& text);

}  // namespace kavroctl::subcmd
