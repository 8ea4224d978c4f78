// NVMe queue entries and codes as the engine reads and writes them: drive-group
// commands arrive in this form from the driver, and member commands leave in it
// for the drives' controllers.
#pragma once

#include <cstdint>

#include "nvme_status.cuh"

struct NvmeSqe {
  uint8_t opcode;
  uint8_t flags;
  uint16_t cid;
  uint32_t nsid;
  uint64_t reserved;
  uint64_t mptr;
  uint64_t prp1;
  uint64_t prp2;
  uint32_t cdw10;  // Read/Write/Write Zeroes: SLBA low; DSM: ranges - 1
  uint32_t cdw11;  // SLBA high; DSM: attributes (bit 2 deallocate)
  uint32_t cdw12;  // NLB - 1 in bits 0-15, FUA bit 30
  uint32_t cdw13;
  uint32_t cdw14;
  uint32_t cdw15;
};
static_assert(sizeof(NvmeSqe) == 64);

struct NvmeCqe {
  uint32_t dw0;
  uint32_t dw1;
  uint16_t sq_head;
  uint16_t sq_id;
  uint16_t cid;
  uint16_t status;  // bit 0 phase tag, bits 1-8 code, 9-11 type, 14 more, 15 do not retry
};
static_assert(sizeof(NvmeCqe) == 16);

// One range of a Dataset Management command.
struct NvmeDsmRange {
  uint32_t attributes;
  uint32_t blocks;
  uint64_t slba;
};
static_assert(sizeof(NvmeDsmRange) == 16);

constexpr uint8_t NVME_OP_FLUSH = 0x00;
constexpr uint8_t NVME_OP_WRITE = 0x01;
constexpr uint8_t NVME_OP_READ = 0x02;
constexpr uint8_t NVME_OP_WRITE_ZEROES = 0x08;
constexpr uint8_t NVME_OP_DSM = 0x09;

constexpr uint32_t NVME_RW_FUA = 1u << 30;
constexpr uint32_t NVME_DSM_DEALLOCATE = 1u << 2;

// Status as (type << 8) | code, without the phase tag and the flag bits.
constexpr uint16_t nvme_status(uint16_t type, uint16_t code) { return static_cast<uint16_t>((type << 8) | code); }
constexpr uint16_t NVME_OK = 0;
constexpr uint16_t NVME_INVALID_OPCODE = nvme_status(0, 0x01);
constexpr uint16_t NVME_INVALID_FIELD = nvme_status(0, 0x02);
constexpr uint16_t NVME_DATA_TRANSFER_ERROR = nvme_status(0, 0x04);
constexpr uint16_t NVME_INTERNAL_ERROR = nvme_status(0, 0x06);
constexpr uint16_t NVME_ABORT_REQUESTED = nvme_status(0, 0x07);
constexpr uint16_t NVME_NS_WRITE_PROTECTED = nvme_status(0, 0x20);
constexpr uint16_t NVME_LBA_OUT_OF_RANGE = nvme_status(0, 0x80);
constexpr uint16_t NVME_WRITE_FAULT = nvme_status(2, 0x80);
constexpr uint16_t NVME_UNRECOVERED_READ = nvme_status(2, 0x81);
constexpr uint16_t NVME_SCT_MEDIA = 2;

// The status half-word of a completion entry (nvme_status.cuh reads it).
__device__ __forceinline__ uint16_t cqe_status_field(uint16_t status, uint32_t phase) {
  return static_cast<uint16_t>((status << 1) | (phase & 1));
}
