/*
 * Splits the table into lines and blank-separated fields, then undoes the octal escapes in the
 * first two. Splitting comes first, so an escaped blank stays inside its field.
 */
#include "pkg/common/fstab.h"

#include <sstream>

namespace kavroctl::common {

namespace {

bool is_octal(char c) { return c >= '0' && c <= '7'; }

}  // namespace

std::string decode_fstab_field(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    // One byte: at most "\377".
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' &&
        is_octal(field[i + 2]) && is_octal(field[i + 3])) {
      // "\040" gives 0 << 6 | 4 << 3 | 0 = 32, a space.
      out += static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) | (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

std::vector<FstabEntry> parse_fstab(const std::string& text) {
  std::vector<FstabEntry> entries;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string spec, mount_point;
    fields >> spec;
    // Tested before decoding, so a spec written "\043x" is an entry named "#x", not a comment.
    if (spec.empty() || spec[0] == '#') continue;
    if (!(fields >> mount_point)) continue;
    entries.push_back({decode_fstab_field(spec), decode_fstab_field(mount_point)});
  }
  return entries;
}

}  // namespace kavroctl::common
