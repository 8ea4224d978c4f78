// The emulated driver's controllers as the service meets them: through the
// query, the map, reset, disable and forwarding requests and drive events.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <thread>

#include "kavro/emu/driver/emu_driver.h"
#include "kavro/emu/driver/queue_host.h"
#include "kavro/emu/temp_host.h"
#include "eventually.h"

using namespace kavro::emu;
using namespace kavro::emu::nvme;
using namespace kavro::driver;

namespace {

constexpr std::uint64_t CTRL_PAGE = 4096;

// Members initialise in this order, and drv and nqn0 both read from host, so host must stay first.
// Each test gets a machine of its own with two 256 MiB drives and works on the first or on an
// allocated fake one.
struct DriverControllers : ::testing::Test {
  TempHost host{{.nvme_count = 2, .nvme_size = 256ull << 20}};
  std::shared_ptr<EmuDriver> drv = host.machine()->part<EmuDriver>("driver");
  std::string nqn0 = host.machine()->description().devices[0].nqn;

  // The same structure carries the name in and the answer out. It starts zeroed, so the bytes
  // after the copied name are zero.
  PciNvmeQuery query(const std::string& nqn) {
    PciNvmeQuery q{};
    std::memcpy(q.nqn, nqn.data(), nqn.size());
    DWORD n = 0;
    EXPECT_EQ(drv->ioctl(IOCTL_PCI_NVME_QUERY, &q, sizeof(q), &q, sizeof(q), &n), 0u);
    return q;
  }
  DWORD request(DWORD code, const void* in, DWORD size) {
    DWORD n = 0;
    return drv->ioctl(code, in, size, nullptr, 0, &n);
  }
  // Gives nullptr when the driver refuses the range, which is how the mapping test tells a refusal
  // from a mapping.
  void* map(std::uint64_t paddr, std::uint64_t length) {
    MapAddrRequest r{paddr, 0, length};
    DWORD n = 0;
    if (drv->ioctl(IOCTL_MAP_ADDR, &r, sizeof(r), &r, sizeof(r), &n) != 0) return nullptr;
    return reinterpret_cast<void*>(static_cast<std::uintptr_t>(r.vaddr));
  }
  // Data buffers are taken straight from the first kernel node by index, without allocating them,
  // so a test must keep its own page numbers apart.
  std::uint64_t page(int i) const { return drv->dma().pool().kern_node_paddr[0] + static_cast<std::uint64_t>(i) * CTRL_PAGE; }
  std::uint8_t* mem(std::uint64_t paddr) { return static_cast<std::uint8_t*>(drv->dma().view(paddr, CTRL_PAGE)); }
  static Sqe rw(std::uint8_t op, std::uint64_t slba, std::uint32_t blocks, std::uint64_t prp1, std::uint16_t cid) {
    return block_command(op, cid, 1, slba, blocks, prp1);
  }
  // Needs a queue with nothing else in flight, because the completion is not matched against the
  // command's cid. 0xFFFF means that none arrived within the default wait.
  static std::uint16_t run(QueueHost& q, const Sqe& s) {
    q.push(s);
    q.ring();
    auto e = q.wait(1);
    return e.size() == 1 ? e[0].code() : 0xFFFF;
  }
};

TEST_F(DriverControllers, QueryReportsWhatTheControllerServes) {
  ASSERT_EQ(drv->take_controller(nqn0), 0);
  PciNvmeQuery q = query(nqn0);
  EXPECT_EQ(q.queue_len_shift, 9);  // a drive's queue pages hold 512 entries
  EXPECT_GE(q.max_xfer_pages * CTRL_PAGE, 128u * 1024);
  auto c = drv->nvme_controller(q.instance);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->queue_entries(), 1u << q.queue_len_shift);
  EXPECT_EQ(c->config().queues, q.io_queue_nr);
  EXPECT_EQ(c->config().max_transfer, q.max_xfer_pages * CTRL_PAGE);
  // Without forwarding the doorbells are the controller's registers...
  EXPECT_EQ(c->sq_doorbell_paddr(1), q.reg_paddr + 4096 + 2 * q.doorbell_stride);
  // Each queue has two neighbouring slots, 2 x qid for the SQ tail and 2 x qid + 1 for the CQ
  // head, so queue 1 uses slots 2 and 3.
  EXPECT_EQ(c->cq_doorbell_paddr(1), q.reg_paddr + 4096 + 3 * q.doorbell_stride);
  // ...with it, the instance's DMA doorbell page with stride 4, which the
  // service finds as preallocated region 5185 + instance.
  const std::uint64_t fw_page = drv->dma().prealloc().paddr[5185 + q.instance];
  DblfwSetupRequest fw{static_cast<std::uint32_t>(q.instance), q.io_queue_nr, 0};
  ASSERT_EQ(request(IOCTL_DBLFW_SETUP, &fw, sizeof(fw)), 0u);
  // Queue 2 has slots 4 and 5; at 4 bytes each they lie at offsets 16 and 20.
  EXPECT_EQ(c->sq_doorbell_paddr(2), fw_page + 16);
  EXPECT_EQ(c->cq_doorbell_paddr(2), fw_page + 20);
  std::uint32_t id = static_cast<std::uint32_t>(q.instance);
  ASSERT_EQ(request(IOCTL_DBLFW_CLEAR, &id, 4), 0u);
  EXPECT_EQ(c->sq_doorbell_paddr(2), q.reg_paddr + 4096 + 4 * q.doorbell_stride);
  // The queue pages are the instance's preallocated ones.
  EXPECT_EQ(c->sq_paddr(1), drv->dma().prealloc().paddr[1024 + q.instance * 65 + 1]);
  // Queue ids start at 1 and each instance has 65 regions, so queue 65 is an instance's last: for
  // instance 0 it is region 3169, and queue 1 of instance 1 follows at 3170.
  EXPECT_EQ(c->cq_paddr(65), drv->dma().prealloc().paddr[3104 + q.instance * 65 + 65]);
}

TEST_F(DriverControllers, AMappingOfAControllerReachesItsDoorbellPageOnly) {
  ASSERT_EQ(drv->take_controller(nqn0), 0);
  const std::uint64_t bar = query(nqn0).reg_paddr;
  EXPECT_NE(map(bar + 4096, 4096), nullptr);
  EXPECT_NE(map(bar + 4096 + 8, 8), nullptr);
  EXPECT_EQ(map(bar, 4096), nullptr);             // the registers before it
  EXPECT_EQ(map(bar, 8192), nullptr);             // the whole block
  // These 16 bytes cover offsets 4088 to 4103: half lie inside the doorbell page, yet the whole
  // request must be refused.
  EXPECT_EQ(map(bar + 4096 - 8, 16), nullptr);    // reaching into it from below
  EXPECT_EQ(map(bar + 8192 - 8, 16), nullptr);    // and out of it above
  EXPECT_EQ(map(bar + 8192, 4096), nullptr);
}

TEST_F(DriverControllers, AHeldControllerServesItsImageThroughItsDoorbells) {
  ASSERT_EQ(drv->take_controller(nqn0), 0);
  auto c = drv->nvme_controller(0);
  ASSERT_TRUE(c);
  for (bool forwarded : {false, true}) {
    SCOPED_TRACE(forwarded);
    if (forwarded) {
      DblfwSetupRequest fw{0, 8, 1};
      ASSERT_EQ(request(IOCTL_DBLFW_SETUP, &fw, sizeof(fw)), 0u);
      DriveResetRequest r{1, 0};  // forwarding comes up around a reset, as the service does it
      ASSERT_EQ(request(IOCTL_PCI_NVME_RESET, &r, sizeof(r)), 0u);
      // The first round left a command and a completion in slot 0. A new QueueHost starts there
      // again and would take that old completion for the answer to its own command.
      std::memset(drv->dma().view(c->sq_paddr(3), 512 * SQE_BYTES), 0, 512 * SQE_BYTES);
      std::memset(drv->dma().view(c->cq_paddr(3), 512 * CQE_BYTES), 0, 512 * CQE_BYTES);
    }
    // Built anew in each round, after forwarding is set up, so that it picks up the doorbell
    // addresses now in force.
    QueueHost q(*c, drv->dma(), 3);
    // The fill differs between rounds; otherwise data left in the image by the first write could
    // hide a second write that never arrived.
    std::memset(mem(page(0)), forwarded ? 0xF0 : 0x0F, CTRL_PAGE);
    // Eight sectors of 512 bytes are exactly one page, so prp1 alone describes the buffer. Sector
    // 2048 is byte offset 1 MiB in the image.
    EXPECT_EQ(run(q, rw(OP_WRITE, 2048, 8, page(0), 1)), SC_SUCCESS);
    std::uint8_t got[CTRL_PAGE];
    ASSERT_EQ(host.machine()->image("nvme0")->read(2048 * 512, got, CTRL_PAGE), 0);
    EXPECT_EQ(got[0], forwarded ? 0xF0 : 0x0F);
    EXPECT_EQ(got[CTRL_PAGE - 1], forwarded ? 0xF0 : 0x0F);
  }
}

TEST_F(DriverControllers, ResetAndDisableRequestsDropTheDrivesCommands) {
  ASSERT_EQ(drv->take_controller(nqn0), 0);
  auto c = drv->nvme_controller(0);
  // Injected once, yet the test relies on it to catch the command sent after the reset as well.
  c->inject({.action = ControllerFault::Action::HANG, .count = 0});
  QueueHost q(*c, drv->dma(), 1);
  q.push(rw(OP_READ, 0, 1, page(0), 1));
  q.ring();
  // The controller fetches in its own time after the doorbell. Without this wait the reset could
  // run before the fetch and the check for zero would prove nothing.
  ASSERT_TRUE(eventually([&] { return c->outstanding() == 1; }));
  DriveResetRequest r{0, 0};
  ASSERT_EQ(request(IOCTL_PCI_NVME_RESET, &r, sizeof(r)), 0u);
  EXPECT_EQ(c->outstanding(), 0u);

  // The reset starts the queue over, so the host must too: q would put its next command in slot 1
  // and ring tail 2, while the new host uses slot 0 and rings tail 1.
  QueueHost fresh(*c, drv->dma(), 1);
  fresh.push(rw(OP_READ, 0, 1, page(0), 2));
  fresh.ring();
  ASSERT_TRUE(eventually([&] { return c->outstanding() == 1; }));
  std::uint32_t id = 0;
  ASSERT_EQ(request(IOCTL_PCI_NVME_CTRLER_DISABLE, &id, 4), 0u);
  EXPECT_EQ(c->outstanding(), 0u);
}

TEST_F(DriverControllers, TheDisableRequestAlsoStopsAFakeDrivesController) {
  // 99 is only a filler that the request must overwrite with the allocated number.
  std::uint32_t id = 99;
  DWORD n = 0;
  ASSERT_EQ(drv->ioctl(IOCTL_ALLOC_ID, nullptr, 0, &id, 4, &n), 0u);
  auto c = drv->nvme_controller(static_cast<int>(id));
  ASSERT_TRUE(c);
  c->inject({.action = ControllerFault::Action::LOST});
  QueueHost q(*c, drv->dma(), 1);
  // The fill shows whether the read ever delivers data: any byte written by the controller would
  // replace 0xEE.
  std::memset(mem(page(1)), 0xEE, CTRL_PAGE);
  q.push(rw(OP_READ, 0, 1, page(1), 1));
  q.ring();
  ASSERT_TRUE(eventually([&] { return c->outstanding() == 1; }));
  ASSERT_EQ(request(IOCTL_PCI_NVME_CTRLER_DISABLE, &id, 4), 0u);
  EXPECT_EQ(c->outstanding(), 0u);
  // The disable must have discarded the lost command for good: nothing is left to finish late, and
  // the buffer checked next keeps its fill.
  EXPECT_EQ(c->release_late(), 0);
  EXPECT_EQ(mem(page(1))[0], 0xEE);
  std::uint32_t unused = 31;
  EXPECT_NE(request(IOCTL_PCI_NVME_CTRLER_DISABLE, &unused, 4), 0u);  // no drive there
}

TEST_F(DriverControllers, HotRemovalVanishesTheControllerAndArrivalStartsItAfresh) {
  ASSERT_EQ(drv->take_controller(nqn0), 0);
  auto c = drv->nvme_controller(0);
  c->inject({.action = ControllerFault::Action::HOLD});
  {
    // Confined to this block so that the old queue host is gone before the drive is removed; its
    // ring position would not fit the restarted queue.
    QueueHost q(*c, drv->dma(), 1);
    q.push(rw(OP_READ, 0, 1, page(0), 1));
    q.ring();
    ASSERT_TRUE(eventually([&] { return c->outstanding() == 1; }));
  }
  ASSERT_EQ(drv->hot_remove("nvme0"), 0);
  EXPECT_TRUE(c->vanished());
  EXPECT_EQ(c->outstanding(), 0u);
  ASSERT_EQ(drv->hot_add("nvme0"), 0);
  // The same controller object is checked before and after, so a holder of c sees the drive vanish
  // and come back without looking it up again.
  EXPECT_FALSE(c->vanished());
  // Arrival is followed by clearing the rings, so the new host begins at slot 0 with no entries
  // from before the removal.
  std::memset(drv->dma().view(c->sq_paddr(1), 512 * SQE_BYTES), 0, 512 * SQE_BYTES);
  std::memset(drv->dma().view(c->cq_paddr(1), 512 * CQE_BYTES), 0, 512 * CQE_BYTES);
  QueueHost q(*c, drv->dma(), 1);
  // Success also shows that the HOLD injected before the removal does not catch this command.
  EXPECT_EQ(run(q, rw(OP_READ, 0, 1, page(0), 2)), SC_SUCCESS);
}

TEST_F(DriverControllers, AnAllocatedIdIsAFakeDriveOverASparseImageOfItsOwn) {
  std::uint32_t id = 99;
  DWORD n = 0;
  ASSERT_EQ(drv->ioctl(IOCTL_ALLOC_ID, nullptr, 0, &id, 4, &n), 0u);
  auto c = drv->nvme_controller(static_cast<int>(id));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->config().image->size(), 1ull << 40);  // 2^31 sectors
  EXPECT_EQ(c->config().queues, 65u);
  // Uses the highest queue id of the 65, which also sets the doorbell offset checked at the end.
  QueueHost q(*c, drv->dma(), 65);
  std::memset(mem(page(0)), 0xC3, CTRL_PAGE);
  // The last eight of 2^31 sectors, one full page; last + 8 is therefore the first sector past the
  // end and must be refused.
  const std::uint64_t last = (1ull << 31) - 8;
  EXPECT_EQ(run(q, rw(OP_WRITE, last, 8, page(0), 1)), SC_SUCCESS);
  std::memset(mem(page(1)), 0, CTRL_PAGE);
  EXPECT_EQ(run(q, rw(OP_READ, last, 8, page(1), 2)), SC_SUCCESS);
  EXPECT_EQ(mem(page(1))[CTRL_PAGE - 1], 0xC3);
  EXPECT_EQ(run(q, rw(OP_READ, last + 8, 1, page(1), 3)), SC_LBA_OUT_OF_RANGE);
  struct stat st {};
  ASSERT_EQ(::stat(c->config().image->path().c_str(), &st), 0);
  // st_blocks counts units of 512 bytes actually allocated, so the 1 TiB image must take less than
  // 1 MiB on disk after one page was written.
  EXPECT_LT(static_cast<std::uint64_t>(st.st_blocks) * 512, 1ull << 20);  // sparse
  ASSERT_EQ(request(IOCTL_FREE_ID, &id, 4), 0u);
  EXPECT_FALSE(drv->nvme_controller(static_cast<int>(id)));

  // The next holder of the number starts with its doorbells at zero: the tail
  // the last one left in the forwarding page is not taken as new commands.
  auto* stale = static_cast<std::uint32_t*>(drv->dma().view(drv->dma().prealloc().paddr[5185 + id] + 8 * 65, 4));
  // Three commands were run on queue 65, so its tail is 3. Its slot is 2 x 65 = 130, at 4 bytes
  // each offset 520, or 8 x 65. Freeing the id leaves the value in place.
  ASSERT_EQ(*stale, 3u);
  std::uint32_t again = 99;
  ASSERT_EQ(drv->ioctl(IOCTL_ALLOC_ID, nullptr, 0, &again, 4, &n), 0u);
  // The check of the doorbell only means something if the same number, and with it the same
  // forwarding page, is handed out again.
  ASSERT_EQ(again, id);
  EXPECT_EQ(*stale, 0u);
  // A tail of 3 taken over from the last holder would show up here as commands fetched from the
  // old ring.
  EXPECT_EQ(drv->nvme_controller(static_cast<int>(id))->outstanding(), 0u);
}

}  // namespace
