// The program's printf ring and its assert: how any warp reports.
#pragma once

#include <cstdint>
#include <cstring>

#include "device_vars.cuh"
#include "flush_dma.h"
#include "gpu_compat.h"
#include "gpu_messages.cuh"
#include "printf_record.h"

// Printf ring writer: one 256-byte record a call, reserved by advancing
// printfBufferPtr; the reader reduces positions into the ring. The magic is
// written last so a reader never takes a half-written record.
// Text arguments travel inside the record: size (with the terminating zero),
// 4 reserved bytes, the bytes, padded to 8.
__device__ void put_slot(uint8_t* rec, uint32_t& off, const char* text) {
  uint32_t n = 0;
  while (text[n] != 0) ++n;
  const uint32_t size = n + 1;
  if (off + 8 + size > PRINTF_RECORD_BYTES - 16) {  // keep room for the format text
    off = PRINTF_RECORD_BYTES;
    return;
  }
  memcpy(rec + off, &size, 4);
  memset(rec + off + 4, 0, 4);
  memcpy(rec + off + 8, text, size);
  off += 8 + (size < 8 ? 8 : (size + 7) / 8 * 8);
}

template <typename T>
__device__ void put_slot(uint8_t* rec, uint32_t& off, T value) {
  if (off + PRINTF_SLOT_BYTES > PRINTF_RECORD_BYTES) {
    off = PRINTF_RECORD_BYTES;
    return;
  }
  uint64_t bits = 0;
  memcpy(&bits, &value, sizeof(T));
  const uint32_t size = sizeof(T);
  memcpy(rec + off, &size, 4);
  memset(rec + off + 4, 0, 4);
  memcpy(rec + off + 8, &bits, 8);
  off += PRINTF_SLOT_BYTES;
}

template <typename... Args>
__device__ void ring_printf(const char* fmt, Args... args) {
  const unsigned long long base = globalPrintfBuffer;
  const uint32_t len = printfBufferLength;
  if (base == 0 || len < PRINTF_RECORD_BYTES) return;
  const unsigned long long pos = atomicAdd(&printfBufferPtr, static_cast<unsigned long long>(PRINTF_RECORD_BYTES));
  const unsigned long long slot = (pos - base) % len / PRINTF_RECORD_BYTES * PRINTF_RECORD_BYTES;
  uint8_t* rec = reinterpret_cast<uint8_t*>(base + slot);
  uint32_t off = PRINTF_HEAD_BYTES;
  (put_slot(rec, off, args), ...);
  uint32_t fmt_len = 0;
  while (fmt[fmt_len] != 0) ++fmt_len;
  uint16_t fmt_offset = 0;  // 0 marks an overflowed record
  if (off + 8 + fmt_len + 1 <= PRINTF_RECORD_BYTES) {
    const uint32_t size = fmt_len + 1;
    memcpy(rec + off, &size, 4);
    memset(rec + off + 4, 0, 4);
    memcpy(rec + off + 8, fmt, fmt_len + 1);
    fmt_offset = static_cast<uint16_t>(off);
  }
  PrintfRecordHead head{0, fmt_offset, static_cast<uint16_t>(blockIdx.x), static_cast<uint16_t>(threadIdx.x)};
  memcpy(rec, &head, sizeof(head));
  flush_dma();
  ipc_store(*reinterpret_cast<uint16_t*>(rec), PRINTF_RECORD_MAGIC);
}

// An internal inconsistency: report it, raise gpu_assert, and let the caller stop.
__device__ void gpu_die(int code) {
  IPCPage* page = ipc;
  const uint32_t count = page ? ipc_load(page->gpu_assert) + 1 : 1;
  ring_printf(GPU_MSG_ASSERT, static_cast<unsigned>(blockIdx.x), static_cast<unsigned>(threadIdx.x), code, count);
  flush_dma();
  if (page) atomicAdd(&page->gpu_assert, 1u);
  flush_dma();
}
