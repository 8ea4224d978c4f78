// Texts the tool sends in the management API's string fields must be UTF-8: a
// request holding anything else fails to parse on the service's side and comes
// back as an internal error without a message. The commands check what a user
// typed first and say what was wrong.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kavroctl::common {

// Well-formed UTF-8: no stray continuation byte, no overlong form, no surrogate,
// nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);
// The text with every byte that is not part of a well-formed character written
// as "\xNN", so it can be shown on a terminal.
std::string escape_invalid_utf8(std::string_view text);
// "Invalid UTF-8 in device name: <name>" for the first name that is not UTF-8
// (the name escaped); empty when all are.
std::string check_utf8_device_names(const std::vector<std::string>& names);

}  // namespace kavroctl::common
