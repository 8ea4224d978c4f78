/*
 * Encodes and decodes the token tree of a TCG data stream, in which lists, pairs and calls hold
 * further tokens and atoms are the leaves. When encoding, a container checks the room for its
 * whole encoded_size() and then writes its children between its control tokens, so a change to
 * encode() needs the matching change in encoded_size(). When decoding, lists and pairs pick each
 * nested type by its first byte, and the depth handed down bounds the recursion. A child that
 * returns 0 makes its container drop what it had read and return 0 as well.
 */
#include "kavro/sed/opal_data.h"

#include <algorithm>
#include <cstring>

namespace kavro {

namespace {

// Decodes the token that starts at data[0] by its first byte and appends it.
size_t decode_any(const uint8_t* data, size_t remaining, unsigned depth, std::unique_ptr<COpalData>& out) {
  // The caller guarantees at least one byte, since data[0] is read unchecked. Any byte that opens
  // neither a list nor a pair goes to the atom decoder, which refuses control tokens, and `out` is
  // set on success only.
  std::unique_ptr<COpalData> token;
  if (data[0] == TOKEN_START_LIST) {
    token = std::make_unique<COpalList>();
  } else if (data[0] == TOKEN_START_NAME) {
    token = std::make_unique<COpalNamePair>();
  } else {
    token = std::make_unique<COpalDataAtom>();
  }
  size_t n = token->decode_nested(data, remaining, depth);
  if (n == 0) {
    return 0;
  }
  out = std::move(token);
  return n;
}

// The integer widths whose value is stored least significant byte first and reversed again by
// encode().
bool is_wide_integer(uint16_t header) { return header == 0x82 || header == 0x84 || header == 0x88; }

}  // namespace

// ---- COpalDataAtom ----

COpalDataAtom::COpalDataAtom(const std::array<uint8_t, 8>& uid) { set_uid(uid); }

COpalDataAtom::COpalDataAtom(const uint8_t* bytes, size_t n) {
  // Bytes that do not fit leave the atom empty instead of cut short.
  if (bytes == nullptr || n == 0 || n > VALUE_SIZE) {
    return;
  }
  // Up to 15 bytes fit a one-byte header, longer values take the two-byte form: a UID of 8 bytes
  // gets 0xA8, a credential of 32 bytes 0xD020.
  header_ = static_cast<uint16_t>(n < 16 ? 0xA0 + n : HEADER_MEDIUM + n);
  std::memcpy(value_.data(), bytes, n);
}

COpalDataAtom::COpalDataAtom(uint8_t value) : header_(HEADER_UINT1) { value_[0] = value; }

// Copies have their own value area, so each atom wipes only its own.
COpalDataAtom::~COpalDataAtom() {
  // Not optimised away: the write goes through a volatile pointer.
  volatile uint8_t* p = value_.data();
  for (size_t i = 0; i < VALUE_SIZE; ++i) {
    p[i] = 0;
  }
}

// Stored least significant byte first: 257 becomes 01 01 00 00 and is encoded as 84 00 00 01 01.
COpalDataAtom COpalDataAtom::uint4(uint32_t value) {
  COpalDataAtom atom;
  atom.header_ = HEADER_UINT4;
  for (int i = 0; i < 4; ++i) {
    atom.value_[i] = static_cast<uint8_t>(value >> (8 * i));
  }
  return atom;
}

void COpalDataAtom::set_uid(const std::array<uint8_t, 8>& uid) {
  // Zeroes the whole area first, so no tail of a longer earlier value stays behind the 8 UID
  // bytes.
  clear();
  header_ = HEADER_UID;
  std::memcpy(value_.data(), uid.data(), uid.size());
}

void COpalDataAtom::clear() {
  header_ = 0;
  value_.fill(0);
}

size_t COpalDataAtom::length() const {
  // The tests run from the highest range down because each later one would also match the headers
  // above it: 0xD020 gives 32, 0xA8 gives 8, 0x84 gives 4.
  if (header_ > HEADER_MEDIUM) {
    return header_ - HEADER_MEDIUM;
  }
  if (header_ >= 0xA1) {
    return header_ - 0xA0;
  }
  if (header_ >= 0x81) {
    return header_ - 0x80;
  }
  return 0;
}

size_t COpalDataAtom::encoded_size() const {
  if (header_ > HEADER_MEDIUM) {
    return length() + 2;
  }
  // These headers stay in memory only; encode() writes just the value byte.
  if (header_ == 0x81 || header_ == 0xA1) {
    return 1;
  }
  if (header_ >= 0x81) {
    return length() + 1;
  }
  return 0;
}

size_t COpalDataAtom::encode(uint8_t* buf, size_t room) const {
  // An empty atom takes no bytes in the stream, so 0 here is not a sign of short room.
  if (header_ == 0) {
    return 0;
  }
  size_t len = length();
  size_t size = encoded_size();
  // Only lengths the value area holds are ever written.
  if (buf == nullptr || room < size || len > VALUE_SIZE) {
    return 0;
  }
  if (header_ == 0x81 || header_ == 0xA1) {
    buf[0] = value_[0];
    return 1;
  }
  size_t pos = 0;
  if (header_ > HEADER_MEDIUM) {
    buf[pos++] = static_cast<uint8_t>(header_ >> 8);
    buf[pos++] = static_cast<uint8_t>(header_ & 0xFF);
  } else {
    buf[pos++] = static_cast<uint8_t>(header_ & 0xFF);
  }
  if (is_wide_integer(header_)) {
    for (size_t i = 0; i < len; ++i) {
      buf[pos++] = value_[len - 1 - i];
    }
  } else {
    std::memcpy(buf + pos, value_.data(), len);
    pos += len;
  }
  return pos;
}

size_t COpalDataAtom::decode_nested(const uint8_t* data, size_t remaining, unsigned /*depth*/) {
  // Clearing up front means that a refused atom ends up empty and never keeps its previous value.
  clear();
  if (data == nullptr || remaining == 0) {
    return 0;
  }
  const uint8_t t = data[0];
  // The byte is its own value: 05 decodes to a 1-byte integer 5 and consumes one byte.
  if (t <= 0x80) {
    header_ = HEADER_UINT1;
    value_[0] = t;
    return 1;
  }
  if (t <= 0xA0) {
    size_t len = t - 0x80u;
    if (remaining < len + 1) {
      return 0;
    }
    header_ = t;
    // Reverses the big-endian bytes, so 84 00 00 01 01 is stored as 01 01 00 00. A wider integer
    // is still consumed and keeps its header, but its value stays zero.
    if (len <= 10) {
      for (size_t i = 0; i < len; ++i) {
        value_[i] = data[len - i];
      }
    }
    return len + 1;
  }
  if (t <= 0xCF) {
    size_t len = t - 0xA0u;
    // The one-byte header can announce up to 47 bytes, more than the value area holds, so both
    // limits are needed before the copy.
    if (len > VALUE_SIZE || remaining < len + 1) {
      return 0;
    }
    header_ = t;
    std::memcpy(value_.data(), data + 1, len);
    return len + 1;
  }
  size_t head = 0;
  size_t len = 0;
  if (t <= 0xDF) {
    // Medium atom: an 11-bit length over the two header bytes.
    if (remaining < 2) {
      return 0;
    }
    head = 2;
    len = (static_cast<size_t>(t & 0x07) << 8) | data[1];
  } else if (t <= 0xE3) {
    // Long atom: a 24-bit length behind the first byte.
    if (remaining < 4) {
      return 0;
    }
    head = 4;
    len = (static_cast<size_t>(data[1]) << 16) | (static_cast<size_t>(data[2]) << 8) | data[3];
  } else {
    // Reserved values and control tokens are not atoms.
    return 0;
  }
  // `remaining` is known to be at least `head` here, so the subtraction cannot wrap, whereas head
  // + len is never compared.
  if (len > VALUE_SIZE || remaining - head < len) {
    return 0;
  }
  // A long atom is kept under the medium header, so E2 00 00 20 comes back out as D0 20. With
  // length 0 the header bytes are consumed and the atom stays empty.
  if (len > 0) {
    header_ = static_cast<uint16_t>(HEADER_MEDIUM + len);
    std::memcpy(value_.data(), data + head, len);
  }
  return head + len;
}

// ---- COpalList ----

COpalList::COpalList(const COpalList& other) : COpalData() { other.copy_items(items_); }

COpalList& COpalList::operator=(const COpalList& other) {
  if (this != &other) {
    // Copying before replacing keeps the source alive even when it is nested inside this list, and
    // leaves the items as they were if a copy throws.
    std::vector<std::unique_ptr<COpalData>> copy;
    other.copy_items(copy);
    items_ = std::move(copy);
  }
  return *this;
}

void COpalList::append(std::unique_ptr<COpalData> token) {
  if (token) {
    items_.push_back(std::move(token));
  }
}

void COpalList::append_copy(const COpalData& token) { append(clone_opal_data(token)); }

// Adds to whatever `out` already holds, and skips tokens that cannot be cloned.
void COpalList::copy_items(std::vector<std::unique_ptr<COpalData>>& out) const {
  for (const auto& item : items_) {
    auto copy = clone_opal_data(*item);
    if (copy) {
      out.push_back(std::move(copy));
    }
  }
}

void COpalList::clear() { items_.clear(); }

size_t COpalList::encoded_size() const {
  // The start and end tokens; an empty list is F0 F1.
  size_t size = 2;
  for (const auto& item : items_) {
    size += item->encoded_size();
  }
  return size;
}

size_t COpalList::encode(uint8_t* buf, size_t room) const {
  size_t size = encoded_size();
  if (buf == nullptr || room < size) {
    return 0;
  }
  size_t pos = 0;
  buf[pos++] = TOKEN_START_LIST;
  for (const auto& item : items_) {
    pos += item->encode(buf + pos, room - pos);
  }
  buf[pos++] = TOKEN_END_LIST;
  return pos;
}

size_t COpalList::decode_nested(const uint8_t* data, size_t remaining, unsigned depth) {
  // Refusing here leaves the earlier items in place, unlike a failure further down. The outermost
  // list has depth 0, so depths 0 to 15 are accepted.
  if (data == nullptr || remaining == 0 || data[0] != TOKEN_START_LIST || depth >= MAX_NESTING) {
    return 0;
  }
  items_.clear();
  size_t pos = 1;
  while (pos < remaining) {
    if (data[pos] == TOKEN_END_LIST) {
      return pos + 1;
    }
    std::unique_ptr<COpalData> token;
    size_t n = decode_any(data + pos, remaining - pos, depth + 1, token);
    if (n == 0) {
      items_.clear();
      return 0;
    }
    // n is at least 1 here, so each pass moves forward and the loop ends.
    items_.push_back(std::move(token));
    pos += n;
  }
  // Not closed inside the data.
  items_.clear();
  return 0;
}

// ---- COpalNamePair ----

COpalNamePair::COpalNamePair(const COpalDataAtom& name, const COpalData& value)
    : name_(name), value_(clone_opal_data(value)) {}

COpalNamePair::COpalNamePair(const COpalNamePair& other)
    : COpalData(), name_(other.name_), value_(other.value_ ? clone_opal_data(*other.value_) : nullptr) {}

COpalNamePair& COpalNamePair::operator=(const COpalNamePair& other) {
  if (this != &other) {
    name_ = other.name_;
    // The clone is finished before the old value is released, so `other` may sit inside that
    // value.
    value_ = other.value_ ? clone_opal_data(*other.value_) : nullptr;
  }
  return *this;
}

void COpalNamePair::clear() {
  value_.reset();
  name_.clear();
}

size_t COpalNamePair::encoded_size() const {
  return 2 + name_.encoded_size() + (value_ ? value_->encoded_size() : 0);
}

size_t COpalNamePair::encode(uint8_t* buf, size_t room) const {
  size_t size = encoded_size();
  if (buf == nullptr || room < size) {
    return 0;
  }
  size_t pos = 0;
  // Without a name the value is written bare, with no F2 and F3 around it.
  if (name_.empty()) {
    return value_ ? value_->encode(buf, room) : 0;
  }
  buf[pos++] = TOKEN_START_NAME;
  pos += name_.encode(buf + pos, room - pos);
  if (value_) {
    pos += value_->encode(buf + pos, room - pos);
  }
  buf[pos++] = TOKEN_END_NAME;
  return pos;
}

size_t COpalNamePair::decode_nested(const uint8_t* data, size_t remaining, unsigned depth) {
  if (data == nullptr || remaining == 0 || data[0] != TOKEN_START_NAME || depth >= MAX_NESTING) {
    return 0;
  }
  clear();
  size_t pos = 1;
  // F2 F3 is accepted as an empty pair. If several names and values stand between the two tokens,
  // the last ones remain. A name with no value fails, because decode_any() refuses the F3 it then
  // meets.
  while (pos < remaining) {
    if (data[pos] == TOKEN_END_NAME) {
      return pos + 1;
    }
    size_t n = name_.decode_nested(data + pos, remaining - pos, depth + 1);
    if (n == 0) {
      break;
    }
    pos += n;
    if (pos >= remaining) {
      break;
    }
    std::unique_ptr<COpalData> value;
    n = decode_any(data + pos, remaining - pos, depth + 1, value);
    if (n == 0) {
      break;
    }
    value_ = std::move(value);
    pos += n;
  }
  // Malformed, or not closed inside the data.
  clear();
  return 0;
}

// ---- COpalMethodStatus ----

COpalMethodStatus::COpalMethodStatus() { clear(); }

// The three zero atoms make an outgoing call end in F0 00 00 00 F1.
void COpalMethodStatus::clear() {
  COpalList::clear();
  for (int i = 0; i < 3; ++i) {
    items_.push_back(std::make_unique<COpalDataAtom>(static_cast<uint8_t>(0)));
  }
}

size_t COpalMethodStatus::decode_nested(const uint8_t* data, size_t remaining, unsigned depth) {
  // The base decoder leaves its items alone when the opening byte is wrong, so old ones are
  // dropped here. On failure the list stays empty and status_ keeps its former code.
  COpalList::clear();
  size_t n = COpalList::decode_nested(data, remaining, depth);
  if (n == 0) {
    return 0;
  }
  // A decoded list holds at least its two tokens, so data[1] is inside it.
  status_ = data[1];
  return n;
}

// ---- COpalCmdPayload ----

void COpalCmdPayload::clear() {
  invoking_uid_.clear();
  method_uid_.clear();
  arguments_.clear();
}

size_t COpalCmdPayload::encoded_size() const {
  // The 2 stands for the call and end-of-data tokens. A cleared call is 9 bytes: 2, no UID bytes,
  // 2 for the empty list and 5 for the status list.
  return 2 + invoking_uid_.encoded_size() + method_uid_.encoded_size() + arguments_.encoded_size() +
         status_.encoded_size();
}

size_t COpalCmdPayload::encode(uint8_t* buf, size_t room) const {
  size_t size = encoded_size();
  if (buf == nullptr || room < size) {
    return 0;
  }
  size_t pos = 0;
  buf[pos++] = TOKEN_CALL;
  pos += invoking_uid_.encode(buf + pos, room - pos);
  pos += method_uid_.encode(buf + pos, room - pos);
  pos += arguments_.encode(buf + pos, room - pos);
  buf[pos++] = TOKEN_END_OF_DATA;
  pos += status_.encode(buf + pos, room - pos);
  return pos;
}

size_t COpalCmdPayload::decode_nested(const uint8_t* data, size_t remaining, unsigned depth) {
  if (data == nullptr || remaining == 0 || data[0] != TOKEN_CALL) {
    return 0;
  }
  clear();
  size_t pos = 1;
  // The parts are decoded in stream order, each starting where the one before it ended.
  for (COpalData* part : {static_cast<COpalData*>(&invoking_uid_), static_cast<COpalData*>(&method_uid_),
                          static_cast<COpalData*>(&arguments_)}) {
    size_t n = pos < remaining ? part->decode_nested(data + pos, remaining - pos, depth + 1) : 0;
    if (n == 0) {
      clear();
      return 0;
    }
    pos += n;
  }
  // The end-of-data position, whatever it holds.
  pos += 1;
  // The status list is required: a call that stops after its arguments is refused, and clear()
  // then drops the parts already decoded while the status code keeps its former value.
  size_t n = pos < remaining ? status_.decode_nested(data + pos, remaining - pos, depth + 1) : 0;
  if (n == 0) {
    clear();
    return 0;
  }
  return pos + n;
}

// ---- clone ----

std::unique_ptr<COpalData> clone_opal_data(const COpalData& token) {
  // Copying a list or pair calls back into this function for each nested token, which is what
  // makes the copy deep.
  if (auto atom = dynamic_cast<const COpalDataAtom*>(&token)) {
    return std::make_unique<COpalDataAtom>(*atom);
  }
  if (auto list = dynamic_cast<const COpalList*>(&token)) {
    // A method status comes back as a plain list of the same tokens.
    return std::make_unique<COpalList>(*list);
  }
  if (auto pair = dynamic_cast<const COpalNamePair*>(&token)) {
    return std::make_unique<COpalNamePair>(*pair);
  }
  // A method call ends up here; append() ignores the null, and a pair built from it has no value.
  return nullptr;
}

}  // namespace kavro
