/*
 * Loads the event catalogue from a JSON file into a map and fills placeholders in message texts.
 * The loader is all or nothing: one malformed entry fails the whole catalogue, with the entry's
 * key in the error. parse_and_replace works on plain strings and needs no loaded catalogue.
 */
#include "internal/kvutils/event_text.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

namespace kavroctl::kvutils {

common::Parsed<std::map<std::string, KavroEvent>> get_event_l10n_map(const std::filesystem::path& path) {
  using Result = common::Parsed<std::map<std::string, KavroEvent>>;
  std::ifstream in(path, std::ios::binary);
  if (!in) return Result::fail("open " + path.string() + ": no such file or directory");
  std::stringstream buf;
  buf << in.rdbuf();
  // With exceptions turned off, bad JSON comes back as a discarded value, which the next test
  // catches.
  nlohmann::json doc = nlohmann::json::parse(buf.str(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Result::fail("invalid event catalogue " + path.string());
  Result r;
  for (const auto& [key, entry] : doc.items()) {
    if (!entry.is_object()) return Result::fail("invalid event catalogue entry " + key);
    KavroEvent ev;
    // The get calls throw when a field has the wrong type; absent fields keep their defaults.
    try {
      if (entry.contains("code")) ev.code = entry.at("code").get<int64_t>();
      if (entry.contains("severity")) ev.severity = entry.at("severity").get<std::string>();
      if (entry.contains("messages")) ev.messages = entry.at("messages").get<std::map<std::string, std::string>>();
    } catch (const nlohmann::json::exception&) {
      return Result::fail("invalid event catalogue entry " + key);
    }
    // The key comes from the entry's code, not from its name in the file. Entries with equal codes
    // replace each other, and those without a code share "0".
    r.value[std::to_string(ev.code)] = ev;
  }
  return r;
}

// With id = 7, "PD ${id} ${x}" becomes "PD 7 ${x}". Scanning goes on after the closing brace in
// the source text, so inserted values are not expanded again; an unclosed "${" is copied with the
// rest.
std::string parse_and_replace(const std::string& text, const std::map<std::string, std::string>& values) {
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t open = text.find("${", pos);
    if (open == std::string::npos) break;
    size_t close = text.find('}', open + 2);
    if (close == std::string::npos) break;
    out += text.substr(pos, open - pos);
    auto it = values.find(text.substr(open + 2, close - open - 2));
    out += it != values.end() ? it->second : text.substr(open, close - open + 1);
    pos = close + 1;
  }
  return out + text.substr(pos);
}

std::string numa_node_str(int32_t node) { return node < 0 ? "N/A" : std::to_string(node); }

}  // namespace kavroctl::kvutils
