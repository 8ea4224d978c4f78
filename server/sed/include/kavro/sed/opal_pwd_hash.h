// Turns a drive's key text into the credential a self-encrypting drive checks:
// PBKDF2 with HMAC-SHA-1. `COpalPwdHash` is the hasher interface; each platform
// has one implementation (CryptoAPI on Windows, OpenSSL elsewhere), made fresh
// for one derivation. The salt and iteration count are what the drives were
// provisioned with: changing either locks every provisioned drive out.
// Stateless; safe on any thread. Nothing here logs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kavro {

inline constexpr uint32_t OPAL_CREDENTIAL_ITERATIONS = 75000;
inline constexpr size_t OPAL_CREDENTIAL_SIZE = 32;
inline constexpr size_t OPAL_CREDENTIAL_SALT_SIZE = 20;

using OpalCredential = std::array<uint8_t, OPAL_CREDENTIAL_SIZE>;

class COpalPwdHash {
 public:
  virtual ~COpalPwdHash() = default;

  // Fills as many bytes as `out` already holds (an empty vector gets nothing).
  int hash_password(const std::vector<uint8_t>& password, uint32_t iterations, const std::vector<uint8_t>& salt,
                    std::vector<uint8_t>& out);

  // PBKDF2-HMAC-SHA1 of out_len bytes. 0 on success, -1 on a refused argument
  // (iterations 0, no output) or a failure of the hash provider; out_len 0 is 0.
  virtual int derive(const uint8_t* password, size_t password_len, uint32_t iterations, const uint8_t* salt,
                     size_t salt_len, uint8_t* out, size_t out_len) = 0;
};

#ifdef _WIN32
class COpalPwdHash_Win32 : public COpalPwdHash {
 public:
  int derive(const uint8_t* password, size_t password_len, uint32_t iterations, const uint8_t* salt,
             size_t salt_len, uint8_t* out, size_t out_len) override;
};
#else
class COpalPwdHash_OpenSSL : public COpalPwdHash {
 public:
  int derive(const uint8_t* password, size_t password_len, uint32_t iterations, const uint8_t* salt,
             size_t salt_len, uint8_t* out, size_t out_len) override;
};
#endif

// The platform's hasher.
std::unique_ptr<COpalPwdHash> make_opal_pwd_hash();

// The fixed salt every drive credential is derived with.
std::array<uint8_t, OPAL_CREDENTIAL_SALT_SIZE> opal_credential_salt();

// The StartSession credential of a key text (its bytes, no terminator), by the
// given hasher or the platform's. 0 on success; -1 when the derivation fails or
// yields no usable credential (all zero), in which case `out` is zeroed and
// must not be sent.
int derive_opal_credential(const std::string& key, OpalCredential& out, COpalPwdHash* hasher = nullptr);

// Zeroes memory in a way the compiler keeps.
void opal_wipe(void* p, size_t n);

}  // namespace kavro
