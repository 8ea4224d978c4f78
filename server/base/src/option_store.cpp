/*
 * Holds options as strings in one map, keyed by section and option joined with a dash. It starts
 * from the given defaults, merge_file then lays the options of an INI-style file over them, and
 * get_bool reads the outcome. Reads and merges take turns on mutex_.
 */
#include "kavro/base/option_store.h"

#include <sstream>

#include "kavro/os/file_util.h"

namespace kavro {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

}  // namespace

OptionStore::OptionStore(const Defaults& defaults) {
  for (const auto& [section, options] : defaults)
    for (const auto& [option, value] : options) entries_[entry_name(section, option)] = value;
}

std::string OptionStore::entry_name(const std::string& section, const std::string& option) {
  return section + "-" + option;
}

bool OptionStore::get_bool(const std::string& section, const std::string& option) {
  std::scoped_lock lock(mutex_);
  auto it = entries_.find(entry_name(section, option));
  // A missing option reads as empty and so as false; "TRUE" and "1" are true, "yes" is false.
  std::string value = it == entries_.end() ? std::string() : it->second;
  for (char& c : value)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return value == "true" || value == "1";
}

bool OptionStore::merge_file(const std::string& path) {
  std::scoped_lock lock(mutex_);
  Entries loaded;
  // Loaded into a separate map first, so a file that cannot be read changes nothing.
  if (!load(path, loaded)) return false;
  for (auto& [name, value] : loaded) entries_[name] = std::move(value);
  return true;
}

bool OptionStore::load(const std::string& path, Entries& out) {
  std::string text;
  if (os::read_file(path, text, true) != 0) return false;

  std::string section;
  std::istringstream lines(text);
  std::string raw;
  while (std::getline(lines, raw, '\n')) {
    std::string line;
    // Blanks go from the whole line, not just its ends: "root ca = /a b" becomes "rootca=/ab".
    for (char c : raw)
      if (!is_blank(c)) line += c;
    if (line.empty() || line[0] == '#') continue;
    if (line.front() == '[' && line.back() == ']') {
      section = line.size() >= 2 ? line.substr(1, line.size() - 2) : std::string();
      continue;
    }
    size_t eq = line.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    // The split is at the first equals sign, so "a=b=c" gives a the value "b=c".
    out.emplace(entry_name(section, line.substr(0, eq)), line.substr(eq + 1));  // first occurrence wins
  }
  return true;
}

}  // namespace kavro
