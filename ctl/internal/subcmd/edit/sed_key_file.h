// The key file of `edit config sed file`: lines "NQN/WWID,KEY". A carriage
// return and line feed pair ends a line like a line feed; every blank is removed
// before a line is read; an empty line is skipped; any other line holds exactly
// one "," with the drive identity ("nqn.", "t10." or "naa.") before it and the
// key (possibly empty) after it. A later line for the same identity wins.
//
// The lines hold keys, so an error names the file and the line number, never
// the line's text: "Invalid format in file %s, line %d", "Invalid GUID in file
// %s, line %d", "Invalid UTF-8 text in file %s, line %d".
#pragma once

#include "pkg/common/parsed.h"

#include "kavroapi.pb.h"

#include <string>

namespace kavroctl::subcmd {

// Adds every key of the file to `conf` as the range-0 key of its identity.
// Returns the error text; nothing is added when the file is bad.
std::string read_sed_key(const std::string& file, ::kvapi::SedConfig& conf);

}  // namespace kavroctl::subcmd
