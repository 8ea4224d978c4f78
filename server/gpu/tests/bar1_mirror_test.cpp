// The BAR1 mirror's region choice, window size, counter pages and allocation
// checks; values worked out by hand from the region table.
#include <gtest/gtest.h>

#include <vector>

#include "gpu_test_support.h"
#include "kavro/emu/emu_gpu.h"
#include "kavro/gpu/bar1_mirror.h"

using emu_cuda::EmuGpu;

namespace {

TEST(Bar1Mirror, RegionsFollowTheCpuBrand) {
  struct Case {
    const char* brand;
    uint32_t flags;
    uint64_t units;
  };
  // The unit counts are sums over the regions a flag set selects. 0x194 gives 512 + 1 + 256 + 3 =
  // 772; 0x196 has one more bit set and adds 260, giving 1032; 0x1F7 adds 1040, 514 and 768 on
  // top, giving 3354. An empty brand gets the same set as the desktop processors.
  const Case cases[] = {
      {"Intel(R) Core(TM) i9-13900K", 0x194, 512 + 1 + 256 + 3},
      {"Intel(R) Xeon(R) Gold 6338 CPU @ 2.00GHz", 0x196, 260 + 512 + 1 + 256 + 3},
      {"Intel(R) Xeon(R) Silver 4410Y", 0x196, 1032},
      {"Intel(R) Xeon(R) Gold 6248R", 0x194, 772},
      {"AMD EPYC 7763 64-Core Processor", 0x1F7, 1040 + 260 + 512 + 1 + 514 + 768 + 256 + 3},
      {"AMD Ryzen Threadripper PRO 5995WX 64-Cores", 0x1F7, 3354},
      {"AMD Ryzen Threadripper 3990X", 0x194, 772},
      {"", 0x194, 772},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bar1_region_flags(c.brand), c.flags) << c.brand;
    EXPECT_EQ(bar1_unit_count(c.flags), c.units) << c.brand;
    EXPECT_EQ(bar1_check_units(c.units), 0) << c.brand;
  }
}

TEST(Bar1Mirror, AWindowOf3425UnitsOrMoreIsRefused) {
  LogCapture log;
  EXPECT_EQ(bar1_check_units(3424), 0);
  EXPECT_EQ(bar1_check_units(3425), -28);
  EXPECT_TRUE(log.has("[warning] Insufficient BAR1 window: 3425"));
}

TEST(Bar1Mirror, CounterPageLayout) {
  // The page starts as all ones, so an element the function clears can be told from one it leaves
  // alone.
  std::vector<uint64_t> page(BAR1_UNIT_SIZE / 8, ~0ull);
  init_bar1_counter_page(page.data());
  std::vector<uint64_t> want(BAR1_UNIT_SIZE / 8, ~0ull);
  // 62,936 bytes cleared: elements 0 to 7,866.
  for (size_t i = 0; i < 7867; ++i) want[i] = 0;
  for (size_t k = 0; k < 10; ++k) {
    want[1 + 715 * k] = 1;
    want[2 + 715 * k] = 1;
    want[715 + 715 * k] = 1;
    want[6 + 715 * k] = 2;
  }
  // Elements 7151, 7152 and 7156 are the loop's offsets 1, 2 and 6 for an eleventh block starting
  // at 7150. That block has no closing 1, so element 7865 stays 0.
  want[0] = 1;
  want[7151] = 1;
  want[7152] = 1;
  want[7156] = 2;
  EXPECT_EQ(page, want);
  // Spot checks of the arithmetic above.
  EXPECT_EQ(page[7150], 1u);
  EXPECT_EQ(page[6441], 2u);
  EXPECT_EQ(page[3], 0u);
  EXPECT_EQ(page[BAR1_COUNTER_ELEMENT], 0u);
  EXPECT_EQ(page[BAR1_CLOCK_ELEMENT], 0u);
  EXPECT_EQ(page[7867], ~0ull);
}

class Bar1DeviceTest : public ::testing::Test {
 protected:
  // The emulated GPU is one object for the whole process, so clocks and settings from an earlier
  // test would otherwise carry over.
  void SetUp() override { EmuGpu::instance().reset(); }
  LogCapture log;
  std::shared_ptr<FakeDmaDriver> driver = std::make_shared<FakeDmaDriver>();
};

TEST_F(Bar1DeviceTest, ClockIsWrittenWhenTheCounterMovesOrWhenForced) {
  auto dev = GPUDevice::create(driver, 0);
  ASSERT_NE(dev, nullptr);
  std::vector<uint64_t> page(BAR1_UNIT_SIZE / 8, 0);
  init_bar1_counter_page(page.data());
  // The caller keeps the last counter seen. It starts at 0 like the counter itself, which is why
  // the first refresh sees no movement.
  uint64_t last = 0;
  EmuGpu::instance().set_sm_clock(1650);

  refresh_gpu_clock(page.data(), *dev, last, false);  // counter still 0: nothing
  EXPECT_EQ(page[BAR1_CLOCK_ELEMENT], 0u);

  page[BAR1_COUNTER_ELEMENT] = 5;
  refresh_gpu_clock(page.data(), *dev, last, false);
  EXPECT_EQ(page[BAR1_CLOCK_ELEMENT], 1650u);
  EXPECT_EQ(last, 5u);

  EmuGpu::instance().set_sm_clock(1400);
  refresh_gpu_clock(page.data(), *dev, last, false);  // same counter: kept
  EXPECT_EQ(page[BAR1_CLOCK_ELEMENT], 1650u);
  refresh_gpu_clock(page.data(), *dev, last, true);
  EXPECT_EQ(page[BAR1_CLOCK_ELEMENT], 1400u);
}

TEST_F(Bar1DeviceTest, AllocationWithoutBar1SupportStopsAtOnce) {
  auto dev = GPUDevice::create(driver, 0);
  ASSERT_NE(dev, nullptr);
  ASSERT_FALSE(dev->bar1_supported());
  // Zero, part of a unit and an oversized window get the same -12 without a message, so support
  // has to be checked before the length.
  for (uint64_t length : {0ull, 1000ull, 65536ull, 65537ull, 3425ull * 65536}) {
    EXPECT_EQ(bar1_dma_alloc_check(*dev, length), -12) << length;
  }
  EXPECT_FALSE(log.has("bar1_dma_alloc"));
}

}  // namespace
