// On the emulated host the WMI IPMI provider is the emulated machine's
// baseboard controller.
#include "kavro/emu/ipmi_bmc.h"
#include "kavro/led/ipmi_provider.h"

namespace kavro::led {

namespace {

// Translates between the IpmiProvider interface and the emulated controller's request and reply
// records. It has no state of its own: each call goes to the controller that machine() returns.
class EmuIpmiProvider : public IpmiProvider {
 public:
  int connect() override { return emu::EmuIpmiBmc::machine().connect(); }
  uint32_t request_response(uint8_t command, uint8_t network_function, uint8_t lun,
                            uint8_t responder_address, const std::vector<uint8_t>& data,
                            IpmiProviderReply& reply) override {
    emu::WmiIpmiRequest in;
    in.command = command;
    in.network_function = network_function;
    in.lun = lun;
    in.responder_address = responder_address;
    in.request_data_size = static_cast<int32_t>(data.size());
    in.request_data = data;
    emu::WmiIpmiReply out;
    uint32_t rc = emu::EmuIpmiBmc::machine().request_response(in, out);
    // A failed request leaves reply as the caller passed it; the session turns the nonzero code
    // into -1.
    if (rc != 0) return rc;
    reply.completion_code = out.completion_code;
    reply.response_data_size = out.response_data_size;
    reply.response_data = std::move(out.response_data);
    return 0;
  }
  void disconnect() override { emu::EmuIpmiBmc::machine().disconnect(); }
};

}  // namespace

// The WMI source defines this same function, so a program can link just one of the two.
std::unique_ptr<IpmiProvider> make_system_ipmi_provider() {
  return std::make_unique<EmuIpmiProvider>();
}

}  // namespace kavro::led
