// Token encoding and decoding, with the byte sequences the TCG data stream uses.
#include <gtest/gtest.h>

#include <vector>

#include "kavro/sed/opal_data.h"
#include "kavro/sed/opal_uid.h"
#include "test_bytes.h"

namespace kavro {
namespace {

using testing::Bytes;
using testing::cat;

// Encodes into a buffer with eight spare bytes and cuts it to the returned length, so a token that
// writes a little more than encoded_size() promises shows up as a longer result.
Bytes encode(const COpalData& token) {
  Bytes out(token.encoded_size() + 8, 0xEE);
  size_t n = token.encode(out.data(), out.size());
  out.resize(n);
  return out;
}

// Gives n rising bytes, so that a swapped or dropped byte changes the comparison; seq(3, 1) is 01
// 02 03.
Bytes seq(size_t n, uint8_t first) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i);
  return b;
}

const Bytes UID_LOCKING_SP = {0x00, 0x00, 0x02, 0x05, 0x00, 0x00, 0x00, 0x02};
const Bytes UID_ADMIN1 = {0x00, 0x00, 0x00, 0x09, 0x00, 0x01, 0x00, 0x01};

// The value comes in by reference and is often a temporary, so callers depend on the pair keeping
// a copy of its own.
std::unique_ptr<COpalData> pair(uint8_t name, const COpalData& value) {
  return std::make_unique<COpalNamePair>(COpalDataAtom(name), value);
}

// One row of the table. It stores a factory instead of a token because the rows build different
// classes derived from COpalData, and each token is made only when its row runs.
struct EncodeCase {
  const char* name;
  std::function<std::unique_ptr<COpalData>()> make;
  Bytes expected;
};

TEST(OpalDataEncode, Table) {
  // The lengths sit on the edges between encodings: 15 is the last that fits the one-byte header
  // A0 + n, 16 needs the two-byte header D0 10, and 32 is the most an atom holds. Some rows
  // capture these by reference, so they have to outlive the table.
  const Bytes b15 = seq(15, 1), b16 = seq(16, 1), b32 = seq(32, 0x40);
  std::vector<EncodeCase> cases = {
      {"empty atom", [] { return std::make_unique<COpalDataAtom>(); }, {}},
      {"list of empty atoms",
       [] {
         auto l = std::make_unique<COpalList>();
         l->append(std::make_unique<COpalDataAtom>());
         l->append(std::make_unique<COpalDataAtom>());
         return l;
       },
       {0xF0, 0xF1}},
      {"uint4 257", [] { return std::make_unique<COpalDataAtom>(COpalDataAtom::uint4(257)); },
       {0x84, 0x00, 0x00, 0x01, 0x01}},
      {"uint1 1 is a tiny atom", [] { return std::make_unique<COpalDataAtom>(uint8_t{1}); }, {0x01}},
      {"uid", [] { return std::make_unique<COpalDataAtom>(opal_uid(OPAL_UID_LOCKING_SP)); },
       cat({{0xA8}, UID_LOCKING_SP})},
      {"15-byte string is short", [&] { return std::make_unique<COpalDataAtom>(b15.data(), b15.size()); },
       cat({{0xAF}, b15})},
      {"16-byte string is medium", [&] { return std::make_unique<COpalDataAtom>(b16.data(), b16.size()); },
       cat({{0xD0, 0x10}, b16})},
      {"32-byte credential", [&] { return std::make_unique<COpalDataAtom>(b32.data(), b32.size()); },
       cat({{0xD0, 0x20}, b32})},
      {"33 bytes leave the atom empty", [] {
         // 33 is one above the value area of 32; the atom is left empty rather than cut.
         Bytes b33(33, 1);
         return std::make_unique<COpalDataAtom>(b33.data(), b33.size());
       },
       {}},
      {"fresh method status", [] { return std::make_unique<COpalMethodStatus>(); }, {0xF0, 0x00, 0x00, 0x00, 0xF1}},
      {"fresh payload", [] { return std::make_unique<COpalCmdPayload>(); },
       {0xF8, 0xF0, 0xF1, 0xF9, 0xF0, 0x00, 0x00, 0x00, 0xF1}},
      {"name pair", [] { return pair(3, COpalDataAtom(opal_uid(OPAL_UID_ADMIN1))); },
       cat({{0xF2, 0x03, 0xA8}, UID_ADMIN1, {0xF3}})},
      {"nested values list",
       [] {
         // cols is destroyed when the lambda returns, before the token is encoded, so this row
         // also depends on the pair having its own copy.
         COpalList cols;
         cols.append(pair(7, COpalDataAtom(uint8_t{0})));
         cols.append(pair(8, COpalDataAtom(uint8_t{0})));
         auto l = std::make_unique<COpalList>();
         l->append(pair(1, cols));
         return l;
       },
       {0xF0, 0xF2, 0x01, 0xF0, 0xF2, 0x07, 0x00, 0xF3, 0xF2, 0x08, 0x00, 0xF3, 0xF1, 0xF3, 0xF1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto token = c.make();
    EXPECT_EQ(encode(*token), c.expected);
    // The tests size their buffers by encoded_size(), so it has to agree with what encode()
    // writes.
    EXPECT_EQ(token->encoded_size(), c.expected.size());
  }
}

TEST(OpalDataEncode, RoomOneByteShortWritesNothing) {
  COpalList list;
  list.append(std::make_unique<COpalDataAtom>(COpalDataAtom::uint4(257)));
  list.append(std::make_unique<COpalDataAtom>(opal_uid(OPAL_UID_ADMIN1)));
  // The list needs 1 + 5 + 9 + 1 = 16 bytes and gets 15. The first atom alone would fit, so an
  // untouched buffer proves that the room is checked before anything is written.
  Bytes buf(list.encoded_size() - 1, 0xEE);
  EXPECT_EQ(list.encode(buf.data(), buf.size()), 0u);
  EXPECT_EQ(buf, Bytes(buf.size(), 0xEE));

  COpalDataAtom atom = COpalDataAtom::uint4(7);
  Bytes small(4, 0xEE);
  EXPECT_EQ(atom.encode(small.data(), small.size()), 0u);
  EXPECT_EQ(small, Bytes(4, 0xEE));
}

TEST(OpalDataEncode, PayloadGoldenFrame) {
  // The unlock payload: a Set of ReadLocked/WriteLocked false on the global range.
  COpalCmdPayload payload;
  payload.invoking_uid().set_uid(opal_uid(OPAL_UID_LOCKING_GLOBAL_RANGE));
  payload.method_uid().set_uid(opal_method(OPAL_METHOD_SET));
  COpalList cols;
  cols.append(pair(7, COpalDataAtom(uint8_t{0})));
  cols.append(pair(8, COpalDataAtom(uint8_t{0})));
  payload.arguments().append(pair(1, cols));
  // F8 and two UIDs of nine bytes each, 15 for the argument list, 1 for F9 and 5 for the status
  // list: 1 + 18 + 15 + 1 + 5 = 40.
  const Bytes expected = {0xF8, 0xA8, 0x00, 0x00, 0x08, 0x02, 0x00, 0x00, 0x00, 0x01, 0xA8, 0x00, 0x00, 0x00,
                          0x06, 0x00, 0x00, 0x00, 0x17, 0xF0, 0xF2, 0x01, 0xF0, 0xF2, 0x07, 0x00, 0xF3, 0xF2,
                          0x08, 0x00, 0xF3, 0xF1, 0xF3, 0xF1, 0xF9, 0xF0, 0x00, 0x00, 0x00, 0xF1};
  EXPECT_EQ(encode(payload), expected);
  EXPECT_EQ(payload.encoded_size(), 40u);

  // And it reads back to the same tokens.
  COpalCmdPayload back;
  EXPECT_EQ(back.decode(expected.data(), expected.size()), expected.size());
  EXPECT_EQ(encode(back), expected);
  EXPECT_EQ(back.method_status().status(), 0);
}

TEST(OpalDataDecode, Atoms) {
  // The header column is the form the atom keeps, which is not always the one read: the tiny atom
  // 05 is held as 81, and the long atom E0 00 00 02 as the medium D002. Integers are turned round
  // in memory, while byte strings keep their wire order.
  struct Case {
    Bytes in;
    size_t consumed;
    uint16_t header;
    Bytes value;  // value area prefix
  } cases[] = {
      {{0x05}, 1, 0x81, {0x05}},
      {{0x80}, 1, 0x81, {0x80}},
      {{0x82, 0x01, 0x02}, 3, 0x82, {0x02, 0x01}},  // held least-significant first
      {{0x84, 0x00, 0x00, 0x10, 0x01, 0xFF}, 5, 0x84, {0x01, 0x10, 0x00, 0x00}},
      {cat({{0xA8}, UID_ADMIN1}), 9, 0xA8, UID_ADMIN1},
      {{0xD0, 0x02, 0xAB, 0xCD}, 4, 0xD002, {0xAB, 0xCD}},
      {{0xE0, 0x00, 0x00, 0x02, 0x11, 0x22}, 6, 0xD002, {0x11, 0x22}},  // a long atom of two bytes
      {{0xD0, 0x00}, 2, 0, {}},                                          // empty byte string
  };
  for (const auto& c : cases) {
    COpalDataAtom atom;
    EXPECT_EQ(atom.decode(c.in.data(), c.in.size()), c.consumed);
    EXPECT_EQ(atom.header(), c.header);
    EXPECT_TRUE(std::equal(c.value.begin(), c.value.end(), atom.value().begin()));
  }
}

TEST(OpalDataDecode, IntegerOfSixteenBytesKeepsHeaderWithoutValue) {
  Bytes in(17, 0x11);
  in[0] = 0x90;
  COpalDataAtom atom;
  EXPECT_EQ(atom.decode(in.data(), in.size()), 17u);
  // All 17 bytes are consumed, so decoding can go on behind the atom, but the value stays zero.
  // The header is what a caller has left to tell this from a real zero.
  EXPECT_EQ(atom.header(), 0x90);
  EXPECT_EQ(atom.value()[0], 0);
}

TEST(OpalDataDecode, MethodStatus) {
  const Bytes ok = {0xF0, 0x00, 0x00, 0x00, 0xF1};
  COpalMethodStatus status;
  // A status that has not been decoded reads as failed, although its encoding is three zeros; a
  // missing reply therefore cannot pass for success.
  EXPECT_EQ(status.status(), OPAL_STATUS_FAIL);
  EXPECT_EQ(status.decode(ok.data(), ok.size()), 5u);
  EXPECT_EQ(status.size(), 3u);
  EXPECT_EQ(status.status(), 0);

  // Only the first of the three numbers is the status: 0C gives 12.
  const Bytes twelve = {0xF0, 0x0C, 0x00, 0x00, 0xF1};
  COpalMethodStatus s12;
  EXPECT_EQ(s12.decode(twelve.data(), twelve.size()), 5u);
  EXPECT_EQ(s12.status(), 12);
}

TEST(OpalDataDecode, WrongOpeningTokenConsumesNothing) {
  // Zero consumed tells the caller that no token of the wanted kind starts here.
  const Bytes in = {0x01, 0xF0, 0xF1};
  COpalList list;
  COpalNamePair pair;
  COpalCmdPayload payload;
  EXPECT_EQ(list.decode(in.data(), in.size()), 0u);
  EXPECT_EQ(pair.decode(in.data(), in.size()), 0u);
  EXPECT_EQ(payload.decode(in.data(), in.size()), 0u);
}

TEST(OpalDataDecode, NamePairLaterNameReplacesEarlier) {
  // Name 1 with value 5 is followed by name 2 with value 6 inside the same pair; the last ones
  // win.
  const Bytes in = {0xF2, 0x01, 0x05, 0x02, 0x06, 0xF3};
  COpalNamePair pair;
  EXPECT_EQ(pair.decode(in.data(), in.size()), in.size());
  EXPECT_EQ(pair.name().value()[0], 2);
  auto value = dynamic_cast<const COpalDataAtom*>(pair.value());
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(value->value()[0], 6);
}

TEST(OpalDataDecode, ListCopiesAreDeep) {
  const Bytes in = {0xF0, 0x01, 0xF2, 0x03, 0xF0, 0x07, 0xF1, 0xF3, 0xF1};
  COpalList list;
  ASSERT_EQ(list.decode(in.data(), in.size()), in.size());
  COpalList copy(list);
  // Clearing the original would empty the copy too if they shared elements. The nested pair and
  // list make the copy go down more than one level.
  list.clear();
  EXPECT_EQ(encode(copy), in);

  COpalMethodStatus status;
  auto clone = clone_opal_data(status);
  ASSERT_NE(clone, nullptr);
  // The clone of a status is a plain list with the same bytes; code that needs status() has to
  // keep the original type.
  EXPECT_NE(dynamic_cast<COpalList*>(clone.get()), nullptr);
  EXPECT_EQ(dynamic_cast<COpalMethodStatus*>(clone.get()), nullptr);
  EXPECT_EQ(encode(*clone), (Bytes{0xF0, 0x00, 0x00, 0x00, 0xF1}));
}

// Replies come from the drive: every one of these must be refused without a
// read outside the given bytes.
TEST(OpalDataDecode, MalformedTokensAreRefused) {
  // 40 nested lists, correctly closed, so depth is the only reason to refuse them.
  Bytes deep;
  for (int i = 0; i < 40; ++i) deep.push_back(0xF0);
  for (int i = 0; i < 40; ++i) deep.push_back(0xF1);
  struct Case {
    const char* name;
    Bytes in;
  } cases[] = {
      {"short string cut", {0xF0, 0xA5, 0x01, 0x02}},
      {"integer cut", {0xF0, 0x84, 0x00, 0x00}},
      {"short string longer than the value area", cat({{0xF0, 0xC5}, Bytes(37, 1), {0xF1}})},
      {"medium atom longer than the value area", cat({{0xF0, 0xD0, 0x21}, Bytes(33, 1), {0xF1}})},
      {"medium atom with 11-bit length", cat({{0xF0, 0xD1, 0x00}, Bytes(40, 1), {0xF1}})},
      {"medium atom cut", cat({{0xF0, 0xD0, 0x10}, Bytes(5, 1)})},
      {"medium header cut", {0xF0, 0xD0}},
      {"long header cut", {0xF0, 0xE0, 0x00, 0x00}},
      {"long atom longer than the value area", cat({{0xF0, 0xE0, 0x00, 0x00, 0x40}, Bytes(64, 1), {0xF1}})},
      {"reserved token", {0xF0, 0xE5, 0xF1}},
      {"control token inside a list", {0xF0, 0xF9, 0xF1}},
      {"list never closed", {0xF0, 0x01, 0x02}},
      {"nested list never closed", {0xF0, 0xF0, 0x01, 0xF1}},
      {"nesting too deep", deep},
      {"pair never closed", {0xF0, 0xF2, 0x01, 0x02}},
      {"pair without a value", {0xF0, 0xF2, 0x01, 0xF3, 0xF1}},
      {"pair with a list as name", {0xF0, 0xF2, 0xF0, 0xF1, 0x01, 0xF3, 0xF1}},
      {"only the opening token", {0xF0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An exact-size heap copy lets a sanitizer see any read past the end.
    auto data = std::make_unique<uint8_t[]>(c.in.size());
    std::copy(c.in.begin(), c.in.end(), data.get());
    COpalList list;
    EXPECT_EQ(list.decode(data.get(), c.in.size()), 0u);
    // A refused list must be empty as well, so that elements read before the error cannot be taken
    // for a result.
    EXPECT_EQ(list.size(), 0u);
  }
}

TEST(OpalDataDecode, MalformedPayloadsAreRefused) {
  // These are 30 bytes, so the loop below tries 29 truncations; the longest lacks only the closing
  // F1 of the status list.
  const Bytes good = {0xF8, 0xA8, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xA8, 0, 0, 0, 0, 0, 0, 0xFF, 0x03,
                      0xF0, 0x82, 0x01, 0x01, 0xF1, 0xF9, 0xF0, 0x00, 0x00, 0x00, 0xF1};
  COpalCmdPayload ok;
  ASSERT_EQ(ok.decode(good.data(), good.size()), good.size());
  EXPECT_EQ(ok.method_status().status(), 0);
  // Every truncation of a good call is refused and leaves the status failed.
  for (size_t n = 1; n < good.size(); ++n) {
    SCOPED_TRACE(n);
    auto data = std::make_unique<uint8_t[]>(n);
    std::copy(good.begin(), good.begin() + static_cast<long>(n), data.get());
    COpalCmdPayload payload;
    EXPECT_EQ(payload.decode(data.get(), n), 0u);
    EXPECT_EQ(payload.method_status().status(), OPAL_STATUS_FAIL);
  }
}

}  // namespace
}  // namespace kavro
