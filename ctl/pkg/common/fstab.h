// The Linux file-system table as the tool reads it: blank lines and "#" comments
// are skipped; of an entry the first field is the device spec and the second the
// mount point, fields separated by blanks or tabs. A field writes its own blanks
// as octal escapes ("\040" a space, "\011" a tab, "\012" a line feed, "\134" a
// backslash); every backslash followed by three octal digits is decoded, so a
// field holds the text it names ("/srv/my\040disk" is "/srv/my disk").
#pragma once

#include <string>
#include <vector>

namespace kavroctl::common {

struct FstabEntry {
  std::string spec;
  std::string mount_point;
};

// Entries in file order; a line with fewer than two fields is left out.
std::vector<FstabEntry> parse_fstab(const std::string& text);
std::string decode_fstab_field(const std::string& field);

}  // namespace kavroctl::common
