/*
 * Parses a key file line by line into a local map and copies the map into the config only after
 * the last line has passed. Any error returns before that copy, which is what leaves the config
 * unchanged for a bad file.
 */
#include "internal/subcmd/edit/sed_key_file.h"

#include "pkg/common/attrs.h"
#include "pkg/common/utf8_text.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

namespace kavroctl::subcmd {

std::string read_sed_key(const std::string& file, ::kvapi::SedConfig& conf) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return fmt::format("open {}: {}", file, std::strerror(errno));
  std::ostringstream whole;
  whole << in.rdbuf();
  if (in.bad()) return fmt::format("read {}: {}", file, std::strerror(errno));
  const std::string text = whole.str();

  std::map<std::string, std::string> keys;  // identity -> key, the last line wins
  size_t start = 0;
  // With "a\nb" (size 3) start takes the values 0, 2 and 4. The <= lets a last line without a line
  // feed through, and size + 1 ends the loop; skipped lines still count towards line_no.
  for (int line_no = 1; start <= text.size(); ++line_no) {
    size_t end = text.find('\n', start);
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    start = end == std::string::npos ? text.size() + 1 : end + 1;
    // A carriage return belongs to the line end only right before the line feed.
    if (end != std::string::npos && !line.empty() && line.back() == '\r') line.pop_back();
    std::string packed;
    for (char c : line) {
      if (c != ' ') packed += c;
    }
    if (packed.empty()) continue;
    if (!common::is_valid_utf8(packed)) return fmt::format("Invalid UTF-8 text in file {}, line {}", file, line_no);
    size_t comma = packed.find(',');
    // A second comma is rejected, so a key cannot contain one.
    if (comma == std::string::npos || packed.find(',', comma + 1) != std::string::npos) {
      return fmt::format("Invalid format in file {}, line {}", file, line_no);
    }
    std::string guid = packed.substr(0, comma);
    // With its columns swapped the text before the comma is a key.
    if (!common::is_valid_guid(guid)) return fmt::format("Invalid GUID in file {}, line {}", file, line_no);
    // Assignment rather than insert, so that a repeated identity takes the later key.
    keys[guid] = packed.substr(comma + 1);
  }
  for (const auto& [guid, key] : keys) (*(*conf.mutable_key_map())[guid].mutable_range_key())[0] = key;
  return "";
}

}  // namespace kavroctl::subcmd
