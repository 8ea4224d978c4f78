#pragma once
// Self-encrypting-drive keys at rest.
//
// On Linux a stored key is text: "kvsk1:" followed by base64 of nonce | ciphertext |
// tag, AES-256-GCM under the host key, with the drive identity and range as
// associated data so a stored value cannot be moved to another drive. The host
// key is 32 random bytes in a file created on first use with mode 0600 (the
// service runs as root, so only root can read it); an existing file that
// others may read is reported and set back to 0600. Values written by older
// programs (the key XOR-ed with the identity read backwards) are still read.
// On Windows the machine-scope data protection of the system takes the host
// key's place.
//
// No lock of its own beyond the one-time loading of the host key. Keys and
// stored values are never logged.
#include <memory>
#include <mutex>
#include <string>

namespace kavro::storage {

constexpr const char* SED_KEY_PREFIX = "kvsk1:";

class SedKeyProtector {
 public:
  virtual ~SedKeyProtector() = default;
  // 0, or a negative errno (no host key, crypto failure).
  virtual int protect(const std::string& plain, const std::string& context, std::string* stored) = 0;
  // 0; -74 (EBADMSG) when the value is not ours or fails authentication.
  virtual int unprotect(const std::string& stored, const std::string& context, std::string* plain) = 0;
};

// AES-256-GCM under a host key file.
class HostKeyProtector : public SedKeyProtector {
 public:
  explicit HostKeyProtector(std::string key_path) : key_path_(std::move(key_path)) {}
  int protect(const std::string& plain, const std::string& context, std::string* stored) override;
  int unprotect(const std::string& stored, const std::string& context, std::string* plain) override;

 private:
  int load_key();  // under mu_

  std::mutex mu_;
  std::string key_path_;
  std::string key_;  // 32 bytes once loaded
};

// Windows: the system's data protection with machine scope (any process of
// this machine that runs as an administrator or the system can read it back,
// no other machine can), the context as additional entropy. Stored as
// "kvsd1:" + base64 of the protected blob.
constexpr const char* SED_KEY_DPAPI_PREFIX = "kvsd1:";
class MachineDataProtector : public SedKeyProtector {
 public:
  int protect(const std::string& plain, const std::string& context, std::string* stored) override;
  int unprotect(const std::string& stored, const std::string& context, std::string* plain) override;
};

// True when the stored value carries the prefix of a protected form (either
// platform's); only values without one are in the older form.
bool is_protected_sed_value(const std::string& stored);

// The host key file beside kavro.conf.
std::string default_sed_host_key_path();

// The older stored form: byte i XOR guid[L-1-(i mod L)]; the same call turns it back.
// An empty guid gives an empty text.
std::string sed_key_xor(const std::string& text, const std::string& guid);

}  // namespace kavro::storage
