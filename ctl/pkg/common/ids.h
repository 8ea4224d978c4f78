// Ids, id ranges and id lists as users type them.
//   id: digits; range: digits "-" digits (inclusive); list: ids and ranges joined by ","
// One range never yields more than MAX_RANGE_IDS ids, so a typo such as
// "0-4294967295" fails instead of building billions of ids; lists that drop
// duplicates do so in one pass.
#pragma once

#include "pkg/common/parsed.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kavroctl::common {

inline constexpr uint64_t MAX_RANGE_IDS = 65536;

// One id within min..max; "Out of range: Min=%d, Max=%d, Input=%d" or the number
// parser's text.
Parsed<uint32_t> ranged_atoi(const std::string& text, uint32_t min, uint32_t max);
// A whole range within min..max, or one id.
Parsed<std::vector<uint32_t>> expand_range_id(const std::string& text, uint32_t min, uint32_t max);
// An id list; duplicates kept.
Parsed<std::vector<uint32_t>> expand_range_id_list(const std::string& text, uint32_t min, uint32_t max);
// Id lists of several arguments; every id after its first occurrence dropped.
Parsed<std::vector<uint32_t>> expand_range_id_list_args(const std::vector<std::string>& args, uint32_t min,
                                                        uint32_t max);
// "/dev/nvme0-2" -> "/dev/nvme0", "/dev/nvme1", "/dev/nvme2" when it is a prefix
// followed by an id list; any other text alone.
Parsed<std::vector<std::string>> expand_range_arg(const std::vector<std::string>& prefixes, const std::string& text,
                                                  uint32_t min, uint32_t max);
// Ids and ranges without bounds; duplicates dropped; the error text is the offending text.
Parsed<std::vector<int32_t>> parse_ranged_str_to_int32(const std::vector<std::string>& texts);
Parsed<std::vector<uint32_t>> parse_ranged_str_to_uint32(const std::vector<std::string>& texts);

}  // namespace kavroctl::common
