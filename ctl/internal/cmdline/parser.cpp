/*
 * Turns tokens into a command, its flag values and its arguments. parse_command_line works in two
 * passes: the first finds the command and marks the tokens that name it, the second reads flags
 * against that command, so a flag may stand before the noun that defines it. FlagSetter converts
 * the values, writes them into the tree's Flag objects and records the first failure in the
 * ParseResult. find_command is the read-only walk used for completion; it shares the token rules
 * but treats an unmatched word as an argument instead of an error.
 */
#include "internal/cmdline/parser.h"

#include <cerrno>
#include <cstdlib>
#include <climits>
#include <set>

namespace kavroctl::cmdline {

namespace {

// A lone "-" is positional and so is "-5". "--" does pass this test, so callers must handle it
// separately.
bool is_flag_token(const std::string& t) { return t.size() > 1 && t[0] == '-' && !is_negative_number(t); }

// Whether the flag token takes the next token as its value (pass 1 only).
bool consumes_next(Command& cmd, const std::string& t) {
  if (t.rfind("--", 0) == 0) {
    std::string name = t.substr(2);
    if (name.find('=') != std::string::npos) return false;
    Flag* f = cmd.find_flag(name);
    // An unknown flag counts as taking no value. A value flag defined only on the noun therefore
    // needs the form "--name=value" when it stands before that noun; otherwise the first pass
    // reads its value as a command word.
    return f != nullptr && f->kind != FlagKind::Bool;
  }
  std::string shorts = t.substr(1);
  if (shorts.find('=') != std::string::npos) return false;
  // In a group "-fq" only the last letter can take the next token; an earlier
  // letter with a value takes the rest of the group.
  for (size_t i = 0; i < shorts.size(); ++i) {
    Flag* f = cmd.find_shorthand(shorts[i]);
    // With n an integer flag and q a bool, "-qn" takes the next token because n is last, whereas
    // "-n5" already carries its value.
    if (f != nullptr && f->kind != FlagKind::Bool) return i + 1 == shorts.size();
  }
  return false;
}

std::string flag_label(const Flag& f) {
  if (f.shorthand.empty()) return "--" + f.name;
  return "-" + f.shorthand + ", --" + f.name;
}

bool parse_bool(const std::string& v, bool& out) {
  static const std::set<std::string> yes = {"1", "t", "T", "true", "TRUE", "True"};
  static const std::set<std::string> no = {"0", "f", "F", "false", "FALSE", "False"};
  if (yes.count(v)) {
    out = true;
    return true;
  }
  if (no.count(v)) {
    out = false;
    return true;
  }
  return false;
}

// Returns the reason text when the value cannot be read.
std::string parse_int32(const std::string& v, int32_t& out) {
  if (v.empty()) return "invalid syntax";
  const char* s = v.c_str();
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
  // otherwise be misread.
  errno = 0;
  long long n = std::strtoll(s, &end, 10);
  // strtoll skips leading blanks and stops at the first non-digit; these tests reject " 5", "5x"
  // and a text without digits.
  if (*end != '\0' || end == s || v[0] == ' ' || v[0] == '\t') return "invalid syntax";
  // 2147483648 fits a long long but not an int32, so the bounds are needed besides ERANGE.
  if (errno == ERANGE || n < INT32_MIN || n > INT32_MAX) return "value out of range";
  out = static_cast<int32_t>(n);
  return "";
}

class FlagSetter {
 public:
  explicit FlagSetter(ParseResult& r) : r_(r) {}

  // Sets the flag from its value; false (with the error filled) when it cannot.
  bool set(Flag& f, const std::string& value) {
    switch (f.kind) {
      case FlagKind::Bool: {
        bool b = false;
        if (!parse_bool(value, b)) {
          fail(f, "invalid argument \"" + value + "\" for \"" + flag_label(f) + "\" flag: invalid syntax", false);
          return false;
        }
        f.bool_value = b;
        break;
      }
      case FlagKind::Int32: {
        int32_t n = 0;
        std::string why = parse_int32(value, n);
        if (!why.empty()) {
          fail(f,
               "invalid argument \"" + value + "\" for \"" + flag_label(f) + "\" flag: parsing \"" + value +
                   "\": " + why,
               true);
          return false;
        }
        f.int_value = n;
        break;
      }
      case FlagKind::String:
        f.string_value = value;
        break;
      case FlagKind::StringList: {
        // The first use on the line replaces the default list; later uses append to it. "a,b" adds
        // two entries, "a,,b" adds an empty one between them, and an empty value adds one empty
        // entry.
        if (!f.changed) f.list_value.clear();
        size_t start = 0;
        while (true) {
          size_t comma = value.find(',', start);
          f.list_value.push_back(value.substr(start, comma - start));
          if (comma == std::string::npos) break;
          start = comma + 1;
        }
        break;
      }
    }
    // Reached only after a successful conversion, so a rejected value leaves both the flag's value
    // and this mark as they were.
    f.changed = true;
    return true;
  }

  void fail(const Flag& f, const std::string& text, bool number) {
    if (!r_.flag_error.empty()) return;
    r_.flag_error = text;
    r_.failed_flag = &f;
    r_.number_error = number;
  }

  // Used for unknown flags and missing values. failed_flag stays null, which lets an error handler
  // tell these from a value that could not be read.
  void fail_text(const std::string& text) {
    if (r_.flag_error.empty()) r_.flag_error = text;
  }

 private:
  ParseResult& r_;
};

}  // namespace

bool is_negative_number(const std::string& t) {
  if (t.size() < 2 || t[0] != '-') return false;
  for (size_t i = 1; i < t.size(); ++i) {
    if (t[i] < '0' || t[i] > '9') return false;
  }
  return true;
}

FindResult find_command(Command& root, const std::vector<std::string>& tokens) {
  FindResult r;
  Command* cur = &root;
  bool only_args = false;
  for (size_t i = 0; i < tokens.size(); ++i) {
    const std::string& t = tokens[i];
    // Reset for each token, so the mark survives only when the last token is a flag still lacking
    // its value.
    r.expects_flag_value = false;
    if (!only_args && !cur->disable_flag_parsing) {
      if (t == "--") {
        only_args = true;
        continue;
      }
      if (is_flag_token(t)) {
        if (consumes_next(*cur, t)) {
          if (i + 1 < tokens.size()) {
            ++i;
          } else {
            r.expects_flag_value = true;
          }
        }
        continue;
      }
    }
    // The first unmatched word becomes an argument and ends the descent, so a later word equal to
    // a child's name is an argument too.
    if (r.args.empty() && cur->has_children()) {
      Command* child = cur->find_child(t);
      if (child != nullptr) {
        cur = child;
        continue;
      }
    }
    r.args.push_back(t);
  }
  r.command = cur;
  return r;
}

ParseResult parse_command_line(Command& root, const std::vector<std::string>& tokens) {
  ParseResult r;
  FlagSetter setter(r);

  // Pass 1: the command. Flags may stand before the noun, so a flag token is skipped
  // (with its value when the flag is known here to take one).
  Command* cur = &root;
  std::vector<bool> is_name(tokens.size(), false);
  for (size_t i = 0; i < tokens.size(); ++i) {
    const std::string& t = tokens[i];
    if (cur->disable_flag_parsing) break;
    if (t == "--") break;
    if (is_flag_token(t)) {
      if (consumes_next(*cur, t)) ++i;
      continue;
    }
    // A command without children has no further names to find; the rest is left to the second
    // pass.
    if (!cur->has_children()) break;
    Command* child = cur->find_child(t);
    if (child == nullptr) {
      r.unknown_command = t;
      break;
    }
    // Marked by position, not by text, so an argument that happens to equal a command name is
    // still kept as an argument.
    is_name[i] = true;
    cur = child;
  }
  r.command = cur;
  // Returns before any flag is set, so a handler for unknown words sees the flags at their
  // defaults.
  if (!r.unknown_command.empty()) return r;

  // Pass 2: every flag against the command found, the rest are its arguments.
  bool only_args = cur->disable_flag_parsing;
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (is_name[i]) continue;
    const std::string& t = tokens[i];
    if (cur->disable_flag_parsing && !only_args) {
      only_args = true;
    }
    if (only_args || !is_flag_token(t)) {
      r.args.push_back(t);
      continue;
    }
    if (t == "--") {
      only_args = true;
      continue;
    }
    if (t.rfind("--", 0) == 0) {
      std::string body = t.substr(2);
      std::string name = body;
      std::string value;
      bool has_value = false;
      auto eq = body.find('=');
      if (eq != std::string::npos) {
        name = body.substr(0, eq);
        value = body.substr(eq + 1);
        has_value = true;
      }
      Flag* f = cur->find_flag(name);
      if (f == nullptr) {
        // Tested only after the lookup, so a flag named "help" defined in the tree takes
        // precedence. Parsing goes on, and a later flag error still ends up in the result.
        if (name == "help") {
          r.help = true;
          continue;
        }
        setter.fail_text("unknown flag: --" + name);
        return r;
      }
      if (!has_value) {
        // A bool never takes the next token: "--force false" sets it to true and leaves "false" as
        // an argument, while "--force=false" clears it.
        if (f->kind == FlagKind::Bool) {
          value = "true";
        } else if (i + 1 < tokens.size()) {
          // The next token is taken whatever it looks like, even if it starts with "-".
          value = tokens[++i];
        } else {
          setter.fail_text("flag needs an argument: --" + name);
          return r;
        }
      }
      if (!setter.set(*f, value)) return r;
      continue;
    }
    // One or more shorthands: "-f", "-fq", "-n5", "-n 5", "-n=5".
    std::string shorts = t.substr(1);
    for (size_t k = 0; k < shorts.size(); ++k) {
      char c = shorts[k];
      Flag* f = cur->find_shorthand(c);
      if (f == nullptr) {
        if (c == 'h') {
          r.help = true;
          continue;
        }
        setter.fail_text(std::string("unknown shorthand flag: '") + c + "' in -" + shorts);
        return r;
      }
      if (f->kind == FlagKind::Bool) {
        // In "-f=false" the text after "=" is the value, and it ends the group. Without "=", the
        // next letter is read as another shorthand.
        if (k + 1 < shorts.size() && shorts[k + 1] == '=') {
          if (!setter.set(*f, shorts.substr(k + 2))) return r;
          break;
        }
        if (!setter.set(*f, "true")) return r;
        continue;
      }
      std::string value;
      if (k + 1 < shorts.size()) {
        value = shorts.substr(k + 1);
        // Both "-n5" and "-n=5" give "5"; "-n=" gives an empty value, which an integer flag
        // rejects.
        if (value[0] == '=') value = value.substr(1);
      } else if (i + 1 < tokens.size()) {
        value = tokens[++i];
      } else {
        setter.fail_text(std::string("flag needs an argument: '") + c + "' in -" + shorts);
        return r;
      }
      if (!setter.set(*f, value)) return r;
      break;
    }
  }
  return r;
}

}  // namespace kavroctl::cmdline
