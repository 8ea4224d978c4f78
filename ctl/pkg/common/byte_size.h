// Byte sizes as users read and type them.
//   human_size_1000: "999 B", "1.0 kB", "1.5 GB", "512 GB" (units B kB MB GB TB PB EB)
//   human_size_1024: the same with base 1024 (B KiB MiB GiB TiB PiB EiB)
//   parse_size: "10G", "1.5TiB", "100 mb", "1,000kB" -> bytes (fraction of a byte dropped);
//     a text whose number cannot be read fails naming the whole text and the accepted forms
#pragma once

#include "pkg/common/parsed.h"

#include <cstdint>
#include <string>

namespace kavroctl::common {

std::string human_size_1000(uint64_t bytes);
std::string human_size_1024(uint64_t bytes);
Parsed<uint64_t> parse_size(const std::string& text);

}  // namespace kavroctl::common
