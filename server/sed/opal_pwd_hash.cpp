/*
 * Turns a text key into the fixed-size credential the drive checks. derive_opal_credential() feeds
 * the key, a constant salt and a constant iteration count to a COpalPwdHash, so the same key gives
 * the same credential on each run, and the platform's backend is created when the caller brings
 * none.
 */
#include "kavro/sed/opal_pwd_hash.h"

#include <algorithm>

namespace kavro {

int COpalPwdHash::hash_password(const std::vector<uint8_t>& password, uint32_t iterations,
                                const std::vector<uint8_t>& salt, std::vector<uint8_t>& out) {
  out.reserve(OPAL_CREDENTIAL_SIZE);
  return derive(password.data(), password.size(), iterations, salt.data(), salt.size(), out.data(), out.size());
}

std::array<uint8_t, OPAL_CREDENTIAL_SALT_SIZE> opal_credential_salt() {
  // "KavroOpalCredential!"
  return {0x4B, 0x61, 0x76, 0x72, 0x6F, 0x4F, 0x70, 0x61, 0x6C, 0x43,
          0x72, 0x65, 0x64, 0x65, 0x6E, 0x74, 0x69, 0x61, 0x6C, 0x21};
}

// Writing through volatile keeps the compiler from dropping the stores when the memory is freed
// right after.
void opal_wipe(void* p, size_t n) {
  volatile uint8_t* v = static_cast<volatile uint8_t*>(p);
  for (size_t i = 0; i < n; ++i) {
    v[i] = 0;
  }
}

int derive_opal_credential(const std::string& key, OpalCredential& out, COpalPwdHash* hasher) {
  out.fill(0);
  // Keeps a locally made hasher alive until the function returns; a passed one stays the caller's.
  std::unique_ptr<COpalPwdHash> own;
  if (hasher == nullptr) {
    own = make_opal_pwd_hash();
    hasher = own.get();
  }
  if (hasher == nullptr) {
    return -1;
  }
  const auto salt = opal_credential_salt();
  int rc = hasher->derive(reinterpret_cast<const uint8_t*>(key.data()), key.size(), OPAL_CREDENTIAL_ITERATIONS,
                          salt.data(), salt.size(), out.data(), out.size());
  // Each refused credential uses up one of the drive's few authentication
  // tries, so a failed derivation must not reach the drive as zeros.
  if (rc != 0 || std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0; })) {
    opal_wipe(out.data(), out.size());
    return -1;
  }
  return 0;
}

}  // namespace kavro
