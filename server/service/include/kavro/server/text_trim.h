// Trimming of identity texts as devices and the driver report them.
#pragma once

#include <string>

namespace kavro::server {

// Removes, in place, every trailing character that is in `chars`.
void rtrim(std::string& text, const std::string& chars);
// A copy without trailing blanks, tabs, carriage returns and line feeds.
std::string rtrim_ws(const std::string& text);

}  // namespace kavro::server
