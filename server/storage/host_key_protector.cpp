// The Linux form of SED keys at rest: AES-256-GCM under the host key file.
#include "kavro/storage/sed_key_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "kavro/storage/storage_log.h"

namespace kavro::storage {

namespace {
constexpr size_t HOST_KEY_LEN = 32;
constexpr size_t NONCE_LEN = 12;
constexpr size_t TAG_LEN = 16;

std::string b64_encode(const std::string& in) {
  // EVP_EncodeBlock also writes a terminating NUL, hence the extra byte: 28 input bytes need 40
  // characters plus 1, and the resize below drops the NUL.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

// Accepts only whole groups of four characters; *out is left alone on failure.
bool b64_decode(const std::string& in, std::string* out) {
  if (in.size() % 4 != 0) return false;
  std::string buf(in.size() / 4 * 3 + 1, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(buf.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  if (n < 0) return false;
  // EVP_DecodeBlock counts padding as decoded zero bytes, so they are taken off by hand: "TQ=="
  // returns 3, has two '=' and leaves 1 byte.
  size_t pad = 0;
  if (!in.empty() && in.back() == '=') ++pad;
  if (in.size() > 1 && in[in.size() - 2] == '=') ++pad;
  buf.resize(static_cast<size_t>(n) - pad);
  *out = std::move(buf);
  return true;
}

// Reads to end of file whatever the size, so that the caller's length check sees a file that is
// too long as well as one that is too short. On an error, out may hold part of the data.
int read_all(int fd, std::string* out) {
  char buf[256];
  out->clear();
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    if (n == 0) return 0;
    out->append(buf, static_cast<size_t>(n));
  }
}
}  // namespace

// The key file appears whole or not at all: it is written under a private
// name and linked into place, and a concurrent creator's file wins.
int HostKeyProtector::load_key() {
  // Callers hold mu_, which guards key_. Once loaded, the key stays in memory and later changes to
  // the file go unnoticed by this object.
  if (key_.size() == HOST_KEY_LEN) return 0;
  int fd = ::open(key_path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    unsigned char fresh[HOST_KEY_LEN];
    if (RAND_bytes(fresh, sizeof(fresh)) != 1) return -EIO;
    // The temporary name sits in the same directory because link() cannot cross file systems; the
    // process id keeps two creating processes apart.
    const std::string tmp = key_path_ + ".tmp." + std::to_string(::getpid());
    int wfd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (wfd < 0) {
      int rc = -errno;
      slog()->error("Failed to create SED host key file {}: {}", key_path_, std::strerror(-rc));
      return rc;
    }
    ::fchmod(wfd, 0600);
    // The final name is given only to a file whose 32 bytes were all written and synced.
    bool ok = ::write(wfd, fresh, sizeof(fresh)) == static_cast<ssize_t>(sizeof(fresh)) && ::fsync(wfd) == 0;
    ::close(wfd);
    OPENSSL_cleanse(fresh, sizeof(fresh));
    // link() refuses an existing target, where rename() would replace it and orphan everything
    // already protected under the other key. EEXIST therefore counts as success.
    if (!ok || (::link(tmp.c_str(), key_path_.c_str()) != 0 && errno != EEXIST)) {
      int rc = -(errno ? errno : EIO);
      ::unlink(tmp.c_str());
      slog()->error("Failed to create SED host key file {}: {}", key_path_, std::strerror(-rc));
      return rc;
    }
    ::unlink(tmp.c_str());
    // Read back from the path instead of using the fresh bytes, since the file there may be
    // another creator's.
    fd = ::open(key_path_.c_str(), O_RDONLY | O_CLOEXEC);
  }
  if (fd < 0) {
    int rc = -errno;
    slog()->error("Failed to open SED host key file {}: {}", key_path_, std::strerror(-rc));
    return rc;
  }
  struct stat st {};
  // Any group or other permission bit counts: 0644 & 077 is 044, so the mode is narrowed to 0600.
  // Failing to narrow it is logged but does not stop the load.
  if (::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0) {
    slog()->warn("SED host key file {} could be read by others; access limited to its owner", key_path_);
    if (::fchmod(fd, 0600) != 0)
      slog()->error("Failed to limit access to SED host key file {}: {}", key_path_, std::strerror(errno));
  }
  std::string key;
  int rc = read_all(fd, &key);
  ::close(fd);
  if (rc < 0) return rc;
  // The file is reported and left as it is; a newly made key could not open values protected under
  // the old one.
  if (key.size() != HOST_KEY_LEN) {
    slog()->error("SED host key file {} is damaged", key_path_);
    return -EINVAL;
  }
  key_ = std::move(key);
  return 0;
}

// Seals plain as nonce, ciphertext and tag in one blob, then stores it as prefixed base64. A
// 32-byte secret gives 12 + 32 + 16 = 60 bytes, or 80 characters after the prefix. The context is
// authenticated but not stored, so unprotect needs exactly the same one.
int HostKeyProtector::protect(const std::string& plain, const std::string& context, std::string* stored) {
  std::string key;
  {
    // The lock covers only loading and copying the key; the cipher works on the local copy, which
    // is wiped afterwards.
    std::scoped_lock lock(mu_);
    int rc = load_key();
    if (rc < 0) return rc;
    key = key_;
  }
  std::string blob(NONCE_LEN + plain.size() + TAG_LEN, '\0');
  auto* p = reinterpret_cast<unsigned char*>(blob.data());
  // GCM must not see the same nonce twice under one key, so each call draws a new one.
  if (RAND_bytes(p, NONCE_LEN) != 1) return -EIO;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return -ENOMEM;
  int len = 0;
  // The order matters: the nonce length is set before the nonce, the context goes in with a null
  // output before any plaintext, and the tag exists only after the final step. The chain stops at
  // the first failure.
  bool ok = EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, NONCE_LEN, nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()), p) == 1 &&
            EVP_EncryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(context.data()),
                              static_cast<int>(context.size())) == 1 &&
            EVP_EncryptUpdate(ctx, p + NONCE_LEN, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                              static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx, p + NONCE_LEN + len, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, TAG_LEN, p + NONCE_LEN + plain.size()) == 1;
  EVP_CIPHER_CTX_free(ctx);
  OPENSSL_cleanse(key.data(), key.size());
  if (!ok) return -EIO;
  *stored = SED_KEY_PREFIX + b64_encode(blob);
  return 0;
}

int HostKeyProtector::unprotect(const std::string& stored, const std::string& context, std::string* plain) {
  const size_t plen = std::strlen(SED_KEY_PREFIX);
  std::string blob;
  // A string shorter than the prefix fails the compare, so substr is not reached with an offset
  // past the end. The size check keeps the ct_len subtraction from wrapping; exactly 28 bytes
  // means an empty secret.
  if (stored.compare(0, plen, SED_KEY_PREFIX) != 0 || !b64_decode(stored.substr(plen), &blob) ||
      blob.size() < NONCE_LEN + TAG_LEN)
    return -EBADMSG;
  std::string key;
  {
    std::scoped_lock lock(mu_);
    int rc = load_key();
    if (rc < 0) return rc;
    key = key_;
  }
  const size_t ct_len = blob.size() - NONCE_LEN - TAG_LEN;
  auto* p = reinterpret_cast<unsigned char*>(blob.data());
  std::string out(ct_len, '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return -ENOMEM;
  int len = 0;
  // Mirrors the steps in protect, except that the stored tag must be set before the final call,
  // which compares it. A different key, context or blob fails there.
  bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, NONCE_LEN, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()), p) == 1 &&
            EVP_DecryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(context.data()),
                              static_cast<int>(context.size())) == 1 &&
            EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len, p + NONCE_LEN,
                              static_cast<int>(ct_len)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, TAG_LEN, p + NONCE_LEN + ct_len) == 1 &&
            EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + len, &len) == 1;
  EVP_CIPHER_CTX_free(ctx);
  OPENSSL_cleanse(key.data(), key.size());
  // Decryption writes output before the tag is checked, so unverified bytes are wiped and *plain
  // stays untouched.
  if (!ok) {
    OPENSSL_cleanse(out.data(), out.size());
    return -EBADMSG;
  }
  *plain = std::move(out);
  return 0;
}

}  // namespace kavro::storage
