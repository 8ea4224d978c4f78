/*
 * Strips trailing characters of a given set, in place or, for whitespace, on a returned copy.
 */
#include "kavro/server/text_trim.h"

namespace kavro::server {

void rtrim(std::string& text, const std::string& chars) {
  const auto last = text.find_last_not_of(chars);
  // npos means text is empty or wholly strippable, so all of it goes.
  text.erase(last == std::string::npos ? 0 : last + 1);
}

std::string rtrim_ws(const std::string& text) {
  std::string out = text;
  rtrim(out, " \t\r\n");
  return out;
}

}  // namespace kavro::server
