/*
 * Holds the parts of SED key storage that need no system call for encryption: the place of the
 * host key file, the test for a protected value, and an XOR transform keyed by a guid.
 */
#include "kavro/storage/sed_key_store.h"

#include <cstring>

#include "kavro/os/install_paths.h"

namespace kavro::storage {

std::string default_sed_host_key_path() {
  std::string conf = os::get_kavro_conf_path();
  auto sep = conf.find_last_of("/\\");
  // Without a separator, npos + 1 wraps to 0 and the bare file name is returned.
  return conf.substr(0, sep + 1) + "sedkey.bin";
}

bool is_protected_sed_value(const std::string& stored) {
  for (const char* prefix : {SED_KEY_PREFIX, SED_KEY_DPAPI_PREFIX})
    if (stored.compare(0, std::strlen(prefix), prefix) == 0) return true;
  return false;
}

std::string sed_key_xor(const std::string& text, const std::string& guid) {
  // An empty guid would make the modulo below divide by zero.
  if (guid.empty()) return {};
  const size_t l = guid.size();
  std::string out(text.size(), '\0');
  // The guid is read backwards and repeats: "abc" gives c, b, a, c. A second pass restores the
  // text.
  for (size_t i = 0; i < text.size(); ++i) out[i] = static_cast<char>(text[i] ^ guid[l - 1 - (i % l)]);
  return out;
}

}  // namespace kavro::storage
