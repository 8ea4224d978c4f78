/*
 * Runs one command line from the argument vector to an exit status. run_kavroctl puts a logger and
 * an API client on its own stack, hands pointers to them to an App, and builds a command tree
 * whose hooks and handlers hold that App by reference, so the App has to outlive the tree. The
 * first word is checked before the flag parser sees the line. The root's pre-run hook then applies
 * the global flags to the logger and the client, and its post-run hook closes the client.
 */
#include "main/kavroctl_main.h"

#include "internal/cmdline/completion.h"
#include "internal/cmdline/executor.h"
#include "internal/cmdline/help.h"
#include "internal/kvoutput/output.h"
#include "internal/subcmd/verbs.h"
#include "internal/windowslib/console_start.h"
#include "pkg/common/install_paths.h"

#include <ostream>

#ifndef KAVROCTL_VERSION
#define KAVROCTL_VERSION "0.0.0"
#endif
#ifndef KAVROCTL_BUILD_MODE
#define KAVROCTL_BUILD_MODE "release"
#endif

namespace kavroctl {

namespace {

const char* ROOT_LONG_HELP =
    "Welcome to Stellamarch Management Tool\n"
    "Example of creating a RAID5 virtual drive from 3 NVMe drive:\n"
    "  # Create physical drives from each NVMe drive\n"
    "  kavroctl icreate pd\n"
    "  # Create a RAID5 drive group\n"
    "  kavroctl create dg RAID5 0-2\n"
    "  # Create a virtual drive on the drive group\n"
    "  kavroctl create vd 0\n"
    "  # List virtual drives to find the device path\n"
    "  kavroctl list vd";

// A console window closes with the program that the desktop started, so the
// text stays on screen a moment before the program ends.
const char* DESKTOP_START_TEXT = "This is a command line tool.\n\nYou need to open cmd.exe and run it from there.\n";
constexpr std::chrono::seconds DESKTOP_START_WAIT{5};

// Applies the global flags before a verb does its work. The line is logged before the port is
// checked, so a command refused for its port still leaves a record.
CmdError root_pre_run(App& app, cmdline::Command& cmd) {
  if (cmd.get_bool("verbosity")) {
    app.log->set_levels(spdlog::level::debug, spdlog::level::debug);
  } else {
    // Without the flag, a debug build still keeps the second of the two levels at debug; other
    // builds use info for both.
    app.log->set_levels(spdlog::level::info, app.build_mode == "debug" ? spdlog::level::debug : spdlog::level::info);
  }
  std::string line;
  // Joins with single spaces and adds no quotes, so an argument that contains spaces can't be told
  // apart in the log.
  for (size_t i = 0; i < app.argv.size(); ++i) line += (i > 0 ? " " : "") + app.argv[i];
  app.log->file_info(line);
  if (!app.api->set_port(cmd.get_int32("daemon-port"))) {
    kvoutput::print_command_result(cmd, kvoutput::general_error("Invalid KAVRO daemon port"));
    return CmdError::status(1, "Invalid KAVRO daemon port");
  }
  return {};
}

// The parser's message for an integer flag of this command keeps only its part
// before the colon: the value and the flag, without the number parser's words.
CmdError flag_parse_error(cmdline::Command& cmd, const cmdline::ParseResult& parsed) {
  std::string text = parsed.flag_error;
  // Only a number error on a flag of the command itself is shortened; an error on a global flag
  // keeps the full text. Where the text has no colon, find gives npos and substr keeps all of it.
  if (parsed.number_error && parsed.failed_flag != nullptr && cmd.is_local_flag(parsed.failed_flag)) {
    text = text.substr(0, text.find(':'));
  }
  return kvoutput::output_command_result(cmd, CmdError::status(kvoutput::CODE_SYNTAX, text));
}

// Tells check_first_arg whether a token is a persistent root flag and whether the next word
// belongs to it. "--format" sets takes_value, while "--format=json" carries its value and
// "--verbosity" is a bool, so neither claims the next word.
bool is_global_flag_token(cmdline::Command& root, const std::string& t, bool& takes_value) {
  takes_value = false;
  if (t.rfind("--", 0) != 0) return false;
  std::string name = t.substr(2);
  auto eq = name.find('=');
  bool has_value = eq != std::string::npos;
  if (has_value) name = name.substr(0, eq);
  cmdline::Flag* f = nullptr;
  for (const auto& own : root.own_flags()) {
    if (own->persistent && own->name == name) f = own.get();
  }
  if (f == nullptr) return false;
  takes_value = !has_value && f->kind != cmdline::FlagKind::Bool;
  return true;
}

}  // namespace

std::unique_ptr<cmdline::Command> new_root_cmd(App& app) {
  auto root = std::make_unique<cmdline::Command>("kavroctl");
  root->long_help = ROOT_LONG_HELP;
  root->add_persistent_bool("verbosity", false, "output verbosity");
  root->add_persistent_string("format", "default", "output format <default|json>");
  root->add_persistent_int32("daemon-port", kvclient::DEFAULT_DAEMON_PORT, "KAVRO Daemon Port");
  root->persistent_pre_run = [&app](cmdline::Command& cmd, const std::vector<std::string>&) {
    return root_pre_run(app, cmd);
  };
  root->run = [](cmdline::Command& cmd, const std::vector<std::string>&) {
    cmd.out() << cmdline::help_text(cmd);
    return CmdError();
  };
  root->persistent_post_run = [&app](cmdline::Command&, const std::vector<std::string>&) {
    app.api->close();
    return CmdError();
  };

  root->add(subcmd::new_create_cmd(app));
  root->add(subcmd::new_icreate_cmd(app));
  root->add(subcmd::new_list_cmd(app));
  root->add(subcmd::new_version_cmd(app));
  root->add(subcmd::new_describe_cmd(app));
  root->add(subcmd::new_delete_cmd(app));
  root->add(subcmd::new_edit_cmd(app));
  root->add(subcmd::new_replace_cmd(app));
  root->add(subcmd::new_completion_cmd(app));
  root->add(subcmd::new_update_cmd(app));
  root->add(subcmd::new_restore_cmd(app));
  root->add(subcmd::new_set_cmd(app));
  root->add(subcmd::new_start_cmd(app));
  root->add(subcmd::new_stop_cmd(app));

  // Asked by the completion scripts; it runs no hook and logs nothing.
  auto complete = std::make_unique<cmdline::Command>(cmdline::COMPLETE_REQUEST_CMD);
  complete->hidden = true;
  // The words to complete may hold half-typed flags such as "--form"; they have to reach
  // complete_request as they are instead of failing in the parser.
  complete->disable_flag_parsing = true;
  // Stands in for the root hook, which would log the request and set the port from this command
  // instead of from the line being typed.
  complete->persistent_pre_run = [](cmdline::Command&, const std::vector<std::string>&) { return CmdError(); };
  complete->run = [&app](cmdline::Command& cmd, const std::vector<std::string>& args) {
    // The candidates that come from the service come from the one the command
    // line names; an invalid port names none.
    auto dial_typed_port = [&app](cmdline::Command& typed) {
      return app.api->set_port(typed.get_int32("daemon-port"));
    };
    cmd.out() << cmdline::format_completion(cmdline::complete_request(cmd.root(), args, dial_typed_port));
    return CmdError();
  };
  root->add(std::move(complete));
  return root;
}

bool check_first_arg(cmdline::Command& root, const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    bool takes_value = false;
    if (is_global_flag_token(root, args[i], takes_value)) {
      // In "--format json list", this steps over "json" so that "list" is the word looked up. When
      // the flag is the last word, the index passes the end, the loop stops and the missing value
      // is left to the parser.
      if (takes_value) ++i;
      continue;
    }
    if (root.find_child(args[i]) != nullptr) return true;
    root.out() << "Unknown command " << args[i] << "\n";
    root.err() << cmdline::usage_text(root);
    return false;
  }
  return true;
}

int run_kavroctl(const std::vector<std::string>& argv, const RunOptions& options) {
  kvlog::Logger::Options log_options;
  // The error stream is also the log console. The caller must set both `out` and `err`, since they
  // are dereferenced below without a check.
  log_options.console = options.io.err;
  log_options.file = common::log_dir() / "kavroctl.log";
  kvlog::Logger log(log_options);
  kvclient::ApiClient api(options.probe);

  App app;
  app.log = &log;
  app.api = &api;
  app.run_program = options.run_program;
  app.build_mode = options.build_mode.empty() ? KAVROCTL_BUILD_MODE : options.build_mode;
  app.client_version =
      options.client_version.empty() ? std::string("Stellamarch ") + KAVROCTL_VERSION : options.client_version;
  app.argv = argv;
  app.host_root = options.host_root;
  // Assigned only when given, so that an empty function doesn't overwrite the App's own pacer.
  if (options.dot_pacer) app.dot_pacer = options.dot_pacer;

  // Declared after the logger, the client and the App, so it is destroyed before them and its
  // captured references stay valid.
  auto root = new_root_cmd(app);
  root->set_io(options.io);
  // Drops the program path. An empty argv takes the end() branch, because begin() + 1 would be out
  // of range there.
  std::vector<std::string> args(argv.size() > 1 ? argv.begin() + 1 : argv.end(), argv.end());
  // Comes before the desktop check, so an unknown first word ends with the syntax status however
  // the program was started.
  if (!check_first_arg(*root, args)) {
    log.free();
    return static_cast<int>(kvoutput::CODE_SYNTAX);
  }

  if (windowslib::started_from_desktop()) {
    *options.io.err << DESKTOP_START_TEXT;
    // Without the flush, the text could sit in the stream's buffer while the program waits and the
    // window is open.
    options.io.err->flush();
    options.sleep(DESKTOP_START_WAIT);
    log.free();
    return 1;
  }

  cmdline::ExecuteHandlers handlers;
  handlers.flag_error = flag_parse_error;
  // check_first_arg has already refused an unknown first word, so this serves words further along
  // the line, such as one after a verb.
  handlers.unknown_command = [](cmdline::Command& cmd, const std::string& word) {
    cmd.out() << "Unknown command " << word << "\n";
    return CmdError::status(kvoutput::CODE_SYNTAX, "Unknown command " + word);
  };
  uint32_t code = cmdline::execute(*root, args, handlers);
  // The function returns instead of ending the process, so buffered output is pushed out here for
  // callers that go on running.
  options.io.out->flush();
  options.io.err->flush();
  return static_cast<int>(code);
}

}  // namespace kavroctl
