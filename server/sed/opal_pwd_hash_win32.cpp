/*
 * Computes PBKDF2 with HMAC-SHA1 from plain CryptoAPI SHA-1 hashes. derive() reduces the password
 * to two 64-byte pads, then builds each output block from a chain of HMACs XORed together. A
 * CryptoAPI hash takes no more data once its value has been read, so base_ stays empty and the
 * work is done on DupHash copies of it. Once the pads exist, errors travel through rc so that the
 * wipes at the end still run.
 */
#ifdef _WIN32

#include <windows.h>
#include <wincrypt.h>

#include <cstring>
#include <vector>

#include "kavro/byte_order.h"
#include "kavro/sed/opal_pwd_hash.h"

namespace kavro {

namespace {

constexpr DWORD SHA1_BLOCK = 64;
constexpr DWORD MAX_BLOCK = 640;

// Owns the provider, the base hash and every working hash of one derivation.
class Win32Hmac {
 public:
  Win32Hmac() {
    if (!CryptAcquireContextW(&prov_, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT)) {
      prov_ = 0;
      return;
    }
    if (!CryptCreateHash(prov_, CALG_SHA1, 0, 0, &base_)) {
      base_ = 0;
    }
  }
  // The hash goes first because it belongs to the provider.
  ~Win32Hmac() {
    if (base_ != 0) {
      CryptDestroyHash(base_);
    }
    if (prov_ != 0) {
      CryptReleaseContext(prov_, 0);
    }
  }
  Win32Hmac(const Win32Hmac&) = delete;
  Win32Hmac& operator=(const Win32Hmac&) = delete;

  bool ok() const { return prov_ != 0 && base_ != 0; }
  HCRYPTHASH base() const { return base_; }

 private:
  HCRYPTPROV prov_ = 0;
  HCRYPTHASH base_ = 0;
};

// A duplicate of `from`, destroyed with this object.
class DupHash {
 public:
  explicit DupHash(HCRYPTHASH from) {
    if (!CryptDuplicateHash(from, nullptr, 0, &h_)) {
      h_ = 0;
    }
  }
  ~DupHash() {
    if (h_ != 0) {
      CryptDestroyHash(h_);
    }
  }
  DupHash(const DupHash&) = delete;
  DupHash& operator=(const DupHash&) = delete;

  bool ok() const { return h_ != 0; }
  // A zero length succeeds without a call, so a null salt of length 0 is accepted.
  bool add(const BYTE* p, DWORD n) { return n == 0 || CryptHashData(h_, p, n, 0) != 0; }
  bool value(BYTE* out, DWORD size) {
    DWORD n = size;
    return CryptGetHashParam(h_, HP_HASHVAL, out, &n, 0) != 0 && n == size;
  }
  HCRYPTHASH get() const { return h_; }

 private:
  HCRYPTHASH h_ = 0;
};

}  // namespace

int COpalPwdHash_Win32::derive(const uint8_t* password, size_t password_len, uint32_t iterations,
                               const uint8_t* salt, size_t salt_len, uint8_t* out, size_t out_len) {
  Win32Hmac ctx;
  if (!ctx.ok() || iterations == 0 || out == nullptr) {
    return -1;
  }
  if (out_len == 0) {
    return 0;
  }
  if ((password == nullptr && password_len > 0) || (salt == nullptr && salt_len > 0) || password_len > MAXDWORD ||
      salt_len > MAXDWORD) {
    return -1;
  }
  DWORD digest = 0;
  DWORD size_len = sizeof(digest);
  // A digest of 0 would keep done from advancing in the block loop below.
  if (!CryptGetHashParam(ctx.base(), HP_HASHSIZE, reinterpret_cast<BYTE*>(&digest), &size_len, 0) || digest == 0 ||
      digest > MAX_BLOCK) {
    return -1;
  }

  BYTE key[SHA1_BLOCK] = {};
  // HMAC's key rule: 65 bytes or more are replaced by their SHA-1 digest, 64 or fewer are used as
  // they are, and the rest of key stays zero.
  if (password_len > SHA1_BLOCK) {
    DupHash h(ctx.base());
    if (!h.ok() || !h.add(password, static_cast<DWORD>(password_len)) || digest > SHA1_BLOCK ||
        !h.value(key, digest)) {
      return -1;
    }
  } else if (password_len > 0) {
    std::memcpy(key, password, password_len);
  }
  BYTE ipad[SHA1_BLOCK];
  BYTE opad[SHA1_BLOCK];
  for (DWORD i = 0; i < SHA1_BLOCK; ++i) {
    ipad[i] = key[i] ^ 0x36;
    opad[i] = key[i] ^ 0x5C;
  }
  opal_wipe(key, sizeof(key));

  std::vector<BYTE> u(digest);
  std::vector<BYTE> t(digest);
  std::vector<BYTE> inner(digest);
  int rc = 0;

  // Inner pad followed by the salt, hashed once and duplicated for each block.
  DupHash inner_salt(ctx.base());
  if (!inner_salt.ok() || !inner_salt.add(ipad, SHA1_BLOCK) ||
      !inner_salt.add(salt, static_cast<DWORD>(salt_len))) {
    rc = -1;
  }

  // Outer half of the HMAC: hashes opad followed by the inner digest.
  auto outer_of = [&](BYTE* inner_digest, BYTE* result) {
    DupHash o(ctx.base());
    return o.ok() && o.add(opad, SHA1_BLOCK) && o.add(inner_digest, digest) && o.value(result, digest);
  };

  size_t done = 0;
  // With a 20-byte digest and out_len 32, block 1 supplies 20 bytes and block 2 the remaining 12.
  // Block numbers start at 1 and are hashed big-endian, as PBKDF2 demands.
  for (uint32_t block = 1; rc == 0 && done < out_len; ++block) {
    BYTE counter[4];
    put_be32(counter, block);
    {
      DupHash first(inner_salt.get());
      if (!first.ok() || !first.add(counter, 4) || !first.value(inner.data(), digest) ||
          !outer_of(inner.data(), u.data())) {
        rc = -1;
        break;
      }
    }
    t = u;
    // The first HMAC is already in u and t, so iterations - 1 rounds remain; an iteration count of
    // 1 skips the loop.
    for (uint32_t i = 1; i < iterations; ++i) {
      DupHash in(ctx.base());
      if (!in.ok() || !in.add(ipad, SHA1_BLOCK) || !in.add(u.data(), digest) || !in.value(inner.data(), digest) ||
          !outer_of(inner.data(), u.data())) {
        rc = -1;
        break;
      }
      for (DWORD k = 0; k < digest; ++k) {
        t[k] ^= u[k];
      }
    }
    // Blocks finished earlier stay in out on failure, so the caller must not use it.
    if (rc != 0) {
      break;
    }
    size_t take = out_len - done < digest ? out_len - done : digest;
    std::memcpy(out + done, t.data(), take);
    done += take;
  }

  opal_wipe(ipad, sizeof(ipad));
  opal_wipe(opad, sizeof(opad));
  opal_wipe(u.data(), u.size());
  opal_wipe(t.data(), t.size());
  opal_wipe(inner.data(), inner.size());
  return rc;
}

std::unique_ptr<COpalPwdHash> make_opal_pwd_hash() { return std::make_unique<COpalPwdHash_Win32>(); }

}  // namespace kavro

#endif
