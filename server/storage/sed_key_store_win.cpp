// SED keys at rest on Windows: the system's data protection, machine scope.
#include <windows.h>
#include <wincrypt.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "kavro/storage/sed_key_store.h"

namespace kavro::storage {

namespace {

// The blob only points into `bytes`, so that string must outlive it and stay unchanged. The cast
// is needed because DATA_BLOB has one pointer type for input and output.
DATA_BLOB blob_of(const std::string& bytes) {
  DATA_BLOB b;
  b.cbData = static_cast<DWORD>(bytes.size());
  b.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()));
  return b;
}

// Takes the system's buffer, wiping it before it is freed.
std::string take(DATA_BLOB& b) {
  // The copy has to come first, since the next lines wipe and free the source.
  std::string out(reinterpret_cast<const char*>(b.pbData), b.cbData);
  SecureZeroMemory(b.pbData, b.cbData);
  LocalFree(b.pbData);
  b.pbData = nullptr;
  return out;
}

bool b64_encode(const std::string& in, std::string* out) {
  const DWORD flags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
  DWORD n = 0;
  auto data = reinterpret_cast<const BYTE*>(in.data());
  // With no buffer this call only reports the size, terminating null included. The second call
  // sets n to the length without the null, so assign() leaves it out.
  if (!CryptBinaryToStringA(data, static_cast<DWORD>(in.size()), flags, nullptr, &n)) return false;
  std::vector<char> text(n);
  if (!CryptBinaryToStringA(data, static_cast<DWORD>(in.size()), flags, text.data(), &n)) return false;
  out->assign(text.data(), n);
  return true;
}

bool b64_decode(const std::string& in, std::string* out) {
  DWORD n = 0;
  if (!CryptStringToBinaryA(in.data(), static_cast<DWORD>(in.size()), CRYPT_STRING_BASE64, nullptr, &n, nullptr,
                            nullptr))
    return false;
  std::string bytes(n, '\0');
  if (!CryptStringToBinaryA(in.data(), static_cast<DWORD>(in.size()), CRYPT_STRING_BASE64,
                            reinterpret_cast<BYTE*>(bytes.data()), &n, nullptr, nullptr))
    return false;
  // The second call sets n to the bytes really written.
  bytes.resize(n);
  *out = std::move(bytes);
  return true;
}

}  // namespace

// The context goes in as extra entropy, so unprotect() needs the same one. Machine scope lets
// another account on this machine read the value, and with UI forbidden the call fails rather than
// prompts.
int MachineDataProtector::protect(const std::string& plain, const std::string& context, std::string* stored) {
  DATA_BLOB in = blob_of(plain);
  DATA_BLOB entropy = blob_of(context);
  DATA_BLOB out{};
  if (!CryptProtectData(&in, nullptr, &entropy, nullptr, nullptr,
                        CRYPTPROTECT_LOCAL_MACHINE | CRYPTPROTECT_UI_FORBIDDEN, &out))
    return -EIO;
  std::string text;
  // take() frees the system's buffer even when the encoding then fails.
  bool ok = b64_encode(take(out), &text);
  if (!ok) return -EIO;
  *stored = SED_KEY_DPAPI_PREFIX + text;
  return 0;
}

// A missing prefix, bad base64 and a refused decryption all give -EBADMSG, with `plain` left as it
// was.
int MachineDataProtector::unprotect(const std::string& stored, const std::string& context, std::string* plain) {
  const size_t prefix = std::strlen(SED_KEY_DPAPI_PREFIX);
  std::string bytes;
  if (stored.compare(0, prefix, SED_KEY_DPAPI_PREFIX) != 0 || !b64_decode(stored.substr(prefix), &bytes))
    return -EBADMSG;
  DATA_BLOB in = blob_of(bytes);
  DATA_BLOB entropy = blob_of(context);
  DATA_BLOB out{};
  if (!CryptUnprotectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
    return -EBADMSG;
  *plain = take(out);
  return 0;
}

}  // namespace kavro::storage
