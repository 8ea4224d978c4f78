// The numbers of the schema's enums that the GPU program reads from the IPC
// page. The service writes the schema's values into the page unchanged; the
// GPU program cannot include the generated schema, so it compares against
// these copies, and the service's storage code asserts each one equal to the
// schema's (dg_ipc.cpp), so a renumbered schema fails the build instead of the
// engine misreading a state. The RAID modes' copies (DGM_*_VALUE) stand with
// the modes' rows in raid_modes.h and are asserted in the same place.
//
// Plain constexpr C++ that nvcc also compiles for the device side.
#pragma once

#include <cstdint>

// DriveGroupState: the states in which a group has background work.
constexpr uint16_t DGS_RECOVERY_VALUE = 5;
constexpr uint16_t DGS_INIT_VALUE = 7;
constexpr uint16_t DGS_RESYNC_VALUE = 8;

// PhysicalDriveState.
constexpr uint32_t PDS_ONLINE_VALUE = 1;
constexpr uint32_t PDS_FAILED_VALUE = 3;
constexpr uint32_t PDS_REBUILD_VALUE = 5;
constexpr uint32_t PDS_MISSING_VALUE = 6;

// RebuildSpeed: the top speed, at which background work is not paced.
constexpr uint8_t RBS_HIGH_VALUE = 16;

// CCPolicy of a running consistency check.
constexpr uint32_t CCP_NONE_VALUE = 0;
constexpr uint32_t CCP_STOP_ON_ERROR_VALUE = 1;
constexpr uint32_t CCP_AUTO_FIX_VALUE = 2;
