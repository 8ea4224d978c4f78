/*
 * Carries security protocol buffers to and from a drive through Windows device control calls. The
 * handle is either handed in or opened from device_path_, and external_handle_ records which, so
 * that close() releases only its own. driver_send() and driver_recv() describe the transfer to a
 * driver in a SedSecurityRequest, while ata() and scsi() build pass-through commands for the drive
 * itself. These routes need opened_ to be set and end in device_io(), which returns 0 or an error
 * code.
 */
#include "kavro/sed/opal_win_invoker.h"

#include <cstring>
#include <new>

#include "kavro/byte_order.h"
#include "kavro/sed/opal_pwd_hash.h"
#include "kavro/sed/sed_security_request.h"
#include "sed_win.h"

namespace kavro {

namespace {

// These match the Win32 codes of the same meaning, so they mix with values from GetLastError().
constexpr uint32_t ERR_NOT_ENOUGH_MEMORY = 8;
constexpr uint32_t ERR_INVALID_PARAMETER = 87;
constexpr uint32_t PASS_THROUGH_TIMEOUT_S = 3;
constexpr uint32_t SECTOR = 512;
// Exclusive limit: 131072 / 512 is 256 sectors, which would become 0 in the one-byte sector count.
// The largest transfer is 255 sectors.
constexpr uint32_t ATA_MAX_TRANSFER = 131072;
constexpr uint8_t ATA_TRUSTED_SEND = 0x5E;
constexpr uint8_t ATA_TRUSTED_RECEIVE = 0x5C;
constexpr uint8_t SCSI_SECURITY_PROTOCOL_OUT = 0xB5;
constexpr uint8_t SCSI_SECURITY_PROTOCOL_IN = 0xA2;
constexpr uint32_t SCSI_BLOCK_SIZE = 256;
// Sense data lies behind the request structure and takes bytes 60 to 123 of the 256-byte block.
constexpr uint32_t SCSI_SENSE_OFFSET = 60;
constexpr uint8_t SCSI_SENSE_SIZE = 64;

bool usable(const std::shared_ptr<os::KavroHandle>& handle) { return handle && os::is_valid_handle(handle); }

}  // namespace

COpalInvoker::COpalInvoker(std::shared_ptr<os::KavroHandle> handle) : handle_(std::move(handle)) {}

COpalInvoker::~COpalInvoker() = default;

COpalWinInvoker::COpalWinInvoker(std::shared_ptr<os::KavroHandle> handle) : COpalInvoker(std::move(handle)) {
  COpalWinInvoker::open();
}

COpalWinInvoker::~COpalWinInvoker() { COpalWinInvoker::close(); }

// Returns 0 also when there is neither a handle nor a path; opened_ is then left alone, so 0 by
// itself doesn't prove a connection.
uint32_t COpalWinInvoker::open() {
  if (external_handle_ && usable(handle_)) {
    opened_ = true;
    return 0;
  }
  if (usable(handle_) || device_path_.empty()) {
    return 0;
  }
  // FILE_FLAG_OVERLAPPED means that a DeviceIoControl on this handle must bring an OVERLAPPED
  // structure.
  HANDLE h = CreateFileA(device_path_.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  if (h == INVALID_HANDLE_VALUE || h == nullptr) {
    opened_ = false;
    return GetLastError();
  }
  handle_ = std::make_shared<os::KavroWinHandle>(h);
  external_handle_ = false;
  opened_ = true;
  return 0;
}

void COpalWinInvoker::close() {
  // A handed-in handle belongs to the service and stays open.
  if (!usable(handle_) || external_handle_) {
    return;
  }
  // Drops this object's share; another holder of the pointer keeps the handle object alive.
  handle_.reset();
  opened_ = false;
}

uint32_t COpalWinInvoker::device_io(uint32_t code, void* in, uint32_t in_size, void* out, uint32_t out_size,
                                    uint32_t* returned) {
  if (!usable(handle_)) {
    return OPAL_ERR_NOT_CONNECTED;
  }
  std::int32_t error = 0;
  if (os::win_ioctl(handle_->native_handle(), code, in, in_size, out, out_size, returned, &error)) {
    return 0;
  }
  // Translated so that callers get a Win32 code in place of win_ioctl's own marker.
  if (error == os::WIN_IOCTL_NO_EVENT) {
    return ERR_NOT_ENOUGH_MEMORY;
  }
  return static_cast<uint32_t>(error);
}

uint32_t COpalWinInvoker::driver_send(uint32_t drive_id, const uint8_t* buf, uint32_t len, uint8_t protocol,
                                      uint16_t comid) {
  if (!opened_) {
    return OPAL_ERR_NOT_CONNECTED;
  }
  // The upper limit keeps sizeof(SedSecurityRequest) + len from wrapping in 32 bits, which would
  // give a block too small for the copy.
  if ((buf == nullptr && len > 0) || len > UINT32_MAX - sizeof(SedSecurityRequest)) {
    return ERR_INVALID_PARAMETER;
  }
  const uint32_t size = static_cast<uint32_t>(sizeof(SedSecurityRequest)) + len;
  auto* block = new (std::nothrow) uint8_t[size];
  if (block == nullptr) {
    return ERR_NOT_ENOUGH_MEMORY;
  }
  std::memset(block, 0, size);
  SedSecurityRequest rec{};
  rec.drive_id = drive_id;
  rec.protocol = protocol;
  rec.comid = comid;
  rec.length = len;
  // Copies only the fields ahead of data; the payload then starts at data itself, which lies
  // within the structure, so size is large enough for it.
  std::memcpy(block, &rec, offsetof(SedSecurityRequest, data));
  if (len > 0) {
    std::memcpy(block + offsetof(SedSecurityRequest, data), buf, len);
  }
  uint32_t rc = device_io(IOCTL_SED_SECURITY_SEND, block, size, nullptr, 0);
  // The block may have carried a credential.
  opal_wipe(block, size);
  delete[] block;
  return rc;
}

uint32_t COpalWinInvoker::driver_recv(uint32_t drive_id, uint8_t* buf, uint32_t len, uint8_t protocol,
                                      uint16_t comid) {
  if (!opened_) {
    return OPAL_ERR_NOT_CONNECTED;
  }
  // length stays 0 here; the wanted size goes to the driver as the output buffer size.
  SedSecurityRequest rec{};
  rec.drive_id = drive_id;
  rec.protocol = protocol;
  rec.comid = comid;
  return device_io(IOCTL_SED_SECURITY_RECV, &rec, sizeof(rec), buf, len);
}

uint32_t COpalWinInvoker::ata(bool send, uint8_t* buf, uint32_t len, uint8_t protocol, uint16_t comid) {
  if (!opened_) {
    return OPAL_ERR_NOT_CONNECTED;
  }
  // The sector count register carries whole sectors only.
  if (buf == nullptr || len == 0 || len % SECTOR != 0 || len >= ATA_MAX_TRANSFER) {
    return ERR_INVALID_PARAMETER;
  }
  ATA_PASS_THROUGH_DIRECT apt;
  std::memset(&apt, 0, sizeof(apt));
  apt.Length = sizeof(apt);
  apt.AtaFlags = send ? ATA_FLAGS_DATA_OUT : ATA_FLAGS_DATA_IN;
  apt.PathId = 0;
  apt.TargetId = 1;
  apt.Lun = 0;
  apt.DataTransferLength = len;
  apt.TimeOutValue = PASS_THROUGH_TIMEOUT_S;
  // The data moves through this pointer, not through the ioctl buffers, so buf must stay valid
  // until the request is done.
  apt.DataBuffer = buf;
  apt.CurrentTaskFile[0] = protocol;                                  // Features
  apt.CurrentTaskFile[1] = static_cast<UCHAR>((len / SECTOR) & 0xFF);  // Sector Count
  apt.CurrentTaskFile[2] = 0;                                         // LBA low
  // A comid of 0x07FE puts 0xFE here and 0x07 in the next register.
  apt.CurrentTaskFile[3] = static_cast<UCHAR>(comid & 0xFF);          // LBA mid
  apt.CurrentTaskFile[4] = static_cast<UCHAR>(comid >> 8);            // LBA high
  apt.CurrentTaskFile[5] = 0;                                         // Device
  apt.CurrentTaskFile[6] = send ? ATA_TRUSTED_SEND : ATA_TRUSTED_RECEIVE;
  return device_io(IOCTL_ATA_PASS_THROUGH_DIRECT, &apt, sizeof(apt), &apt, sizeof(apt));
}

uint32_t COpalWinInvoker::scsi(bool send, uint8_t* buf, uint32_t len, uint8_t protocol, uint16_t comid) {
  if (!opened_) {
    return OPAL_ERR_NOT_CONNECTED;
  }
  if (buf == nullptr && len > 0) {
    return ERR_INVALID_PARAMETER;
  }
  // Aligned to 8 because the structure laid over it holds a pointer.
  alignas(8) uint8_t block[SCSI_BLOCK_SIZE];
  std::memset(block, 0, sizeof(block));
  auto* sptd = reinterpret_cast<SCSI_PASS_THROUGH_DIRECT*>(block);
  sptd->Length = sizeof(SCSI_PASS_THROUGH_DIRECT);
  sptd->PathId = 0;
  sptd->TargetId = 1;
  sptd->Lun = 0;
  sptd->CdbLength = 12;
  sptd->SenseInfoLength = SCSI_SENSE_SIZE;
  sptd->DataIn = send ? SCSI_IOCTL_DATA_OUT : SCSI_IOCTL_DATA_IN;
  sptd->DataTransferLength = len;
  sptd->TimeOutValue = PASS_THROUGH_TIMEOUT_S;
  sptd->DataBuffer = buf;
  sptd->SenseInfoOffset = SCSI_SENSE_OFFSET;
  sptd->Cdb[0] = send ? SCSI_SECURITY_PROTOCOL_OUT : SCSI_SECURITY_PROTOCOL_IN;
  sptd->Cdb[1] = protocol;
  // CDB fields are big-endian. Byte 4 stays 0, which makes the length count bytes and not 512-byte
  // units.
  put_be16(&sptd->Cdb[2], comid);
  put_be32(&sptd->Cdb[6], len);
  uint32_t returned = 0;
  return device_io(IOCTL_SCSI_PASS_THROUGH_DIRECT, block, sizeof(block), block, sizeof(block), &returned);
}

uint32_t COpalWinInvoker::ata_send(const uint8_t* buf, uint32_t len, uint8_t protocol, uint16_t comid) {
  // The cast only fits the buffer to the shared helper; with send set, its data is read and not
  // written.
  return ata(true, const_cast<uint8_t*>(buf), len, protocol, comid);
}

uint32_t COpalWinInvoker::ata_recv(uint8_t* buf, uint32_t len, uint8_t protocol, uint16_t comid) {
  return ata(false, buf, len, protocol, comid);
}

uint32_t COpalWinInvoker::scsi_send(const uint8_t* buf, uint32_t len, uint8_t protocol, uint16_t comid) {
  return scsi(true, const_cast<uint8_t*>(buf), len, protocol, comid);
}

uint32_t COpalWinInvoker::scsi_recv(uint8_t* buf, uint32_t len, uint8_t protocol, uint16_t comid) {
  return scsi(false, buf, len, protocol, comid);
}

}  // namespace kavro
