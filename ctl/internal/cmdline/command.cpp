/*
 * Builds a tree of commands and answers lookups in it. Each command owns its children and flags,
 * and a raw parent pointer links it upward; that link carries the flag lookups, the full path and
 * the streams. A flag is registered with its default as its current value, so the typed getters
 * work before anything is parsed. Lookups take the command's own flags first, then the persistent
 * flags of its ancestors, so children must be attached before inherited flags can be found.
 */
#include "internal/cmdline/command.h"

namespace kavroctl::cmdline {

std::string Flag::type_name() const {
  switch (kind) {
    case FlagKind::Bool:
      return "";
    case FlagKind::Int32:
      return "int32";
    case FlagKind::String:
      return "string";
    case FlagKind::StringList:
      return "strings";
  }
  // Reached only by a value outside the enumerators.
  return "";
}

// Takes ownership of the child. The reference returned stays valid as more children are added,
// since the vector holds pointers; the child's link back needs this command to stay at its
// address.
Command& Command::add(std::unique_ptr<Command> child) {
  child->parent_ = this;
  children_.push_back(std::move(child));
  return *children_.back();
}

Command& Command::root() {
  Command* c = this;
  while (c->parent_ != nullptr) c = c->parent_;
  return *c;
}

Command* Command::find_child(const std::string& name_or_alias) const {
  for (const auto& child : children_) {
    if (child->name() == name_or_alias) return child.get();
  }
  // Aliases get a second pass so that a real name wins over an alias of a sibling added earlier.
  for (const auto& child : children_) {
    for (const auto& alias : child->aliases) {
      if (alias == name_or_alias) return child.get();
    }
  }
  return nullptr;
}

std::string Command::name() const {
  // The name is the first word of the usage text: "show ID" gives "show", and a text without a
  // blank is taken whole.
  auto blank = use.find(' ');
  return blank == std::string::npos ? use : use.substr(0, blank);
}

std::string Command::command_path() const {
  if (parent_ == nullptr) return name();
  return parent_->command_path() + " " + name();
}

Flag& Command::add_flag(std::unique_ptr<Flag> flag) {
  flags_.push_back(std::move(flag));
  return *flags_.back();
}

Flag& Command::add_bool(const std::string& name, const std::string& shorthand, bool def,
                        const std::string& help) {
  auto f = std::make_unique<Flag>();
  f->name = name;
  f->shorthand = shorthand;
  f->kind = FlagKind::Bool;
  f->help = help;
  f->bool_value = def;
  f->default_text = def ? "true" : "false";
  return add_flag(std::move(f));
}

Flag& Command::add_int32(const std::string& name, const std::string& shorthand, int32_t def,
                         const std::string& help) {
  auto f = std::make_unique<Flag>();
  f->name = name;
  f->shorthand = shorthand;
  f->kind = FlagKind::Int32;
  f->help = help;
  f->int_value = def;
  f->default_text = std::to_string(def);
  return add_flag(std::move(f));
}

Flag& Command::add_string(const std::string& name, const std::string& shorthand, const std::string& def,
                          const std::string& help) {
  auto f = std::make_unique<Flag>();
  f->name = name;
  f->shorthand = shorthand;
  f->kind = FlagKind::String;
  f->help = help;
  f->string_value = def;
  f->default_text = def;
  return add_flag(std::move(f));
}

Flag& Command::add_string_list(const std::string& name, const std::string& shorthand, const std::string& help) {
  auto f = std::make_unique<Flag>();
  f->name = name;
  f->shorthand = shorthand;
  f->kind = FlagKind::StringList;
  f->help = help;
  // The list itself starts empty; this is only its text form.
  f->default_text = "[]";
  return add_flag(std::move(f));
}

Flag& Command::add_persistent_bool(const std::string& name, bool def, const std::string& help) {
  // The shorthand is left empty, which find_shorthand() never matches.
  Flag& f = add_bool(name, "", def, help);
  f.persistent = true;
  return f;
}

Flag& Command::add_persistent_int32(const std::string& name, int32_t def, const std::string& help) {
  Flag& f = add_int32(name, "", def, help);
  f.persistent = true;
  return f;
}

Flag& Command::add_persistent_string(const std::string& name, const std::string& def, const std::string& help) {
  Flag& f = add_string(name, "", def, help);
  f.persistent = true;
  return f;
}

// With equal names the nearest command wins, and within one command the flag added first. An
// ancestor's flag that isn't persistent is not found.
Flag* Command::find_flag(const std::string& name) {
  for (auto& f : flags_) {
    if (f->name == name) return f.get();
  }
  for (Flag* f : inherited_flags()) {
    if (f->name == name) return f;
  }
  return nullptr;
}

Flag* Command::find_shorthand(char c) {
  for (auto& f : flags_) {
    if (f->shorthand.size() == 1 && f->shorthand[0] == c) return f.get();
  }
  for (Flag* f : inherited_flags()) {
    if (f->shorthand.size() == 1 && f->shorthand[0] == c) return f;
  }
  return nullptr;
}

std::vector<Flag*> Command::inherited_flags() const {
  std::vector<Flag*> result;
  // Starts at the parent and walks to the root, which gives the nearest-first order the lookups
  // rely on.
  for (Command* c = parent_; c != nullptr; c = c->parent_) {
    for (auto& f : c->flags_) {
      if (f->persistent) result.push_back(f.get());
    }
  }
  return result;
}

// Compares addresses, not names, so an inherited flag with the same name as a local one is not
// local.
bool Command::is_local_flag(const Flag* flag) const {
  for (const auto& f : flags_) {
    if (f.get() == flag) return true;
  }
  return false;
}

// An unknown name reads as false, and the flag's kind is not checked; the other getters likewise
// fall back to zero or empty.
bool Command::get_bool(const std::string& name) {
  Flag* f = find_flag(name);
  return f != nullptr && f->bool_value;
}

int32_t Command::get_int32(const std::string& name) {
  Flag* f = find_flag(name);
  return f != nullptr ? f->int_value : 0;
}

std::string Command::get_string(const std::string& name) {
  Flag* f = find_flag(name);
  return f != nullptr ? f->string_value : std::string();
}

std::vector<std::string> Command::get_string_list(const std::string& name) {
  Flag* f = find_flag(name);
  return f != nullptr ? f->list_value : std::vector<std::string>();
}

bool Command::changed(const std::string& name) {
  Flag* f = find_flag(name);
  return f != nullptr && f->changed;
}

// Every command shares the root's streams; a subcommand's own are not used once it is attached.
Io& Command::io() { return root().io_; }

}  // namespace kavroctl::cmdline
