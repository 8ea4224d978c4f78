// The command tree of kavroctl: a root with one child per verb, each verb with one
// child per noun. A Command owns its children and its flags; persistent flags of a
// command are valid on every command below it. The tree is built anew for every
// run, so flag values live exactly one run. Hooks return CmdError and print their
// own status lines; the executor (see executor.h) only maps codes to the exit
// status and prints the usage for code 3.
#pragma once

#include "internal/cmdline/cmd_error.h"

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

namespace kavroctl::cmdline {

// Streams of one run. `out` may be replaced during a run (an output file).
struct Io {
  std::istream* in = nullptr;
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;
};

enum class FlagKind { Bool, Int32, String, StringList };

struct Flag {
  std::string name;
  std::string shorthand;  // empty or one character
  FlagKind kind = FlagKind::Bool;
  std::string help;
  bool hidden = false;
  bool persistent = false;

  bool bool_value = false;
  int32_t int_value = 0;
  std::string string_value;
  std::vector<std::string> list_value;
  std::string default_text;  // as the help shows it
  bool changed = false;

  std::string type_name() const;  // "", "int32", "string", "strings"
};

// What the shell should do besides offering the candidates.
enum CompDirective : int {
  COMP_DEFAULT = 0,
  COMP_NO_SPACE = 2,
  COMP_NO_FILE = 4,
};

struct Completion {
  std::vector<std::string> candidates;  // "value" or "value\tdescription"
  int directive = COMP_DEFAULT;
};

class Command;
using Hook = std::function<CmdError(Command&, const std::vector<std::string>&)>;
// The parser's own argument check; an error text is a plain error (exit 2, nothing printed).
using ArgsCheck = std::function<std::string(const std::vector<std::string>&)>;
using Completer = std::function<Completion(Command&, const std::vector<std::string>& args,
                                           const std::string& typed)>;

class Command {
 public:
  explicit Command(std::string use) : use(std::move(use)) {}
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  std::string use;  // first word is the name: "drive_group <Mode> <PD_ID>..."
  std::vector<std::string> aliases;
  std::string short_help;
  std::string long_help;
  std::string example;
  bool hidden = false;
  bool disable_flags_in_use_line = false;
  // Every token after the command name is a positional argument.
  bool disable_flag_parsing = false;

  // Runs for this command and every command below it; the nearest one wins.
  Hook persistent_pre_run;
  // The command's own argument checks, then its body.
  Hook pre_run;
  Hook run;
  // Runs after a successful run step; the nearest one wins.
  Hook persistent_post_run;
  ArgsCheck args_check;
  Completer complete;

  Command& add(std::unique_ptr<Command> child);
  const std::vector<std::unique_ptr<Command>>& children() const { return children_; }
  Command* parent() const { return parent_; }
  Command& root();
  Command* find_child(const std::string& name_or_alias) const;
  bool has_children() const { return !children_.empty(); }
  bool runnable() const { return static_cast<bool>(run); }

  std::string name() const;
  // "kavroctl create physical_drive"
  std::string command_path() const;

  // Local flags.
  Flag& add_bool(const std::string& name, const std::string& shorthand, bool def, const std::string& help);
  Flag& add_int32(const std::string& name, const std::string& shorthand, int32_t def, const std::string& help);
  Flag& add_string(const std::string& name, const std::string& shorthand, const std::string& def,
                   const std::string& help);
  Flag& add_string_list(const std::string& name, const std::string& shorthand, const std::string& help);
  // Persistent flags, valid on this command and every command below it.
  Flag& add_persistent_bool(const std::string& name, bool def, const std::string& help);
  Flag& add_persistent_int32(const std::string& name, int32_t def, const std::string& help);
  Flag& add_persistent_string(const std::string& name, const std::string& def, const std::string& help);

  const std::vector<std::unique_ptr<Flag>>& own_flags() const { return flags_; }
  // Flags valid on this command: its own (local and persistent) and the persistent
  // flags of its ancestors.
  Flag* find_flag(const std::string& name);
  Flag* find_shorthand(char c);
  // The persistent flags of the ancestors that are valid here.
  std::vector<Flag*> inherited_flags() const;
  bool is_local_flag(const Flag* flag) const;

  // Typed flag access; a name that is not valid here is a programming error and
  // yields the zero value.
  bool get_bool(const std::string& name);
  int32_t get_int32(const std::string& name);
  std::string get_string(const std::string& name);
  std::vector<std::string> get_string_list(const std::string& name);
  bool changed(const std::string& name);

  // Streams of the run, held by the root.
  Io& io();
  std::istream& in() { return *io().in; }
  std::ostream& out() { return *io().out; }
  std::ostream& err() { return *io().err; }
  void set_io(const Io& io) { io_ = io; }

 private:
  Flag& add_flag(std::unique_ptr<Flag> flag);

  std::vector<std::unique_ptr<Command>> children_;
  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Flag>> flags_;
  Io io_;
};

}  // namespace kavroctl::cmdline
