// Record format of the GPU's printf ring, shared by the device writer and the
// service's reader (fetch_assert_info).
#pragma once

#include <cstdint>

constexpr uint16_t PRINTF_RECORD_MAGIC = 0xC811;
constexpr uint32_t PRINTF_RECORD_BYTES = 256;
constexpr uint32_t PRINTF_RING_BYTES = 65536;
constexpr uint32_t PRINTF_SLOT_BYTES = 16;   // u32 size, 4 reserved, 8 value
constexpr uint32_t PRINTF_HEAD_BYTES = 8;    // magic, format offset, block, thread
constexpr uint32_t PRINTF_MAX_ARG_BYTES = 256;

struct PrintfRecordHead {
  uint16_t magic;
  uint16_t fmt_offset;  // 0: the record overflowed
  uint16_t block;
  uint16_t thread;
};
static_assert(sizeof(PrintfRecordHead) == PRINTF_HEAD_BYTES);
