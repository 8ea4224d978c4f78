/*
 * Answers shell completion requests and produces the shell scripts that send them.
 * complete_request splits off the word being typed, resolves the words before it with
 * find_command, and then offers flags, child commands or the command's own completer, in that
 * order of precedence. format_completion turns the result into the text the scripts take apart
 * again, so that format and the three scripts must change together. The flag and child stages only
 * read the tree; the argument stage may set flag values in it.
 */
#include "internal/cmdline/completion.h"

#include "internal/cmdline/parser.h"

#include <algorithm>

namespace kavroctl::cmdline {

namespace {

bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// The reply is split at its last colon, so a colon inside a candidate does not disturb the
// directive. Descriptions are cut off at the tab because compgen matches plain words. With no
// candidates, bit 4 suppresses the file names that would otherwise be offered.
const char* BASH_SCRIPT = R"SCRIPT(# bash completion for @P@                                  -*- shell-script -*-

__@F@_complete()
{
    local cur="${COMP_WORDS[COMP_CWORD]}"
    local -a before=("${COMP_WORDS[@]:1:COMP_CWORD-1}")
    local out
    out=$("${COMP_WORDS[0]}" __complete "${before[@]}" "${cur}" 2>/dev/null) || return
    local directive=${out##*:}
    out=${out%:*}
    local -a candidates=()
    local line
    while IFS='' read -r line; do
        [[ -n "${line}" ]] && candidates+=("${line%%$'\t'*}")
    done <<< "${out}"
    if (( directive & 2 )); then
        compopt -o nospace 2>/dev/null
    fi
    if (( ${#candidates[@]} == 0 )); then
        if (( directive & 4 )); then
            compopt +o default 2>/dev/null
            COMPREPLY=()
        else
            COMPREPLY=($(compgen -f -- "${cur}"))
        fi
        return
    fi
    COMPREPLY=($(compgen -W "${candidates[*]}" -- "${cur}"))
}

complete -o default -F __@F@_complete @P@
)SCRIPT";

// _describe separates value and description at a colon, so colons in the value are escaped first.
// Without candidates the function offers files, or returns 1 when bit 4 is set.
const char* ZSH_SCRIPT = R"SCRIPT(#compdef @P@
# zsh completion for @P@

_@F@()
{
    local -a before candidates
    local out directive line typed value
    typed=${words[CURRENT]}
    before=("${(@)words[2,CURRENT-1]}")
    out=$(${words[1]} __complete "${before[@]}" "${typed}" 2>/dev/null) || return 1
    directive=${out##*:}
    out=${out%:*}
    for line in "${(@f)out}"; do
        [[ -z "${line}" ]] && continue
        if [[ "${line}" == *$'\t'* ]]; then
            value=${line%%$'\t'*}
            candidates+=("${value//:/\\:}:${line#*$'\t'}")
        else
            candidates+=("${line//:/\\:}")
        fi
    done
    if (( ${#candidates} == 0 )); then
        (( directive & 4 )) && return 1
        _files
        return
    fi
    if (( directive & 2 )); then
        _describe -t values 'values' candidates -S ''
    else
        _describe -t values 'values' candidates
    fi
}

if [ "${funcstack[1]}" = "_@F@" ]; then
    _@F@ "$@"
else
    compdef _@F@ @P@
fi
)SCRIPT";

// Command substitution yields one list element per line, so the last element is the directive and
// is removed before the rest is printed. Descriptions pass through with their tab. Only bit 4 is
// tested here.
const char* FISH_SCRIPT = R"SCRIPT(# fish completion for @P@

function __@F@_complete
    set -l tokens (commandline -opc)
    set -l typed (commandline -ct)
    set -l out ($tokens[1] __complete $tokens[2..-1] "$typed" 2>/dev/null)
    test (count $out) -gt 0; or return
    set -l directive (string replace -r '^:' '' -- $out[-1])
    set -e out[-1]
    if test (count $out) -eq 0
        if test (math "bitand($directive, 4)") -eq 0
            __fish_complete_path "$typed"
        end
        return
    end
    printf '%s\n' $out
end

complete -c @P@ -f -a '(__@F@_complete)'
)SCRIPT";

// Hyphens are replaced in the function name only: for "my-ctl", @P@ becomes "my-ctl" and @F@
// becomes "my_ctl".
std::string fill(std::string text, const std::string& program) {
  std::string func = program;
  std::replace(func.begin(), func.end(), '-', '_');
  for (auto [key, val] : {std::pair<std::string, std::string>{"@P@", program}, {"@F@", func}}) {
    size_t pos = 0;
    while ((pos = text.find(key, pos)) != std::string::npos) {
      text.replace(pos, key.size(), val);
      // Continues behind the inserted text, so a value that contained the key could not loop
      // forever.
      pos += val.size();
    }
  }
  return text;
}

}  // namespace

Completion complete_request(Command& root, const std::vector<std::string>& words, const CompletionPrepare& prepare) {
  if (words.empty()) return {{}, COMP_NO_FILE};
  std::string typed = words.back();
  std::vector<std::string> before(words.begin(), words.end() - 1);
  FindResult found = find_command(root, before);
  Command& cmd = *found.command;

  // The typed word is the value of a flag, for which the tree holds no candidates, so the shell
  // falls back to file names.
  if (found.expects_flag_value) return {{}, COMP_DEFAULT};

  Completion result;
  result.directive = COMP_NO_FILE;
  // A negative number such as "-5" is an argument and skips this stage. A lone "-" matches every
  // visible flag, since all candidates begin with "--".
  if (typed.size() > 0 && typed[0] == '-' && !is_negative_number(typed)) {
    std::vector<const Flag*> flags;
    for (const auto& f : cmd.own_flags()) flags.push_back(f.get());
    for (const Flag* f : cmd.inherited_flags()) flags.push_back(f);
    std::sort(flags.begin(), flags.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
    for (const Flag* f : flags) {
      if (f->hidden) continue;
      std::string opt = "--" + f->name;
      if (starts_with(opt, typed)) result.candidates.push_back(opt + "\t" + f->help);
    }
    if (starts_with("--help", typed)) result.candidates.push_back("--help\thelp for " + cmd.name());
    return result;
  }
  // Once a positional argument stands before the typed word, find_command descends no further, so
  // child names are no longer offered.
  if (cmd.has_children() && found.args.empty()) {
    std::vector<Command*> children;
    for (const auto& c : cmd.children()) {
      if (!c->hidden) children.push_back(c.get());
    }
    std::sort(children.begin(), children.end(), [](Command* a, Command* b) { return a->name() < b->name(); });
    for (Command* c : children) {
      if (starts_with(c->name(), typed)) result.candidates.push_back(c->name() + "\t" + c->short_help);
    }
    return result;
  }
  if (!cmd.complete) return {{}, COMP_DEFAULT};
  if (prepare) {
    // A flag that cannot be read leaves the ones before it set; the rest keep
    // their defaults.
    parse_command_line(root, before);
    if (!prepare(cmd)) return {{}, COMP_NO_FILE};
  }
  // The arguments come from find_command; the parse above serves only to set flags, and its result
  // is dropped.
  return cmd.complete(cmd, found.args, typed);
}

std::string format_completion(const Completion& completion) {
  std::string out;
  for (const auto& c : completion.candidates) out += c + "\n";
  out += ":" + std::to_string(completion.directive) + "\n";
  return out;
}

std::string completion_script(const std::string& shell, const std::string& program) {
  if (shell == "bash") return fill(BASH_SCRIPT, program);
  if (shell == "zsh") return fill(ZSH_SCRIPT, program);
  if (shell == "fish") return fill(FISH_SCRIPT, program);
  return "";
}

}  // namespace kavroctl::cmdline
