// GPUDevice on the emulated GPU: creation checks and their messages, the
// mapping registry, the driver-model switch and the consistency-check events.
#include <gtest/gtest.h>

#include <algorithm>

#include "gpu_program.h"
#include "gpu_test_support.h"
#include "kavro/emu/emu_gpu.h"
#include "kavro/gpu/gpu_device.h"

using emu_cuda::EmuGpu;
using emu_cuda::EmuGpuConfig;

namespace {

// The fixture makes no device itself: many tests first reset the emulated GPU with their own
// configuration or arm a failure, and both must happen before create().
class GpuDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override { EmuGpu::instance().reset(); }
  // CUDA keeps the last error of a thread until it is read, so an error provoked by one test could
  // otherwise show up in the next.
  void TearDown() override { drop_pending_cuda_error(); }
  std::shared_ptr<GPUDevice> create() { return GPUDevice::create(driver, 0); }
  LogCapture log;
  std::shared_ptr<FakeDmaDriver> driver = std::make_shared<FakeDmaDriver>();
};

TEST_F(GpuDeviceTest, CreateSetsTheDeviceUp) {
  EmuGpuConfig c;
  c.pci_domain = 0;
  c.pci_bus = 0x3B;
  c.pci_device = 0;
  c.multiprocessors = 46;
  // The identifier prints these bytes in order as lower-case hex, in groups of 4, 2, 2, 2 and 6
  // bytes: 01 23 45 67 becomes "01234567", and 10 32 becomes the fourth group.
  const unsigned char uuid[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                                  0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe};
  std::memcpy(c.uuid, uuid, 16);
  // The configuration takes effect through reset(), so this has to come before create() reads the
  // properties.
  EmuGpu::instance().reset(c);
  auto dev = create();
  ASSERT_TRUE(dev);
  EXPECT_EQ(dev->pci_text(), "0000:3b:00.0");
  EXPECT_EQ(dev->nvml_id(), "GPU-01234567-89ab-cdef-1032-547698badcfe");
  EXPECT_EQ(gpu_multiprocessor_count(), 46);
  EXPECT_EQ(gpu_compute_major(), 8);
  EXPECT_EQ(EmuGpu::instance().compute_mode(), 3);  // exclusive process
  EXPECT_FALSE(dev->bar1_supported());
  EXPECT_TRUE(log.has("[info] GPU PCI Device: 0000:3b:00.0"));
  EXPECT_TRUE(log.has("[info] MaxSharedMemoryPerBlock=49152, MaxSharedMemoryPerBlockOptin=101376"));
  EXPECT_TRUE(has_op("cudaDeviceSetLimit"));  // the stack limit of 1,024 was raised
  EXPECT_EQ(dev->set_current(), 0);
}

// The emulated GPU's record of operations keeps the newest 4096: a service
// that runs for months records a few on every supervision tick.
TEST_F(GpuDeviceTest, TheOperationRecordKeepsTheNewestOnly) {
  EmuGpu& gpu = EmuGpu::instance();
  gpu.clear_ops();
  for (int i = 0; i < 5000; ++i) gpu.log("op" + std::to_string(i));
  const std::vector<std::string> ops = gpu.ops();
  ASSERT_EQ(ops.size(), 4096u);
  EXPECT_EQ(ops.front(), "op904");  // 5000 - 4096
  EXPECT_EQ(ops.back(), "op4999");
  gpu.clear_ops();
  EXPECT_TRUE(gpu.ops().empty());
}

// The domain is padded to four digits, bus and device to two, and the text ends in ".0": device
// 0x1f on bus 0x5 of domain 0x1a gives "001a:05:1f.0".
TEST_F(GpuDeviceTest, PciTextIsZeroFilledHex) {
  EXPECT_EQ(gpu_pci_text(0, 0x3b, 0), "0000:3b:00.0");
  EXPECT_EQ(gpu_pci_text(0x1a, 0x5, 0x1f), "001a:05:1f.0");
}

// Creation holds the primary context once the retain has succeeded. A failure up to and including
// the retain has nothing to give back; a failure in a later step must release the context, or it
// would stay retained with no GPUDevice to own it.
TEST_F(GpuDeviceTest, CreationFailuresReturnNullWithTheirMessage) {
  struct Case {
    const char* op;
    int error;
    const char* message;
    bool releases_context;
  };
  // An operation name may carry a suffix that picks one use of a call. The two
  // cudaDeviceGetAttribute rows fail attribute 8 and attribute 97 separately, so the second row
  // gets past the first query.
  const Case cases[] = {
      {"cudaSetDevice", 101, "[error] Failed to set current CUDA device", false},
      {"cudaSetDeviceFlags", 3, "[error] Failed to set device flag: 3", false},
      {"cuDeviceGet", 101, "[error] Failed to get CUdevice", false},
      {"cuDevicePrimaryCtxRetain", 201, "[error] Failed to retain primary context", false},
      {"cudaGetDeviceProperties", 1, "[error] Failed to get CUDA device properties", true},
      {"nvmlDeviceGetHandleByUUID", 6, "[error] Failed to get NVML Device", true},
      {"cudaDeviceGetLimit", 1, "[error] Unable to get Stack Size", true},
      {"cudaDeviceSetLimit", 1, "[error] Unable to set Stack Size", true},
      {"cudaGetSymbolAddress:cc_event_nr", 13,
       "[error] Unable to get symbol address of cc_event_nr, invalid device symbol", true},
      {"cudaGetSymbolAddress:cc_event_list", 13,
       "[error] Unable to get symbol address of cc_event_list, invalid device symbol", true},
      {"cudaDeviceGetAttribute:8", 1, "[error] Failed to get MaxSharedMemoryPerBlock attribute", true},
      {"cudaDeviceGetAttribute:97", 1, "[error] Failed to get MaxSharedMemoryPerBlockOptin attribute", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    // Resetting also empties the record of operations, so the release looked for below can only
    // come from this row.
    EmuGpu::instance().reset();
    log.clear();
    EmuGpu::instance().fail(c.op, c.error);
    EXPECT_FALSE(create());
    EXPECT_TRUE(log.has(c.message)) << log.text();
    EXPECT_EQ(has_op("cuDevicePrimaryCtxRelease"), c.releases_context);
  }
}

TEST_F(GpuDeviceTest, DeviceChecksRefuseUnfitGpus) {
  struct Case {
    int major;
    int minor;
    int shared;
    int optin;
    const char* message;
  };
  // Each row breaks one condition and keeps the others good. The last one is a single byte under
  // 49152 in the opt-in limit while the ordinary limit is met, so the two limits are tested
  // separately.
  const Case cases[] = {
      {5, 2, 49152, 101376, "[error] Unsupported compute capability: 5.2"},
      {9, 0, 49152, 101376, "[error] Unsupported compute capability: 9.0"},
      {8, 6, 32768, 101376, "[error] Not enough shared memory"},
      {8, 6, 49152, 49151, "[error] Not enough shared memory"},
  };
  for (const Case& c : cases) {
    EmuGpuConfig cfg;
    cfg.major = c.major;
    cfg.minor = c.minor;
    cfg.max_shared_per_block = c.shared;
    cfg.max_shared_per_block_optin = c.optin;
    EmuGpu::instance().reset(cfg);
    log.clear();
    EXPECT_FALSE(create()) << c.message;
    EXPECT_TRUE(log.has(c.message)) << log.text();
  }
  // The accepted majors lie on both sides of the refused 9, so the check can't be reduced to a
  // lowest version.
  for (int major : {6, 7, 8, 12}) {
    EmuGpuConfig cfg;
    cfg.major = major;
    EmuGpu::instance().reset(cfg);
    EXPECT_TRUE(create()) << major;
  }
}

// A GPU that refuses the exclusive mode is still usable: the failure is logged at info level and
// creation carries on.
TEST_F(GpuDeviceTest, ComputeModeFailureIsOnlyInformation) {
  EmuGpu::instance().fail("nvmlDeviceSetComputeMode", 4);
  EXPECT_TRUE(create());
  EXPECT_TRUE(log.has("[info] Failed to set Exclusive Process Compute Mode"));
}

TEST_F(GpuDeviceTest, Bar1ProbeDependsOnDriverVersion) {
  EmuGpuConfig cfg;
  // 11040 is the lowest version here for which the probe runs. The probe allocates GPU memory and
  // frees it again, then reports support; the setup that follows fails on this GPU, so the device
  // ends up without BAR1 support although the probe said true.
  cfg.driver_version = 11040;
  EmuGpu::instance().reset(cfg);
  auto dev = create();
  ASSERT_TRUE(dev);
  EXPECT_TRUE(has_op("cuMemAlloc"));
  EXPECT_TRUE(has_op("cuMemFree"));
  EXPECT_TRUE(log.has("[info] GPU BAR1 support: true"));
  EXPECT_TRUE(log.has("[warning] Failed to setup bar1 support, disable bar1 support"));
  EXPECT_FALSE(dev->bar1_supported());

  // One version lower, the probe is skipped altogether, which the missing cuMemAlloc shows.
  cfg.driver_version = 11039;
  EmuGpu::instance().reset(cfg);
  log.clear();
  ASSERT_TRUE(create());
  EXPECT_FALSE(has_op("cuMemAlloc"));
  EXPECT_TRUE(log.has("[info] Driver have page release bug: 11039"));
  EXPECT_TRUE(log.has("[info] GPU BAR1 support: false"));
}

TEST_F(GpuDeviceTest, DestructorReleasesThePrimaryContext) {
  auto dev = create();
  ASSERT_TRUE(dev);
  // Creation leaves operations of its own in the record; clearing it here ties the release to the
  // destructor.
  EmuGpu::instance().clear_ops();
  dev.reset();
  EXPECT_TRUE(has_op("cuDevicePrimaryCtxRelease"));
  EXPECT_TRUE(log.has("[debug] GPUDevice releasing primary ctx"));
}

// Mappings are found by physical address. The same address with the same length returns the
// existing entry; with another length it is refused, even when the shorter range lies inside the
// mapped one, and the first mapping stays as it was.
TEST_F(GpuDeviceTest, MappingTheSameRangeTwiceReusesIt) {
  auto dev = create();
  ASSERT_TRUE(dev);
  const uint64_t pa = 0x200000000ull;
  DMAAddr a = dev->map_host(pa, 8192, true);
  ASSERT_NE(a.phys_addr, 0u);
  EXPECT_EQ(a.phys_addr, pa);
  EXPECT_EQ(a.host_addr, reinterpret_cast<uintptr_t>(driver->host_of(pa)));
  // The GPU reaches the same memory at an address of its own.
  ASSERT_NE(a.gpu_addr, 0u);
  EXPECT_NE(a.gpu_addr, a.host_addr);
  // Writing at offset 4096 reaches into the second page, so the test shows that the length is
  // mapped and not just the first page.
  std::memcpy(reinterpret_cast<void*>(a.host_addr + 4096), "seen", 4);
  EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(a.gpu_addr + 4096), "seen", 4), 0);
  DMAAddr b = dev->map_host(pa, 8192, true);
  EXPECT_EQ(b.host_addr, a.host_addr);
  EXPECT_EQ(b.gpu_addr, a.gpu_addr);
  // The driver was asked once; the second request was answered from the registry.
  EXPECT_EQ(driver->map_calls, 1);
  EXPECT_TRUE(log.has("[debug] GPUDevice: 0x200000000~8192 already mapped"));

  DMAAddr c = dev->map_host(pa, 4096, true);
  // A zero physical address is how map_host reports failure, so callers must test it before they
  // use the other two addresses.
  EXPECT_EQ(c.phys_addr, 0u);
  EXPECT_EQ(c.host_addr, 0u);
  EXPECT_TRUE(log.has("[error] GPUDevice: 0x200000000~4096 already mapped with different len 8192"));
  EXPECT_EQ(dev->mapped_count(), 1u);
}

// A queued release is only a note to unmap later. Mapping the range again before the queue is
// drained must strike that note, or the drain would pull the memory away from its new user.
TEST_F(GpuDeviceTest, QueuedReleaseIsCancelledByMappingAgain) {
  auto dev = create();
  ASSERT_TRUE(dev);
  const uint64_t pa = 0x300000000ull;
  ASSERT_NE(dev->map_host(pa, 4096, false).phys_addr, 0u);
  dev->queue_unmap(pa, 4096);
  EXPECT_TRUE(dev->is_queued(pa));
  EXPECT_TRUE(dev->is_mapped(pa));  // stays mapped until the queue is drained
  ASSERT_NE(dev->map_host(pa, 4096, false).phys_addr, 0u);
  dev->unmap_queued();
  EXPECT_TRUE(dev->is_mapped(pa));
  EXPECT_TRUE(driver->live(pa));

  // This time nothing maps the range again, so draining the queue unmaps it in the process and
  // also ends its registration with CUDA.
  dev->queue_unmap(pa, 4096);
  dev->unmap_queued();
  EXPECT_FALSE(dev->is_mapped(pa));
  EXPECT_FALSE(driver->live(pa));
  EXPECT_EQ(EmuGpu::instance().registered_ranges(), 0u);
  EXPECT_TRUE(log.has("[debug] GPUDevice: 0x300000000~4096 unmapped"));
}

TEST_F(GpuDeviceTest, ReleasingAnUnknownRangeChangesNothing) {
  auto dev = create();
  ASSERT_TRUE(dev);
  // This mapping is a bystander: the two refused releases below must leave it in place.
  ASSERT_NE(dev->map_host(0x400000000ull, 4096, true).phys_addr, 0u);
  dev->unmap_host(0x500000000ull, 4096);
  EXPECT_TRUE(log.has("[error] Physical address not mapped"));
  // Both calls log the same text, so the log is emptied to make the second check prove something.
  log.clear();
  dev->queue_unmap(0x500000000ull, 4096);
  EXPECT_TRUE(log.has("[error] Physical address not mapped"));
  EXPECT_EQ(dev->mapped_count(), 1u);
  EXPECT_EQ(driver->unmap_calls, 0);
}

TEST_F(GpuDeviceTest, ImmediateReleaseAlsoDropsAQueuedRelease) {
  auto dev = create();
  ASSERT_TRUE(dev);
  const uint64_t pa = 0x600000000ull;
  ASSERT_NE(dev->map_host(pa, 4096, false).phys_addr, 0u);
  dev->queue_unmap(pa, 4096);
  // Releasing at once must also take the range off the queue, since the entry would otherwise
  // outlive the mapping it refers to.
  dev->unmap_host(pa, 4096);
  EXPECT_EQ(driver->unmap_calls, 1);
  dev->unmap_queued();  // must not release the range a second time
  EXPECT_EQ(driver->unmap_calls, 1);
  EXPECT_FALSE(dev->is_queued(pa));
}

// A mapping is built in three steps: the driver maps the range into the process, CUDA registers
// it, then the GPU address is asked for. A failure at any step has to undo the steps before it.
TEST_F(GpuDeviceTest, RegistrationFailureUndoesTheProcessMapping) {
  auto dev = create();
  ASSERT_TRUE(dev);
  EmuGpu::instance().fail("cudaHostRegister", 712);
  DMAAddr a = dev->map_host(0x700000000ull, 4096, true);
  EXPECT_EQ(a.phys_addr, 0u);
  EXPECT_FALSE(driver->live(0x700000000ull));
  EXPECT_TRUE(log.has(", rc = 712"));
  EXPECT_TRUE(log.has("GPUDevice: failed to register host mem"));

  // The failure armed above was used up by one call, so registration succeeds now and the next
  // step fails. Both the registration and the process mapping must be gone afterwards.
  EmuGpu::instance().fail("cudaHostGetDevicePointer", 1);
  a = dev->map_host(0x700000000ull, 4096, true);
  EXPECT_EQ(a.phys_addr, 0u);
  EXPECT_FALSE(driver->live(0x700000000ull));
  EXPECT_EQ(EmuGpu::instance().registered_ranges(), 0u);
  EXPECT_TRUE(log.has("Failed to get device pointer for: "));

  // The fake driver refuses by physical address, so this one fails at the first step, with nothing
  // to undo.
  driver->fail_map.insert(0x800000000ull);
  EXPECT_EQ(dev->map_host(0x800000000ull, 4096, true).phys_addr, 0u);
  EXPECT_TRUE(log.has("[error] GPUDevice: failed to mmap 0x800000000"));
}

TEST_F(GpuDeviceTest, ClockOperations) {
  auto dev = create();
  ASSERT_TRUE(dev);
  EmuGpu::instance().set_sm_clock(1650);
  EXPECT_EQ(dev->get_gpu_clock(), 1650u);
  EXPECT_EQ(dev->lock_gpu_clock(1600), 0);
  // Locking passes the same value as lower and upper bound, which pins the clock instead of
  // capping it.
  EXPECT_EQ(EmuGpu::instance().locked_clock_min(), 1600u);
  EXPECT_EQ(EmuGpu::instance().locked_clock_max(), 1600u);
  EmuGpu::instance().fail("nvmlDeviceGetClockInfo", 3);
  // A failed read returns 0 and not an error code, so a caller has to take 0 as an unknown clock.
  EXPECT_EQ(dev->get_gpu_clock(), 0u);
  EXPECT_TRUE(log.has("[error] Failed to get GPU clock Not Supported"));
  // The device was created with a good handle, yet this failure still reaches the lock: the NVML
  // handle is looked up again for the call.
  EmuGpu::instance().fail("nvmlDeviceGetHandleByUUID", 6);
  EXPECT_NE(dev->lock_gpu_clock(1500), 0);
  EXPECT_TRUE(log.has("[error] Failed to get NVML Device Not Found"));
}

TEST_F(GpuDeviceTest, TccModeCheck) {
  // Starting from true shows that the function writes the flag itself, also when no change of
  // model is needed.
  bool reboot = true;
  EmuGpu::instance().set_driver_model(1, 1);  // already TCC
  EXPECT_TRUE(ensure_tcc_mode(0, reboot));
  EXPECT_FALSE(reboot);
  EXPECT_FALSE(has_op("nvmlDeviceSetDriverModel:1"));

  EmuGpu::instance().set_driver_model(0, 0);  // WDDM
  // Success with the reboot flag set means the new model has been requested but takes effect after
  // a restart, so the caller has to look at both results.
  EXPECT_TRUE(ensure_tcc_mode(0, reboot));
  EXPECT_TRUE(reboot);
  EXPECT_TRUE(has_op("nvmlDeviceSetDriverModel:1"));
  EXPECT_TRUE(log.has("[info] Set TCC mode success, Please rebbot OS."));

  EmuGpu::instance().set_driver_model(0, 0);
  EmuGpu::instance().fail("nvmlDeviceSetDriverModel", 4);
  EXPECT_FALSE(ensure_tcc_mode(0, reboot));
  // The flag was left true by the successful switch; a failed switch must set it back, or the
  // caller would ask for a pointless reboot.
  EXPECT_FALSE(reboot);
  EXPECT_TRUE(log.has("[error] Failed to set TCC Mode."));

  EmuGpu::instance().fail("nvmlDeviceGetDriverModel", 3);
  EXPECT_FALSE(ensure_tcc_mode(0, reboot));
  EXPECT_TRUE(log.has("[error] Failed to Get DriverModel!"));
}

class GpuEventListTest : public GpuDeviceTest {
 protected:
  // Writes events into the program's list the way the GPU program does.
  void gpu_reports(const std::vector<uint64_t>& events, uint32_t count) {
    // The count is passed apart from the events so that a test can report a number that doesn't
    // match what it wrote. Entries beyond the given events keep their old contents.
    auto* list = const_cast<uint64_t*>(static_cast<const uint64_t*>(gpu_symbol("cc_event_list")));
    auto* nr = const_cast<uint32_t*>(static_cast<const uint32_t*>(gpu_symbol("cc_event_nr")));
    std::copy(events.begin(), events.end(), list);
    *nr = count;
  }
  uint32_t gpu_count() { return *static_cast<const uint32_t*>(gpu_symbol("cc_event_nr")); }
  const uint64_t* gpu_list() { return static_cast<const uint64_t*>(gpu_symbol("cc_event_list")); }
};

TEST_F(GpuEventListTest, EventsAreReadAndCleared) {
  auto dev = create();
  ASSERT_TRUE(dev);
  // An event is one 64-bit word with its kind from bit 56 upward and the offset below: (1 << 56) |
  // 4096 reads back as kind 1, offset 4096.
  const uint64_t found = (1ull << 56) | 4096;
  const uint64_t repaired = (3ull << 56) | 8192;
  gpu_reports({found, repaired, (2ull << 56) | 12}, 3);

  uint32_t count = 0;
  const uint64_t* list = nullptr;
  ASSERT_EQ(fetch_event_list(*dev, count, list), 0);
  ASSERT_EQ(count, 3u);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(cc_event_kind(list[0]), CCE_FOUND_INCONSISTENT);
  EXPECT_EQ(cc_event_offset(list[0]), 4096u);
  EXPECT_EQ(cc_event_kind(list[1]), CCE_REPAIRED);
  EXPECT_EQ(cc_event_offset(list[1]), 8192u);
  EXPECT_EQ(gpu_count(), 3u);  // fetching leaves the GPU's list as it is

  // Clearing takes the number just fetched, zeroes that many entries and sets the GPU's counter to
  // 0. It is a separate step, so the events can be handled before they are dropped.
  ASSERT_EQ(dev->clear_event_list(count), 0);
  EXPECT_EQ(gpu_count(), 0u);
  EXPECT_EQ(gpu_list()[0], 0u);
  EXPECT_EQ(gpu_list()[2], 0u);

  // An empty list gives -5, the same code as a failed copy, and both outputs are reset so that the
  // earlier count and pointer can't be used by mistake.
  EXPECT_EQ(fetch_event_list(*dev, count, list), -5);  // nothing waits any more
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(list, nullptr);
}

TEST_F(GpuEventListTest, CountsFromTheGpuAreBounded) {
  auto dev = create();
  ASSERT_TRUE(dev);
  gpu_reports({}, 8193);
  // The outputs start with values that must not survive: a refused count has to overwrite both of
  // them.
  uint32_t count = 7;
  const uint64_t* list = reinterpret_cast<const uint64_t*>(1);
  EXPECT_EQ(fetch_event_list(*dev, count, list), -5);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(list, nullptr);
  EXPECT_TRUE(log.has("[error] Reported invalid event number: 8193"));

  // 8192 is the largest count accepted, one less than the refused value above.
  gpu_reports({}, 8192);
  EXPECT_EQ(fetch_event_list(*dev, count, list), 0);
  EXPECT_EQ(count, 8192u);
}

TEST_F(GpuEventListTest, ClearRefusesCountsBeyondTheList) {
  auto dev = create();
  ASSERT_TRUE(dev);
  EmuGpu::instance().clear_ops();
  EXPECT_EQ(dev->clear_event_list(8193), -22);
  EXPECT_TRUE(log.has("[error] Invalid event number: 8193"));
  EXPECT_FALSE(has_op("cudaStreamCreate"));  // the GPU is not touched

  // The list is filled to the end with non-zero words, so finding entry 8191 cleared shows that a
  // clear of the full size reaches the last one.
  std::vector<uint64_t> all(CC_EVENT_MAX, 0x0100000000000001ull);
  gpu_reports(all, CC_EVENT_MAX);
  EXPECT_EQ(dev->clear_event_list(8192), 0);
  EXPECT_EQ(gpu_list()[8191], 0u);
  EXPECT_EQ(gpu_count(), 0u);
}

// A missing stream stops the fetch and a failed copy stops the clear. Both give -5, so the message
// is what tells the steps apart.
TEST_F(GpuEventListTest, CopyFailuresAreReported) {
  auto dev = create();
  ASSERT_TRUE(dev);
  gpu_reports({1}, 1);
  EmuGpu::instance().fail("cudaStreamCreate", 2);
  uint32_t count = 0;
  const uint64_t* list = nullptr;
  EXPECT_EQ(fetch_event_list(*dev, count, list), -5);
  EXPECT_TRUE(log.has("[error] fetch_event_list Failed to create copy stream, out of memory"));
  EmuGpu::instance().fail("cudaMemcpyAsync", 1, 2);
  EXPECT_EQ(dev->clear_event_list(1), -5);
  EXPECT_TRUE(log.has("[error] Unable to zero out cc_event_list, invalid argument"));
}

}  // namespace
