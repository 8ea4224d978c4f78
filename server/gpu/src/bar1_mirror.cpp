/*
 * Chooses the structures to mirror into the BAR1 window from the CPU brand string, and sums and
 * checks their size in units. It also sets the start values of the counter page and refreshes the
 * clock stored there. The flag word from bar1_region_flags has the form bar1_unit_count takes, and
 * that sum is what bar1_check_units tests.
 */
#include "kavro/gpu/bar1_mirror.h"

#include <cstring>

#include "gpu_log.h"

namespace {

struct RegionUnits {
  uint32_t bit;
  uint64_t units;
};

constexpr RegionUnits REGION_UNITS[] = {
    {BAR1_PD_SQ, 1040}, {BAR1_PD_CQ, 260},  {BAR1_DG_SQ, 512},      {BAR1_DG_CQ, 128},   {BAR1_DG_DOORBELL, 1},
    {BAR1_PDPRP, 514},  {BAR1_PDP2P, 768},  {BAR1_UNIT_LIST, 256},  {BAR1_COUNTERS, 3},
};

bool contains_any(const std::string& text, std::initializer_list<const char*> parts) {
  for (const char* p : parts)
    if (text.find(p) != std::string::npos) return true;
  return false;
}

}  // namespace

uint32_t bar1_region_flags(const std::string& cpu_brand) {
  if (contains_any(cpu_brand, {"Threadripper PRO 39", "Threadripper PRO 59", "EPYC"})) {
    return 0x196 | BAR1_PD_SQ | BAR1_PDPRP | BAR1_PDP2P;
  }
  if (contains_any(cpu_brand, {"Xeon(R) Platinum 83", "Xeon(R) Gold 63", "Xeon(R) Gold 53", "Xeon(R) Silver 43",
                               "Xeon(R) Platinum 84", "Xeon(R) Gold 64", "Xeon(R) Gold 54", "Xeon(R) Silver 44"})) {
    return 0x196;
  }
  return 0x194;
}

uint64_t bar1_unit_count(uint32_t flags) {
  uint64_t units = 0;
  for (const auto& r : REGION_UNITS)
    if (flags & r.bit) units += r.units;
  return units;
}

int bar1_check_units(uint64_t units) {
  // The limit is exclusive: a sum equal to BAR1_MAX_UNITS is already refused.
  if (units < BAR1_MAX_UNITS) return 0;
  gpu_log()->warn("Insufficient BAR1 window: {}", units);
  return -28;
}

void init_bar1_counter_page(uint64_t* page) {
  std::memset(page, 0, BAR1_COUNTER_CLEAR_BYTES);
  // Ten groups lie 715 elements apart: k = 1 writes 716, 717, 721 and 1430. The writes after the
  // loop continue the pattern at 7150, so the page must reach element 7156.
  for (uint64_t k = 0; k < 10; ++k) {
    page[1 + 715 * k] = 1;
    page[2 + 715 * k] = 1;
    page[715 + 715 * k] = 1;
    page[6 + 715 * k] = 2;
  }
  page[0] = 1;
  page[7151] = 1;
  page[7152] = 1;
  page[7156] = 2;
}

void refresh_gpu_clock(uint64_t* first_counter_page, GPUDevice& device, uint64_t& last_counter, bool force) {
  volatile uint64_t* counter = first_counter_page + BAR1_COUNTER_ELEMENT;
  const uint64_t now = *counter;
  if (!force && now == last_counter) return;
  const unsigned clock = device.get_gpu_clock();
  // A clock of 0 means the query failed, so the previous value stays. last_counter still advances,
  // so the next attempt waits for a counter change or for force.
  if (clock != 0) first_counter_page[BAR1_CLOCK_ELEMENT] = clock;
  last_counter = now;
}

int bar1_dma_alloc_check(const GPUDevice& device, uint64_t length) {
  if (!device.bar1_supported()) return -12;
  if (length < BAR1_UNIT_SIZE) {
    gpu_log()->error("{}: Allocation length is too small: {}", "bar1_dma_alloc", length);
    return -22;
  }
  if (length % BAR1_UNIT_SIZE != 0) {
    gpu_log()->error("{}: Allocation length is not aligned: {}", "bar1_dma_alloc", length);
    return -22;
  }
  return 0;
}
