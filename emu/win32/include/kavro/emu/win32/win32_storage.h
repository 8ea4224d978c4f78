// Storage, disk and volume requests of the emulated platform: the control codes
// and request records of the Windows storage stack that server/os sends to disks,
// NVMe controllers and volumes, with the layouts Windows gives them.
//
// The emulated devices behind them live in emu/storage.
#pragma once

#include "kavro/emu/win32/win32_ioctl.h"
#include "kavro/emu/win32/win32_types.h"

#define IOCTL_STORAGE_BASE FILE_DEVICE_MASS_STORAGE
#define IOCTL_DISK_BASE FILE_DEVICE_DISK
#define IOCTL_VOLUME_BASE 0x56u  // 'V'
#define FILE_DEVICE_FILE_SYSTEM 0x9u

// CTL_CODE packs device type, access, function and method as type << 16 | access << 14 | function
// << 2 | method. FSCTL_LOCK_VOLUME is thus 9 << 16 | 6 << 2 = 0x90018, as any access and buffered
// method are both 0.
#define IOCTL_STORAGE_QUERY_PROPERTY CTL_CODE(IOCTL_STORAGE_BASE, 0x500, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_STORAGE_SET_PROPERTY CTL_CODE(IOCTL_STORAGE_BASE, 0x503, METHOD_BUFFERED, FILE_WRITE_ACCESS)
#define IOCTL_STORAGE_MANAGE_DATA_SET_ATTRIBUTES \
  CTL_CODE(IOCTL_STORAGE_BASE, 0x501, METHOD_BUFFERED, FILE_WRITE_ACCESS)
#define IOCTL_STORAGE_GET_DEVICE_NUMBER CTL_CODE(IOCTL_STORAGE_BASE, 0x420, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_STORAGE_READ_CAPACITY CTL_CODE(IOCTL_STORAGE_BASE, 0x0450, METHOD_BUFFERED, FILE_READ_ACCESS)
#define IOCTL_DISK_GET_LENGTH_INFO CTL_CODE(IOCTL_DISK_BASE, 0x17, METHOD_BUFFERED, FILE_READ_ACCESS)
#define IOCTL_DISK_SET_DISK_ATTRIBUTES \
  CTL_CODE(IOCTL_DISK_BASE, 0x3d, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS)
#define IOCTL_DISK_SET_CACHE_INFORMATION \
  CTL_CODE(IOCTL_DISK_BASE, 0x36, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS)
#define IOCTL_DISK_DELETE_DRIVE_LAYOUT \
  CTL_CODE(IOCTL_DISK_BASE, 0x40, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS)
#define IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS CTL_CODE(IOCTL_VOLUME_BASE, 0, METHOD_BUFFERED, FILE_ANY_ACCESS)
// On Windows a volume lock belongs to the handle that took it and ends when that handle is closed.
// Keep the same handle open through the lock, the dismount and the work that relies on them.
#define FSCTL_LOCK_VOLUME CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 6, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define FSCTL_UNLOCK_VOLUME CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 7, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define FSCTL_DISMOUNT_VOLUME CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 8, METHOD_BUFFERED, FILE_ANY_ACCESS)

#define FILE_FLAG_BACKUP_SEMANTICS 0x02000000u

// Storage property queries.
enum STORAGE_PROPERTY_ID : DWORD {
  StorageDeviceProperty = 0,
  StorageAdapterProperty = 1,
  StorageDeviceIdProperty = 2,
  StorageDeviceProtocolSpecificProperty = 49,
};
enum STORAGE_QUERY_TYPE : DWORD { PropertyStandardQuery = 0, PropertyExistsQuery = 1 };
enum STORAGE_SET_TYPE : DWORD { PropertyStandardSet = 0, PropertyExistsSet = 1 };

// AdditionalParameters starts at offset 8, but padding makes sizeof 12. Compute buffer sizes from
// the member's offset: a query carrying STORAGE_PROTOCOL_SPECIFIC_DATA takes 8 + 40 = 48 bytes.
struct STORAGE_PROPERTY_QUERY {
  STORAGE_PROPERTY_ID PropertyId;
  STORAGE_QUERY_TYPE QueryType;
  BYTE AdditionalParameters[1];
};
using PSTORAGE_PROPERTY_QUERY = STORAGE_PROPERTY_QUERY*;

// Same layout as the query record, so the parameters again begin at offset 8 and not at sizeof.
struct STORAGE_PROPERTY_SET {
  STORAGE_PROPERTY_ID PropertyId;
  STORAGE_SET_TYPE SetType;
  BYTE AdditionalParameters[1];
};
using PSTORAGE_PROPERTY_SET = STORAGE_PROPERTY_SET*;

// NVMe pass-through through the storage stack.
enum STORAGE_PROTOCOL_TYPE : DWORD { ProtocolTypeUnknown = 0, ProtocolTypeScsi = 1, ProtocolTypeAta = 2, ProtocolTypeNvme = 3 };
enum STORAGE_PROTOCOL_NVME_DATA_TYPE : DWORD {
  NVMeDataTypeUnknown = 0,
  NVMeDataTypeIdentify = 1,
  NVMeDataTypeLogPage = 2,
  NVMeDataTypeFeature = 3,
};

// Ten DWORDs, 40 bytes without padding. The meaning of the request values depends on DataType: for
// an NVMe log page, ProtocolDataRequestValue is the log page identifier.
struct STORAGE_PROTOCOL_SPECIFIC_DATA {
  STORAGE_PROTOCOL_TYPE ProtocolType;
  DWORD DataType;
  DWORD ProtocolDataRequestValue;
  DWORD ProtocolDataRequestSubValue;
  // Counted from the start of this structure, not from the start of the enclosing query or
  // descriptor. Data placed directly behind the structure has offset 40.
  DWORD ProtocolDataOffset;
  DWORD ProtocolDataLength;
  DWORD FixedProtocolReturnData;
  DWORD ProtocolDataRequestSubValue2;
  DWORD ProtocolDataRequestSubValue3;
  DWORD ProtocolDataRequestSubValue4;
};
using PSTORAGE_PROTOCOL_SPECIFIC_DATA = STORAGE_PROTOCOL_SPECIFIC_DATA*;

// The form used for set requests: sixteen DWORDs, 64 bytes, so data directly behind it has offset
// 64 and not the 40 of the query form.
struct STORAGE_PROTOCOL_SPECIFIC_DATA_EXT {
  STORAGE_PROTOCOL_TYPE ProtocolType;
  DWORD DataType;
  DWORD ProtocolDataValue;
  DWORD ProtocolDataSubValue;
  DWORD ProtocolDataOffset;
  DWORD ProtocolDataLength;
  DWORD FixedProtocolReturnData;
  DWORD ProtocolDataSubValue2;
  DWORD ProtocolDataSubValue3;
  DWORD ProtocolDataSubValue4;
  DWORD ProtocolDataSubValue5;
  DWORD Reserved[5];
};
using PSTORAGE_PROTOCOL_SPECIFIC_DATA_EXT = STORAGE_PROTOCOL_SPECIFIC_DATA_EXT*;

// ProtocolSpecificData sits at offset 8, so the payload is at 8 + ProtocolDataOffset from the
// start of the descriptor. An offset of 40 puts it at byte 48.
struct STORAGE_PROTOCOL_DATA_DESCRIPTOR {
  DWORD Version;
  DWORD Size;
  STORAGE_PROTOCOL_SPECIFIC_DATA ProtocolSpecificData;
};
using PSTORAGE_PROTOCOL_DATA_DESCRIPTOR = STORAGE_PROTOCOL_DATA_DESCRIPTOR*;

// Device and identifier descriptors.
enum STORAGE_BUS_TYPE : DWORD { BusTypeUnknown = 0, BusTypeScsi = 1, BusTypeSas = 0xA, BusTypeSata = 0xB, BusTypeNvme = 0x11 };

// A fixed header followed by raw data and strings. On Windows Size covers the whole descriptor
// including that tail, so a caller can read the header first and then ask again with a buffer of
// Size bytes.
struct STORAGE_DEVICE_DESCRIPTOR {
  DWORD Version;
  DWORD Size;
  BYTE DeviceType;
  BYTE DeviceTypeModifier;
  BOOLEAN RemovableMedia;
  BOOLEAN CommandQueueing;
  // This and the next three offsets are in bytes from the start of the descriptor and lead to
  // null-terminated ASCII strings. An offset of 0 means the device gives no such string.
  DWORD VendorIdOffset;
  DWORD ProductIdOffset;
  DWORD ProductRevisionOffset;
  DWORD SerialNumberOffset;
  STORAGE_BUS_TYPE BusType;
  DWORD RawPropertiesLength;
  BYTE RawDeviceProperties[1];
};
using PSTORAGE_DEVICE_DESCRIPTOR = STORAGE_DEVICE_DESCRIPTOR*;

enum STORAGE_IDENTIFIER_CODE_SET : DWORD { StorageIdCodeSetReserved = 0, StorageIdCodeSetBinary = 1, StorageIdCodeSetAscii = 2, StorageIdCodeSetUtf8 = 3 };
enum STORAGE_IDENTIFIER_TYPE : DWORD {
  StorageIdTypeVendorSpecific = 0,
  StorageIdTypeVendorId = 1,
  StorageIdTypeEUI64 = 2,
  StorageIdTypeFCPHName = 3,
  StorageIdTypePortRelative = 4,
  StorageIdTypeTargetPortGroup = 5,
  StorageIdTypeLogicalUnitGroup = 6,
  StorageIdTypeMD5LogicalUnitIdentifier = 7,
  StorageIdTypeScsiNameString = 8,
};
enum STORAGE_ASSOCIATION_TYPE : DWORD { StorageIdAssocDevice = 0, StorageIdAssocPort = 1, StorageIdAssocTarget = 2 };

// One entry of a packed, variable-length list. Identifier starts at offset 16 and holds
// IdentifierSize bytes; these are text only if CodeSet says so, and carry no promised terminator.
struct STORAGE_IDENTIFIER {
  STORAGE_IDENTIFIER_CODE_SET CodeSet;
  STORAGE_IDENTIFIER_TYPE Type;
  WORD IdentifierSize;
  // Distance in bytes from the start of this entry to the next one. Entries differ in length, so
  // array indexing with sizeof would land in the wrong place.
  WORD NextOffset;
  STORAGE_ASSOCIATION_TYPE Association;
  BYTE Identifier[1];
};
using PSTORAGE_IDENTIFIER = STORAGE_IDENTIFIER*;

// Identifiers is raw storage at offset 12 for NumberOfIdentifiers entries of STORAGE_IDENTIFIER.
// Walk them by NextOffset, and let the count end the walk.
struct STORAGE_DEVICE_ID_DESCRIPTOR {
  DWORD Version;
  DWORD Size;
  DWORD NumberOfIdentifiers;
  BYTE Identifiers[1];
};
using PSTORAGE_DEVICE_ID_DESCRIPTOR = STORAGE_DEVICE_ID_DESCRIPTOR*;

struct STORAGE_DEVICE_NUMBER {
  DWORD DeviceType;
  DWORD DeviceNumber;
  DWORD PartitionNumber;
};
using PSTORAGE_DEVICE_NUMBER = STORAGE_DEVICE_NUMBER*;

// IOCTL_STORAGE_READ_CAPACITY: Version is set to the record's size on input.
struct STORAGE_READ_CAPACITY {
  ULONG Version;
  ULONG Size;
  ULONG BlockLength;
  LARGE_INTEGER NumberOfBlocks;
  LARGE_INTEGER DiskLength;
};
// Three ULONGs take 12 bytes, 4 bytes of padding align NumberOfBlocks to 16, and the two 64-bit
// values end at 32.
static_assert(sizeof(STORAGE_READ_CAPACITY) == 32);

struct GET_LENGTH_INFORMATION {
  LARGE_INTEGER Length;
};

// Data-set management (trim).
using DEVICE_DATA_MANAGEMENT_SET_ACTION = DWORD;
#define DeviceDsmAction_Trim 1u
// On Windows this flag makes the action cover the whole device, and the range offset and length
// must then be 0.
#define DEVICE_DSM_FLAG_ENTIRE_DATA_SET_RANGE 0x00000001u
#define DEVICE_DSM_FLAG_TRIM_NOT_FS_ALLOCATED 0x80000000u

// Header of one buffer that also carries the parameter block and the ranges; both offsets count
// from the start of this header. It is 28 bytes long, while a range needs 8-byte alignment, so the
// first suitable offset for ranges is 32.
struct DEVICE_MANAGE_DATA_SET_ATTRIBUTES {
  DWORD Size;
  DEVICE_DATA_MANAGEMENT_SET_ACTION Action;
  DWORD Flags;
  DWORD ParameterBlockOffset;
  DWORD ParameterBlockLength;
  DWORD DataSetRangesOffset;
  // A length in bytes, not a number of ranges: three ranges give 3 * 16 = 48.
  DWORD DataSetRangesLength;
};
using PDEVICE_MANAGE_DATA_SET_ATTRIBUTES = DEVICE_MANAGE_DATA_SET_ATTRIBUTES*;

// One range of a data-set request, in bytes (whole sectors of the disk).
struct DEVICE_DATA_SET_RANGE {
  LONGLONG StartingOffset;
  ULONGLONG LengthInBytes;
};
static_assert(sizeof(DEVICE_DATA_SET_RANGE) == 16);
using PDEVICE_DATA_SET_RANGE = DEVICE_DATA_SET_RANGE*;

// Volume extents.
struct DISK_EXTENT {
  DWORD DiskNumber;
  LARGE_INTEGER StartingOffset;
  LARGE_INTEGER ExtentLength;
};
// Extents is the head of an array. It starts at offset 8 and each extent takes 24 bytes, so n
// extents need 8 + 24 * n: 32 for one, 56 for two. Windows answers ERROR_MORE_DATA when a volume
// spans more extents than the buffer holds.
struct VOLUME_DISK_EXTENTS {
  DWORD NumberOfDiskExtents;
  DISK_EXTENT Extents[1];
};
using PVOLUME_DISK_EXTENTS = VOLUME_DISK_EXTENTS*;

// Disk attributes (IOCTL_DISK_SET_DISK_ATTRIBUTES).
#define DISK_ATTRIBUTE_OFFLINE 0x1ull
#define DISK_ATTRIBUTE_READ_ONLY 0x2ull

// Version carries sizeof this record, 40 bytes. Only attributes whose bit is set in AttributesMask
// change: Attributes 0 with mask 0x3 clears both offline and read-only, while mask 0x1 leaves
// read-only as it was.
struct SET_DISK_ATTRIBUTES {
  DWORD Version;
  BOOLEAN Persist;
  BYTE Reserved1[3];
  ULONGLONG Attributes;
  ULONGLONG AttributesMask;
  DWORD Reserved2[4];
};

// Disk cache settings (IOCTL_DISK_SET_CACHE_INFORMATION), 24 bytes.
enum DISK_CACHE_RETENTION_PRIORITY { EqualPriority, KeepPrefetchedData, KeepReadData };

struct DISK_CACHE_INFORMATION {
  BOOLEAN ParametersSavable;
  BOOLEAN ReadCacheEnabled;
  BOOLEAN WriteCacheEnabled;
  DISK_CACHE_RETENTION_PRIORITY ReadRetentionPriority;
  DISK_CACHE_RETENTION_PRIORITY WriteRetentionPriority;
  WORD DisablePrefetchTransferLength;
  // Selects the union member in use: nonzero for ScalarPrefetch, zero for BlockPrefetch.
  BOOLEAN PrefetchScalar;
  union {
    struct {
      WORD Minimum;
      WORD Maximum;
      WORD MaximumBlocks;
    } ScalarPrefetch;
    struct {
      WORD Minimum;
      WORD Maximum;
    } BlockPrefetch;
  };
};
// The three flags are padded to 4 bytes, the priorities end at 12, and the union starts at 16 and
// ends at 22. Alignment to 4 rounds the size up to 24.
static_assert(sizeof(DISK_CACHE_INFORMATION) == 24);
