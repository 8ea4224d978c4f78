/*
 * Turns a local calendar hour into epoch seconds through mktime, once each field is known to fit
 * the int members of std::tm, and reports whether the date was carried.
 */
#include "internal/subcmd/local_time.h"

#include <climits>
#include <ctime>

namespace kavroctl::subcmd {

LocalEpoch local_epoch(int64_t year, int64_t month, int64_t day, int64_t hour) {
  LocalEpoch r;
  const int64_t tm_year = year - 1900;
  const int64_t tm_mon = month - 1;
  if (tm_year < INT_MIN || tm_year > INT_MAX || tm_mon < INT_MIN || tm_mon > INT_MAX || day < INT_MIN ||
      day > INT_MAX || hour < INT_MIN || hour > INT_MAX) {
    return r;
  }
  std::tm tm{};
  tm.tm_year = static_cast<int>(tm_year);
  tm.tm_mon = static_cast<int>(tm_mon);
  tm.tm_mday = static_cast<int>(day);
  tm.tm_hour = static_cast<int>(hour);
  tm.tm_isdst = -1;  // let the zone's rules decide daylight saving time
  std::time_t t = std::mktime(&tm);
  // -1 is also a real time, one second before the epoch, so it fails only if the fields do not
  // read 1969-12-31.
  if (t == static_cast<std::time_t>(-1) && (tm.tm_year != 69 || tm.tm_mon != 11 || tm.tm_mday != 31)) return r;
  r.ok = true;
  r.epoch = static_cast<int64_t>(t);
  // mktime has normalized the fields: 2023-02-30 now reads 2023-03-02 and differs from the input.
  r.rolled = tm.tm_year != tm_year || tm.tm_mon != tm_mon || tm.tm_mday != day;
  return r;
}

}  // namespace kavroctl::subcmd
