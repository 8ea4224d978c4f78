// Drive-group commands the engine refuses on its own, each with the status a
// controller of that command set gives: an opcode it does not serve (Invalid
// Opcode), blocks beyond the group's end (LBA Out of Range), data pages that
// are not pages of the kernel pool (Data Transfer Error), and writes of any
// kind to a read-only group (Namespace Write Protected), whose reads and
// flushes are still served. A refused command never reaches a member: every
// member's controller records what it fetched, and nothing of a refusal may
// be there. Each test ends with the VD read back and the member images checked.
//
// The commands are built here and go through the emulated driver's queue as
// they are, so the test says exactly what the engine is given.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "engine_rig.h"
#include "group_shape.h"
#include "kavro/emu/driver/nvme_io.h"
#include "kavro/emu/win32/win32_errors.h"
#include "service_calls.h"
#include "test_seed.h"

namespace kavro::engine_testing {
namespace {

namespace nvme = emu::nvme;

constexpr std::uint64_t REFUSAL_VD_BYTES = 4ull << 20;
constexpr std::uint32_t OUTSIDE_DMA = 0x1000;  // a physical page below all DMA memory

// Where a command's first block lies, against the group's end.
enum class At { START, LAST, END, FAR };

// What is wrong with its data pages, if anything.
enum class Pages {
  FINE,
  FIRST_OUTSIDE_DMA,     // PRP1 names no DMA memory
  FIRST_IN_GPU_POOL,     // PRP1 is a page of the engine's own pool
  SECOND_OUTSIDE_DMA,    // two blocks: PRP2 names no DMA memory
  LIST_OUTSIDE_DMA,      // more: PRP2, the list itself, names no DMA memory
  LIST_ENTRY_GPU_POOL,   // more: one entry of the list is a page of the engine's pool
};

struct Command {
  const char* name;
  std::uint8_t opcode;
  At at;
  std::uint32_t blocks;
  Pages pages;
  std::uint16_t status;  // (type << 8) | code
};

using enum At;
using enum Pages;

// Commands refused in any group, and two served ones that show the path works.
const Command REFUSED_ANYWHERE[] = {
    {"ReadServed", nvme::OP_READ, START, 8, FINE, nvme::SC_SUCCESS},
    {"FlushServed", nvme::OP_FLUSH, START, 0, FINE, nvme::SC_SUCCESS},
    {"WriteUncorrectable", 0x04, START, 1, FINE, nvme::SC_INVALID_OPCODE},
    {"Compare", 0x05, START, 1, FINE, nvme::SC_INVALID_OPCODE},
    {"Verify", 0x0C, START, 1, FINE, nvme::SC_INVALID_OPCODE},
    {"VendorSpecific", 0x81, START, 1, FINE, nvme::SC_INVALID_OPCODE},
    {"ReadAtTheEnd", nvme::OP_READ, END, 1, FINE, nvme::SC_LBA_OUT_OF_RANGE},
    {"ReadAcrossTheEnd", nvme::OP_READ, LAST, 2, FINE, nvme::SC_LBA_OUT_OF_RANGE},
    {"WriteAcrossTheEnd", nvme::OP_WRITE, LAST, 8, FINE, nvme::SC_LBA_OUT_OF_RANGE},
    {"WriteFarBeyond", nvme::OP_WRITE, FAR, 1, FINE, nvme::SC_LBA_OUT_OF_RANGE},
    {"WriteZeroesAtTheEnd", nvme::OP_WRITE_ZEROES, END, 1, FINE, nvme::SC_LBA_OUT_OF_RANGE},
    {"ReadIntoNoMemory", nvme::OP_READ, START, 1, FIRST_OUTSIDE_DMA, nvme::SC_DATA_TRANSFER_ERROR},
    {"WriteFromNoMemory", nvme::OP_WRITE, START, 1, FIRST_OUTSIDE_DMA, nvme::SC_DATA_TRANSFER_ERROR},
    {"ReadIntoTheEnginesPool", nvme::OP_READ, START, 1, FIRST_IN_GPU_POOL, nvme::SC_DATA_TRANSFER_ERROR},
    {"WriteFromTheEnginesPool", nvme::OP_WRITE, START, 1, FIRST_IN_GPU_POOL, nvme::SC_DATA_TRANSFER_ERROR},
    {"WriteSecondPageNowhere", nvme::OP_WRITE, START, 2, SECOND_OUTSIDE_DMA, nvme::SC_DATA_TRANSFER_ERROR},
    {"ReadListNowhere", nvme::OP_READ, START, 8, LIST_OUTSIDE_DMA, nvme::SC_DATA_TRANSFER_ERROR},
    {"WriteListEntryInTheEnginesPool", nvme::OP_WRITE, START, 8, LIST_ENTRY_GPU_POOL, nvme::SC_DATA_TRANSFER_ERROR},
};

// A read-only group: every kind of write refused, reads and flushes served.
const Command READ_ONLY[] = {
    {"Read", nvme::OP_READ, START, 8, FINE, nvme::SC_SUCCESS},
    {"Flush", nvme::OP_FLUSH, START, 0, FINE, nvme::SC_SUCCESS},
    {"Write", nvme::OP_WRITE, START, 8, FINE, nvme::SC_NS_WRITE_PROTECTED},
    {"WriteZeroes", nvme::OP_WRITE_ZEROES, START, 8, FINE, nvme::SC_NS_WRITE_PROTECTED},
    {"Deallocate", nvme::OP_DSM, START, 0, FINE, nvme::SC_NS_WRITE_PROTECTED},
};

// The group's blocks and the VD the commands name.
struct Target {
  int dg = -1;
  std::uint32_t nsid = 0;
  std::uint64_t first_block = 0;  // of the VD
  std::uint64_t group_blocks = 0;
};

// The command as the table row says, sent as it is; the completion's status or -1.
int send(EngineRig& rig, const Target& t, const Command& c) {
  std::uint64_t slba = t.first_block;
  switch (c.at) {
    case START: break;
    case LAST: slba = t.group_blocks - 1; break;
    case END: slba = t.group_blocks; break;
    case FAR: slba = std::uint64_t{1} << 40; break;
  }
  nvme::Sqe sqe{};
  std::uint32_t pages = c.blocks;
  if (c.opcode == nvme::OP_FLUSH) {
    sqe.opcode = c.opcode;
    sqe.nsid = t.nsid;
  } else if (c.opcode == nvme::OP_DSM) {
    // One range of eight blocks at the VD's start, deallocate.
    sqe.opcode = c.opcode;
    sqe.nsid = t.nsid;
    sqe.cdw11 = nvme::DSM_DEALLOCATE;
    pages = 1;
  } else {
    sqe = nvme::block_command(c.opcode, 0, t.nsid, slba, c.blocks, 0);
    if (c.opcode == nvme::OP_WRITE_ZEROES) pages = 0;
  }
  const std::uint64_t gpu_page = rig.driver().dma().pool().gpu_node_paddr[0];
  return rig.driver().dg_submitter().command(
      static_cast<std::uint32_t>(t.dg), sqe, pages, [&](nvme::Sqe& s, std::uint64_t* list) {
        if (c.opcode == nvme::OP_DSM) {
          auto* range = static_cast<nvme::DsmRange*>(rig.driver().dma().view(s.prp1, sizeof(nvme::DsmRange)));
          *range = nvme::DsmRange{0, 8, t.first_block};
        }
        switch (c.pages) {
          case FINE: break;
          case FIRST_OUTSIDE_DMA: s.prp1 = OUTSIDE_DMA; break;
          case FIRST_IN_GPU_POOL: s.prp1 = gpu_page; break;
          case SECOND_OUTSIDE_DMA: s.prp2 = OUTSIDE_DMA; break;
          case LIST_OUTSIDE_DMA: s.prp2 = OUTSIDE_DMA; break;
          case LIST_ENTRY_GPU_POOL:
            ASSERT_NE(list, nullptr);
            list[c.blocks / 2] = gpu_page;
            break;
        }
      });
}

// Sends every command of `table`, each checked for its status and, when
// refused, for not having reached any member.
void expect_statuses(EngineRig& rig, const Target& t, const Command* table, std::size_t rows) {
  const auto members = rig.members(t.dg);
  for (std::size_t i = 0; i < rows; ++i) {
    const Command& c = table[i];
    SCOPED_TRACE(c.name);
    for (const auto& m : members) rig.controller(m)->record_commands(true);
    EXPECT_EQ(send(rig, t, c), static_cast<int>(c.status));
    for (const auto& m : members) {
      auto ctl = rig.controller(m);
      ctl->record_commands(false);
      if (c.status != nvme::SC_SUCCESS) {
        EXPECT_EQ(ctl->recorded().size(), 0u) << "a refused command reached member " << m.slot;
      }
    }
  }
}

// A group of the row's shape with a VD, its every block written. Each test
// sends its table and ends with the VD read back and the members checked:
// nothing refused may have changed a byte.
class EngineRefusals : public ::testing::TestWithParam<GroupShape> {
 protected:
  void SetUp() override {
    SCOPED_TRACE(seed_note(seed_));
    rig_ = std::make_unique<EngineRig>(GetParam().members);
    vd_ = rig_->group_with_vd(GetParam().mode, GetParam().members, REFUSAL_VD_BYTES, seed_, t_.dg);
    ASSERT_TRUE(vd_);
    ASSERT_EQ(vd_->write(0, vd_->blocks()), 0u);
    t_.group_blocks = rig_->describe_group(t_.dg).block_num();
    t_.first_block = vd_->first_block();
    t_.nsid = 1;  // the group's one VD, id 0
  }
  void TearDown() override {
    if (!vd_) return;
    SCOPED_TRACE(seed_note(seed_));
    EXPECT_EQ(vd_->compare_all(), "");
    EXPECT_EQ(rig_->check_members(t_.dg, *vd_), "");
    EXPECT_EQ(rig_->watchdog().fired(), 0);
  }

  const std::uint64_t seed_ = test_seed();
  std::unique_ptr<EngineRig> rig_;
  std::unique_ptr<ShadowVd> vd_;
  Target t_;
};

TEST_P(EngineRefusals, EachCommandGetsItsStatusAndARefusalReachesNoMember) {
  SCOPED_TRACE(seed_note(seed_));
  expect_statuses(*rig_, t_, REFUSED_ANYWHERE, std::size(REFUSED_ANYWHERE));
}

class ReadOnlyGroup : public EngineRefusals {};

// The group's read-only mode lives in its stored configuration; the service
// hands it to the engine at its next start.
TEST_P(ReadOnlyGroup, RefusesEveryWriteAndServesReads) {
  SCOPED_TRACE(seed_note(seed_));
  const std::string path = rig_->fixture().config_path();
  rig_->fixture().stop();
  auto conf = server::service_calls::saved_config(path);
  ASSERT_TRUE(conf.dg_map().contains(t_.dg));
  auto& dg_conf = (*conf.mutable_dg_map())[t_.dg];
  dg_conf.set_flags(dg_conf.flags() | kvapi::DGF_READONLY);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    ASSERT_TRUE(conf.SerializeToOstream(&out));
  }
  ASSERT_EQ(rig_->fixture().start(), 0);
  ASSERT_TRUE(rig_->describe_group(t_.dg).is_readonly_mode_enabled());
  ASSERT_TRUE(rig_->served(*vd_));

  expect_statuses(*rig_, t_, READ_ONLY, std::size(READ_ONLY));
  // A disk's caller sees the refusal as the write protection it is.
  EXPECT_EQ(vd_->transfer(ShadowVd::Kind::WRITE, 0, std::vector<std::uint8_t>(ShadowVd::BLOCK).data(), 1),
            static_cast<DWORD>(ERROR_WRITE_PROTECT));
}

INSTANTIATE_TEST_SUITE_P(, EngineRefusals,
                         ::testing::Values(GroupShape{"Raid0Of2", kvapi::DGM_RAID0, 2},
                                           GroupShape{"Raid1Of2", kvapi::DGM_RAID1, 2},
                                           GroupShape{"Raid10Of4", kvapi::DGM_RAID10, 4},
                                           GroupShape{"Raid5Of3", kvapi::DGM_RAID5, 3},
                                           GroupShape{"Raid6Of4", kvapi::DGM_RAID6, 4}),
                         shape_name);

INSTANTIATE_TEST_SUITE_P(, ReadOnlyGroup,
                         ::testing::Values(GroupShape{"Raid1Of2", kvapi::DGM_RAID1, 2},
                                           GroupShape{"Raid10Of4", kvapi::DGM_RAID10, 4},
                                           GroupShape{"Raid5Of3", kvapi::DGM_RAID5, 3}),
                         shape_name);

}  // namespace
}  // namespace kavro::engine_testing
