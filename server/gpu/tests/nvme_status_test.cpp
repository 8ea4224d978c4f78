// The engine's NVMe status names and completion-status fields (device code
// built here as host C++), against statuses and status words derived by hand
// from the NVMe 1.4 status code tables and completion entry layout.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <set>
#include <string>

#include "engine/gpu_messages.cuh"
#include "engine/nvme_status.cuh"

namespace {

// Checks the engine's status-name lookup, its split of a completion half-word into fields, and the
// error line printed from those fields. Two encodings are in play. A bare status, built by st, has
// SCT above an 8-bit SC, so st(2, 0x81) is 0x281; the half-word built by cqe_word holds the same
// value one bit higher, above the phase bit, with the retry fields on top. The name tests pass
// bare statuses, and the field and line tests pass whole half-words.
constexpr uint16_t st(uint16_t sct, uint16_t sc) { return static_cast<uint16_t>(sct << 8 | sc); }

struct NameCase {
  uint16_t status;
  const char* name;
};

TEST(NvmeStatusName, NamesStatusesOfEveryType) {
  // The Unknown rows probe gaps and the codes just past named ones. 0x0800 shows that the lookup
  // may not mask its input: cut to 11 bits it would become 0 and read as success.
  const NameCase cases[] = {
      {st(0, 0x00), "NVME_SC_SUCCESS"},
      {st(0, 0x01), "NVME_SC_INVALID_OPCODE"},
      {st(0, 0x02), "NVME_SC_INVALID_FIELD"},
      {st(0, 0x04), "NVME_SC_DATA_XFER_ERROR"},
      {st(0, 0x06), "NVME_SC_INTERNAL"},
      {st(0, 0x07), "NVME_SC_ABORT_REQ"},
      {st(0, 0x16), "NVME_SC_SGL_INVALID_OFFSET"},
      {st(0, 0x18), "NVME_SC_HOST_ID_INCONSIST"},
      {st(0, 0x20), "NVME_SC_NS_WRITE_PROTECTED"},
      {st(0, 0x22), "NVME_SC_TRANSIENT_TR_ERR"},
      {st(0, 0x80), "NVME_SC_LBA_RANGE"},
      {st(0, 0x84), "NVME_SC_FORMAT_IN_PROGRESS"},
      {st(1, 0x00), "NVME_SC_CQ_INVALID"},
      {st(1, 0x03), "NVME_SC_ABORT_LIMIT"},
      {st(1, 0x05), "NVME_SC_ASYNC_LIMIT"},
      {st(1, 0x1D), "NVME_SC_SELF_TEST_IN_PROGRESS"},
      {st(1, 0x25), "NVME_SC_ANA_ATTACH_FAILED"},
      {st(1, 0x80), "NVME_SC_BAD_ATTRIBUTES"},
      {st(1, 0x82), "NVME_SC_READ_ONLY"},
      {st(2, 0x80), "NVME_SC_WRITE_FAULT"},
      {st(2, 0x81), "NVME_SC_READ_ERROR"},
      {st(2, 0x85), "NVME_SC_COMPARE_FAILED"},
      {st(2, 0x87), "NVME_SC_UNWRITTEN_BLOCK"},
      {st(3, 0x00), "NVME_SC_INTERNAL_PATH_ERROR"},
      {st(3, 0x03), "NVME_SC_ANA_TRANSITION"},
      {st(3, 0x60), "NVME_SC_CTRL_PATH_ERROR"},
      {st(3, 0x70), "NVME_SC_HOST_PATH_ERROR"},
      {st(3, 0x71), "NVME_SC_CMD_ABORTED_BY_HOST"},
      // Reserved or unassigned codes of each type
      {st(0, 0x17), "Unknown"},
      {st(0, 0x23), "Unknown"},
      {st(0, 0x85), "Unknown"},
      {st(0, 0xC0), "Unknown"},
      {st(1, 0x04), "Unknown"},
      {st(1, 0x17), "Unknown"},
      {st(1, 0x26), "Unknown"},
      {st(1, 0x83), "Unknown"},
      {st(2, 0x00), "Unknown"},
      {st(2, 0x88), "Unknown"},
      {st(3, 0x04), "Unknown"},
      {st(3, 0x61), "Unknown"},
      {st(3, 0x72), "Unknown"},
      // Types without names: reserved 4-6, vendor specific 7
      {st(4, 0x00), "Unknown"},
      {st(6, 0x81), "Unknown"},
      {st(7, 0x00), "Unknown"},
      {st(7, 0xFF), "Unknown"},
      // Wider than the 11 status bits: not a status
      {0x0800, "Unknown"},
      {0x0881, "Unknown"},
      {0xFFFF, "Unknown"},
  };
  for (const NameCase& c : cases) {
    // The string comparison alone would not show which status failed; the trace adds it in
    // decimal, so 0x281 appears as 641.
    SCOPED_TRACE(c.status);
    EXPECT_STREQ(nvme_status_name(c.status), c.name);
  }
}

TEST(NvmeStatusName, NinetyThreeUniqueNamesFromSuccessToCmdAbortedByHost) {
  std::set<std::string> names;
  int named = 0;
  // 0xFFFF marks that no name has been found yet. If none ever is, the lookup of first below
  // yields no success name and the test fails.
  uint16_t first = 0xFFFF, last = 0;
  // The counter is wider than a status because a uint16_t would wrap after 0xFFFF and the loop
  // would never end.
  for (uint32_t s = 0; s <= 0xFFFF; ++s) {
    const std::string name = nvme_status_name(static_cast<uint16_t>(s));
    if (name == "Unknown") continue;
    SCOPED_TRACE(name);
    ++named;
    if (first == 0xFFFF) first = static_cast<uint16_t>(s);
    // Statuses are visited in ascending order, so the final assignment leaves the highest named
    // one, 0x371.
    last = static_cast<uint16_t>(s);
    EXPECT_TRUE(names.insert(name).second) << "named twice";
    // The prefix is 8 characters long, so at least one more must follow it.
    ASSERT_GT(name.size(), 8u);
    EXPECT_EQ(name.substr(0, 8), "NVME_SC_");
    for (char ch : name) EXPECT_TRUE((ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_');
  }
  EXPECT_EQ(named, 93);
  EXPECT_STREQ(nvme_status_name(first), "NVME_SC_SUCCESS");
  EXPECT_STREQ(nvme_status_name(last), "NVME_SC_CMD_ABORTED_BY_HOST");
}

// Status half-words built from their fields: bit 0 phase, 1-8 SC, 9-11 SCT,
// 12-13 CRD, 14 MORE, 15 DNR.
constexpr uint16_t cqe_word(bool phase, uint16_t sc, uint16_t sct, uint16_t crd, bool more, bool dnr) {
  // Fields are not masked, so callers must keep them in range: an SC above 0xFF would spill into
  // SCT. For SC 0x81, SCT 2, CRD 2 with phase and DNR set, the parts are 1, 0x102, 0x400, 0x2000
  // and 0x8000, together 0xA503.
  return static_cast<uint16_t>((phase ? 1 : 0) | sc << 1 | sct << 9 | crd << 12 | (more ? 1 << 14 : 0) |
                               (dnr ? 1 << 15 : 0));
}

struct WordCase {
  uint16_t word;
  uint16_t status;
  int crd;
  bool more;
  bool dnr;
};

TEST(NvmeStatusFields, SplitTheCompletionStatusWord) {
  static_assert(cqe_word(true, 0x81, 2, 2, false, true) == 0xA503);
  static_assert(cqe_word(false, 0x07, 0, 0, true, false) == 0x400E);
  // Words are literals, so an error in cqe_word cannot hide one in the accessors. For 0x16E2,
  // dropping the phase bit gives 0xB71, whose low 11 bits are 0x371, and bits 12-13 give CRD 1.
  const WordCase cases[] = {
      {0x0000, 0x000, 0, false, false},
      {0x0001, 0x000, 0, false, false},  // the phase tag is no part of the status
      {0x0002, 0x001, 0, false, false},
      {0x0200, 0x100, 0, false, false},  // lowest SCT bit
      {0xA503, 0x281, 2, false, true},
      {0x400E, 0x007, 0, true, false},
      {0x16E2, 0x371, 1, false, false},
      {0x3000, 0x000, 3, false, false},
      {0xC000, 0x000, 0, true, true},
      {0x0FFE, 0x7FF, 0, false, false},
      {0xFFFF, 0x7FF, 3, true, true},
  };
  for (const WordCase& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(nvme_cqe_status(c.word), c.status);
    EXPECT_EQ(nvme_status_crd(c.word), c.crd);
    // The comparison is with a bool, so a raw masked bit such as 0x4000 would not pass as true.
    EXPECT_EQ(nvme_status_more(c.word), c.more);
    EXPECT_EQ(nvme_status_dnr(c.word), c.dnr);
  }
}

struct LineCase {
  uint16_t word;
  const char* line;
};

TEST(NvmeStatusFields, MemberErrorLine) {
  // The CRD is printed even when 0, while MORE and DNR appear only when set. The last row has no
  // name for its status, yet its CRD must still be shown.
  const LineCase cases[] = {
      {cqe_word(true, 0x81, 2, 2, false, true),
       "[1,2]: PD3 returned error: Status Code=NVME_SC_READ_ERROR(CRD=2)(DNR) rcmdidx=77\n"},
      {cqe_word(false, 0x07, 0, 0, true, false),
       "[1,2]: PD3 returned error: Status Code=NVME_SC_ABORT_REQ(CRD=0)(MORE) rcmdidx=77\n"},
      {cqe_word(true, 0x04, 0, 1, true, true),
       "[1,2]: PD3 returned error: Status Code=NVME_SC_DATA_XFER_ERROR(CRD=1)(MORE)(DNR) rcmdidx=77\n"},
      {cqe_word(false, 0x80, 2, 0, false, false),
       "[1,2]: PD3 returned error: Status Code=NVME_SC_WRITE_FAULT(CRD=0) rcmdidx=77\n"},
      {cqe_word(true, 0x42, 7, 3, false, false),
       "[1,2]: PD3 returned error: Status Code=Unknown(CRD=3) rcmdidx=77\n"},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.word);
    const NvmeStatusPrintArgs a = nvme_status_print_args(c.word);
    char line[256];
    // Arguments must match the format's conversions in order and type. The optional (MORE) and
    // (DNR) text has to come from the arguments, since a printf format cannot drop its own literal
    // text.
    std::snprintf(line, sizeof(line), GPU_MSG_PD_ERROR, 1u, 2u, 3, a.name, a.crd, a.more, a.dnr, 77u);
    EXPECT_STREQ(line, c.line);
  }
}

}  // namespace
