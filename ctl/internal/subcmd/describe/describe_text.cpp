/*
 * Text helpers shared by the describe commands: they lay out label and value lines, and turn
 * sizes, times and SMART counters into strings. The layout helpers write to the stream they are
 * given; the others only return text and keep no state, so they can be called in any order.
 */
#include "internal/subcmd/describe/describe_text.h"

#include "internal/subcmd/time_text.h"
#include "pkg/common/byte_size.h"

#include <fmt/format.h>

#include <algorithm>
#include <ostream>

namespace kavroctl::subcmd::describe {

// The width of 20 is a minimum: "DG ID:" gets 14 blanks after it, while a label of 20 or more
// characters is not cut and runs straight into the value.
void labelled(std::ostream& out, const std::string& label, const std::string& value) {
  out << fmt::format("{:<20}{}\n", label, value);
}

// Indents by LABEL_WIDTH so that further values stand below the first; it has to match the width
// used in labelled().
void continued(std::ostream& out, const std::string& value) { out << std::string(LABEL_WIDTH, ' ') << value << "\n"; }

std::string size_with_bytes(uint64_t bytes) {
  std::string s = common::human_size_1000(bytes);
  // The exact count is added only from 1000 up: 999 gives the short form alone, 1500 also gets "
  // (1500 B)".
  if (bytes >= 1000) s += fmt::format(" ({} B)", bytes);
  return s;
}

// An epoch of 0 means no time is set and gives an empty string, not a date in 1970.
std::string time_text(int64_t epoch) { return epoch == 0 ? std::string() : local_time_text(epoch); }

// Joins two 64-bit halves into one 128-bit number and writes it in decimal: low 0 and high 1 give
// 18446744073709551616. The cast must come before the shift, because shifting a 64-bit value by 64
// is undefined.
std::string parse_big_int_to_string(uint64_t low, uint64_t high) {
  unsigned __int128 v = (static_cast<unsigned __int128>(high) << 64) | low;
  // The loop below adds no digit for 0, so without this line the result would be empty.
  if (v == 0) return "0";
  std::string s;
  // Digits come out lowest first, so 120 is collected as "021" and then reversed.
  while (v > 0) {
    s += static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  }
  std::reverse(s.begin(), s.end());
  return s;
}

// Returns label and text pairs in display order. Counters stored as low and high halves go through
// big, and must be passed low half first. The temperature is shown in both units: 35 becomes 35
// and 308 Kelvin, with 273ull making the sum 64 bits wide.
std::vector<std::pair<std::string, std::string>> parse_smart_log(const ::kvapi::NVMeSMARTLog& l) {
  auto pct = [](uint32_t v) { return fmt::format("{}%", v); };
  auto big = parse_big_int_to_string;
  return {
      {"Critical Warning", std::to_string(l.critical_warning())},
      {"Composite Temperature", fmt::format("{}\u00b0C ({} Kelvin)", l.temperature(), l.temperature() + 273ull)},
      {"Available Spare", pct(l.available_spare())},
      {"Available Spare Threshold", pct(l.spare_thresh())},
      {"Percentage Used", pct(l.percent_used())},
      {"Endurance Group Critical Warning Summary", std::to_string(l.endurance_group_critical_warning_summary())},
      {"Data Units Read", big(l.data_units_read_low(), l.data_units_read_high())},
      {"Data Units Written", big(l.data_units_written_low(), l.data_units_written_high())},
      {"Host Read Commands", big(l.host_reads_low(), l.host_reads_high())},
      {"Host Write Commands", big(l.host_writes_low(), l.host_writes_high())},
      {"Controller Busy Time", big(l.controller_busy_time_low(), l.controller_busy_time_high())},
      {"Power Cycles", big(l.power_cycles_low(), l.power_cycles_high())},
      {"Power On Hours", big(l.power_on_hours_low(), l.power_on_hours_high())},
      {"Unsafe Shutdown", big(l.unsafe_shutdown_low(), l.unsafe_shutdown_high())},
      {"Media and Data Integrity Errors", big(l.media_errors_low(), l.media_errors_high())},
      {"Number of Error Information Log Entries",
       big(l.number_of_error_log_entries_low(), l.number_of_error_log_entries_high())},
      {"Warning Composite Temperature Time", std::to_string(l.warning_composite_temperature_time())},
      {"Critical Composite Temperature Time", std::to_string(l.critical_composite_temperature_time())},
      {"Thermal Management T1 Transition Count", std::to_string(l.thermal_temperature_1_transition_count())},
      {"Thermal Management T2 Transition Count", std::to_string(l.thermal_temperature_2_transition_count())},
      {"Thermal Management T1 Total Time", std::to_string(l.thermal_temperature_1_total_time())},
      {"Thermal Management T2 Total Time", std::to_string(l.thermal_temperature_2_total_time())},
  };
}

}  // namespace kavroctl::subcmd::describe
