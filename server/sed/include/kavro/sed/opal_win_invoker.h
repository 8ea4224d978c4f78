// The Windows transport of TCG commands: every send and receive is one
// overlapped DeviceIoControl on the invoker's handle, each with its own event.
// The kernel-driver path carries a SedSecurityRequest; the ATA and SCSI paths
// carry the standard pass-through records with the buffer passed directly.
// Not opened (no usable handle): every transfer answers 1167 and sends nothing.
#pragma once

#include <cstdint>
#include <memory>

#include "kavro/sed/opal_invoker.h"

namespace kavro {

class COpalWinInvoker : public COpalInvoker {
 public:
  // Takes the shared handle and opens at once.
  explicit COpalWinInvoker(std::shared_ptr<os::KavroHandle> handle);
  ~COpalWinInvoker() override;

  uint32_t open() override;
  void close() override;
  uint32_t ata_send(const uint8_t* buf, uint32_t len, uint8_t protocol, uint16_t comid) override;
  uint32_t scsi_send(const uint8_t* buf, uint32_t len, uint8_t protocol, uint16_t comid) override;
  uint32_t driver_send(uint32_t drive_id, const uint8_t* buf, uint32_t len, uint8_t protocol,
                       uint16_t comid) override;
  uint32_t ata_recv(uint8_t* buf, uint32_t len, uint8_t protocol, uint16_t comid) override;
  uint32_t scsi_recv(uint8_t* buf, uint32_t len, uint8_t protocol, uint16_t comid) override;
  uint32_t driver_recv(uint32_t drive_id, uint8_t* buf, uint32_t len, uint8_t protocol, uint16_t comid) override;

  // One request on the handle: 0 or the Windows error code.
  uint32_t device_io(uint32_t code, void* in, uint32_t in_size, void* out, uint32_t out_size,
                     uint32_t* returned = nullptr);

 private:
  uint32_t ata(bool send, uint8_t* buf, uint32_t len, uint8_t protocol, uint16_t comid);
  uint32_t scsi(bool send, uint8_t* buf, uint32_t len, uint8_t protocol, uint16_t comid);
};

}  // namespace kavro
