// Attribute-value pairs, accepted beginnings, argument counts and the completion
// candidates built from them. An attribute table maps an attribute name to its
// accepted values; a value "a...b" accepts any id list within a..b, and the
// placeholders "<DG_ID>" and "<PD_ID>" stand for the ids that exist now.
#pragma once

#include "internal/cmdline/command.h"

#include <map>
#include <string>
#include <vector>

namespace kavroctl::common {

using AttrTable = std::map<std::string, std::vector<std::string>>;

inline constexpr const char* DG_ID_PLACEHOLDER = "<DG_ID>";
inline constexpr const char* PD_ID_PLACEHOLDER = "<PD_ID>";

// "[a b c]"
std::string list_text(const std::vector<std::string>& items);

bool is_valid_val(const std::string& value, const std::string& allowed);
// Empty when valid; else "Invalid %s value: %s (Expects: %v)" or "Unknown attribute: %s (Expects: %v)".
std::string check_valid_attr(const AttrTable& table, const std::string& attr, const std::string& value);
// The help block "\n<Attribute> <Value>:" and one aligned line per accepted value.
std::string generate_valid_attr_str(const AttrTable& table);
// Empty when every argument begins with one of the prefixes; else
// "Invalid prefix: %s (Expects: %v)" for the first that does not.
std::string check_valid_prefix(const std::vector<std::string>& prefixes, const std::vector<std::string>& args);
std::string min_args(const std::vector<std::string>& args, size_t n);    // "Requires at least %d argument(s)"
std::string exact_args(const std::vector<std::string>& args, size_t n);  // "Requires exactly %d argument(s)"
// Drive identities that name a key: "nqn.", "t10." or "naa." (case-sensitive).
bool is_valid_guid(const std::string& text);

std::vector<std::string> get_all_matched_prefix(const std::vector<std::string>& options, const std::string& typed);
cmdline::Completion complete_valid_attr(const AttrTable& table, const std::vector<std::string>& args,
                                        const std::string& typed);
void replace_exist_ids(AttrTable& table, const std::vector<std::string>& dg_ids,
                       const std::vector<std::string>& pd_ids);
// The values without the arguments already typed (order not kept).
std::vector<std::string> remove_exist_args(std::vector<std::string> values, const std::vector<std::string>& args);

}  // namespace kavroctl::common
