/*
 * Checks attribute values and argument lists, and builds the help block and completion candidates
 * from the same attribute table, so that what is accepted, shown and suggested agree. The checks
 * return an empty string on success and otherwise the message to show. They give placeholders no
 * special meaning, so replace_exist_ids has to put the current ids into a table before those ids
 * can match.
 */
#include "pkg/common/attrs.h"

#include "pkg/common/ids.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace kavroctl::common {

namespace {

// An empty prefix matches every string, which is why an empty typed word brings up all candidates.
bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// "a...b" with decimal a and b.
bool id_bounds(const std::string& allowed, uint32_t& lo, uint32_t& hi) {
  // "0...31" gives lo 0 and hi 31. Text without the dots, or with anything but digits around them,
  // is no range, and is_valid_val then compares it literally. The order of the bounds isn't
  // checked here.
  auto dots = allowed.find("...");
  if (dots == std::string::npos) return false;
  std::string a = allowed.substr(0, dots);
  std::string b = allowed.substr(dots + 3);
  // UINT32_MAX has ten digits, so the length limit keeps strtoull from overflowing; the comparison
  // below then refuses ten-digit numbers such as 4294967296.
  auto digits = [](const std::string& s) {
    return !s.empty() && s.size() <= 10 &&
           std::all_of(s.begin(), s.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
  };
  if (!digits(a) || !digits(b)) return false;
  uint64_t x = std::strtoull(a.c_str(), nullptr, 10);
  uint64_t y = std::strtoull(b.c_str(), nullptr, 10);
  if (x > UINT32_MAX || y > UINT32_MAX) return false;
  lo = static_cast<uint32_t>(x);
  hi = static_cast<uint32_t>(y);
  return true;
}

// Replaces the first occurrence only and doesn't keep the order: the last value fills the gap and
// the ids go to the end. {"<DG_ID>", "x", "y"} with ids 0 and 1 becomes {"y", "x", "0", "1"}. With
// no ids, the placeholder just disappears.
void replace_placeholder(std::vector<std::string>& values, const std::string& placeholder,
                         const std::vector<std::string>& ids) {
  auto it = std::find(values.begin(), values.end(), placeholder);
  if (it == values.end()) return;
  *it = values.back();
  values.pop_back();
  values.insert(values.end(), ids.begin(), ids.end());
}

}  // namespace

std::string list_text(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += " ";
    out += items[i];
  }
  return out + "]";
}

bool is_valid_val(const std::string& value, const std::string& allowed) {
  uint32_t lo = 0, hi = 0;
  // Only the success of the expansion counts here; the expanded ids are dropped.
  if (id_bounds(allowed, lo, hi)) return expand_range_id_list(value, lo, hi).ok();
  return value == allowed;
}

std::string check_valid_attr(const AttrTable& table, const std::string& attr, const std::string& value) {
  auto it = table.find(attr);
  if (it == table.end()) {
    std::vector<std::string> names;
    // The table is a std::map, so the message lists the names in sorted order.
    for (const auto& [name, values] : table) names.push_back(name);
    return fmt::format("Unknown attribute: {} (Expects: {})", attr, list_text(names));
  }
  for (const auto& allowed : it->second) {
    if (is_valid_val(value, allowed)) return "";
  }
  return fmt::format("Invalid {} value: {} (Expects: {})", attr, value, list_text(it->second));
}

std::string generate_valid_attr_str(const AttrTable& table) {
  std::string out = "\n<Attribute> <Value>:";
  for (const auto& [attr, values] : table) {
    // Ends the heading line for the first attribute; for later ones it leaves a blank line, since
    // each value line already ends with a newline.
    out += "\n";
    for (size_t i = 0; i < values.size(); ++i) {
      if (i == 0) {
        out += "  " + attr + ": " + values[i] + "\n";
      } else {
        // The 4 covers the two leading spaces and the ": " of the first line, so a four-letter
        // attribute gets 8 spaces and its values line up.
        out += std::string(attr.size() + 4, ' ') + values[i] + "\n";
      }
    }
  }
  return out;
}

std::string check_valid_prefix(const std::vector<std::string>& prefixes, const std::vector<std::string>& args) {
  // An empty argument list passes; counting arguments is left to min_args and exact_args.
  for (const auto& arg : args) {
    bool ok = std::any_of(prefixes.begin(), prefixes.end(), [&](const std::string& p) { return starts_with(arg, p); });
    if (!ok) return fmt::format("Invalid prefix: {} (Expects: {})", arg, list_text(prefixes));
  }
  return "";
}

std::string min_args(const std::vector<std::string>& args, size_t n) {
  if (args.size() < n) return fmt::format("Requires at least {} argument(s)", n);
  return "";
}

std::string exact_args(const std::vector<std::string>& args, size_t n) {
  if (args.size() != n) return fmt::format("Requires exactly {} argument(s)", n);
  return "";
}

bool is_valid_guid(const std::string& text) {
  return starts_with(text, "nqn.") || starts_with(text, "t10.") || starts_with(text, "naa.");
}

std::vector<std::string> get_all_matched_prefix(const std::vector<std::string>& options, const std::string& typed) {
  std::vector<std::string> out;
  for (const auto& o : options) {
    if (starts_with(o, typed)) out.push_back(o);
  }
  return out;
}

// The number of finished arguments picks the candidates: none gives attribute names, one gives the
// values of that attribute, and an unknown attribute or further arguments give nothing.
cmdline::Completion complete_valid_attr(const AttrTable& table, const std::vector<std::string>& args,
                                        const std::string& typed) {
  cmdline::Completion c;
  c.directive = cmdline::COMP_NO_FILE;
  if (args.empty()) {
    for (const auto& [name, values] : table) {
      if (starts_with(name, typed)) c.candidates.push_back(name);
    }
    return c;
  }
  if (args.size() == 1) {
    auto it = table.find(args[0]);
    if (it != table.end()) {
      if (typed.empty()) {
        c.candidates = it->second;
      } else {
        c.candidates = get_all_matched_prefix(it->second, typed);
        c.directive = cmdline::COMP_NO_SPACE;
      }
    }
  }
  return c;
}

// Edits the table in place. A second call finds no placeholders left, so newer ids need a fresh
// table.
void replace_exist_ids(AttrTable& table, const std::vector<std::string>& dg_ids,
                       const std::vector<std::string>& pd_ids) {
  for (auto& [attr, values] : table) {
    replace_placeholder(values, DG_ID_PLACEHOLDER, dg_ids);
    replace_placeholder(values, PD_ID_PLACEHOLDER, pd_ids);
  }
}

// Works on its own copy of the values. Each argument removes at most one match, and the last value
// moves into the gap: {"a", "b", "c"} without "a" becomes {"c", "b"}. Arguments that aren't among
// the values are skipped.
std::vector<std::string> remove_exist_args(std::vector<std::string> values, const std::vector<std::string>& args) {
  for (const auto& arg : args) {
    auto it = std::find(values.begin(), values.end(), arg);
    if (it == values.end()) continue;
    *it = values.back();
    values.pop_back();
  }
  return values;
}

}  // namespace kavroctl::common
