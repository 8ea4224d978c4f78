#pragma once
// OptionStore: option texts by entry name (section, "-", option), the built-in
// defaults overlaid by an options file.
//
// The file format: lines split at line feeds; every white-space character is
// removed wherever it stands; "#" first is a comment; "[name]" starts a section
// (options before any section belong to the empty one); "option=value" splits at
// the first "=" after the first character; the first occurrence of an entry in a
// file wins; any other line is ignored. One mutex guards the map.

#include <map>
#include <mutex>
#include <string>

namespace kavro {

class OptionStore {
 public:
  using Section = std::map<std::string, std::string>;       // option -> value
  using Defaults = std::map<std::string, Section>;          // section -> options
  using Entries = std::map<std::string, std::string>;       // "section-option" -> value

  explicit OptionStore(const Defaults& defaults);

  // True when the value, lower-cased, is "true" or "1"; an absent entry is false.
  bool get_bool(const std::string& section, const std::string& option);
  // Lays the file's entries over the store; false (store unchanged) when it cannot be read.
  bool merge_file(const std::string& path);
  // Parses the file; false when it cannot be read.
  static bool load(const std::string& path, Entries& out);

  static std::string entry_name(const std::string& section, const std::string& option);

 private:
  std::mutex mutex_;
  Entries entries_;
};

}  // namespace kavro
