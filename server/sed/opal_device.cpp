/*
 * Runs the TCG Opal dialogue that finds out how a self-encrypting drive is locked and unlocks its
 * global range. Discovery0 must run first, as it fills the feature arrays and ssc_code_ from which
 * is_locked() and base_comid() answer. UnlockGlobalRange then opens a session with a credential
 * derived from the key, sends the unlock command and closes the session. Those exchanges share
 * buffer_, which is filled, sent, wiped and reused for the reply, so one object can't serve two
 * calls at once. Transport errors come back as return codes, while the drive's own verdict lands
 * in last_status_.
 */
#include "kavro/sed/opal_device.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include "kavro/byte_order.h"
#include "kavro/sed/opal_command.h"
#include "kavro/sed/opal_pwd_hash.h"
#include "kavro/sed/opal_response.h"
#include "kavro/sed/opal_uid.h"
#include "kavro/sed/opal_win_invoker.h"
#include "kavro/base/logger.h"

namespace kavro {

namespace {

constexpr size_t DISCOVERY_HEADER_SIZE = 48;
constexpr size_t DESCRIPTOR_HEADER_SIZE = 4;
// Two bits of the first locking feature byte that must both be set: 0x02 for locking enabled, 0x04
// for locked.
constexpr uint8_t LOCKING_ENABLED_AND_LOCKED = 0x06;

template <size_t N>
void store(std::array<uint8_t, N>& to, const uint8_t* data, size_t len) {
  // Clearing first keeps a shorter descriptor from leaving bytes of an earlier one behind; a
  // longer one is cut to N bytes.
  to.fill(0);
  std::memcpy(to.data(), data, std::min(N, len));
}

}  // namespace

CKavroOpalDevice::CKavroOpalDevice(std::unique_ptr<COpalInvoker> invoker, uint32_t drive_id,
                                   OpalDeviceOptions options)
    : last_status_(OPAL_STATUS_FAIL),
      drive_id_(drive_id),
      invoker_(std::move(invoker)),
      options_(std::move(options)),
      buffer_(OPAL_BUFFER_SIZE, 0) {}

CKavroOpalDevice::CKavroOpalDevice(std::shared_ptr<os::KavroHandle> handle, uint32_t drive_id,
                                   OpalDeviceOptions options)
    : CKavroOpalDevice(std::make_unique<COpalWinInvoker>(std::move(handle)), drive_id, std::move(options)) {}

CKavroOpalDevice::~CKavroOpalDevice() { opal_wipe(buffer_.data(), buffer_.size()); }

void CKavroOpalDevice::pause() {
  if (options_.pause) {
    options_.pause(OPAL_EXCHANGE_PAUSE);
  } else {
    std::this_thread::sleep_for(OPAL_EXCHANGE_PAUSE);
  }
}

uint32_t CKavroOpalDevice::Discovery0() {
  if (!invoker_) {
    return OPAL_ERR_NOT_CONNECTED;
  }
  std::vector<uint8_t> buf(OPAL_DISCOVERY_SIZE, 0);
  uint32_t rc = invoker_->driver_recv(drive_id_, buf.data(), OPAL_DISCOVERY_SIZE, OPAL_SECURITY_PROTOCOL,
                                      OPAL_DISCOVERY_COMID);
  if (rc != 0) {
    return rc;
  }
  const uint32_t param_length = get_be32(buf.data());
  // The length field counts the bytes behind itself.
  const uint64_t data_end = static_cast<uint64_t>(param_length) + 4;
  size_t offset = DISCOVERY_HEADER_SIZE;
  // The second test makes sure the four header bytes can be read before d[3] is. A descriptor at
  // offset 48 with length 12 ends at 64, where the next one starts.
  while (offset < param_length && offset + DESCRIPTOR_HEADER_SIZE <= buf.size()) {
    const uint8_t* d = buf.data() + offset;
    const size_t length = d[3];
    if (length == 0) {
      break;
    }
    const size_t end = offset + DESCRIPTOR_HEADER_SIZE + length;
    // A descriptor running past the announced data fails the whole call, though features stored
    // from earlier descriptors stay in place.
    if (end > data_end) {
      return OPAL_ERR_INVALID_DATA;
    }
    if (end > buf.size()) {
      // More data than the buffer holds; what is behind it stays unseen.
      break;
    }
    const uint8_t* data = d + DESCRIPTOR_HEADER_SIZE;
    const uint16_t code = get_be16(d);
    switch (code) {
      case FEATURE_TPER: store(tper_, data, length); break;
      case FEATURE_LOCKING: store(locking_, data, length); break;
      case FEATURE_GEOMETRY: store(geometry_, data, length); break;
      case FEATURE_ENTERPRISE: store(enterprise_, data, length); break;
      case FEATURE_SINGLE_USER: store(single_user_, data, length); break;
      case FEATURE_OPAL1: store(opal1_, data, length); break;
      case FEATURE_OPAL2: store(opal2_, data, length); break;
      case FEATURE_DATASTORE: store(datastore_, data, length); break;
      default: break;
    }
    // A drive may report several of these; the numerically largest code wins, whatever their
    // order, and later selects the array that base_comid() reads.
    if ((code == FEATURE_ENTERPRISE || code == FEATURE_OPAL1 || code == FEATURE_OPAL2) && code > ssc_code_) {
      ssc_code_ = code;
    }
    offset = end;
  }
  return 0;
}

bool CKavroOpalDevice::is_locked() const {
  const bool ssc = ssc_code_ == FEATURE_ENTERPRISE || ssc_code_ == FEATURE_OPAL1 || ssc_code_ == FEATURE_OPAL2;
  // Comparing with the full mask demands both bits: 0x07 counts as locked, 0x03 (enabled, not
  // locked) doesn't.
  return ssc && (locking_[0] & LOCKING_ENABLED_AND_LOCKED) == LOCKING_ENABLED_AND_LOCKED;
}

// The ComID is the first big-endian word of the chosen feature's data; 0 means that no supported
// feature set was found.
uint16_t CKavroOpalDevice::base_comid() const {
  switch (ssc_code_) {
    case FEATURE_ENTERPRISE: return get_be16(enterprise_.data());
    case FEATURE_OPAL1: return get_be16(opal1_.data());
    case FEATURE_OPAL2: return get_be16(opal2_.data());
    default: return 0;
  }
}

// Wipes buffer_ whether or not the send worked, so a retry has to build the command again.
uint32_t CKavroOpalDevice::send_buffer(uint16_t comid) {
  uint32_t rc = invoker_ ? invoker_->driver_send(drive_id_, buffer_.data(), OPAL_BUFFER_SIZE, OPAL_SECURITY_PROTOCOL,
                                                 comid)
                         : OPAL_ERR_NOT_CONNECTED;
  // The buffer may have carried a credential.
  opal_wipe(buffer_.data(), buffer_.size());
  return rc;
}

// Zeroes buffer_ first so that a short reply is followed by zeros and not by older bytes.
uint32_t CKavroOpalDevice::receive_buffer(uint16_t comid) {
  std::fill(buffer_.begin(), buffer_.end(), 0);
  return invoker_ ? invoker_->driver_recv(drive_id_, buffer_.data(), OPAL_BUFFER_SIZE, OPAL_SECURITY_PROTOCOL, comid)
                  : OPAL_ERR_NOT_CONNECTED;
}

// Returns 0 once a reply was parsed, even if the drive refused the session; the caller has to
// check last_status_ before using tsn.
uint32_t CKavroOpalDevice::start_session(uint32_t& tsn, uint32_t hsn, int sp_index, bool write,
                                         const std::string& key) {
  const uint16_t comid = base_comid();
  CCmdStartSession cmd(comid);
  std::unique_ptr<COpalPwdHash> hasher = options_.make_hash ? options_.make_hash() : make_opal_pwd_hash();
  if (!hasher || cmd.build(hsn, sp_index, OPAL_UID_ADMIN1, write, key, hasher.get()) != 0) {
    // Without a credential nothing is sent: a refused one costs an attempt.
    tsn = 0;
    return OPAL_ERR_CREDENTIAL;
  }
  std::fill(buffer_.begin(), buffer_.end(), 0);
  if (cmd.write_compacket(buffer_.data(), buffer_.size()) == 0) {
    tsn = 0;
    return OPAL_ERR_INVALID_DATA;
  }
  uint32_t rc = send_buffer(comid);
  if (rc != 0) {
    return rc;
  }
  pause();
  rc = receive_buffer(comid);
  if (rc != 0) {
    tsn = 0;
    return rc;
  }
  COpalSessionResp resp(buffer_.data(), buffer_.size());
  last_status_ = resp.method_status();
  if (last_status_ == 0) {
    int32_t id = 0;
    if (resp.sp_session_id(hsn, id) != 0) {
      logger()->error("Unsupported ATOM type!!!");
      tsn = 0;
      return OPAL_ERR_INVALID_DATA;
    }
    tsn = static_cast<uint32_t>(id);
  }
  return 0;
}

uint32_t CKavroOpalDevice::UnlockGlobalRange(const std::string& key) {
  uint32_t tsn = 0;
  uint32_t rc = start_session(tsn, OPAL_HSN, OPAL_UID_LOCKING_SP, true, key);
  if (rc != 0) {
    return rc;
  }
  if (last_status_ != 0) {
    return OPAL_ERR_SESSION_REFUSED;
  }
  const uint16_t comid = base_comid();
  CLockGlobalRange cmd(OPAL_HSN, tsn, comid);
  cmd.build(0, 0);
  std::fill(buffer_.begin(), buffer_.end(), 0);
  if (cmd.write_compacket(buffer_.data(), buffer_.size()) == 0) {
    rc = OPAL_ERR_INVALID_DATA;
  } else {
    rc = send_buffer(comid);
  }
  if (rc == 0) {
    pause();
    rc = receive_buffer(comid);
    if (rc == 0) {
      COpalMethodResp resp(buffer_.data(), buffer_.size());
      last_status_ = resp.method_status();
      if (last_status_ != 0) {
        rc = OPAL_ERR_SET_REFUSED;
      }
    }
  }
  // Reached after a failed or refused unlock too, since the session is open by now and would
  // otherwise stay open on the drive. Neither rc nor last_status_ is changed by it.
  end_session(OPAL_HSN, tsn);
  return rc;
}

// Best effort: the reply is read to complete the exchange, but neither it nor an error is
// reported.
void CKavroOpalDevice::end_session(uint32_t hsn, uint32_t tsn) {
  const uint16_t comid = base_comid();
  CCmdEndSession cmd(hsn, tsn, comid);
  std::fill(buffer_.begin(), buffer_.end(), 0);
  if (cmd.write_compacket(buffer_.data(), buffer_.size()) == 0) {
    return;
  }
  if (send_buffer(comid) == 0) {
    pause();
    receive_buffer(comid);
  }
}

}  // namespace kavro
