// Credential derivation: PBKDF2-HMAC-SHA1 against the published test vectors
// (RFC 6070) and the drive credential of a known key.
#include <gtest/gtest.h>

#include <string>

#include "kavro/sed/opal_pwd_hash.h"
#include "test_bytes.h"

namespace kavro {
namespace {

using testing::Bytes;
using testing::hex;

// Password and salt travel as pointer and size, so zero bytes inside them count. A failed
// derivation is recorded by EXPECT_EQ but does not stop the test: the buffer, zeroed beforehand,
// is still returned for the caller to compare.
Bytes derive(const std::string& password, const std::string& salt, uint32_t iterations, size_t len) {
  auto hasher = make_opal_pwd_hash();
  Bytes out(len, 0);
  EXPECT_EQ(hasher->derive(reinterpret_cast<const uint8_t*>(password.data()), password.size(), iterations,
                           reinterpret_cast<const uint8_t*>(salt.data()), salt.size(), out.data(), out.size()),
            0);
  return out;
}

TEST(OpalPwdHash, Rfc6070Vectors) {
  struct Case {
    // Strings with a stored length, because the last case has a zero byte in the middle: built
    // from the bare literal, its password would end after "pass" instead of holding 9 bytes.
    std::string password, salt;
    uint32_t iterations;
    // SHA-1 yields 20 bytes per PBKDF2 block, so 25 takes one full block and 5 bytes of a second,
    // while 16 cuts the first block short.
    size_t len;
    const char* expected;
  } cases[] = {
      {"password", "salt", 1, 20, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
      {"password", "salt", 2, 20, "ea600e44311f192490414fa62d3027f05da0c066"},
      {"password", "salt", 4096, 20, "4b26e5f19ecd8cad1b1bff6b7839d8b12183b633"},
      {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 25,
       "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
      {std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096, 16, "56fa6aa75548099dcc37d7f03425e0c3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(derive(c.password, c.salt, c.iterations, c.len), hex(c.expected));
  }
}

TEST(OpalPwdHash, RefusedArguments) {
  auto hasher = make_opal_pwd_hash();
  const uint8_t pw[] = {'p'};
  // The 0xEE filling makes a stray write visible. The comparison at the end covers the
  // zero-iteration call as well, since that one is also handed this buffer.
  Bytes out(4, 0xEE);
  EXPECT_EQ(hasher->derive(pw, 1, 0, pw, 1, out.data(), out.size()), -1);
  EXPECT_EQ(hasher->derive(pw, 1, 1, pw, 1, nullptr, 4), -1);
  // Nothing asked for: success, nothing written.
  EXPECT_EQ(hasher->derive(pw, 1, 1, pw, 1, out.data(), 0), 0);
  EXPECT_EQ(out, Bytes(4, 0xEE));
}

TEST(OpalPwdHash, HashPasswordFillsWhatTheVectorHolds) {
  auto hasher = make_opal_pwd_hash();
  const std::vector<uint8_t> pw = {'p', 'a', 's', 's', 'w', 'o', 'r', 'd'};
  const std::vector<uint8_t> salt = {'s', 'a', 'l', 't'};
  // The vector's size is the requested length: the call does not grow it, so a caller has to size
  // the output before deriving.
  std::vector<uint8_t> empty;
  EXPECT_EQ(hasher->hash_password(pw, 1, salt, empty), 0);
  EXPECT_TRUE(empty.empty());
  std::vector<uint8_t> out(20, 0);
  EXPECT_EQ(hasher->hash_password(pw, 1, salt, out), 0);
  EXPECT_EQ(out, hex("0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"));
}

// Each PBKDF2 block depends on its own index and not on the total length. 32 bytes are 20 + 12 and
// 40 are 20 + 20, so the shorter key must match the start of the longer one.
TEST(OpalPwdHash, ThirtyTwoBytesArePrefixOfForty) {
  Bytes b32 = derive("key", "salt", 100, 32);
  Bytes b40 = derive("key", "salt", 100, 40);
  EXPECT_EQ(b32, Bytes(b40.begin(), b40.begin() + 32));
}

TEST(OpalPwdHash, KeyLongerThanABlockIsHashedFirst) {
  // HMAC with a key above 64 bytes is HMAC with the SHA-1 of that key.
  const std::string k65(65, 'b');
  const Bytes sha1 = hex("af8615a17a61c9bc8fec267292a3abde6a482f0b");  // SHA-1 of 65 'b'
  EXPECT_EQ(derive(k65, "salt", 2, 20), derive(std::string(sha1.begin(), sha1.end()), "salt", 2, 20));
  // A key of exactly 64 bytes is used as it is.
  const std::string k64(64, 'a');
  const Bytes sha1_k64 = hex("0098ba824b5c16427bd7a1122a5a442a25ec644d");
  // Guards the boundary: hashing keys from 64 bytes up, instead of from 65, would make these two
  // results equal.
  EXPECT_NE(derive(k64, "salt", 2, 20), derive(std::string(sha1_k64.begin(), sha1_k64.end()), "salt", 2, 20));
}

TEST(OpalCredential, DerivedWithTheFixedSaltAndCount) {
  // Reference values from an independent PBKDF2-HMAC-SHA1 with salt
  // "KavroOpalCredential!" and 75,000 iterations.
  struct Case {
    // The 64 and 65 byte keys sit on either side of the HMAC block limit, so the credential path
    // is checked for both ways of treating a key.
    std::string key;
    const char* expected;
  } cases[] = {
      {"correct horse battery staple", "d8c744c0bca0e6dec5ce6f48edddfe25ff71cc231e269a2faae208aa977f2a4b"},
      {std::string(64, 'a'), "47143c9b40ff9ea3ac39a48c9494272f2466a128aecbd86b2bdd7f06a25cc257"},
      {std::string(65, 'b'), "a555397a0d8023865579ddf3e6025b09ac3aef1b717097db1e197794cd259967"},
  };
  const auto salt = opal_credential_salt();
  EXPECT_EQ(std::string(salt.begin(), salt.end()), "KavroOpalCredential!");
  for (const auto& c : cases) {
    OpalCredential out{};
    ASSERT_EQ(derive_opal_credential(c.key, out), 0);
    EXPECT_EQ(Bytes(out.begin(), out.end()), hex(c.expected));
  }
}

}  // namespace
}  // namespace kavro
