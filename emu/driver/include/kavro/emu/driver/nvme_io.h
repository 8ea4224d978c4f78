// NVMe I/O queue entries as the emulated data path exchanges them in DMA memory:
// the 64-byte submission entry, the 16-byte completion entry, the I/O opcodes and
// the status codes the drive-group contract uses. Little-endian, as on the wire.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kavro::emu::nvme {

enum Opcode : std::uint8_t {
  OP_FLUSH = 0x00,
  OP_WRITE = 0x01,
  OP_READ = 0x02,
  OP_WRITE_ZEROES = 0x08,
  OP_DSM = 0x09,
};

// Status code type (SCT) and status code (SC) of a completion.
inline constexpr std::uint8_t SCT_GENERIC = 0;
inline constexpr std::uint8_t SCT_MEDIA = 2;
inline constexpr std::uint8_t SC_SUCCESS = 0x00;
inline constexpr std::uint8_t SC_INVALID_OPCODE = 0x01;
inline constexpr std::uint8_t SC_INVALID_FIELD = 0x02;
inline constexpr std::uint8_t SC_DATA_TRANSFER_ERROR = 0x04;
inline constexpr std::uint8_t SC_INTERNAL_ERROR = 0x06;
inline constexpr std::uint8_t SC_ABORT_REQUESTED = 0x07;
inline constexpr std::uint8_t SC_NS_WRITE_PROTECTED = 0x20;
inline constexpr std::uint8_t SC_LBA_OUT_OF_RANGE = 0x80;
inline constexpr std::uint8_t SC_WRITE_FAULT = 0x80;           // media-error type
inline constexpr std::uint8_t SC_UNRECOVERED_READ_ERROR = 0x81;  // media-error type

inline constexpr std::uint32_t CDW12_FUA = 1u << 30;

struct SubmissionEntry {
  std::uint8_t opcode;
  std::uint8_t flags;  // fused operation, PRP or SGL
  std::uint16_t cid;
  std::uint32_t nsid;
  std::uint32_t cdw2;
  std::uint32_t cdw3;
  std::uint64_t mptr;
  std::uint64_t prp1;
  std::uint64_t prp2;
  std::uint64_t slba;   // cdw10-11
  std::uint32_t cdw12;  // NLB (blocks - 1) in bits 0-15, FUA in bit 30
  std::uint32_t cdw13;
  std::uint32_t cdw14;
  std::uint32_t cdw15;
};
static_assert(sizeof(SubmissionEntry) == 64);
static_assert(offsetof(SubmissionEntry, prp1) == 24 && offsetof(SubmissionEntry, slba) == 40);
static_assert(offsetof(SubmissionEntry, cdw12) == 48);

struct CompletionEntry {
  std::uint32_t result;
  std::uint32_t reserved;
  std::uint16_t sq_head;
  std::uint16_t sq_id;
  std::uint16_t cid;
  std::uint16_t status;  // bit 0 phase tag, bits 1-8 SC, bits 9-11 SCT, bit 14 more, bit 15 do not retry
};
static_assert(sizeof(CompletionEntry) == 16);
static_assert(offsetof(CompletionEntry, cid) == 12 && offsetof(CompletionEntry, status) == 14);

constexpr bool phase_of(std::uint16_t status) { return (status & 1u) != 0; }
constexpr std::uint8_t sc_of(std::uint16_t status) { return static_cast<std::uint8_t>((status >> 1) & 0xFF); }
constexpr std::uint8_t sct_of(std::uint16_t status) { return static_cast<std::uint8_t>((status >> 9) & 0x7); }
// The status field of a completion with phase tag `phase`.
constexpr std::uint16_t make_status(std::uint8_t sct, std::uint8_t sc, bool phase) {
  return static_cast<std::uint16_t>((std::uint16_t{sct} & 0x7) << 9 | std::uint16_t{sc} << 1 | (phase ? 1 : 0));
}

}  // namespace kavro::emu::nvme
