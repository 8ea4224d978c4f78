/*
 * Converts between epoch seconds and the times users see or type. Output and the one-year step go
 * through the C library's local time, while typed UTC text is checked and converted by hand, so
 * the host's zone cannot shift it.
 */
#include "internal/subcmd/time_text.h"

#include <cctype>
#include <ctime>

namespace kavroctl::subcmd {

namespace {

// The caller must make sure that pos + n lies within s; signs and blanks are refused.
bool digits(const std::string& s, size_t pos, size_t n, int& value) {
  value = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    value = value * 10 + (s[i] - '0');
  }
  return true;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Days from 1970-01-01 to the date (proleptic Gregorian calendar).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, so a leap day falls at its end. For 2024-03-01, era is 5, yoe
  // 24, doy 0 and doe 8766, which gives 730485 + 8766 - 719468 = 19783 days.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

}  // namespace

std::string local_time_text(int64_t epoch) {
  std::time_t t = static_cast<std::time_t>(epoch);
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &t);
#else
  localtime_r(&t, &tm);
#endif
  char buf[96];
  size_t n = std::strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S %z %Z", &tm);
  return std::string(buf, n);
}

common::Parsed<int64_t> parse_utc_datetime(const std::string& text) {
  using Result = common::Parsed<int64_t>;
  // yyyy-MM-dd hh:mm:ss
  if (text.size() != 19 || text[4] != '-' || text[7] != '-' || text[10] != ' ' || text[13] != ':' ||
      text[16] != ':') {
    return Result::fail(text);
  }
  int y, mo, d, h, mi, s;
  if (!digits(text, 0, 4, y) || !digits(text, 5, 2, mo) || !digits(text, 8, 2, d) || !digits(text, 11, 2, h) ||
      !digits(text, 14, 2, mi) || !digits(text, 17, 2, s)) {
    return Result::fail(text);
  }
  static const int MONTH_DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (mo < 1 || mo > 12 || d < 1) return Result::fail(text);
  // The month was checked just above, so the index stays in 0..11.
  int max_day = MONTH_DAYS[mo - 1] + (mo == 2 && leap(y) ? 1 : 0);
  if (d > max_day || h > 23 || mi > 59 || s > 59) return Result::fail(text);
  Result r;
  r.value = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 + mi * 60 + s;
  return r;
}

int64_t one_year_before(int64_t now) {
  std::time_t t = static_cast<std::time_t>(now);
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &t);
#else
  localtime_r(&t, &tm);
#endif
  tm.tm_year -= 1;
  // Lets mktime work out daylight saving for the new date. It also normalizes 29 February of a
  // non-leap year to 1 March.
  tm.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&tm));
}

}  // namespace kavroctl::subcmd
