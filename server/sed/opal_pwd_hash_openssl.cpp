/*
 * Backs COpalPwdHash with OpenSSL's PBKDF2 over HMAC-SHA1 on platforms other than Windows.
 */
#ifndef _WIN32

#include <openssl/evp.h>

#include <climits>

#include "kavro/sed/opal_pwd_hash.h"

namespace kavro {

int COpalPwdHash_OpenSSL::derive(const uint8_t* password, size_t password_len, uint32_t iterations,
                                 const uint8_t* salt, size_t salt_len, uint8_t* out, size_t out_len) {
  if (iterations == 0 || out == nullptr) {
    return -1;
  }
  if (out_len == 0) {
    return 0;
  }
  // OpenSSL takes int lengths. Without these limits a password_len of 4294967295 would turn into
  // -1, which makes OpenSSL measure the password with strlen.
  if ((password == nullptr && password_len > 0) || (salt == nullptr && salt_len > 0) || password_len > INT_MAX ||
      salt_len > INT_MAX || out_len > INT_MAX || iterations > INT_MAX) {
    return -1;
  }
  // Gives an empty password or salt a valid address to go with its zero length.
  static const uint8_t EMPTY = 0;
  int ok = PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password != nullptr ? password : &EMPTY),
                             static_cast<int>(password_len), salt != nullptr ? salt : &EMPTY,
                             static_cast<int>(salt_len), static_cast<int>(iterations), EVP_sha1(),
                             static_cast<int>(out_len), out);
  return ok == 1 ? 0 : -1;
}

std::unique_ptr<COpalPwdHash> make_opal_pwd_hash() { return std::make_unique<COpalPwdHash_OpenSSL>(); }

}  // namespace kavro

#endif
