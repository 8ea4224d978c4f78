// Pieces of the describe nouns shared by their files: labelled lines (the label
// left-aligned in 20 columns), sizes with their byte count, id lists, the LED
// settings as a record (JSON) and as a YAML document, and the SMART log entries.
#pragma once

#include "internal/app/app.h"
#include "internal/cmdline/command.h"
#include "internal/kvoutput/output.h"

#include "kavroapi.pb.h"

#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

namespace kavroctl::subcmd::describe {

inline constexpr int LABEL_WIDTH = 20;

// "%-20s%s\n"
void labelled(std::ostream& out, const std::string& label, const std::string& value);
// A line with 20 blanks in place of the label.
void continued(std::ostream& out, const std::string& value);
// "999 B", "2.0 kB (2048 B)"
std::string size_with_bytes(uint64_t bytes);
// "[0 1 2]", "[]"
template <typename Ids>
std::string id_list_text(const Ids& ids) {
  std::string s = "[";
  bool first = true;
  for (const auto& id : ids) {
    s += (first ? "" : " ") + std::to_string(id);
    first = false;
  }
  return s + "]";
}
// The local time text of an epoch; empty for 0.
std::string time_text(int64_t epoch);

// The LED settings record (keys are the field names) and its YAML document.
kvoutput::Result convert_led_conf(const ::kvapi::LedConfig& led);
std::string led_conf_yaml(const kvoutput::Result& conf);

// "Critical Warning" -> "0" ... the 22 entries of the SMART / health log.
std::vector<std::pair<std::string, std::string>> parse_smart_log(const ::kvapi::NVMeSMARTLog& log);
// Decimal text of high * 2^64 + low.
std::string parse_big_int_to_string(uint64_t low, uint64_t high);

std::unique_ptr<cmdline::Command> new_describe_pd_cmd(App& app);

}  // namespace kavroctl::subcmd::describe
