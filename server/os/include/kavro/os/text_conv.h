// Conversion between narrow (UTF-8) and UTF-16 text at Windows calls. Text inside
// the service is UTF-8; callers pass CP_UTF8. Stateless, any thread.
#pragma once

#include <string>

#include "kavro/os/win.h"

namespace kavro::os {

// UTF-16 text of a zero-terminated narrow text; empty for an empty or null text.
wstring multibyte_to_wide(const char* text, UINT code_page);
// Narrow text of a zero-terminated UTF-16 text; empty for an empty or null text.
std::string wide_to_multibyte(const WCHAR* text, UINT code_page);
// UTF-16 text of a UTF-8 text.
inline wstring utf8_to_wide(const std::string& text) { return multibyte_to_wide(text.c_str(), CP_UTF8); }

}  // namespace kavro::os
