/*
 * Sends raw IPMI commands through an IpmiProvider, either spelled out as text in a configuration
 * or built here to set a drive's LED state. Both routes meet in send(), which opens the connection
 * on demand through ipmi_cmdraw_ms and closes it after the command. The server type survives
 * between calls once it has been learned. No lock is taken around this state, so callers have to
 * serialise their calls, as the LED manager does with state_mutex_.
 */
#include "kavro/led/ipmi_session.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "kavro/base/logger.h"
#include "kavroapi.pb.h"

namespace kavro::led {

namespace {

constexpr uint8_t BMC_ADDRESS = 0x20;

// Empty parts are dropped, so repeated, leading or trailing separators do no harm; a text of
// separators alone gives an empty list.
std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  std::string cur;
  for (char c : text) {
    if (c == sep) {
      if (!cur.empty()) parts.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) parts.push_back(cur);
  return parts;
}

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// A word of a raw command: "0x.." hexadecimal, else the leading decimal digits.
// false for a word that holds no number at all.
bool parse_number(const std::string& word, uint8_t& value) {
  if (starts_with(word, "0x")) {
    // The cast keeps the low byte of a larger number: "0x120" becomes 0x20.
    value = static_cast<uint8_t>(std::strtoull(word.c_str() + 2, nullptr, 16));
    return true;
  }
  if (word.empty() || word[0] < '0' || word[0] > '9') return false;
  value = static_cast<uint8_t>(std::strtoull(word.c_str(), nullptr, 10));
  return true;
}

// Picks the request byte for a server family. Types 0x30 to 0x51 share gen3, so for the query
// codes 0x07, 0x17 and 0x37 a type of 0x21 gives 0x17 and 0x40 gives 0x37.
uint8_t server_code(uint8_t type, uint8_t gen1, uint8_t gen2, uint8_t gen3) {
  if (type == 0x10 || type == 0x11) return gen1;
  if (type == 0x20 || type == 0x21) return gen2;
  return gen3;
}

// Types outside this list are not stored, so the next drive update asks the controller again.
bool accepted_server_type(uint8_t t) {
  switch (t) {
    case 0x10: case 0x11: case 0x20: case 0x21: case 0x30:
    case 0x31: case 0x40: case 0x41: case 0x50: case 0x51:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Each code for a listed pattern has 0x0002 set, and four patterns add one more bit: LP_FAILURE is
// 0x0002 | 0x0020 = 0x0022. LP_MISSING looks the same as LP_NORMAL, and a pattern without a code
// gives 0.
uint16_t ipmi_drive_state_code(int pattern) {
  switch (pattern) {
    case kvapi::LP_NORMAL: return 0x0002;
    case kvapi::LP_FAILURE: return 0x0022;
    case kvapi::LP_REBUILD: return 0x0012;
    case kvapi::LP_LOCATE: return 0x000A;
    case kvapi::LP_HOTSPARE: return 0x0006;
    case kvapi::LP_MISSING: return 0x0002;
    default: return 0x0000;
  }
}

IpmiSession::IpmiSession(std::unique_ptr<IpmiProvider> provider) : provider_(std::move(provider)) {}

IpmiSession::~IpmiSession() { ipmi_close_ms(); }

int IpmiSession::ipmi_open_ms() {
  if (!provider_ || provider_->connect() != 0) {
    // open_ is still false after a failed connect, so this does not reach the provider; connect()
    // itself has to give back whatever it had acquired.
    ipmi_close_ms();
    return -1;
  }
  open_ = true;
  return 0;
}

void IpmiSession::ipmi_close_ms() {
  if (open_ && provider_) provider_->disconnect();
  open_ = false;
}

// On entry resp_len holds the room in resp, on success the number of data bytes written without
// the completion code. A result of 0 means that a reply arrived; whether the controller accepted
// the command is told by completion_code alone.
int IpmiSession::ipmi_cmdraw_ms(uint8_t command, uint8_t network_function, uint8_t lun,
                                uint8_t responder_address, const uint8_t* req, int req_len,
                                uint8_t* resp, int* resp_len, uint8_t* completion_code) {
  if (!open_) {
    int rc = ipmi_open_ms();
    if (rc != 0) return rc;
  }
  if (req_len < 0 || (req_len > 0 && req == nullptr) || resp_len == nullptr ||
      completion_code == nullptr)
    return -1;
  std::vector<uint8_t> data(req, req + req_len);
  IpmiProviderReply reply;
  uint32_t hr = provider_->request_response(command, network_function, lun, responder_address,
                                            data, reply);
  if (hr != 0) {
    std::printf("ipmi_cmdraw_ms: RequestResponse error %x %s\n", hr, wbem_error_name(hr));
    return -1;
  }
  if (!reply.completion_code) return -1;
  *completion_code = *reply.completion_code;
  if (!reply.response_data_size) return -1;
  // A null resp counts as no room, which lets a caller ask for the completion code alone.
  int capacity = resp == nullptr ? 0 : std::max(*resp_len, 0);
  // The claimed size includes the completion code, hence the minus one, done in 64 bits so that a
  // size of 0 becomes -1 and is clamped to 0. With 16 claimed, room for 20 and 12 bytes delivered,
  // n is first 15 and then 11.
  int64_t claimed = static_cast<int64_t>(*reply.response_data_size) - 1;
  int n = static_cast<int>(std::clamp<int64_t>(claimed, 0, capacity));
  if (reply.response_data) {
    // The claimed size is the provider's word; only the bytes it really
    // delivered, after the completion code, are copied.
    const auto& bytes = *reply.response_data;
    int delivered = bytes.empty() ? 0 : static_cast<int>(bytes.size()) - 1;
    n = std::min(n, delivered);
    std::copy_n(bytes.begin() + 1, n, resp);
  } else {
    n = 0;
  }
  *resp_len = n;
  return 0;
}

// Takes the network function before the command, the order of raw command text, while
// ipmi_cmdraw_ms takes them the other way round. The result covers transport only, so callers that
// care about the controller's verdict have to look at completion_code too.
int IpmiSession::send(uint8_t network_function, uint8_t command, const uint8_t* req, int req_len,
                      uint8_t* resp, int* resp_len, uint8_t* completion_code) {
  *completion_code = 0;
  int rc = ipmi_cmdraw_ms(command, network_function, 0, BMC_ADDRESS, req, req_len, resp, resp_len,
                          completion_code);
  ipmi_close_ms();
  if (rc < 0 || *completion_code != 0)
    logger()->debug("Send IPMI raw command failed. rc = {}, ccode = {}", rc, *completion_code);
  return rc;
}

// Commands are separated by '&' and run in order; a failed one does not stop the rest but makes
// the result -1. "ipmitool raw 0x30 0xD5 0x01" is sent as network function 0x30, command 0xD5 and
// one data byte.
int IpmiSession::run_ipmi_commands(const std::string& text) {
  std::vector<std::string> commands = split(text, '&');
  // A text with nothing between its separators is put back as one command, so it is refused as
  // invalid instead of passing as a success.
  if (commands.empty()) commands.push_back(text);
  bool failed = false;
  for (const auto& command : commands) {
    std::vector<uint8_t> numbers;
    bool words_ok = true;
    for (const auto& word : split(command, ' ')) {
      if (starts_with(word, "ipmitool") || starts_with(word, "raw")) continue;
      uint8_t v = 0;
      if (!parse_number(word, v)) {
        words_ok = false;
        break;
      }
      numbers.push_back(v);
    }
    if (!words_ok || numbers.size() < 2) {
      // Nothing is sent that the text does not spell out whole.
      logger()->debug("Invalid IPMI raw command: {}", command);
      failed = true;
      continue;
    }
    uint8_t resp[256];
    int resp_len = sizeof(resp);
    uint8_t cc = 0;
    int rc = send(numbers[0], numbers[1], numbers.data() + 2, static_cast<int>(numbers.size() - 2),
                  resp, &resp_len, &cc);
    if (rc < 0 || cc != 0) failed = true;
  }
  return failed ? -1 : 0;
}

void IpmiSession::ipmi_set_drive_state(uint8_t bus, uint8_t device, uint8_t function,
                                       uint16_t code) {
  uint8_t resp[20];
  uint8_t cc = 0;
  // The server type is asked for once and kept, as it selects the request bytes of both later
  // commands. Until it is known, no drive command is sent.
  if (ipmi_server_type_ == 0) {
    const uint8_t req[] = {0x00, 0xDD, 0x02, 0x00};
    std::fill(std::begin(resp), std::end(resp), 0);
    int resp_len = sizeof(resp);
    if (send(0x06, 0x59, req, sizeof(req), resp, &resp_len, &cc) != 0) {
      logger()->debug("Unable to issue IPMI command GetSystemInfo");
      return;
    }
    // A reply too short to hold byte 10 gives type 0, which is not an accepted type.
    uint8_t type = resp_len > 10 ? resp[10] : 0;
    if (!accepted_server_type(type)) {
      logger()->debug("Unable to determine Dell Server type");
      return;
    }
    ipmi_server_type_ = type;
  }
  // Device in the upper five bits, function in the lower three: device 2, function 1 gives 0x11.
  const uint8_t devfn = static_cast<uint8_t>((device << 3) | (function & 7));
  const uint8_t query[] = {0x01, server_code(ipmi_server_type_, 0x07, 0x17, 0x37), 0x06, 0x00,
                           0x00, 0x00, bus, devfn};
  std::fill(std::begin(resp), std::end(resp), 0);
  int resp_len = sizeof(resp);
  int rc = send(0x30, 0xD5, query, sizeof(query), resp, &resp_len, &cc);
  // A short reply reads as 0xFF, the same value that marks a bay or slot as unknown, so both cases
  // end in the one test below.
  uint8_t bay = resp_len > 7 ? resp[7] : 0xFF;
  uint8_t slot = resp_len > 8 ? resp[8] : 0xFF;
  if (rc != 0 || bay == 0xFF || slot == 0xFF) {
    logger()->error("Unable to determine bay/slot for device {:x}:{:x}.{:x}", bus, device,
                     function);
    return;
  }
  // The bay and slot just found go in bytes 8 and 9, then the state code with its low byte first:
  // 0x0022 becomes 0x22, 0x00. The remaining eight bytes are zero and are sent as well.
  uint8_t set[20] = {0x00, server_code(ipmi_server_type_, 0x04, 0x14, 0x34), 0x0E, 0x00, 0x00,
                     0x00, 0x0E, 0x00, bay, slot, static_cast<uint8_t>(code & 0xFF),
                     static_cast<uint8_t>(code >> 8)};
  std::fill(std::begin(resp), std::end(resp), 0);
  resp_len = sizeof(resp);
  if (send(0x30, 0xD5, set, sizeof(set), resp, &resp_len, &cc) != 0)
    logger()->error("Unable to issue SetDriveState for {:x}:{:x}.{:x}", bus, device, function);
}

const char* wbem_error_name(uint32_t code) {
  static const char* const names[] = {
      "WBEM_E_FAILED",           "WBEM_E_NOT_FOUND",         "WBEM_E_ACCESS_DENIED",
      "WBEM_E_PROVIDER_FAILURE", "WBEM_E_TYPE_MISMATCH",     "WBEM_E_OUT_OF_MEMORY",
      "WBEM_E_INVALID_CONTEXT",  "WBEM_E_INVALID_PARAMETER", "WBEM_E_NOT_AVAILABLE",
      "WBEM_E_CRITICAL_ERROR"};
  // The names are in code order from 0x80041001, so 0x80041003 takes index 2,
  // WBEM_E_ACCESS_DENIED. Other codes give an empty text, which can still be printed with %s.
  if (code >= 0x80041001u && code <= 0x8004100Au) return names[code - 0x80041001u];
  return "";
}

}  // namespace kavro::led
