// Reading the GPU program's printf ring: one 256-byte record a message, turned
// back into text. Everything read comes from the GPU, so every offset, size and
// text is bounded by the record before use.
#pragma once

#include <cstdint>
#include <string>

enum class PrintfRecord {
  text,      // `out` holds the formatted message
  overflow,  // the GPU could not fit the message ("Printf buffer overflow")
  end,       // not a valid record: the reading pass stops here
};

// Formats one record of PRINTF_RECORD_BYTES bytes.
PrintfRecord format_printf_record(const uint8_t* record, std::string& out);

// A position written by the GPU reduced into the ring and onto a record start.
uint64_t reduce_ring_position(uint64_t position, uint64_t start, uint64_t length);
