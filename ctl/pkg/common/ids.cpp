/*
 * Turns typed ids, ranges and comma lists into vectors of numbers. The expand functions for ids
 * build on one another: arguments are split into lists, lists into pieces, and a piece is either a
 * whole range or one number checked by ranged_atoi; the first failing piece ends the call with its
 * error. The two parse_ranged functions take one id or range per text and report the offending
 * text itself. Ranges are counted in 64 bits, with their bounds checked before the count so that
 * it cannot wrap.
 */
#include "pkg/common/ids.h"

#include "pkg/common/parse_int.h"

#include <fmt/format.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <unordered_set>

namespace kavroctl::common {

namespace {

// Empty text does not count as digits, which makes whole_range refuse "-5" and "5-".
bool all_digits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s) {
    // isdigit is undefined for negative values, so a char above 127 has to be cast first.
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool has_digit(const std::string& s) {
  for (char c : s) {
    if (std::isdigit(static_cast<unsigned char>(c))) return true;
  }
  return false;
}

// digits "-" digits; each number must fit in 64 bits.
bool whole_range(const std::string& s, uint64_t& first, uint64_t& second) {
  // Splits at the first dash: "1-2-3" leaves "2-3" as the second number, which is not all digits,
  // so the text is no range.
  auto dash = s.find('-');
  if (dash == std::string::npos) return false;
  std::string a = s.substr(0, dash);
  std::string b = s.substr(dash + 1);
  if (!all_digits(a) || !all_digits(b)) return false;
  // strtoull signals overflow through errno and does not clear it, so errno is zeroed before each
  // call. A number too big for 64 bits becomes UINT64_MAX: the text still counts as a range, and
  // the caller's bound checks judge it.
  errno = 0;
  first = std::strtoull(a.c_str(), nullptr, 10);
  if (errno == ERANGE) first = UINT64_MAX;
  errno = 0;
  second = std::strtoull(b.c_str(), nullptr, 10);
  if (errno == ERANGE) second = UINT64_MAX;
  return true;
}

// A signed decimal with an optional sign; the reason text on failure.
std::string read_signed(const std::string& text, int64_t& value) {
  auto parsed = parse_int(text, 64);
  // On failure value is left as it was, so callers look at the returned text first.
  if (parsed.ok()) value = parsed.value;
  return parsed.error;
}

// insert tells whether the id is new, so out keeps the order of first appearance.
template <typename T>
void add_unique(std::vector<T>& out, std::unordered_set<T>& seen, T id) {
  if (seen.insert(id).second) out.push_back(id);
}

}  // namespace

Parsed<uint32_t> ranged_atoi(const std::string& text, uint32_t min, uint32_t max) {
  int64_t value = 0;
  std::string why = read_signed(text, value);
  if (!why.empty()) return Parsed<uint32_t>::fail(why);
  // Compared as read, so 4294967296 cannot wrap round to 0 and slip through.
  if (value < static_cast<int64_t>(min) || value > static_cast<int64_t>(max)) {
    return Parsed<uint32_t>::fail(fmt::format("Out of range: Min={}, Max={}, Input={}", min, max, value));
  }
  Parsed<uint32_t> p;
  p.value = static_cast<uint32_t>(value);
  return p;
}

Parsed<std::vector<uint32_t>> expand_range_id(const std::string& text, uint32_t min, uint32_t max) {
  uint64_t first = 0, second = 0;
  if (whole_range(text, first, second)) {
    // The order of the tests matters: once first <= second and second <= max hold, second - first
    // + 1 cannot wrap. "0-65535" makes 65536 ids and passes if min and max allow it; "0-65536"
    // makes one more and fails.
    if (first > second || first < min || second > max || second - first + 1 > MAX_RANGE_IDS) {
      return Parsed<std::vector<uint32_t>>::fail(
          fmt::format("Invalid ID range: Min={}, Max={}, Input={}", min, max, text));
    }
    Parsed<std::vector<uint32_t>> p;
    // The counter must be wider than the ids: with second = 4294967295 a 32-bit id would wrap to 0
    // and the loop would not end.
    for (uint64_t id = first; id <= second; ++id) p.value.push_back(static_cast<uint32_t>(id));
    return p;
  }
  // A malformed range such as "7-" also lands here and fails with the number parser's text.
  auto one = ranged_atoi(text, min, max);
  if (!one.ok()) return Parsed<std::vector<uint32_t>>::fail(one.error);
  Parsed<std::vector<uint32_t>> p;
  p.value.push_back(one.value);
  return p;
}

Parsed<std::vector<uint32_t>> expand_range_id_list(const std::string& text, uint32_t min, uint32_t max) {
  Parsed<std::vector<uint32_t>> p;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    // Without a further comma the length is huge and substr takes the rest. An empty piece, as in
    // "1,,2" or after a trailing comma, is not skipped but fails as invalid syntax.
    auto piece = expand_range_id(text.substr(start, comma - start), min, max);
    if (!piece.ok()) return piece;
    p.value.insert(p.value.end(), piece.value.begin(), piece.value.end());
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return p;
}

Parsed<std::vector<uint32_t>> expand_range_id_list_args(const std::vector<std::string>& args, uint32_t min,
                                                        uint32_t max) {
  Parsed<std::vector<uint32_t>> p;
  // Shared by all the arguments, so "1-3" and "2,5" give 1, 2, 3, 5.
  std::unordered_set<uint32_t> seen;
  for (const auto& arg : args) {
    auto list = expand_range_id_list(arg, min, max);
    if (!list.ok()) return list;
    for (uint32_t id : list.value) add_unique(p.value, seen, id);
  }
  return p;
}

Parsed<std::vector<std::string>> expand_range_arg(const std::vector<std::string>& prefixes, const std::string& text,
                                                  uint32_t min, uint32_t max) {
  // A prefix that matches without an id list after it does not end the search, since a later
  // prefix may still fit.
  for (const auto& prefix : prefixes) {
    if (text.rfind(prefix, 0) != 0) continue;
    std::string rest = text.substr(prefix.size());
    // The rest must be an id list: digits, ranges, commas.
    bool list = !rest.empty() && std::isdigit(static_cast<unsigned char>(rest[0]));
    for (char c : rest) {
      if (!std::isdigit(static_cast<unsigned char>(c)) && c != '-' && c != ',') list = false;
    }
    if (!list) continue;
    size_t lead = 0;
    while (lead < text.size() && !std::isdigit(static_cast<unsigned char>(text[lead]))) ++lead;
    auto ids = expand_range_id_list(text.substr(lead), min, max);
    if (!ids.ok()) return Parsed<std::vector<std::string>>::fail(ids.error);
    Parsed<std::vector<std::string>> p;
    // Ids are written back from their numbers, so leading zeros are lost: "/dev/nvme00-01" gives
    // "/dev/nvme0" and "/dev/nvme1".
    for (uint32_t id : ids.value) p.value.push_back(text.substr(0, lead) + std::to_string(id));
    return p;
  }
  Parsed<std::vector<std::string>> p;
  p.value.push_back(text);
  return p;
}

Parsed<std::vector<int32_t>> parse_ranged_str_to_int32(const std::vector<std::string>& texts) {
  Parsed<std::vector<int32_t>> p;
  std::unordered_set<int32_t> seen;
  for (const auto& t : texts) {
    uint64_t first = 0, second = 0;
    if (whole_range(t, first, second)) {
      // A reversed range such as "5-3" adds nothing and is no failure here, unlike in
      // expand_range_id.
      if (first > second) continue;
      if (second > static_cast<uint64_t>(INT32_MAX) || second - first + 1 > MAX_RANGE_IDS) {
        return Parsed<std::vector<int32_t>>::fail(t);
      }
      for (uint64_t id = first; id <= second; ++id) add_unique(p.value, seen, static_cast<int32_t>(id));
      continue;
    }
    // Negative numbers arrive here too: in "-5" nothing stands before the dash, so whole_range
    // refused it.
    int64_t value = 0;
    if (!has_digit(t) || !read_signed(t, value).empty() || value < INT32_MIN || value > INT32_MAX) {
      return Parsed<std::vector<int32_t>>::fail(t);
    }
    add_unique(p.value, seen, static_cast<int32_t>(value));
  }
  return p;
}

Parsed<std::vector<uint32_t>> parse_ranged_str_to_uint32(const std::vector<std::string>& texts) {
  Parsed<std::vector<uint32_t>> p;
  std::unordered_set<uint32_t> seen;
  for (const auto& t : texts) {
    // Runs of digits in the text.
    std::vector<std::string> runs;
    std::vector<size_t> run_end;
    // Notes each run and the index just past it: "12-15" gives "12" and "15" with ends 2 and 5.
    for (size_t i = 0; i < t.size();) {
      if (std::isdigit(static_cast<unsigned char>(t[i]))) {
        size_t j = i;
        while (j < t.size() && std::isdigit(static_cast<unsigned char>(t[j]))) ++j;
        runs.push_back(t.substr(i, j - i));
        run_end.push_back(j);
        i = j;
      } else {
        ++i;
      }
    }
    // The dash must touch both numbers: "1--2" has two runs but is no range, and then fails the
    // all_digits test below.
    bool range = runs.size() == 2 && run_end[0] < t.size() && t[run_end[0]] == '-' &&
                 run_end[0] + 1 < t.size() && std::isdigit(static_cast<unsigned char>(t[run_end[0] + 1]));
    if (range) {
      errno = 0;
      uint64_t first = std::strtoull(runs[0].c_str(), nullptr, 10);
      bool big = errno == ERANGE;
      errno = 0;
      uint64_t second = std::strtoull(runs[1].c_str(), nullptr, 10);
      big = big || errno == ERANGE;
      if (big || first > UINT32_MAX || second > UINT32_MAX) return Parsed<std::vector<uint32_t>>::fail(t);
      if (first > second) continue;
      if (second - first + 1 > MAX_RANGE_IDS) return Parsed<std::vector<uint32_t>>::fail(t);
      for (uint64_t id = first; id <= second; ++id) add_unique(p.value, seen, static_cast<uint32_t>(id));
      continue;
    }
    // A single id must be digits from end to end, so a sign, a blank or an empty text fails.
    if (!all_digits(t)) return Parsed<std::vector<uint32_t>>::fail(t);
    errno = 0;
    uint64_t value = std::strtoull(t.c_str(), nullptr, 10);
    if (errno == ERANGE || value > UINT32_MAX) return Parsed<std::vector<uint32_t>>::fail(t);
    add_unique(p.value, seen, static_cast<uint32_t>(value));
  }
  return p;
}

}  // namespace kavroctl::common
