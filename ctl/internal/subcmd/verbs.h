// The verbs of kavroctl, each with its nouns, aliases and flags. One builder a
// verb; each lives in the verb's own folder.
#pragma once

#include "internal/app/app.h"
#include "internal/cmdline/command.h"

#include <memory>

namespace kavroctl::subcmd {

std::unique_ptr<cmdline::Command> new_create_cmd(App& app);
std::unique_ptr<cmdline::Command> new_icreate_cmd(App& app);
std::unique_ptr<cmdline::Command> new_list_cmd(App& app);
std::unique_ptr<cmdline::Command> new_version_cmd(App& app);
std::unique_ptr<cmdline::Command> new_describe_cmd(App& app);
std::unique_ptr<cmdline::Command> new_delete_cmd(App& app);
std::unique_ptr<cmdline::Command> new_edit_cmd(App& app);
std::unique_ptr<cmdline::Command> new_replace_cmd(App& app);
std::unique_ptr<cmdline::Command> new_completion_cmd(App& app);
std::unique_ptr<cmdline::Command> new_update_cmd(App& app);
std::unique_ptr<cmdline::Command> new_restore_cmd(App& app);
std::unique_ptr<cmdline::Command> new_set_cmd(App& app);
std::unique_ptr<cmdline::Command> new_start_cmd(App& app);
std::unique_ptr<cmdline::Command> new_stop_cmd(App& app);

}  // namespace kavroctl::subcmd
