// An emulated TCG Opal self-encrypting drive, as the kernel driver's security
// send and receive reach it: it answers level-0 discovery (protocol 1, ComID 1)
// and, on its base ComID, StartSession to the Locking SP as Admin1, Set of
// ReadLocked/WriteLocked on the global locking range inside that session, and
// EndSession. A wrong credential is refused (NOT_AUTHORIZED) and counts against
// the try limit; once the tries are used up every authentication is refused
// (AUTHORITY_LOCKED_OUT) until the drive is power-cycled.
//
// Each send leaves one reply that the next receive on the base ComID takes; a
// receive with nothing waiting gets an empty ComPacket, as a drive answers.
// Every transfer is recorded in the operation log, and a send or receive can be
// made to fail once. All members are thread-safe (one mutex).
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace kavro::emu {

// The drive's answer to a transfer: 0, or a Win32 error the request completes with.
inline constexpr uint32_t OPAL_EMU_OK = 0;
inline constexpr uint32_t OPAL_EMU_INVALID_PARAMETER = 87;

// Method status codes.
inline constexpr uint8_t OPAL_EMU_SUCCESS = 0x00;
inline constexpr uint8_t OPAL_EMU_NOT_AUTHORIZED = 0x01;
inline constexpr uint8_t OPAL_EMU_INVALID_PARAMETER_STATUS = 0x0C;
inline constexpr uint8_t OPAL_EMU_AUTHORITY_LOCKED_OUT = 0x12;

struct OpalDriveConfig {
  enum class Ssc { NONE, OPAL1, OPAL2, ENTERPRISE };
  Ssc ssc = Ssc::OPAL2;
  uint16_t base_comid = 0x1000;
  bool locking_enabled = true;
  bool locked = true;                   // the global range's ReadLocked and WriteLocked
  std::vector<uint8_t> admin1_pin;      // the credential Admin1 authenticates with
  uint32_t try_limit = 5;               // 0: unlimited
};

class EmuOpalDrive {
 public:
  explicit EmuOpalDrive(OpalDriveConfig config);
  ~EmuOpalDrive();
  EmuOpalDrive(const EmuOpalDrive&) = delete;
  EmuOpalDrive& operator=(const EmuOpalDrive&) = delete;

  // A security-protocol send / receive as the drive sees it.
  uint32_t security_send(uint8_t protocol, uint16_t comid, const uint8_t* data, size_t len);
  uint32_t security_recv(uint8_t protocol, uint16_t comid, uint8_t* out, size_t len);

  // Reading state. locked(): either of ReadLocked/WriteLocked of the global range.
  bool locked() const;
  bool read_locked() const;
  bool write_locked() const;
  uint32_t tries() const;
  bool session_open() const;
  // Relocks the global range when locking is enabled, ends any session and
  // resets the tries, as a power cycle does.
  void power_cycle();

  // Operation log, oldest first: "discovery", "StartSession tsn 4097",
  // "StartSession refused 1", "Set ReadLocked 0 WriteLocked 0",
  // "Set refused 1", "EndSession tsn 4097", "EndSession refused", "refused".
  std::vector<std::string> operations() const;
  void clear_operations();
  // The next send or receive completes with `error` and does nothing else.
  void fail_next_send(uint32_t error);
  void fail_next_recv(uint32_t error);

 private:
  std::vector<uint8_t> discovery() const;
  void handle_packet(const uint8_t* data, size_t len);
  void reply(uint32_t tsn, uint32_t hsn, const std::vector<uint8_t>& payload);

  mutable std::mutex mu_;
  OpalDriveConfig config_;
  bool read_locked_;
  bool write_locked_;
  uint32_t tries_ = 0;
  bool session_ = false;
  bool session_write_ = false;
  uint32_t session_tsn_ = 0;
  uint32_t session_hsn_ = 0;
  uint32_t next_tsn_ = 4097;
  std::vector<uint8_t> pending_;
  std::vector<std::string> ops_;
  uint32_t fail_send_ = 0;
  uint32_t fail_recv_ = 0;
};

}  // namespace kavro::emu
