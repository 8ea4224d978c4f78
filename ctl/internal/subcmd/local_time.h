// Calendar dates typed by users, read in the host's local time zone.
#pragma once

#include <cstdint>

namespace kavroctl::subcmd {

struct LocalEpoch {
  bool ok = false;       // the C library could place the time
  int64_t epoch = 0;     // seconds since 1970-01-01 UTC
  bool rolled = false;   // month or day lay outside the calendar and carried over
};

// The start of hour `hour` of year/month/day in local time. Months and days
// outside their ranges carry into the next month or year as calendar arithmetic
// gives (`rolled` tells).
LocalEpoch local_epoch(int64_t year, int64_t month, int64_t day, int64_t hour);

}  // namespace kavroctl::subcmd
