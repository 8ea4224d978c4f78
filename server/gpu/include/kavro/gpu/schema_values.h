// The numbers of the schema's enums that the GPU program reads from the IPC
// page. The service writes the schema's values into the page unchanged; the
// GPU program cannot include the generated schema, so it compares against
// these copies, and the service's storage code asserts each one equal to the
// schema's (dg_ipc.cpp), so a renumbered schema fails the build instead of the
// engine misreading a state.
//
// Plain constexpr C++ that nvcc also compiles for the device side.
#pragma once

#include <cstdint>

// DriveGroupMode: a group's mode, the key of its row in raid_modes.h.
constexpr uint16_t DGM_RAID0_VALUE = 1;
constexpr uint16_t DGM_RAID1_VALUE = 2;
constexpr uint16_t DGM_RAID10_VALUE = 3;
constexpr uint16_t DGM_RAID5_VALUE = 4;
constexpr uint16_t DGM_RAID6_VALUE = 5;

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
