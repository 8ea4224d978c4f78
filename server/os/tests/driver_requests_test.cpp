/*
 * Runs the request wrappers against an emulated driver and compares what the caller gets back,
 * what bytes reached the device and what state the driver ends in. The fixture builds a temporary
 * machine, takes its driver part and opens the control device, so a request travels from wrapper
 * through handle to device. The request log and the rules that fail or hold a request sit in the
 * DeviceRegistry singleton under the device's name, and a rule has to be armed before the call it
 * should hit. A refusal by the driver reaches the caller as -5, a request whose event cannot be
 * created as -12.
 */
#include "kavro/os/driver_requests.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "kavro/emu/driver/emu_driver.h"
#include "kavro/emu/temp_host.h"
#include "kavro/emu/win32/api_faults.h"
#include "kavro/emu/win32/device.h"
#include "log_capture.h"

using namespace kavro::os;
using namespace kavro::driver;
using kavro::emu::EmuDriver;
using kavro::emu::win32::DeviceRegistry;

namespace {

// Two tests derive offsets from this size. The last 64 MiB are not usable, so 1,073,741,824 -
// 67,108,864 = 1,006,632,960 bytes remain, or 1,966,080 sectors of 512 bytes.
constexpr std::uint64_t DRIVE_SIZE = 1ull << 30;

// Members are built in declaration order, and the order matters: the machine must exist before its
// driver is fetched and before the control device is opened. They are destroyed in reverse, so
// this handle is let go while the machine is still there.
class DriverRequests : public ::testing::Test {
 protected:
  // The CPU count and version are set to values the first test can recognise when they come back
  // through the driver.
  kavro::emu::TempHost host{{.nvme_count = 3, .nvme_size = DRIVE_SIZE, .edit = [](kavro::emu::HostDescription& d) {
                               d.cpus = 12;
                               d.driver_version = "3.1.4.1-emu";
                             }}};
  std::shared_ptr<EmuDriver> drv = host.machine()->part<EmuDriver>("driver");
  DriverHandle h = open_kavro_interface();
  LogCapture log;

  std::string nqn(int i) const { return host.machine()->description().devices[i].nqn; }
  // Returns the list by value, so a result is a snapshot: call it again after a further request to
  // see that request.
  std::vector<kavro::emu::win32::DeviceOp> ops() const { return DeviceRegistry::instance().log(EmuDriver::DEVICE); }
};

// The zeroed structure supplies the terminator after the copied name. The copy takes the length of
// the name as it is, so the name must be shorter than the field.
PciNvmeQuery query_for(const std::string& nqn) {
  PciNvmeQuery q{};
  std::memcpy(q.nqn, nqn.data(), nqn.size());
  return q;
}

}  // namespace

TEST_F(DriverRequests, ControlDeviceOpensAndVersionAndCpuCountArrive) {
  ASSERT_TRUE(is_valid_handle(h));
  std::string version;
  ASSERT_EQ(kavro_drv_get_version(h, version), 0);
  EXPECT_EQ(version, "3.1.4.1-emu");
  EXPECT_EQ(kavro_drv_get_cpu_nr(h), 12);
  auto log_ops = ops();
  // Exactly two entries also shows that opening the control device sends no request of its own.
  ASSERT_EQ(log_ops.size(), 2u);
  EXPECT_EQ(log_ops[0].code, IOCTL_GET_DRIVER_VERSION);
  EXPECT_EQ(log_ops[0].out_size, 64u);
  EXPECT_EQ(log_ops[1].code, IOCTL_GET_CPU_NR);
}

// Each row pairs the code the wrapper must send with the call and its log text. If the wrapper
// sent another code, the armed failure would not match and the -5 would not appear. The drive
// group call is armed under the shared envelope code, while its log line names the inner
// operation.
TEST_F(DriverRequests, FailedRequestsAreMinusFiveWithTheirLogLine) {
  struct Case {
    std::uint32_t code;
    std::function<int()> call;
    // The 31 in these texts is ERROR_GEN_FAILURE in decimal, the error injected below.
    const char* line;
  } cases[] = {
      {IOCTL_GET_CPU_NR, [&] { return kavro_drv_get_cpu_nr(h); }, "error Failed to get cpu nr, 31"},
      {IOCTL_ALLOC_ID, [&] { return kavro_drv_alloc_id(h); }, "error Failed to alloc ID, error = 31"},
      {IOCTL_FREE_ID, [&] { return kavro_drv_free_id(h, 3); }, "error Failed to free ID, error = 31"},
      {IOCTL_PCI_NVME_RESET, [&] { return kavro_drv_pci_nvme_reset(h, 1, 2); },
       "error IOCTL_PCI_NVME_RESET with error 31"},
      {IOCTL_DBLFW_CLEAR, [&] { return kavro_drv_dblfw_clear(h, 0); }, "error IOCTL_DBLFW_CLEAR with error 31"},
      {IOCTL_FORCEKMEM_SET, [&] { return kavro_drv_forcekmem_set(h, "nqn.x"); },
       "error IOCTL_FORCEKMEM_SET with error 31"},
      {IOCTL_MINIPORT_PROCESS_SERVICE_IRP_CODE, [&] { return kavro_drv_dg_destroy(h, 0); },
       "error IOCTL_DG_DESTROY with error 31"},
      {IOCTL_GET_DMA_POOL, [&] {
         static KAVRO_DMA_Pool pool;
         return kavro_drv_get_dma_pool(h, pool);
       }, "error Failed to get DMA pool, error = 31"},
  };
  for (auto& c : cases) {
    DeviceRegistry::instance().fail_next(EmuDriver::DEVICE, c.code, ERROR_GEN_FAILURE);
    EXPECT_EQ(c.call(), -5) << c.line;
    EXPECT_TRUE(log.has(c.line)) << c.line;
  }
}

TEST_F(DriverRequests, LateCompletionIsWaitedFor) {
  // The gate is armed before the thread starts; otherwise the request could complete at once and
  // never be held.
  auto gate = DeviceRegistry::instance().pend_next(EmuDriver::DEVICE, IOCTL_GET_CPU_NR);
  int result = 0;
  std::thread t([&] { result = kavro_drv_get_cpu_nr(h); });
  // Waiting until the driver holds the request proves that the caller is really in the pending
  // path before it is released. The result is read only after the join, so the two threads never
  // touch it together.
  ASSERT_TRUE(gate->wait_held(1));
  gate->release_all();
  t.join();
  EXPECT_EQ(result, 12);
}

TEST_F(DriverRequests, MissingEventIsMinusTwelve) {
  // The fault is set after the fixture has opened its handle, so it strikes the event made for
  // this request. The empty log then shows that the event is created before anything is sent.
  kavro::emu::win32::ApiFaults::instance().fail("CreateEventW", ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(kavro_drv_free_id(h, 0), -12);
  EXPECT_TRUE(ops().empty());
}

TEST_F(DriverRequests, QueryOfAControllerStillOnTheInboxDriverIsMinusTwelveSilently) {
  PciNvmeQuery q = query_for(nqn(0));
  // The whole text is compared before and after, so a new line of any level or wording would fail
  // the test.
  std::string before = log.text();
  EXPECT_EQ(kavro_drv_query_pci_nvme(h, q), -12);
  EXPECT_EQ(q.capacity, 0u);
  EXPECT_EQ(log.text(), before);
}

TEST_F(DriverRequests, QueryOfAHeldControllerReportsItsProperties) {
  // The controller has to be taken over first; a query without this step ends in -12, as in the
  // test before.
  int inst = drv->take_controller(nqn(1));
  ASSERT_GE(inst, 0);
  // Set before the query, because the driver reports this setting back as force_forward.
  ASSERT_EQ(kavro_drv_forcekmem_set(h, nqn(1)), 0);
  PciNvmeQuery q = query_for(nqn(1));
  ASSERT_EQ(kavro_drv_query_pci_nvme(h, q), 0);
  // Usable size: 1 GiB (already 4 KiB aligned) less 64 MiB, in 512-byte sectors.
  EXPECT_EQ(q.capacity, (DRIVE_SIZE - (64ull << 20)) / 512);
  EXPECT_EQ(q.instance, inst);
  EXPECT_EQ(q.doorbell_stride, 4);
  EXPECT_NE(q.force_forward, 0);
  EXPECT_EQ(q.lba_shift, 9);
  // The string is built with an explicit length, so the check does not depend on a terminator
  // after the 11 characters.
  EXPECT_EQ(std::string(q.serial, 11), "EMU00000002");
  // Checked before use because both mappings below are computed from this base: one starts 4 KiB
  // above it, the other 1 MiB above it.
  EXPECT_NE(q.reg_paddr, 0u);
  // Its doorbell page can be mapped; a page past its registers cannot.
  void* db = kavro_drv_map_addr(h, q.reg_paddr + 4096, 4096);
  ASSERT_NE(db, nullptr);
  kavro_drv_unmap_addr(h, q.reg_paddr + 4096, db, 4096);
  EXPECT_EQ(kavro_drv_map_addr(h, q.reg_paddr + 0x100000, 4096), nullptr);
  // The wrapper gives the caller only a null pointer; the reason is in the log, where 87 is
  // ERROR_INVALID_PARAMETER.
  EXPECT_TRUE(log.has("error Failed to map address, error = 87"));
}

TEST_F(DriverRequests, DmaPoolAndPreallocatedMemoryMapIntoTheProcess) {
  KAVRO_DMA_Pool pool{};
  ASSERT_EQ(kavro_drv_get_dma_pool(h, pool), 0);
  ASSERT_GE(pool.node_nr, 1u);
  // The other arrays are indexed by the node id, not by the position in node_ids, so the id is
  // looked up first.
  std::uint32_t slot = pool.node_ids[0];
  std::uint64_t node = pool.kern_node_paddr[slot];
  // Widened before the multiplication so the byte count is computed in 64 bits; 1,048,576 pages
  // would already make 4 GiB.
  std::uint64_t node_len = std::uint64_t{pool.kern_pages} * 4096;
  auto* a = static_cast<std::uint64_t*>(kavro_drv_map_addr(h, node, node_len));
  ASSERT_NE(a, nullptr);
  // The node's page table, inside its own range, lists the node's pages.
  std::uint64_t pt_index = (pool.kern_pt_paddr[slot] - node) / 8;
  // Entries are 8 bytes wide, so the byte distance is divided by 8 to index the mapping. A table
  // lying 4,096 bytes into the node would start at a[512].
  EXPECT_EQ(a[pt_index], node);
  EXPECT_EQ(a[pt_index + 1], node + 4096);

  PreallocMemInfo pre{};
  ASSERT_EQ(kavro_drv_get_prealloc_mem(h, pre), 0);
  // Two mappings of one physical range are two addresses over the same memory.
  auto* m1 = static_cast<std::uint8_t*>(kavro_drv_map_addr(h, pre.paddr[1], 65536));
  auto* m2 = static_cast<std::uint8_t*>(kavro_drv_map_addr(h, pre.paddr[1], 65536));
  ASSERT_NE(m1, nullptr);
  ASSERT_NE(m2, nullptr);
  EXPECT_NE(m1, m2);
  // The last byte is used so that both mappings are shown to reach the full 64 KiB.
  m1[65535] = 0x5A;
  EXPECT_EQ(m2[65535], 0x5A);
  // An unmap needs the physical address, the mapped address and the same length as the mapping.
  // The two views of one physical range are separate mappings, so both have to be released before
  // the count can reach 0.
  kavro_drv_unmap_addr(h, pre.paddr[1], m1, 65536);
  kavro_drv_unmap_addr(h, pre.paddr[1], m2, 65536);
  kavro_drv_unmap_addr(h, node, a, node_len);
  EXPECT_EQ(drv->dma().mapping_count(), 0u);
  // Outside DMA memory, and an unmap of something never mapped.
  EXPECT_EQ(kavro_drv_map_addr(h, 0x1000, 4096), nullptr);
  kavro_drv_unmap_addr(h, pre.paddr[1], m1, 65536);
  EXPECT_TRUE(log.has("error Failed to unmap address, error = 87"));
}

TEST_F(DriverRequests, InstanceIdsRunOutAtThirtyTwo) {
  ASSERT_GE(drv->take_controller(nqn(0)), 0);  // a held controller takes one too
  std::vector<int> ids;
  // One id is taken by the controller above, so 31 more bring the total to 32 and the next request
  // must fail.
  for (int i = 0; i < 31; ++i) ids.push_back(kavro_drv_alloc_id(h));
  for (int id : ids) EXPECT_GE(id, 0);
  EXPECT_EQ(kavro_drv_alloc_id(h), -5);  // all 32 in use
  EXPECT_EQ(kavro_drv_free_id(h, static_cast<std::uint32_t>(ids[5])), 0);
  // With the other 31 still in use, the id just freed is the only one that can be handed out.
  EXPECT_EQ(kavro_drv_alloc_id(h), ids[5]);
  // An id that was never handed out by ALLOC_ID cannot be freed that way.
  EXPECT_EQ(kavro_drv_free_id(h, static_cast<std::uint32_t>(drv->controller(nqn(0))->instance)), -5);
}

// No controller is taken in this test, so the instance numbers used here belong to nothing and the
// driver has to turn the requests down.
TEST_F(DriverRequests, UnknownInstancesAreRefused) {
  EXPECT_EQ(kavro_drv_pci_nvme_reset(h, 0, 7), -5);
  EXPECT_EQ(kavro_drv_pci_nvme_dealloc(h, 7), -5);
  EXPECT_EQ(kavro_drv_blk_destroy(h, 40), -5);
  EXPECT_EQ(kavro_drv_dblfw_setup(h, DblfwSetupRequest{7, 4, 0}), -5);
  // A real buffer of the stated length is supplied, which leaves the unknown instance as the
  // reason for the refusal.
  std::vector<std::uint8_t> buf(512);
  PciInternalIoRequest io{0, 7, PCI_INTERNAL_IO_READ, 0, reinterpret_cast<std::uintptr_t>(buf.data()), 0, 512};
  EXPECT_EQ(kavro_drv_pci_internal_io(h, io), -5);
  EXPECT_EQ(kavro_drv_pci_nvme_ctrler_disable(h, 7), -5);
}

TEST_F(DriverRequests, InternalIoReachesTheDrivesImage) {
  int inst = drv->take_controller(nqn(2));
  ASSERT_GE(inst, 0);
  std::vector<std::uint8_t> data(8192);
  // The product is cut to a byte, so data[37] is 259 - 256 = 3. Data shifted by fewer than 256
  // bytes would not match this pattern.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  const std::uint64_t off = DRIVE_SIZE - (64ull << 20);  // where the metadata header lives
  // The request carries the buffer as a plain integer address, so the vector must stay alive and
  // must not be resized until the call returns.
  PciInternalIoRequest w{5, static_cast<std::uint32_t>(inst), PCI_INTERNAL_IO_WRITE, 0,
                         reinterpret_cast<std::uintptr_t>(data.data()), off, data.size()};
  ASSERT_EQ(kavro_drv_pci_internal_io(h, w), 0);
  // A flush moves no data, so its address, offset and length are zero.
  PciInternalIoRequest f{5, static_cast<std::uint32_t>(inst), PCI_INTERNAL_IO_FLUSH, 0, 0, 0, 0};
  ASSERT_EQ(kavro_drv_pci_internal_io(h, f), 0);
  std::vector<std::uint8_t> back(8192);
  PciInternalIoRequest r{5, static_cast<std::uint32_t>(inst), PCI_INTERNAL_IO_READ, 0,
                         reinterpret_cast<std::uintptr_t>(back.data()), off, back.size()};
  ASSERT_EQ(kavro_drv_pci_internal_io(h, r), 0);
  EXPECT_EQ(back, data);
  // The image is read without the driver. The read request alone could agree with a write that
  // went to the wrong place; this comparison could not.
  auto img = host.machine()->image("nvme2");
  std::vector<std::uint8_t> direct(8192);
  ASSERT_EQ(img->read(off, direct.data(), direct.size()), 0);
  EXPECT_EQ(direct, data);
  // The write request carried the header and then the data.
  auto last_write = ops()[ops().size() - 3];
  // Write, flush and read were the last three requests, so the write is third from the end.
  // Sending another request before this point would shift that index.
  EXPECT_EQ(last_write.in.size(), 40u + 8192u);
  // Deallocation clears the whole drive.
  ASSERT_EQ(kavro_drv_pci_nvme_dealloc(h, static_cast<std::uint32_t>(inst)), 0);
  ASSERT_EQ(img->read(off, direct.data(), direct.size()), 0);
  EXPECT_EQ(direct, std::vector<std::uint8_t>(8192, 0));
}

TEST_F(DriverRequests, DoorbellForwardingAndDriveGroupIds) {
  int inst = drv->take_controller(nqn(0));
  ASSERT_EQ(kavro_drv_dblfw_setup(h, DblfwSetupRequest{static_cast<std::uint32_t>(inst), 12, 2}), 0);
  // The emulated driver's own record is inspected, since the wrapper returns only a status. The
  // last field of the setup request arrives as dblfw_dg.
  EXPECT_TRUE(drv->instance(inst)->dblfw);
  EXPECT_EQ(drv->instance(inst)->dblfw_dg, 2u);
  ASSERT_EQ(kavro_drv_dblfw_clear(h, static_cast<std::uint32_t>(inst)), 0);
  EXPECT_FALSE(drv->instance(inst)->dblfw);
  // This request names the drive by its nqn, unlike the neighbouring ones, which use the instance
  // number.
  EXPECT_EQ(kavro_drv_set_pd_dg_id(h, nqn(0), 3), 0);
  EXPECT_EQ(drv->pd_dg_id(nqn(0)), 3);
  // The instance is the second number here; the 3 before it is a separate argument.
  ASSERT_EQ(kavro_drv_pci_nvme_reset(h, 3, static_cast<std::uint32_t>(inst)), 0);
  EXPECT_EQ(drv->instance(inst)->resets, 1);
  ASSERT_EQ(kavro_drv_pci_nvme_ctrler_disable(h, static_cast<std::uint32_t>(inst)), 0);
  EXPECT_TRUE(drv->controller(nqn(0))->disabled);
}

TEST_F(DriverRequests, TextFieldsAreCutToTheirSize) {
  std::string long_nqn(300, 'q');
  // Replaces four characters by four, so the text stays 300 long and has to lose 77 to fit 223
  // bytes.
  long_nqn.replace(0, 4, "nqn.");
  ASSERT_EQ(kavro_drv_forcekmem_set(h, long_nqn), 0);
  auto op = ops().back();
  ASSERT_EQ(op.in.size(), 223u);
  // A cut text fills the field with no terminator, so it is compared by its range and not as a C
  // string.
  EXPECT_EQ(std::string(op.in.begin(), op.in.end()), long_nqn.substr(0, 223));
  EXPECT_TRUE(drv->forced_forwarding(long_nqn.substr(0, 223)));

  ASSERT_EQ(kavro_drv_set_pd_dg_id(h, "nqn.short", -1), 0);
  op = ops().back();
  // The text field takes 223 bytes, one byte follows it, and the 4-byte id starts at offset 224,
  // which makes 228.
  ASSERT_EQ(op.in.size(), 228u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(op.in.data())), "nqn.short");
  EXPECT_EQ(op.in[224], 0xFF);  // -1, little-endian
  EXPECT_EQ(op.in[227], 0xFF);
}

TEST_F(DriverRequests, VersionOfSixtyFourBytesWithoutTerminator) {
  // Fills whatever buffer it is given and reports it as full, so the wrapper has to bound the
  // version by its size and cannot search for a zero byte.
  struct FullVersion : kavro::emu::win32::EmuDevice {
    DWORD ioctl(DWORD, const void*, DWORD, void* out, DWORD out_size, DWORD* returned) override {
      std::memset(out, 'v', out_size);
      *returned = out_size;
      return 0;
    }
  };
  kavro::emu::win32::DeviceEntry e;
  e.name = "other_ctl";
  e.device = std::make_shared<FullVersion>();
  e.paths = {u"\\\\.\\OtherCtl"};
  ASSERT_EQ(DeviceRegistry::instance().add(e), 0);
  // Opened by its plain path, since the entry registers no interface that a search could find. The
  // handle is overlapped, which the event-based wait for a request relies on.
  HANDLE raw = CreateFileW(u"\\\\.\\OtherCtl", GENERIC_READ | GENERIC_WRITE, 3, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr);
  // Ownership of the raw handle passes to this object, so the test does not close it itself.
  DriverHandle other = std::make_shared<KavroWinHandle>(raw);
  std::string version;
  ASSERT_EQ(kavro_drv_get_version(other, version), 0);
  EXPECT_EQ(version, std::string(64, 'v'));
}

TEST_F(DriverRequests, DriveGroupsAndVirtualDrivesTravelInTheEnvelope) {
  ASSERT_EQ(kavro_drv_dg_create(h, DgCreatePayload{1000000, 1, 0}), 0);
  auto op = ops().back();
  EXPECT_EQ(op.code, IOCTL_MINIPORT_PROCESS_SERVICE_IRP_CODE);
  ASSERT_EQ(op.in.size(), 32u);
  // The 32 bytes are 8 of code and length, 16 of payload and 8 zero bytes that the length field
  // does not count. Numbers are little-endian: 1,000,000 is 0x0F4240 and is sent as 40 42 0F.
  const std::vector<std::uint8_t> expected = {0x30, 0x24, 0x04, 0x00,  // IOCTL_DG_CREATE
                                              16, 0, 0, 0,             // payload length
                                              0x40, 0x42, 0x0F, 0, 0, 0, 0, 0,  // 1,000,000 blocks
                                              1, 0, 0, 0, 0, 0, 0, 0,  // DG 1, reserved
                                              0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(op.in, expected);
  EXPECT_EQ(kavro_drv_dg_create(h, DgCreatePayload{1000, 1, 0}), -5);  // exists already
  EXPECT_EQ(kavro_drv_dg_create(h, DgCreatePayload{1000, 4, 0}), -5);  // ids are 0-3

  // Zeroing the payload terminates the nqn copied below and leaves driver_text empty, so the text
  // found there later must have come from the driver.
  VdCreatePayload vd{};
  vd.first_block = 0;
  vd.blocks = 256;
  vd.dg_id = 1;
  vd.vd_id = 2;
  std::string vd_nqn = "nqn.2024-01.org.kavro:vd:1:2";
  std::memcpy(vd.nqn, vd_nqn.data(), vd_nqn.size());
  ASSERT_EQ(kavro_drv_vd_create(h, vd), 0);
  EXPECT_EQ(ops().back().in.size(), 408u);
  EXPECT_STREQ(vd.driver_text, "kavro-vd-1-2");  // the driver's text came back
  auto info = drv->virtual_drive(vd_key(1, 2));
  ASSERT_TRUE(info);
  EXPECT_EQ(std::string(info->payload.nqn), vd_nqn);
  // The VD shows as a disk of 4,096-byte sectors (its bytes travel through the
  // group's queues, which no engine serves here: a partial sector never gets there).
  HANDLE disk = CreateFileW(u"\\\\.\\vd1_2", GENERIC_READ | GENERIC_WRITE, 3, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(disk, INVALID_HANDLE_VALUE);
  DWORD n = 0;
  // Four bytes are less than one sector, so the write is refused at once. A full sector would be
  // queued with nothing here to complete it.
  EXPECT_FALSE(WriteFile(disk, "data", 4, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  CloseHandle(disk);

  // One 64-bit argument holds two values: a 1 in the upper half and the key of the virtual drive
  // in the lower half.
  EXPECT_EQ(kavro_drv_vd_resume(h, (std::uint64_t{1} << 32) | vd_key(1, 2)), 0);
  EXPECT_TRUE(drv->virtual_drive(vd_key(1, 2))->ready);
  EXPECT_EQ(ops().back().in.size(), 24u);
  // Teardown has to go from the inside out: the group is refused while a drive remains in it and
  // accepted further down, once that drive is destroyed.
  EXPECT_EQ(kavro_drv_dg_destroy(h, 1), -5);  // its VD is still there
  EXPECT_EQ(kavro_drv_dg_reset(h, 1), 0);
  EXPECT_EQ(kavro_drv_vd_destroy(h, vd_key(1, 2)), 0);
  EXPECT_EQ(ops().back().in.size(), 20u);
  // Destroying the virtual drive also removes the disk that was opened by path above.
  EXPECT_FALSE(DeviceRegistry::instance().contains("vd1_2"));
  EXPECT_EQ(kavro_drv_vd_destroy(h, vd_key(1, 2)), -5);
  EXPECT_EQ(kavro_drv_dg_destroy(h, 1), 0);
  EXPECT_TRUE(drv->drive_groups().empty());
}

TEST_F(DriverRequests, BlockDeviceOverAWindowsDisk) {
  // A disk of the machine as the storage stack shows it: interface path and PDO name.
  const DEVPROPKEY pdo_key = {{0xA45C254E, 0xDF1C, 0x4EFD, {0x80, 0x20, 0x67, 0xD1, 0x46, 0xA8, 0x50, 0xE0}}, 16};
  kavro::emu::win32::DeviceEntry e;
  e.name = "nvme1";  // backed by that drive's image
  e.interfaces = {{{0x53F56307, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}},
                   u"\\\\?\\scsi#disk&ven_emu#1#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}", true}};
  e.properties = {{pdo_key, kavro::emu::win32::DevProperty::string(u"\\Device\\00000051")}};
  ASSERT_EQ(DeviceRegistry::instance().add(e), 0);

  BlkCreateRequest req{};
  req.queue_nr = 65;
  // Must be the same text as the registered interface, in 8-bit characters here, because the
  // wrapper finds the disk by this path.
  std::string path = "\\\\?\\scsi#disk&ven_emu#1#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
  std::memcpy(req.path, path.data(), path.size());
  ASSERT_EQ(kavro_drv_blk_create(h, req), 0);
  // The wrapper looks up the name and writes it into the caller's request, so the request is an
  // output as well as an input.
  EXPECT_EQ(std::u16string(req.pdo_name), u"\\Device\\00000051");
  // The driver got the PDO name and an empty path.
  auto op = ops().back();
  ASSERT_EQ(op.in.size(), 776u);
  EXPECT_EQ(op.in[8], 0);
  auto inst = drv->instance(static_cast<int>(req.instance));
  ASSERT_TRUE(inst);
  EXPECT_EQ(inst->device, "nvme1");
  // Its controller serves the disk's image on 65 queues, doorbells through the
  // instance's DMA doorbell page (stride 4).
  auto ctl = drv->nvme_controller(static_cast<int>(req.instance));
  ASSERT_TRUE(ctl);
  EXPECT_EQ(ctl->config().image, inst->image);
  EXPECT_EQ(ctl->config().queues, 65u);
  // Completion doorbells sit at odd slots: queue 65 uses slot 2 x 65 + 1 = 131, which at stride 4
  // is 524 bytes into the page. The page index grows with the instance, so two instances do not
  // share a page.
  EXPECT_EQ(ctl->cq_doorbell_paddr(65), drv->dma().prealloc().paddr[5185 + req.instance] + 131 * 4);
  EXPECT_EQ(kavro_drv_blk_reset(h, 0, req.instance), 0);
  EXPECT_EQ(kavro_drv_blk_destroy(h, req.instance), 0);
  EXPECT_FALSE(drv->instance(static_cast<int>(req.instance)));
}

TEST_F(DriverRequests, BlockDeviceOnAPathWithNoInterfaceSendsNothing) {
  BlkCreateRequest req{};
  req.queue_nr = 65;
  std::strcpy(req.path, "\\\\?\\nothing#here");
  // The count is taken before the call so the test can show that a failed name lookup ends the
  // work before the driver is involved.
  std::size_t before = ops().size();
  EXPECT_EQ(kavro_drv_blk_create(h, req), -2);
  EXPECT_TRUE(log.has("error Failed to get PDO name of \\\\?\\nothing#here"));
  EXPECT_EQ(ops().size(), before);
}

// The mode is a code and not the RAID level: 4 stands for RAID5 and 3 for RAID10. The two RAID0
// rows show a ceiling, as 2 members give 256 but 20 give 2048 and not 2560. The parity rows round
// down to a multiple: 2048 / 76 is 26 whole times, and 26 x 76 = 1976.
TEST(VdCreateLimit, LimitAndExponentByModeAndMembers) {
  struct Case {
    int mode, members;
    std::uint32_t limit;
    int shift;
  } cases[] = {
      {4, 4, 372, 6},    // RAID5, d = 3: floor(372 / 12) x 12
      {1, 2, 256, 6},    // RAID0 of 2
      {1, 20, 2048, 9},  // RAID0 of 20
      {2, 2, 128, 5},    // RAID1
      {5, 6, 496, 6},    // RAID6, d = 4: floor(496 / 16) x 16
      {4, 20, 1976, 8},  // RAID5, d = 19: floor(2048 / 76) x 76, E = 10 - 2
      {3, 4, 512, 7},    // RAID10 of 4
  };
  for (const auto& c : cases) {
    auto l = vd_create_limit(c.mode, c.members);
    EXPECT_EQ(l.limit, c.limit) << c.mode << "/" << c.members;
    EXPECT_EQ(l.shift, c.shift) << c.mode << "/" << c.members;
  }
}

