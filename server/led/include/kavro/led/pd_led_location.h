#pragma once
// PdLedLocation: what a drive hands the LED manager to show its state.
#include <cstdint>
#include <string>

#include "kavroapi.pb.h"

namespace kavro::led {

inline constexpr uint64_t NO_PCI_ADDRESS = ~0ull;

// True when a packed PCI address names no function (low 32 bits all ones).
inline bool no_pci_address(uint64_t bdf) { return (bdf & 0xFFFFFFFFull) == 0xFFFFFFFFull; }

struct PdLedLocation {
  uint64_t slot_bdf = NO_PCI_ADDRESS;  // the PCI Express port above the drive
  uint64_t dev_bdf = NO_PCI_ADDRESS;   // the drive itself (used on the IPMI path)
  std::string devpath;                 // the drive's device path / PCI location text
  kvapi::PhysicalDriveState state = kvapi::PDS_UNKNOWN;
};

}  // namespace kavro::led
