#pragma once
// LedPciAccess: configuration-space access to the slot ports the LED code
// drives. Reads give all ones of their width on any failure (as a read of an
// absent function does); writes give 0, -2 without a driver handle, -5 when
// refused. Capability searches give the offset or -1. Implementations are
// stateless towards callers and may be used from several threads.
#include <cstdint>

namespace kavro::led {

class LedPciAccess {
 public:
  virtual ~LedPciAccess() = default;
  virtual uint8_t read8(uint64_t bdf, uint32_t offset) = 0;
  virtual uint16_t read16(uint64_t bdf, uint32_t offset) = 0;
  virtual uint32_t read32(uint64_t bdf, uint32_t offset) = 0;
  virtual int write8(uint64_t bdf, uint32_t offset, uint8_t value) = 0;
  virtual int write16(uint64_t bdf, uint32_t offset, uint16_t value) = 0;
  virtual int write32(uint64_t bdf, uint32_t offset, uint32_t value) = 0;
  virtual int find_capability(uint64_t bdf, uint8_t id) = 0;
  virtual int find_ext_capability(uint64_t bdf, uint16_t id) = 0;
};

}  // namespace kavro::led
