// The transport of TCG commands: security-protocol sends and receives to one
// drive, through ATA TRUSTED SEND/RECEIVE, SCSI SECURITY PROTOCOL OUT/IN or the
// kernel driver. Every operation returns a Windows error code, 0 for success.
// An invoker holds the handle it sends on: one handed in (the service's shared
// driver handle, never closed here) or one it opened from its device path.
// An invoker is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace kavro::os {
class KavroHandle;
}

namespace kavro {

// Windows error codes the self-encrypting-drive client reports.
inline constexpr uint32_t OPAL_ERR_INVALID_DATA = 13;          // ERROR_INVALID_DATA: a malformed reply
inline constexpr uint32_t OPAL_ERR_NOT_CONNECTED = 1167;       // ERROR_DEVICE_NOT_CONNECTED: no usable handle
inline constexpr uint32_t OPAL_ERR_SET_REFUSED = 1359;         // ERROR_INTERNAL_ERROR: Set answered non-zero
inline constexpr uint32_t OPAL_ERR_SESSION_REFUSED = 1380;     // StartSession answered non-zero
inline constexpr uint32_t OPAL_ERR_CREDENTIAL = 1627;          // ERROR_FUNCTION_FAILED: no credential derived

class COpalInvoker {
 public:
  // A handed-in handle (may be null: nothing opens then).
  explicit COpalInvoker(std::shared_ptr<os::KavroHandle> handle);
  virtual ~COpalInvoker();
  COpalInvoker(const COpalInvoker&) = delete;
  COpalInvoker& operator=(const COpalInvoker&) = delete;

  virtual uint32_t open() = 0;
  virtual void close() = 0;
  virtual uint32_t ata_send(const uint8_t* buf, uint32_t len, uint8_t protocol, uint16_t comid) = 0;
  virtual uint32_t scsi_send(const uint8_t* buf, uint32_t len, uint8_t protocol, uint16_t comid) = 0;
  virtual uint32_t driver_send(uint32_t drive_id, const uint8_t* buf, uint32_t len, uint8_t protocol,
                               uint16_t comid) = 0;
  virtual uint32_t ata_recv(uint8_t* buf, uint32_t len, uint8_t protocol, uint16_t comid) = 0;
  virtual uint32_t scsi_recv(uint8_t* buf, uint32_t len, uint8_t protocol, uint16_t comid) = 0;
  virtual uint32_t driver_recv(uint32_t drive_id, uint8_t* buf, uint32_t len, uint8_t protocol, uint16_t comid) = 0;

  bool opened() const { return opened_; }

 protected:
  std::string device_path_;
  std::shared_ptr<os::KavroHandle> handle_;
  bool external_handle_ = true;
  bool opened_ = false;
};

}  // namespace kavro
