// Replies of a self-encrypting drive, parsed on construction from the received
// buffer. A response keeps its own copy of the ComPacket and decodes the payload
// behind the three headers. The framing is checked before anything is decoded:
// a ComPacket that claims more than was received or less than its headers, a
// Packet longer than its ComPacket or a SubPacket longer than its Packet is
// refused, and the status then stays OPAL_STATUS_FAIL. No parser reads outside
// the received bytes. Built on the stack per reply; not shared between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kavro/sed/opal_data.h"

namespace kavro {

class COpalResponse {
 public:
  virtual ~COpalResponse();
  COpalResponse(const COpalResponse&) = delete;
  COpalResponse& operator=(const COpalResponse&) = delete;

  virtual int32_t method_status() const = 0;

  // Size of the ComPacket copy (0 when the framing was refused).
  size_t size() const { return copy_.size(); }

 protected:
  COpalResponse() = default;

  // Takes the ComPacket out of the received bytes: the bytes before the
  // payload (56), or 0 when the framing is refused.
  size_t load(const uint8_t* received, size_t received_size);

  const uint8_t* payload() const { return copy_.data() + payload_offset_; }
  size_t payload_size() const { return payload_size_; }

 private:
  std::vector<uint8_t> copy_;
  size_t payload_offset_ = 0;
  size_t payload_size_ = 0;
};

// The SyncSession call answering StartSession.
class COpalSessionResp : public COpalResponse {
 public:
  COpalSessionResp(const uint8_t* received, size_t received_size);

  int32_t method_status() const override { return payload_.method_status().status(); }

  // The TPer session number: the SyncSession argument that differs from the
  // host session number. 0 on success; -1 when an argument is an integer too
  // wide to be a session number ("Unsupported ATOM type!!!").
  int sp_session_id(uint32_t hsn, int32_t& tsn) const;

  const COpalCmdPayload& call() const { return payload_; }

 private:
  COpalCmdPayload payload_;
};

// The result list and status list answering a method call such as Set.
class COpalMethodResp : public COpalResponse {
 public:
  COpalMethodResp(const uint8_t* received, size_t received_size);

  int32_t method_status() const override { return status_.status(); }
  const COpalList& result() const { return result_; }

 private:
  COpalList result_;
  COpalMethodStatus status_;
};

}  // namespace kavro
