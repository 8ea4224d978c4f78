/*
 * Turns an LED settings message into a record, and that record into a YAML document.
 * convert_led_conf builds the record under its JSON field names, and led_conf_yaml reads nothing
 * but that record, so a key renamed or dropped in one function has to change in the other. Absent
 * BDFs and special patterns are null in the record, which the YAML side writes as an empty list or
 * map. Text values pass through yaml_scalar, so words such as "on" stay strings when the document
 * is read back.
 */
#include "internal/subcmd/describe/describe_text.h"

#include <fmt/format.h>

#include <regex>
#include <sstream>

namespace kavroctl::subcmd::describe {

namespace {

using kvoutput::Result;

// Any number other than LS_ON and LS_BLINK reads as "off", including values that have no case
// here.
std::string led_state_name(uint32_t state) {
  switch (state) {
    case ::kvapi::LS_ON: return "on";
    case ::kvapi::LS_BLINK: return "blink";
    default: return "off";
  }
}

std::string led_type_name(int type) {
  switch (type) {
    case ::kvapi::LT_PWR: return "pwr";
    case ::kvapi::LT_ATTN: return "attn";
    default: return "unknown";
  }
}

// convert_led_conf uses the result as a map key, so keys that are to be listed separately need
// distinct names. The names for 0 to 3 match the four fixed patterns listed there.
std::string pattern_name(int32_t key) {
  switch (key) {
    case 0: return "normal";
    case 1: return "failure";
    case 2: return "rebuild";
    case 3: return "locate";
    case 4: return "hotspare";
    case 6: return "missing";
    default: return "unknown";
  }
}

template <typename Map>
uint32_t entry_or_zero(const Map& map, int32_t key) {
  // Looks up with find because the map is const; an absent key reads as 0, which the callers print
  // as "0x0".
  auto it = map.find(key);
  return it == map.end() ? 0 : it->second;
}

// A text that YAML would read as something else (a bool, a number, null, an
// indicator) is written in double quotes.
std::string yaml_scalar(const std::string& s) {
  // Compiled once, on the first call. regex_match has to cover the whole text, so "on", "0x1f" and
  // "12:30" are quoted while "only" stays plain.
  static const std::regex PLAIN_OTHER(
      "y|Y|yes|Yes|YES|n|N|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF|null|Null|NULL|~|"
      "[-+]?(0|[1-9][0-9_]*)|[-+]?0[0-7_]+|[-+]?0x[0-9a-fA-F_]+|[-+]?0b[01_]+|[-+]?0o[0-7]+|"
      "[-+]?([0-9][0-9_]*)?\\.[0-9.]*([eE][-+][0-9]+)?|[-+]?\\.(inf|Inf|INF)|\\.(nan|NaN|NAN)|"
      "[-+]?[0-9][0-9_]*(:[0-5]?[0-9])+\\.?[0-9_]*");
  // The empty test must come first: front() and back() are undefined on an empty string, and the
  // short circuit keeps them from running. The later tests catch text that would change the
  // structure, such as ": " (a mapping) or " #" (a comment).
  bool quote = s.empty() || std::regex_match(s, PLAIN_OTHER) || s.front() == ' ' || s.back() == ' ' ||
               std::string("-?:,[]{}#&*!|>'\"%@`").find(s.front()) != std::string::npos ||
               s.find(": ") != std::string::npos || s.find(" #") != std::string::npos || s.back() == ':' ||
               s.find('\n') != std::string::npos || s.find('\t') != std::string::npos;
  if (!quote) return s;
  std::string out = "\"";
  // Inside double quotes a backslash starts an escape, so it is doubled just as quotes are
  // escaped; a line feed becomes the two characters \n and the value stays on one line.
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

std::string yaml_value(const Result& v) {
  // Strings are handled before dump(), which would put JSON quotes around every one of them.
  // Numbers and null are left to dump().
  if (v.is_string()) return yaml_scalar(v.get<std::string>());
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  return v.dump();
}

// Scalar members of one mapping, block style, in the given order.
void emit(std::ostringstream& out, const Result& node, const std::string& indent,
          const std::vector<std::pair<std::string, std::string>>& names) {
  // Keys are quoted by the same rule as values: the state keys "off" and "on" come out in double
  // quotes, "blink" does not. The order is that of names, not that of the record.
  for (const auto& [field, key] : names) out << indent << yaml_scalar(key) << ": " << yaml_value(node[field]) << "\n";
}

}  // namespace

Result convert_led_conf(const ::kvapi::LedConfig& led) {
  Result c = Result::object();
  c["AutoImport"] = led.auto_import();
  c["Vendor"] = led.vendor();
  c["Product"] = led.product();
  c["EnabledCmd"] = led.enabled_cmd();
  c["InitAllLed"] = led.init_all_led();
  c["SlotIdOffset"] = led.slot_id_offset();
  c["UseConfAddr"] = led.use_conf_addr();
  c["UseConfPattern"] = led.use_conf_pattern();

  Result bdfs = Result::array();
  for (int i = 0; i < led.led_bdf_size(); ++i) {
    // led_domain runs parallel to led_bdf and may be shorter; a BDF without a domain entry gets
    // domain 0.
    uint64_t domain = i < led.led_domain_size() ? led.led_domain(i) : 0;
    // The domain sits above the low 24 bits: domain 1 with BDF 0x300 gives 0x01000300. The format
    // width of 10 counts the "0x", which leaves eight digits.
    uint32_t value = static_cast<uint32_t>((domain << 24) + led.led_bdf(i));
    bdfs.push_back(fmt::format("{:#010x}", value));
  }
  // An empty list is stored as null, and led_conf_yaml tests for exactly that.
  c["LedBdf"] = bdfs.empty() ? Result(nullptr) : bdfs;

  Result reg_entry = Result::object();
  reg_entry["Addr"] = "";
  reg_entry["Mask"] = "";
  c["Reg"] = Result::object();
  c["Reg"]["Pwr"] = reg_entry;
  c["Reg"]["Attn"] = reg_entry;

  // Keys 0, 1 and 2 of the map are off, on and blink. The map is read only when use_conf_addr is
  // set.
  auto state_entry = [&led](const google::protobuf::Map<int32_t, uint32_t>& map) {
    Result e = Result::object();
    bool use = led.use_conf_addr();
    e["Off"] = use ? fmt::format("{:#x}", entry_or_zero(map, 0)) : "";
    e["On"] = use ? fmt::format("{:#x}", entry_or_zero(map, 1)) : "";
    e["Blink"] = use ? fmt::format("{:#x}", entry_or_zero(map, 2)) : "";
    return e;
  };
  c["State"] = Result::object();
  c["State"]["Pwr"] = state_entry(led.pwr_state());
  c["State"]["Attn"] = state_entry(led.attn_state());

  c["Pattern"] = Result::object();
  const char* names[] = {"Normal", "Failure", "Rebuild", "Locate"};
  // i is both the key in the pattern map and the index into names, so the order of names must
  // follow the key numbers.
  for (int32_t i = 0; i < 4; ++i) {
    Result pair = Result::object();
    pair["Pwr"] = "";
    pair["Attn"] = "";
    if (led.use_conf_pattern()) {
      auto it = led.pattern().find(i);
      ::kvapi::LedPairState state = it == led.pattern().end() ? ::kvapi::LedPairState() : it->second;
      pair["Pwr"] = led_state_name(state.pwr());
      pair["Attn"] = led_state_name(state.attn());
    }
    c["Pattern"][names[i]] = pair;
  }

  // Map keys in sorted order, as the YAML and JSON encoders write maps.
  std::map<std::string, Result> special;
  // Iteration order of a protobuf map is unspecified, so the entries go through a std::map, which
  // sorts them by name and keeps the output stable.
  for (const auto& [key, steps] : led.special_pattern()) {
    Result list = Result::array();
    for (const auto& step : steps.pattern_steps()) {
      Result s = Result::object();
      s["LedType"] = led_type_name(step.type());
      s["Stat"] = led_state_name(step.stat());
      s["Ms"] = step.ms();
      list.push_back(s);
    }
    special[pattern_name(key)] = list;
  }
  if (special.empty()) {
    c["SpecialPattern"] = nullptr;
  } else {
    c["SpecialPattern"] = Result::object();
    for (auto& [name, list] : special) c["SpecialPattern"][name] = list;
  }
  return c;
}

std::string led_conf_yaml(const Result& c) {
  std::ostringstream out;
  emit(out, c, "",
       {{"AutoImport", "auto_import"},
        {"Vendor", "vendor"},
        {"Product", "product"},
        {"EnabledCmd", "enabled_cmd"},
        {"InitAllLed", "init_all_led"},
        {"SlotIdOffset", "slot_id_offset"},
        {"UseConfAddr", "use_conf_addr"},
        {"UseConfPattern", "use_conf_pattern"}});
  // The line is left open here: an empty list finishes it with " []", otherwise a line feed
  // follows and the items start below.
  out << "led_bdf:";
  if (c["LedBdf"].is_null()) {
    out << " []\n";
  } else {
    out << "\n";
    // The BDF texts match the hexadecimal rule of yaml_scalar and are written in quotes, as in -
    // "0x01000300".
    for (const auto& b : c["LedBdf"]) out << "- " << yaml_value(b) << "\n";
  }
  out << "led_reg:\n";
  for (const auto& [field, key] : {std::pair{"Pwr", "pwr"}, std::pair{"Attn", "attn"}}) {
    out << "  " << key << ":\n";
    emit(out, c["Reg"][field], "    ", {{"Addr", "addr"}, {"Mask", "mask"}});
  }
  out << "led_state:\n";
  for (const auto& [field, key] : {std::pair{"Pwr", "pwr"}, std::pair{"Attn", "attn"}}) {
    out << "  " << key << ":\n";
    emit(out, c["State"][field], "    ", {{"Off", "off"}, {"On", "on"}, {"Blink", "blink"}});
  }
  out << "led_pattern:\n";
  for (const auto& [field, key] : {std::pair{"Normal", "normal"}, std::pair{"Failure", "failure"},
                                   std::pair{"Rebuild", "rebuild"}, std::pair{"Locate", "locate"}}) {
    out << "  " << key << ":\n";
    emit(out, c["Pattern"][field], "    ", {{"Pwr", "pwr"}, {"Attn", "attn"}});
  }
  out << "special_pattern:";
  if (c["SpecialPattern"].is_null()) {
    out << " {}\n";
  } else {
    out << "\n";
    for (const auto& [name, steps] : c["SpecialPattern"].items()) {
      out << "  " << yaml_scalar(name) << ":\n";
      for (const auto& step : steps) {
        // The dash opens one list item; the next two lines are indented by four blanks so that
        // their keys line up with led_type and belong to the same item.
        out << "  - led_type: " << yaml_value(step["LedType"]) << "\n";
        out << "    stat: " << yaml_value(step["Stat"]) << "\n";
        out << "    ms: " << yaml_value(step["Ms"]) << "\n";
      }
    }
  }
  return out.str();
}

}  // namespace kavroctl::subcmd::describe
