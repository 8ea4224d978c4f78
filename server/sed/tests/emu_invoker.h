// Test transport straight to an emulated Opal drive, as the kernel driver would
// pass the transfers on, and helpers around it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "kavro/emu/opal_drive.h"
#include "kavro/sed/opal_device.h"
#include "kavro/sed/opal_invoker.h"
#include "kavro/sed/opal_pwd_hash.h"

namespace kavro::testing {

class DirectInvoker : public COpalInvoker {
 public:
  explicit DirectInvoker(emu::EmuOpalDrive& d) : COpalInvoker(nullptr), d_(d) {}
  uint32_t open() override { return 0; }
  void close() override {}
  uint32_t ata_send(const uint8_t*, uint32_t, uint8_t, uint16_t) override { return 50; }
  uint32_t scsi_send(const uint8_t*, uint32_t, uint8_t, uint16_t) override { return 50; }
  uint32_t ata_recv(uint8_t*, uint32_t, uint8_t, uint16_t) override { return 50; }
  uint32_t scsi_recv(uint8_t*, uint32_t, uint8_t, uint16_t) override { return 50; }
  uint32_t driver_send(uint32_t, const uint8_t* buf, uint32_t len, uint8_t protocol, uint16_t comid) override {
    return d_.security_send(protocol, comid, buf, len);
  }
  uint32_t driver_recv(uint32_t, uint8_t* buf, uint32_t len, uint8_t protocol, uint16_t comid) override {
    return d_.security_recv(protocol, comid, buf, len);
  }

 private:
  emu::EmuOpalDrive& d_;
};

inline OpalDeviceOptions no_pause() {
  OpalDeviceOptions o;
  o.pause = [](std::chrono::milliseconds) {};
  return o;
}

// Admin1's credential for a key text, as a drive is provisioned with it.
inline std::vector<uint8_t> pin(const std::string& key) {
  OpalCredential c{};
  EXPECT_EQ(derive_opal_credential(key, c), 0);
  return {c.begin(), c.end()};
}

}  // namespace kavro::testing
