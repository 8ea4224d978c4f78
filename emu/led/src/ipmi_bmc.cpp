/*
 * Answers raw IPMI requests from tables that tests fill in. request_response() logs the request,
 * applies the checks and any injected transport error, lets answer() build the bytes, then applies
 * an injected completion code and size claim. A caller must connect() first, or its requests fail.
 * Public methods take the mutex themselves, so none of them may call another.
 */
#include "kavro/emu/ipmi_bmc.h"

namespace kavro::emu {

namespace {
constexpr uint8_t CC_INVALID_COMMAND = 0xC1;
constexpr uint8_t CC_INVALID_DATA = 0xCC;
}  // namespace

// Shared by the whole process: bays, logs and queued failures carry over from one user to the next
// until reset().
EmuIpmiBmc& EmuIpmiBmc::machine() {
  static EmuIpmiBmc bmc;
  return bmc;
}

void EmuIpmiBmc::reset() {
  std::scoped_lock lock(mutex_);
  present_ = true;
  server_type_ = 0x31;
  bays_.clear();
  drive_states_.clear();
  completion_codes_.clear();
  transport_errors_.clear();
  extra_claim_ = 0;
  requests_.clear();
  connects_ = disconnects_ = 0;
  connected_ = false;
}

void EmuIpmiBmc::set_present(bool present) {
  std::scoped_lock lock(mutex_);
  present_ = present;
}

void EmuIpmiBmc::set_server_type(uint8_t type) {
  std::scoped_lock lock(mutex_);
  server_type_ = type;
}

void EmuIpmiBmc::set_bay_slot(uint8_t bus, uint8_t device, uint8_t function, uint8_t bay,
                              uint8_t slot) {
  std::scoped_lock lock(mutex_);
  bays_[{bus, device, function}] = {bay, slot};
}

int EmuIpmiBmc::connect() {
  std::scoped_lock lock(mutex_);
  if (!present_) return -1;
  ++connects_;
  connected_ = true;
  return 0;
}

void EmuIpmiBmc::disconnect() {
  std::scoped_lock lock(mutex_);
  // Only a disconnect that ends a connection counts, while every successful connect() does: two
  // connects and then two disconnects give 2 and 1.
  if (connected_) ++disconnects_;
  connected_ = false;
}

// Runs with mutex_ already held by request_response(). The bytes built here lack the completion
// code, so data[i] becomes byte i + 1 of the reply.
void EmuIpmiBmc::answer(const WmiIpmiRequest& in, uint8_t& cc, std::vector<uint8_t>& data) {
  const auto& d = in.request_data;
  cc = 0;
  data.clear();
  if (in.network_function == 0x06 && in.command == 0x59) {
    // Get System Info Parameters: revision, parameter, set selector, then the
    // parameter block whose byte 7 is the server type (byte 10 of the answer).
    if (d.size() < 4) {
      cc = CC_INVALID_DATA;
      return;
    }
    data.assign(16, 0);
    data[0] = 0x11;
    data[1] = d[1];
    data[2] = d[2];
    // The parameter block starts at data[3], after the revision, parameter and set selector, which
    // puts its byte 7 at data[10].
    data[10] = server_type_;
    return;
  }
  if (in.network_function == 0x30 && in.command == 0xD5) {
    if (d.size() >= 8 && d[0] == 0x01) {
      // d[7] packs the device in its upper five bits and the function in the lower three: 0x1B is
      // device 3, function 3.
      uint8_t bus = d[6], device = static_cast<uint8_t>(d[7] >> 3), function = d[7] & 7;
      auto it = bays_.find({bus, device, function});
      data.assign(12, 0);
      // An address without a bay is not an error: the completion code stays 0, and bay and slot
      // both read 0xFF.
      data[7] = it == bays_.end() ? 0xFF : it->second.first;
      data[8] = it == bays_.end() ? 0xFF : it->second.second;
      return;
    }
    if (d.size() >= 12 && d[0] == 0x00) {
      // The state comes low byte first: 0x04 then 0x01 is stored as 0x0104. A later request for
      // the same bay and slot replaces it.
      drive_states_[{d[8], d[9]}] = static_cast<uint16_t>(d[10] | (d[11] << 8));
      data.assign(2, 0);
      return;
    }
    cc = CC_INVALID_DATA;
    return;
  }
  if (in.network_function == 0x30 && in.command == 0x70) return;  // LED control settings
  cc = CC_INVALID_COMMAND;
}

uint32_t EmuIpmiBmc::request_response(const WmiIpmiRequest& in, WmiIpmiReply& out) {
  std::scoped_lock lock(mutex_);
  // Logged before any check, so requests() also shows those that were refused.
  requests_.push_back(in);
  if (!present_ || !connected_) return WBEM_E_FAILED;
  if (!transport_errors_.empty()) {
    // Returns before answer(), so no drive state changes, `out` is left as it was, and a queued
    // completion code waits for a later request.
    uint32_t e = transport_errors_.front();
    transport_errors_.pop_front();
    return e;
  }
  if (in.request_data_size < 0 ||
      static_cast<size_t>(in.request_data_size) != in.request_data.size())
    return WBEM_E_INVALID_PARAMETER;
  uint8_t cc = 0;
  std::vector<uint8_t> data;
  answer(in, cc, data);
  // answer() has already run, so an injected code replaces the reply's code and bytes but does not
  // undo a drive state just stored.
  if (!completion_codes_.empty()) {
    // A refusing controller still answers with its usual, zeroed, bytes.
    cc = completion_codes_.front();
    completion_codes_.pop_front();
    std::fill(data.begin(), data.end(), 0);
  }
  out.completion_code = cc;
  out.response_data.clear();
  out.response_data.push_back(cc);
  out.response_data.insert(out.response_data.end(), data.begin(), data.end());
  // The size includes the completion code: a bay query has 12 data bytes and claims 13. With 4
  // extra it claims 17 while the vector still holds 13.
  out.response_data_size = static_cast<uint32_t>(out.response_data.size()) + extra_claim_;
  extra_claim_ = 0;
  return 0;
}

void EmuIpmiBmc::push_completion_code(uint8_t code) {
  std::scoped_lock lock(mutex_);
  completion_codes_.push_back(code);
}

void EmuIpmiBmc::push_transport_error(uint32_t wbem_error) {
  std::scoped_lock lock(mutex_);
  transport_errors_.push_back(wbem_error);
}

void EmuIpmiBmc::claim_extra_response_bytes(uint32_t extra) {
  std::scoped_lock lock(mutex_);
  // Sets the amount and does not queue it: a second call before the next answered request replaces
  // the first.
  extra_claim_ = extra;
}

std::vector<WmiIpmiRequest> EmuIpmiBmc::requests() const {
  std::scoped_lock lock(mutex_);
  return requests_;
}

void EmuIpmiBmc::clear_requests() {
  std::scoped_lock lock(mutex_);
  requests_.clear();
}

std::optional<uint16_t> EmuIpmiBmc::drive_state(uint8_t bay, uint8_t slot) const {
  std::scoped_lock lock(mutex_);
  auto it = drive_states_.find({bay, slot});
  if (it == drive_states_.end()) return std::nullopt;
  return it->second;
}

int EmuIpmiBmc::connects() const {
  std::scoped_lock lock(mutex_);
  return connects_;
}

int EmuIpmiBmc::disconnects() const {
  std::scoped_lock lock(mutex_);
  return disconnects_;
}

bool EmuIpmiBmc::connected() const {
  std::scoped_lock lock(mutex_);
  return connected_;
}

}  // namespace kavro::emu
