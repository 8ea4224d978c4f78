/*
 * Checks the command line from the outside in: which words lead to which command, which flags a
 * command knows, and what a whole run prints, returns and logs. The first tests build the command
 * tree directly and only parse. The others run the tool and compare exit code, standard output,
 * standard error and the log file, whose presence or absence shows how far a run got before it
 * ended. Changing a verb, an alias, a default or an output text means changing the tables here as
 * well.
 */
#include "ctl_test_util.h"
#include "internal/cmdline/help.h"
#include "internal/cmdline/parser.h"

#include <fstream>

namespace kavroctl::testing {
namespace {

// The app holds pointers to the log and the API client beside it, so a copied or moved fixture
// would still point into the old one. Members are destroyed in reverse order: the tree goes first,
// and the log and client outlast the app that points to them.
struct TreeFixture {
  kvlog::Logger log{kvlog::Logger::Options{}};
  // The probe returns a fixed result, so parsing does not depend on which processes run on the
  // machine.
  kvclient::ApiClient api{[] { return kvclient::ProcessProbeResult{true, false}; }};
  App app;
  std::unique_ptr<cmdline::Command> root;
  TreeFixture() {
    app.log = &log;
    app.api = &api;
    root = new_root_cmd(app);
  }
};

// Returns the path as text because the parsed command belongs to a tree that ends with this call.
// The "unknown:" mark makes a failed lookup show the offending word in the test output.
std::string resolve(const std::vector<std::string>& tokens) {
  TreeFixture t;
  auto parsed = cmdline::parse_command_line(*t.root, tokens);
  if (!parsed.unknown_command.empty()) return "unknown:" + parsed.unknown_command;
  return parsed.command->command_path();
}

TEST(CommandTree, EveryVerbNounAndAliasResolves) {
  struct Case {
    std::vector<std::string> verbs;
    std::vector<std::pair<std::vector<std::string>, std::string>> nouns;
  };
  // The first name of a verb is the one expected in the path; the others are aliases. The nouns
  // are listed for each verb because not all verbs take the same ones.
  const std::vector<Case> cases = {
      {{"create", "c", "cre", "crt"},
       {{{"physical_drive", "pd"}, "physical_drive"},
        {{"drive_group", "dg"}, "drive_group"},
        {{"virtual_drive", "vd"}, "virtual_drive"}}},
      {{"icreate", "ic", "icre", "icrt"},
       {{{"physical_drive", "pd"}, "physical_drive"},
        {{"drive_group", "dg"}, "drive_group"},
        {{"virtual_drive", "vd"}, "virtual_drive"}}},
      {{"list", "l", "ls"},
       {{{"nvme_drive", "nd"}, "nvme_drive"},
        {{"physical_drive", "pd"}, "physical_drive"},
        {{"drive_group", "dg"}, "drive_group"},
        {{"virtual_drive", "vd"}, "virtual_drive"},
        {{"event", "ev"}, "event"}}},
      {{"describe", "desc"},
       {{{"drive_group", "dg"}, "drive_group"},
        {{"virtual_drive", "vd"}, "virtual_drive"},
        {{"physical_drive", "pd"}, "physical_drive"},
        {{"config", "conf"}, "config"},
        {{"consistency_check", "cc"}, "consistency_check"}}},
      {{"delete", "d", "del"},
       {{{"drive_group", "dg"}, "drive_group"},
        {{"virtual_drive", "vd"}, "virtual_drive"},
        {{"physical_drive", "pd"}, "physical_drive"},
        {{"config", "conf"}, "config"},
        {{"event", "ev"}, "event"}}},
      {{"edit", "e"},
       {{{"drive_group", "dg"}, "drive_group"},
        {{"physical_drive", "pd"}, "physical_drive"},
        {{"config", "conf"}, "config"}}},
      {{"replace", "rep"}, {{{"physical_drive", "pd"}, "physical_drive"}}},
      {{"update", "u", "up"}, {{{"mount_dependency"}, "mount_dependency"}}},
      {{"restore", "re"}, {{{"config", "conf"}, "config"}}},
      {{"set"}, {{{"consistency_check", "cc"}, "consistency_check"}}},
      {{"start"}, {{{"consistency_check", "cc"}, "consistency_check"}}},
      {{"stop"}, {{{"consistency_check", "cc"}, "consistency_check"}}},
  };
  for (const auto& c : cases) {
    for (const auto& verb : c.verbs) {
      for (const auto& [noun_names, noun] : c.nouns) {
        for (const auto& name : noun_names) {
          // Aliases must resolve to the full names, in any pairing: "ls pd" gives "kavroctl list
          // physical_drive".
          EXPECT_EQ(resolve({verb, name}), "kavroctl " + c.verbs[0] + " " + noun) << verb << " " << name;
        }
      }
    }
  }
  EXPECT_EQ(resolve({"version"}), "kavroctl version");
  // The shell is an argument of the command and not a command below it, so it does not appear in
  // the path.
  EXPECT_EQ(resolve({"completion", "bash"}), "kavroctl completion");
  // Nothing else: the verbs of the help, no more, no less.
  TreeFixture t;
  std::vector<std::string> names;
  // The names are compared as an ordered list, so moving a verb within the tree fails the test
  // just as adding one does. Hidden commands are left out.
  for (const auto& child : t.root->children()) {
    if (!child->hidden) names.push_back(child->name());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"create", "icreate", "list", "version", "describe", "delete", "edit",
                                             "replace", "completion", "update", "restore", "set", "start", "stop"}));
}

TEST(CommandTree, NounFlagsHaveTheirNamesShortFormsAndDefaults) {
  struct Case {
    std::vector<std::string> path;
    std::string name;
    std::string shorthand;
    cmdline::FlagKind kind;
    std::string default_text;
  };
  using K = cmdline::FlagKind;
  // The default is compared as text: -1 for the numeric filters, "[]" for lists. The same short
  // form can mean different flags on different commands, such as -f for dblfwd, force-clean, free
  // and force. The last three rows are global flags, which must be found from a noun as well.
  const std::vector<Case> cases = {
      {{"create", "pd"}, "dblfwd", "f", K::Bool, "false"},
      {{"create", "pd"}, "quiet", "q", K::Bool, "false"},
      {{"create", "pd"}, "size", "s", K::String, ""},
      {{"create", "dg"}, "background-init", "b", K::Bool, "false"},
      {{"create", "dg"}, "force-clean", "f", K::Bool, "false"},
      {{"create", "dg"}, "foreground-init", "z", K::Bool, "false"},
      {{"create", "dg"}, "quiet", "q", K::Bool, "false"},
      {{"create", "vd"}, "force-clean", "f", K::Bool, "false"},
      {{"icreate", "pd"}, "dblfwd", "f", K::Bool, "false"},
      {{"icreate", "pd"}, "numa-node", "n", K::Int32, "-1"},
      {{"list", "nd"}, "numa-node", "n", K::Int32, "-1"},
      {{"list", "pd"}, "dg-id", "d", K::Int32, "-1"},
      {{"list", "pd"}, "numa-node", "n", K::Int32, "-1"},
      {{"list", "pd"}, "free", "f", K::Bool, "false"},
      {{"list", "pd"}, "locating", "l", K::Bool, "false"},
      {{"list", "dg"}, "dg-id", "d", K::StringList, "[]"},
      {{"list", "vd"}, "dg-id", "d", K::StringList, "[]"},
      {{"list", "vd"}, "vd-id", "v", K::StringList, "[]"},
      {{"list", "ev"}, "severity", "s", K::String, ""},
      {{"list", "ev"}, "start-time", "", K::String, ""},
      {{"list", "ev"}, "end-time", "", K::String, ""},
      {{"list", "ev"}, "output", "o", K::String, ""},
      {{"delete", "vd"}, "force", "f", K::Bool, "false"},
      {{"delete", "ev"}, "date", "d", K::String, ""},
      {{"delete", "ev"}, "entries", "e", K::Int32, "-1"},
      {{"restore", "conf"}, "auto", "a", K::Bool, "false"},
      {{"start", "cc"}, "policy", "p", K::String, ""},
      {{"list", "pd"}, "verbosity", "", K::Bool, "false"},
      {{"list", "pd"}, "format", "", K::String, "default"},
      {{"list", "pd"}, "daemon-port", "", K::Int32, "50056"},
  };
  for (const auto& c : cases) {
    // A new tree for each row, so that nothing one parse leaves in the flags can reach the next.
    TreeFixture t;
    auto parsed = cmdline::parse_command_line(*t.root, c.path);
    cmdline::Flag* f = parsed.command->find_flag(c.name);
    // Has to end the test on a null pointer, because the lines below read through it.
    ASSERT_NE(f, nullptr) << c.path[0] << " " << c.path[1] << " --" << c.name;
    EXPECT_EQ(f->shorthand, c.shorthand) << c.name;
    EXPECT_EQ(f->kind, c.kind) << c.name;
    EXPECT_EQ(f->default_text, c.default_text) << c.name;
  }
  // The hidden size flag is not in the help.
  TreeFixture t;
  auto parsed = cmdline::parse_command_line(*t.root, {"create", "pd"});
  // The table above shows that the flag exists; only the help must leave it out.
  EXPECT_EQ(cmdline::help_text(*parsed.command).find("--size"), std::string::npos);
}

class CommandLineTest : public CtlTest {};

TEST_F(CommandLineTest, NoArgumentPrintsTheRootHelp) {
  RunOutput r = run({});
  EXPECT_EQ(r.code, 0);
  // Searching backwards from position 0 can match only at the start, so a result of 0 means that
  // the text begins with these words. The tests below use the same form where the rest of the text
  // is left open.
  EXPECT_EQ(r.out.rfind("Welcome to Stellamarch Management Tool\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("Available Commands:"), std::string::npos);
}

TEST_F(CommandLineTest, UnknownVerbIsASyntaxErrorWithUsage) {
  // Verbs are matched by case, and there is no "help" verb. Unknown flags in the verb's place are
  // reported as unknown commands too, not as unknown flags.
  for (const std::string word : {"bogus", "LIST", "help", "-x", "--daemon"}) {
    RunOutput r = run({word, "pd"});
    EXPECT_EQ(r.code, 3) << word;
    // The message goes to standard output and the usage to standard error.
    EXPECT_EQ(r.out, "Unknown command " + word + "\n");
    EXPECT_EQ(r.err.rfind("Usage:\n  kavroctl [flags]\n  kavroctl [command]\n", 0), 0u) << r.err;
  }
  // A line that names no command ends before anything is logged, so not even the file is created.
  EXPECT_FALSE(std::filesystem::exists(log_file()));
}

TEST_F(CommandLineTest, UnknownNounIsASyntaxErrorWithTheVerbsUsage) {
  RunOutput r = run({"ls", "drives"});
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.out, "Unknown command drives\n");
  // The usage shown is that of the verb, the last command that was recognized, and not that of the
  // root.
  EXPECT_EQ(r.err.rfind("Usage:\n  kavroctl list [command]\n", 0), 0u) << r.err;
}

TEST_F(CommandLineTest, VerbWithoutNounPrintsItsHelp) {
  RunOutput r = run({"create"});
  EXPECT_EQ(r.code, 0);
  // A verb alone is a request for help and not an error: the text goes to standard output and the
  // code is 0.
  EXPECT_EQ(r.out.rfind("Create a RAID component.\n\nUsage:\n  kavroctl create [command]\n", 0), 0u) << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(std::filesystem::exists(log_file()));
}

TEST_F(CommandLineTest, GlobalFlagsWorkAnywhereOnTheLine) {
  // The flag stands before the verb, between verb and noun, after the noun, and joined by "=". In
  // the last line --verbosity comes right before the verb and, being a switch, must not take "ls"
  // as its value.
  const std::vector<std::vector<std::string>> lines = {
      {"--format", "json", "list", "pd"},    {"list", "--format", "json", "pd"},
      {"list", "pd", "--format", "json"},    {"list", "pd", "--format=json"},
      {"--verbosity", "ls", "pd", "--format", "json", "--daemon-port", "50057"},
  };
  const std::string record =
      "{\n"
      "    \"ErrorCode\": 9,\n"
      "    \"ErrorMessage\": \"KAVRO service is not running\",\n"
      "    \"Result\": null\n"
      "}\n";
  for (const auto& line : lines) {
    RunOutput r = run(line);
    EXPECT_EQ(r.code, 9) << line[0] << " " << line[1];
    // The title uses the full names even where the line said "ls pd".
    EXPECT_EQ(r.err, "List physical drive failed: KAVRO service is not running\n");
    EXPECT_EQ(r.out, record);
  }
}

TEST_F(CommandLineTest, NonNumericIntegerFlagIsASyntaxErrorBeforeTheServiceCheck) {
  RunOutput r = run({"icreate", "pd", "--numa-node", "abc"});
  // A run that reached the service check would end with 9, as in the test before; 3 shows that the
  // flag was refused earlier.
  EXPECT_EQ(r.code, 3);
  // The message names the flag in both forms, although only the long one was typed.
  EXPECT_EQ(r.err.rfind("Icreate physical drive failed: invalid argument \"abc\" for \"-n, --numa-node\" flag\n"
                        "Usage:\n  kavroctl icreate physical_drive [flags]\n",
                        0),
            0u)
      << r.err;
  EXPECT_FALSE(std::filesystem::exists(log_file()));
}

TEST_F(CommandLineTest, UnknownFlagIsASyntaxError) {
  RunOutput r = run({"list", "pd", "--bogus"});
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.err.rfind("List physical drive failed: unknown flag: --bogus\nUsage:", 0), 0u) << r.err;
}

TEST_F(CommandLineTest, InvalidDaemonPortEndsWithOneAndIsLogged) {
  // All three are valid integers, so flag parsing accepts them and the port check refuses them:
  // ports run from 1 to 65535. "-1" has to be taken as the flag's value and not as another flag.
  for (const std::string port : {"0", "70000", "-1"}) {
    RunOutput r = run({"list", "pd", "--daemon-port", port});
    EXPECT_EQ(r.code, 1) << port;
    EXPECT_EQ(r.err, "List physical drive failed: Invalid KAVRO daemon port\n");
    EXPECT_EQ(r.out, "");
  }
  std::ifstream in(log_file());
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    ++lines;
    EXPECT_NE(line.find("] [INFO] kavroctl["), std::string::npos) << line;
  }
  // One line for each of the three runs: the port is judged after the command line has been
  // logged.
  EXPECT_EQ(lines, 3);
}

TEST_F(CommandLineTest, EachRunPastFlagParsingLogsItsCommandLineOnce) {
  run({"list", "pd"});
  run({"ls", "dg", "--verbosity"});
  // This run and the next fail while the line is being parsed, so four runs leave only two log
  // lines.
  run({"bogus"});
  run({"list", "pd", "--bogus"});
  std::ifstream in(log_file());
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 2u);
  // Only the end of a line is compared; what the logger puts before it is not fixed here. The size
  // test has to come first, since the unsigned subtraction would wrap round for a line shorter
  // than the tail.
  auto ends_with = [](const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
  };
  EXPECT_TRUE(ends_with(lines[0], "] kavroctl list pd")) << lines[0];
  // The command is logged as typed, with its aliases, and not in its resolved form.
  EXPECT_TRUE(ends_with(lines[1], "] kavroctl ls dg --verbosity")) << lines[1];
}

TEST_F(CommandLineTest, CompletionNeedsExactlyOneKnownShell) {
  // No shell, an unknown shell and one too many. All three end with 2 and print nothing, so
  // nothing that is not a script reaches a shell that reads the output.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"completion"}, {"completion", "tcsh"}, {"completion", "bash", "zsh"}}) {
    RunOutput r = run(args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
  for (const std::string shell : {"bash", "zsh", "fish"}) {
    RunOutput r = run({"completion", shell});
    EXPECT_EQ(r.code, 0);
    // The script has to call the tool back with this word to get its candidates; the next test
    // makes such requests directly.
    EXPECT_NE(r.out.find("__complete"), std::string::npos) << shell;
    EXPECT_NE(r.out.find("kavroctl"), std::string::npos) << shell;
  }
}

TEST_F(CommandLineTest, CompletionRequestsOfferVerbsNounsAndFlags) {
  // The last word is the one being completed. Each candidate is on its own line, with a tab before
  // its description, and the answer ends with a colon and the directive number.
  RunOutput verbs = run({"__complete", "l"});
  EXPECT_EQ(verbs.out, "list\tList RAID component\n:4\n");
  // The flag and its value have to be passed over to see that "d" stands in the noun's place. The
  // full name is offered, not the alias.
  RunOutput nouns = run({"__complete", "ls", "--format", "json", "d"});
  EXPECT_EQ(nouns.out, "drive_group\tList drive groups\n:4\n");
  RunOutput flags = run({"__complete", "delete", "ev", "--e"});
  EXPECT_EQ(flags.out, "--entries\tKeep the latest number of entries.\n:4\n");
  // The word after --output is its value, for which there are no candidates; the directive differs
  // from that of the other answers.
  RunOutput value = run({"__complete", "list", "ev", "--output", ""});
  EXPECT_EQ(value.out, ":0\n");
  RunOutput shells = run({"__complete", "completion", "z"});
  EXPECT_EQ(shells.out, "zsh\n:4\n");
  // Completion runs at a key press and must not fill the log.
  EXPECT_FALSE(std::filesystem::exists(log_file()));
}

TEST_F(CommandLineTest, BashCompletionScriptParses) {
  RunOutput r = run({"completion", "bash"});
  auto script = root_.path() / "kavroctl.bash";
  std::ofstream(script) << r.out;
  // With -n bash reads the script and checks its syntax without running any of it. The quotes keep
  // a path with spaces in one piece.
  std::string cmd = "bash -n '" + script.string() + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}

}  // namespace
}  // namespace kavroctl::testing
