/*
 * Builds the help and usage texts from a command and its place in the tree. help_text puts the
 * description before usage_text, which combines use_line with the alias, example, child and flag
 * sections; flag_block lays out both flag tables. Hidden flags and children are left out, and the
 * visible ones are sorted by name, so the order in which they were added does not show. Nothing is
 * printed here; the caller gets strings.
 */
#include "internal/cmdline/help.h"

#include <algorithm>
#include <sstream>

namespace kavroctl::cmdline {

namespace {

bool has_visible_flags(Command& cmd) {
  for (const auto& f : cmd.own_flags()) {
    if (!f->hidden) return true;
  }
  for (const Flag* f : cmd.inherited_flags()) {
    if (!f->hidden) return true;
  }
  return false;
}

std::vector<Command*> visible_children(const Command& cmd) {
  std::vector<Command*> list;
  for (const auto& c : cmd.children()) {
    if (!c->hidden) list.push_back(c.get());
  }
  std::sort(list.begin(), list.end(), [](Command* a, Command* b) { return a->name() < b->name(); });
  return list;
}

struct FlagLine {
  std::string left;
  std::string help;
};

// Zero values are not worth showing: false, 0 and an empty string give no suffix, and lists never
// do. An int32 default of 8 gives " (default 8)", while strings are quoted.
std::string default_suffix(const Flag& f) {
  switch (f.kind) {
    case FlagKind::Bool:
      return f.default_text == "true" ? " (default true)" : "";
    case FlagKind::Int32:
      return f.default_text == "0" ? "" : " (default " + f.default_text + ")";
    case FlagKind::String:
      return f.default_text.empty() ? "" : " (default \"" + f.default_text + "\")";
    case FlagKind::StringList:
      return "";
  }
  return "";
}

std::string flag_block(std::vector<const Flag*> flags, const std::string& help_for) {
  std::vector<FlagLine> lines;
  if (!help_for.empty()) lines.push_back({"  -h, --help", "help for " + help_for});
  std::sort(flags.begin(), flags.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  for (const Flag* f : flags) {
    if (f->hidden) continue;
    // Six spaces stand in for "  -x, ", so the long names line up whether or not a flag has a
    // shorthand.
    std::string left = f->shorthand.empty() ? "      --" + f->name : "  -" + f->shorthand + ", --" + f->name;
    if (!f->type_name().empty()) left += " " + f->type_name();
    lines.push_back({left, f->help + default_suffix(*f)});
  }
  std::sort(lines.begin(), lines.end(), [](const FlagLine& a, const FlagLine& b) {
    // Sorts by the text after "--", which moves the help line, added first, to its alphabetical
    // place and ignores shorthands.
    auto key = [](const std::string& l) { return l.substr(l.find("--") + 2); };
    return key(a.left) < key(b.left);
  });
  size_t width = 0;
  for (const auto& l : lines) width = std::max(width, l.left.size());
  std::string out;
  for (const auto& l : lines) out += l.left + std::string(width - l.left.size(), ' ') + "   " + l.help + "\n";
  return out;
}

}  // namespace

std::string use_line(Command& cmd) {
  std::string line = cmd.parent() != nullptr ? cmd.parent()->command_path() + " " + cmd.use : cmd.use;
  // A use text that already places "[flags]" itself does not get a second one.
  if (!cmd.disable_flags_in_use_line && has_visible_flags(cmd) && line.find("[flags]") == std::string::npos) {
    line += " [flags]";
  }
  return line;
}

std::string usage_text(Command& cmd) {
  std::ostringstream o;
  auto children = visible_children(cmd);
  o << "Usage:";
  if (cmd.runnable()) o << "\n  " << use_line(cmd);
  if (!children.empty()) o << "\n  " << cmd.command_path() << " [command]";
  if (!cmd.aliases.empty()) {
    o << "\n\nAliases:\n  " << cmd.name();
    for (const auto& a : cmd.aliases) o << ", " << a;
  }
  if (!cmd.example.empty()) o << "\n\nExamples:\n" << cmd.example;
  if (!children.empty()) {
    size_t width = 0;
    for (Command* c : children) width = std::max(width, c->name().size());
    o << "\n\nAvailable Commands:";
    for (Command* c : children) {
      // Pads to the longest name plus three: with a width of 6, a name of 3 letters is followed by
      // 6 spaces.
      o << "\n  " << c->name() << std::string(width - c->name().size() + 3, ' ') << c->short_help;
    }
  }
  std::vector<const Flag*> local;
  for (const auto& f : cmd.own_flags()) local.push_back(f.get());
  o << "\n\nFlags:\n" << flag_block(local, cmd.name());
  std::vector<const Flag*> inherited;
  for (const Flag* f : cmd.inherited_flags()) {
    // Filtered before the emptiness test below, so that hidden flags alone do not produce a bare
    // heading.
    if (!f->hidden) inherited.push_back(f);
  }
  if (!inherited.empty()) o << "\nGlobal Flags:\n" << flag_block(inherited, "");
  if (!children.empty()) {
    o << "\nUse \"" << cmd.command_path() << " [command] --help\" for more information about a command.\n";
  }
  return o.str();
}

std::string help_text(Command& cmd) {
  // Trailing newlines and spaces are trimmed below, so exactly one empty line separates the
  // description from the usage.
  std::string text = !cmd.long_help.empty() ? cmd.long_help : cmd.short_help;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (text.empty()) return usage_text(cmd);
  return text + "\n\n" + usage_text(cmd);
}

}  // namespace kavroctl::cmdline
