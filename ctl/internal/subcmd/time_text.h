// Times as users read and type them: event lines and descriptions show the
// host's local time with its zone ("2023-11-01 08:00:00 +0800 CST"); the time
// filters of the event listing are typed as UTC "yyyy-MM-dd hh:mm:ss".
#pragma once

#include "pkg/common/parsed.h"

#include <cstdint>
#include <string>

namespace kavroctl::subcmd {

std::string local_time_text(int64_t epoch);
// Seconds since 1970-01-01 UTC; fails on any other shape or an impossible date.
common::Parsed<int64_t> parse_utc_datetime(const std::string& text);
// The present time one calendar year back, in seconds since 1970.
int64_t one_year_before(int64_t now);

}  // namespace kavroctl::subcmd
