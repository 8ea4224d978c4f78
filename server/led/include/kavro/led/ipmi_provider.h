#pragma once
// IpmiProvider: the WMI IPMI provider (class "Microsoft_IPMI" in "ROOT\WMI",
// method "RequestResponse") as the IPMI session uses it. connect gives 0 or -1
// when the machine has no provider; request_response gives 0 or the WMI error
// code of a failed call, and fills only the output values the provider
// returned (a missing value stays empty). The response bytes start with the
// completion code; their claimed size may disagree with the bytes delivered.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace kavro::led {

struct IpmiProviderReply {
  std::optional<uint8_t> completion_code;
  std::optional<uint32_t> response_data_size;
  std::optional<std::vector<uint8_t>> response_data;
};

class IpmiProvider {
 public:
  virtual ~IpmiProvider() = default;
  virtual int connect() = 0;
  virtual uint32_t request_response(uint8_t command, uint8_t network_function, uint8_t lun,
                                    uint8_t responder_address, const std::vector<uint8_t>& data,
                                    IpmiProviderReply& reply) = 0;
  virtual void disconnect() = 0;
};

// The provider of the machine the service runs on.
std::unique_ptr<IpmiProvider> make_system_ipmi_provider();

// The name of one of the ten standard WMI failures (WBEM_E_FAILED on), or "".
const char* wbem_error_name(uint32_t code);

}  // namespace kavro::led
