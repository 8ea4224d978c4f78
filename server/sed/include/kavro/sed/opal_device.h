// One self-encrypting drive behind the kernel driver, for one entry call:
// level-0 discovery fills its feature data, the session exchange sets its last
// status. It owns its transport and keeps nothing between calls. Used by one
// thread; several devices may run at once on different threads.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kavro/sed/opal_invoker.h"
#include "kavro/sed/opal_pwd_hash.h"

namespace kavro {

// The pause between a send and its receive.
using OpalPause = std::function<void(std::chrono::milliseconds)>;

// What a caller may replace: tests hand in a pause that returns at once or a
// hasher that fails. Empty members mean the real ones.
struct OpalDeviceOptions {
  OpalPause pause;
  std::function<std::unique_ptr<COpalPwdHash>()> make_hash;
};

inline constexpr uint8_t OPAL_SECURITY_PROTOCOL = 1;
inline constexpr uint16_t OPAL_DISCOVERY_COMID = 1;
inline constexpr uint32_t OPAL_HSN = 257;
inline constexpr uint32_t OPAL_DISCOVERY_SIZE = 2048;
inline constexpr uint32_t OPAL_BUFFER_SIZE = 4096;
inline constexpr auto OPAL_EXCHANGE_PAUSE = std::chrono::milliseconds(50);

inline constexpr uint16_t FEATURE_TPER = 0x0001;
inline constexpr uint16_t FEATURE_LOCKING = 0x0002;
inline constexpr uint16_t FEATURE_GEOMETRY = 0x0003;
inline constexpr uint16_t FEATURE_ENTERPRISE = 0x0100;
inline constexpr uint16_t FEATURE_SINGLE_USER = 0x0201;
inline constexpr uint16_t FEATURE_OPAL1 = 0x0200;
inline constexpr uint16_t FEATURE_OPAL2 = 0x0203;
inline constexpr uint16_t FEATURE_DATASTORE = 0x0202;

class CKavroOpalDevice {
 public:
  // On the service's shared driver handle, through a COpalWinInvoker.
  CKavroOpalDevice(std::shared_ptr<os::KavroHandle> handle, uint32_t drive_id, OpalDeviceOptions options = {});
  // Over any transport.
  CKavroOpalDevice(std::unique_ptr<COpalInvoker> invoker, uint32_t drive_id, OpalDeviceOptions options = {});
  virtual ~CKavroOpalDevice();
  CKavroOpalDevice(const CKavroOpalDevice&) = delete;
  CKavroOpalDevice& operator=(const CKavroOpalDevice&) = delete;

  // Receives and walks the level-0 discovery data. The error code of the
  // receive; OPAL_ERR_INVALID_DATA when a descriptor reaches beyond the
  // parameter data the drive itself reported.
  uint32_t Discovery0();
  bool is_locked() const;
  uint16_t base_comid() const;
  uint16_t ssc_code() const { return ssc_code_; }

  // Opens a session; the last status tells whether the drive accepted it.
  uint32_t start_session(uint32_t& tsn, uint32_t hsn, int sp_index, bool write, const std::string& key);
  // 0, a transfer's error code, OPAL_ERR_SESSION_REFUSED or OPAL_ERR_SET_REFUSED.
  uint32_t UnlockGlobalRange(const std::string& key);
  void end_session(uint32_t hsn, uint32_t tsn);

  int32_t last_status() const { return last_status_; }

 private:
  uint32_t send_buffer(uint16_t comid);
  uint32_t receive_buffer(uint16_t comid);
  void pause();

  int32_t last_status_;
  std::array<uint8_t, 12> tper_{};
  std::array<uint8_t, 12> locking_{};
  std::array<uint8_t, 28> geometry_{};
  std::array<uint8_t, 16> enterprise_{};
  std::array<uint8_t, 12> single_user_{};
  std::array<uint8_t, 4> opal1_{};
  std::array<uint8_t, 16> opal2_{};
  std::array<uint8_t, 12> datastore_{};
  uint16_t ssc_code_ = 0;
  uint32_t drive_id_;
  std::unique_ptr<COpalInvoker> invoker_;
  OpalDeviceOptions options_;
  std::vector<uint8_t> buffer_;
};

}  // namespace kavro
