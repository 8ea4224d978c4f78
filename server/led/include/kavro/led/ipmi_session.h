#pragma once
// IpmiSession: raw IPMI requests to the baseboard controller through the WMI
// IPMI provider, and the two users of that transport: the LED enable command
// text of an LED configuration and the OEM drive-state requests of the servers
// whose LED configuration names the vendor "Dell Inc.". Each request opens the
// connection when needed; the users close it after every request. The server
// type is learned once and kept. Not guarded: callers serialise (the LED
// manager's state mutex or the service mutex).
#include <cstdint>
#include <memory>
#include <string>

#include "kavro/led/ipmi_provider.h"

namespace kavro::led {

// Drive-state code of an LED pattern on the OEM path.
uint16_t ipmi_drive_state_code(int pattern);

class IpmiSession {
 public:
  explicit IpmiSession(std::unique_ptr<IpmiProvider> provider);
  ~IpmiSession();

  int ipmi_open_ms();  // 0 or -1
  // One request; 0 when the provider answered (whatever the completion code).
  // `resp_len` is the capacity in and the bytes stored out; never more bytes
  // are copied than the provider delivered or the caller's buffer holds.
  int ipmi_cmdraw_ms(uint8_t command, uint8_t network_function, uint8_t lun,
                     uint8_t responder_address, const uint8_t* req, int req_len, uint8_t* resp,
                     int* resp_len, uint8_t* completion_code);
  void ipmi_close_ms();
  bool is_open() const { return open_; }

  // "ipmitool raw <netfn> <cmd> <data...>" lines joined by "&&": 0 or negative.
  int run_ipmi_commands(const std::string& text);
  // Shows a drive-state code on the bay of the drive at bus:device.function.
  void ipmi_set_drive_state(uint8_t bus, uint8_t device, uint8_t function, uint16_t code);
  uint8_t server_type() const { return ipmi_server_type_; }

 private:
  int send(uint8_t network_function, uint8_t command, const uint8_t* req, int req_len,
           uint8_t* resp, int* resp_len, uint8_t* completion_code);

  std::unique_ptr<IpmiProvider> provider_;
  bool open_ = false;
  uint8_t ipmi_server_type_ = 0;
};

}  // namespace kavro::led
