// NVMe I/O command and completion entries as they lie in queue memory, the
// I/O opcodes and the status values the emulated controllers post.
// Plain little-endian layouts of the NVMe command set; no behaviour here.
#pragma once

#include <cstdint>

namespace kavro::emu::nvme {

inline constexpr std::uint32_t SQE_BYTES = 64;
inline constexpr std::uint32_t CQE_BYTES = 16;
inline constexpr std::uint64_t MEMORY_PAGE = 4096;  // MPS 0, the only page size the driver sets

// Submission queue entry.
struct Sqe {
  std::uint8_t opcode;
  std::uint8_t flags;  // fused operation, PRP or SGL
  std::uint16_t cid;
  std::uint32_t nsid;
  std::uint32_t cdw2;
  std::uint32_t cdw3;
  std::uint64_t mptr;
  std::uint64_t prp1;
  std::uint64_t prp2;
  std::uint32_t cdw10;  // Read/Write/Write Zeroes: SLBA low; DSM: ranges - 1
  std::uint32_t cdw11;  // SLBA high; DSM: attributes
  std::uint32_t cdw12;  // NLB - 1 in bits 0-15, FUA in bit 30
  std::uint32_t cdw13;
  std::uint32_t cdw14;
  std::uint32_t cdw15;

  std::uint64_t slba() const { return (static_cast<std::uint64_t>(cdw11) << 32) | cdw10; }
  std::uint32_t blocks() const { return (cdw12 & 0xFFFF) + 1; }
  bool fua() const { return (cdw12 >> 30) & 1; }
};
static_assert(sizeof(Sqe) == SQE_BYTES);

// Completion queue entry.
struct Cqe {
  std::uint32_t result;
  std::uint32_t reserved;
  std::uint16_t sq_head;
  std::uint16_t sq_id;
  std::uint16_t cid;
  std::uint16_t status;  // phase tag in bit 0, status code in bits 1-8, status code type in bits 9-11

  bool phase() const { return status & 1; }
  // The status as (type << 8) | code, the form of the constants below.
  std::uint16_t code() const { return (status >> 1) & 0x7FF; }
};
static_assert(sizeof(Cqe) == CQE_BYTES);

// Range of a Dataset Management command's list.
struct DsmRange {
  std::uint32_t attributes;
  std::uint32_t blocks;
  std::uint64_t slba;
};
static_assert(sizeof(DsmRange) == 16);

inline constexpr std::uint32_t FUA_BIT = 1u << 30;
inline constexpr std::uint32_t DSM_DEALLOCATE = 1u << 2;  // cdw11
inline constexpr std::uint32_t NSID_ALL = 0xFFFFFFFF;

enum Opcode : std::uint8_t {
  OP_FLUSH = 0x00,
  OP_WRITE = 0x01,
  OP_READ = 0x02,
  OP_WRITE_ZEROES = 0x08,
  OP_DSM = 0x09,
};

// A command naming blocks (Read, Write, Write Zeroes): `blocks` from `slba`.
inline Sqe block_command(std::uint8_t opcode, std::uint16_t cid, std::uint32_t nsid, std::uint64_t slba,
                         std::uint32_t blocks, std::uint64_t prp1, std::uint64_t prp2 = 0) {
  Sqe s{};
  s.opcode = opcode;
  s.cid = cid;
  s.nsid = nsid;
  s.prp1 = prp1;
  s.prp2 = prp2;
  s.cdw10 = static_cast<std::uint32_t>(slba);
  s.cdw11 = static_cast<std::uint32_t>(slba >> 32);
  s.cdw12 = (blocks - 1) & 0xFFFF;
  return s;
}

// Status as (status code type << 8) | status code.
enum Status : std::uint16_t {
  SC_SUCCESS = 0x000,
  SC_INVALID_OPCODE = 0x001,
  SC_INVALID_FIELD = 0x002,
  SC_DATA_TRANSFER_ERROR = 0x004,
  SC_INTERNAL_ERROR = 0x006,
  SC_ABORT_REQUESTED = 0x007,
  SC_INVALID_NAMESPACE = 0x00B,
  SC_PRP_OFFSET_INVALID = 0x013,
  SC_NS_WRITE_PROTECTED = 0x020,
  SC_LBA_OUT_OF_RANGE = 0x080,
  SC_WRITE_FAULT = 0x280,
  SC_UNRECOVERED_READ_ERROR = 0x281,
};

}  // namespace kavro::emu::nvme
