#include "kavro/base/event_message.h"

namespace kavro {

std::string expand_event_message(const std::string& message_template,
                                 const std::map<std::string, std::string>& keys) {
  std::string out;
  out.reserve(message_template.size());
  size_t pos = 0;
  while (pos < message_template.size()) {
    size_t open = message_template.find("${", pos);
    if (open == std::string::npos) break;
    // A placeholder is "${", at least one character other than '}', then '}'.
    size_t close = message_template.find('}', open + 2);
    if (close == std::string::npos) break;
    if (close == open + 2) {
      // For "a${}b" this emits "a$" and goes on at the brace, so the empty placeholder comes out
      // as plain text.
      out.append(message_template, pos, open + 1 - pos);
      pos = open + 1;
      continue;
    }
    out.append(message_template, pos, open - pos);
    auto it = keys.find(message_template.substr(open + 2, close - open - 2));
    out += it != keys.end() ? it->second : "???";
    pos = close + 1;
  }
  out.append(message_template, pos, std::string::npos);
  return out;
}

}  // namespace kavro
