// The pieces of the BAR1 mirror that do not need the kernel driver: which
// regions a machine mirrors, how much of the BAR1 window that takes, the
// counter pages the GPU program reads, and the argument checks of a BAR1
// allocation. A GPU with BAR1 support lets drives reach GPU memory directly;
// this platform's kernel driver offers none of the operations that pin GPU
// pages, map BAR1 pages or take their addresses, so GPUDevice always ends with
// BAR1 support off and no mirror is ever cut.
#pragma once

#include <cstdint>
#include <string>

#include "kavro/gpu/gpu_device.h"

constexpr uint64_t BAR1_UNIT_SIZE = 65536;
// A region choice needing this many units or more does not fit the window.
constexpr uint64_t BAR1_MAX_UNITS = 3425;

// Bits of the region choice, each region counted in 64 KiB units.
enum Bar1Region : uint32_t {
  BAR1_PD_SQ = 1u << 0,       // 1,040 units
  BAR1_PD_CQ = 1u << 1,       // 260
  BAR1_DG_SQ = 1u << 2,       // 512
  BAR1_DG_CQ = 1u << 3,       // 128
  BAR1_DG_DOORBELL = 1u << 4, // 1 for all four groups
  BAR1_PDPRP = 1u << 5,       // 514
  BAR1_PDP2P = 1u << 6,       // 768
  BAR1_UNIT_LIST = 1u << 7,   // 256
  BAR1_COUNTERS = 1u << 8,    // 3
};

// The regions mirrored on a machine with this CPU brand text.
uint32_t bar1_region_flags(const std::string& cpu_brand);
// 64 KiB units the chosen regions take.
uint64_t bar1_unit_count(uint32_t flags);
// 0 when that many units fit the window; -28 (logged) when they do not.
int bar1_check_units(uint64_t units);

// The three counter pages (one unit each), as the GPU program expects them.
constexpr uint64_t BAR1_COUNTER_CLEAR_BYTES = 62936;
constexpr uint64_t BAR1_COUNTER_ELEMENT = 7865;  // of the first page
constexpr uint64_t BAR1_CLOCK_ELEMENT = 7866;    // of the first page
void init_bar1_counter_page(uint64_t* page);

// Writes the current graphics clock into the first counter page's clock slot
// when the GPU moved the counter since the last call (or when forced); a zero
// clock reading leaves the slot. `last_counter` carries the value seen last.
void refresh_gpu_clock(uint64_t* first_counter_page, GPUDevice& device, uint64_t& last_counter, bool force);

// The checks a BAR1 allocation makes before it asks the device for memory:
// 0 when it may go on; -12 without BAR1 support; -22 for a length under one
// unit or not a whole number of units (logged).
int bar1_dma_alloc_check(const GPUDevice& device, uint64_t length);
