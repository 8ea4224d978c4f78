#pragma once
// Filling an event message template: every "${name}" is replaced by the key
// text called name, or by "???" when the keys lack it. Names compare exactly.
// The text is read once from left to right and inserted key texts are never
// scanned again, so a key text that itself holds "${...}" appears as written.

#include <map>
#include <string>

namespace kavro {

std::string expand_event_message(const std::string& message_template,
                                 const std::map<std::string, std::string>& keys);

}  // namespace kavro
