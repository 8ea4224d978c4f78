// The Win32 storage pass-through records the self-encrypting-drive transport
// sends as ATA and SCSI security commands, declared here for the emulated
// platform with the layout Windows gives them on 64-bit systems.
#pragma once

#include <cstddef>

#include "kavro/emu/win32/win32_ioctl.h"
#include "kavro/emu/win32/win32_types.h"

#define IOCTL_SCSI_PASS_THROUGH_DIRECT 0x4D014u
#define IOCTL_ATA_PASS_THROUGH_DIRECT 0x4D030u

#define ATA_FLAGS_DRDY_REQUIRED 0x01u
#define ATA_FLAGS_DATA_IN 0x02u
#define ATA_FLAGS_DATA_OUT 0x04u

#define SCSI_IOCTL_DATA_OUT 0u
#define SCSI_IOCTL_DATA_IN 1u
#define SCSI_IOCTL_DATA_UNSPECIFIED 2u

struct ATA_PASS_THROUGH_DIRECT {
  USHORT Length;
  USHORT AtaFlags;
  UCHAR PathId;
  UCHAR TargetId;
  UCHAR Lun;
  UCHAR ReservedAsUchar;
  ULONG DataTransferLength;
  ULONG TimeOutValue;
  ULONG ReservedAsUlong;
  PVOID DataBuffer;
  UCHAR PreviousTaskFile[8];
  UCHAR CurrentTaskFile[8];
};

struct SCSI_PASS_THROUGH_DIRECT {
  USHORT Length;
  UCHAR ScsiStatus;
  UCHAR PathId;
  UCHAR TargetId;
  UCHAR Lun;
  UCHAR CdbLength;
  UCHAR SenseInfoLength;
  UCHAR DataIn;
  ULONG DataTransferLength;
  ULONG TimeOutValue;
  PVOID DataBuffer;
  ULONG SenseInfoOffset;
  UCHAR Cdb[16];
};

static_assert(sizeof(ATA_PASS_THROUGH_DIRECT) == 48);
static_assert(offsetof(ATA_PASS_THROUGH_DIRECT, DataBuffer) == 24);
static_assert(offsetof(ATA_PASS_THROUGH_DIRECT, CurrentTaskFile) == 40);
static_assert(sizeof(SCSI_PASS_THROUGH_DIRECT) == 56);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, DataBuffer) == 24);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, Cdb) == 36);
