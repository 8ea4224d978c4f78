#pragma once
// EmuIpmiBmc: the emulated machine's baseboard management controller as the
// WMI IPMI provider's "RequestResponse" method presents it: raw requests in,
// completion code, claimed response size and response bytes out (the first
// response byte is the completion code). It answers the system-information
// query with its server type, the OEM bay/slot query from a table of drive
// addresses, keeps the drive states it is told, and accepts the LED enable
// commands. Failures can be injected: no provider, a transport error, a
// completion code, or a response whose claimed size exceeds its bytes.
// Thread-safe: one mutex guards all state.
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>
#include <vector>

namespace kavro::emu {

struct WmiIpmiRequest {
  uint8_t command = 0;
  uint8_t network_function = 0;
  uint8_t lun = 0;
  uint8_t responder_address = 0;
  int32_t request_data_size = 0;
  std::vector<uint8_t> request_data;
};

struct WmiIpmiReply {
  uint8_t completion_code = 0;
  uint32_t response_data_size = 0;     // as the provider claims it
  std::vector<uint8_t> response_data;  // completion code first
};

class EmuIpmiBmc {
 public:
  // WMI result codes the emulated provider gives.
  static constexpr uint32_t WBEM_E_FAILED = 0x80041001u;
  static constexpr uint32_t WBEM_E_INVALID_PARAMETER = 0x80041008u;

  static EmuIpmiBmc& machine();

  void reset();  // present, server type 0x31, no bays, empty logs
  void set_present(bool present);
  void set_server_type(uint8_t type);
  void set_bay_slot(uint8_t bus, uint8_t device, uint8_t function, uint8_t bay, uint8_t slot);

  // The provider side: 0 or -1 when there is no provider on this machine.
  int connect();
  void disconnect();
  // 0, or a WMI error code when the method fails.
  uint32_t request_response(const WmiIpmiRequest& in, WmiIpmiReply& out);

  // Failure injection; each applies to the next request only, in queue order.
  void push_completion_code(uint8_t code);
  void push_transport_error(uint32_t wbem_error);
  void claim_extra_response_bytes(uint32_t extra);

  std::vector<WmiIpmiRequest> requests() const;
  void clear_requests();
  std::optional<uint16_t> drive_state(uint8_t bay, uint8_t slot) const;
  int connects() const;
  int disconnects() const;
  bool connected() const;

 private:
  void answer(const WmiIpmiRequest& in, uint8_t& cc, std::vector<uint8_t>& data);

  mutable std::mutex mutex_;
  bool present_ = true;
  uint8_t server_type_ = 0x31;
  std::map<std::tuple<uint8_t, uint8_t, uint8_t>, std::pair<uint8_t, uint8_t>> bays_;
  std::map<std::pair<uint8_t, uint8_t>, uint16_t> drive_states_;
  std::deque<uint8_t> completion_codes_;
  std::deque<uint32_t> transport_errors_;
  uint32_t extra_claim_ = 0;
  std::vector<WmiIpmiRequest> requests_;
  int connects_ = 0;
  int disconnects_ = 0;
  bool connected_ = false;
};

}  // namespace kavro::emu
