// TCG Storage data-stream tokens: atoms, lists, name-value pairs, the method
// status list and one method call. Command builders assemble them in memory and
// encode them big-endian into a send buffer; response parsers decode them from
// what the drive answered.
//
// Contract:
// - encode(buf, room) writes the whole token or nothing (0) when room is short.
// - decode(data, remaining) returns the bytes consumed, or 0 when nothing was
//   decoded: the data does not start with the token's opening byte, or it is
//   malformed (an atom longer than the 32-byte value area, a control token where
//   an atom belongs, a list/pair/call not closed inside `remaining`, nesting
//   deeper than MAX_NESTING). No decoder reads beyond `remaining` bytes.
// - A list owns its tokens, a name pair owns its value; copies are deep.
// Not thread-safe; tokens belong to the thread that builds one exchange.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace kavro {

// Control tokens of the data stream.
inline constexpr uint8_t TOKEN_START_LIST = 0xF0;
inline constexpr uint8_t TOKEN_END_LIST = 0xF1;
inline constexpr uint8_t TOKEN_START_NAME = 0xF2;
inline constexpr uint8_t TOKEN_END_NAME = 0xF3;
inline constexpr uint8_t TOKEN_CALL = 0xF8;
inline constexpr uint8_t TOKEN_END_OF_DATA = 0xF9;
inline constexpr uint8_t TOKEN_END_OF_SESSION = 0xFA;

// The status code a method status holds until a reply sets it (the standard's FAIL).
inline constexpr int32_t OPAL_STATUS_FAIL = 63;

class COpalData {
 public:
  // Lists and pairs nested deeper than this in a reply are refused; the
  // replies we read nest two levels.
  static constexpr unsigned MAX_NESTING = 16;

  virtual ~COpalData() = default;
  virtual size_t encode(uint8_t* buf, size_t room) const = 0;
  size_t decode(const uint8_t* data, size_t remaining) { return decode_nested(data, remaining, 0); }
  virtual size_t encoded_size() const = 0;
  virtual void clear() = 0;

  // Decoding with the nesting depth of the enclosing tokens; see decode().
  virtual size_t decode_nested(const uint8_t* data, size_t remaining, unsigned depth) = 0;
};

class COpalDataAtom : public COpalData {
 public:
  static constexpr size_t VALUE_SIZE = 32;
  static constexpr uint16_t HEADER_UINT1 = 0x81;
  static constexpr uint16_t HEADER_UINT4 = 0x84;
  static constexpr uint16_t HEADER_UID = 0xA8;
  static constexpr uint16_t HEADER_MEDIUM = 0xD000;

  COpalDataAtom() = default;
  COpalDataAtom(const COpalDataAtom& other) = default;
  COpalDataAtom& operator=(const COpalDataAtom& other) = default;
  explicit COpalDataAtom(const std::array<uint8_t, 8>& uid);
  COpalDataAtom(const uint8_t* bytes, size_t n);
  explicit COpalDataAtom(uint8_t value);
  // Credentials pass through atoms; the value area is wiped when it goes.
  ~COpalDataAtom() override;

  static COpalDataAtom uint4(uint32_t value);

  size_t encode(uint8_t* buf, size_t room) const override;
  size_t decode_nested(const uint8_t* data, size_t remaining, unsigned depth) override;
  size_t encoded_size() const override;
  void clear() override;

  void set_uid(const std::array<uint8_t, 8>& uid);

  uint16_t header() const { return header_; }
  const std::array<uint8_t, VALUE_SIZE>& value() const { return value_; }
  bool empty() const { return header_ == 0; }
  bool is_integer() const { return header_ >= 0x81 && header_ <= 0xA0; }
  bool is_bytes() const { return header_ >= 0xA1; }
  // Value length in bytes (0 for the empty atom).
  size_t length() const;

 private:
  uint16_t header_ = 0;
  std::array<uint8_t, VALUE_SIZE> value_{};
};

class COpalList : public COpalData {
 public:
  COpalList() = default;
  COpalList(const COpalList& other);
  COpalList& operator=(const COpalList& other);
  ~COpalList() override = default;

  size_t encode(uint8_t* buf, size_t room) const override;
  size_t decode_nested(const uint8_t* data, size_t remaining, unsigned depth) override;
  size_t encoded_size() const override;
  void clear() override;

  void append(std::unique_ptr<COpalData> token);
  void append_copy(const COpalData& token);
  void copy_items(std::vector<std::unique_ptr<COpalData>>& out) const;

  const std::vector<std::unique_ptr<COpalData>>& items() const { return items_; }
  size_t size() const { return items_.size(); }

 protected:
  std::vector<std::unique_ptr<COpalData>> items_;
};

class COpalNamePair : public COpalData {
 public:
  COpalNamePair() = default;
  COpalNamePair(const COpalDataAtom& name, const COpalData& value);
  COpalNamePair(const COpalNamePair& other);
  COpalNamePair& operator=(const COpalNamePair& other);
  ~COpalNamePair() override = default;

  size_t encode(uint8_t* buf, size_t room) const override;
  size_t decode_nested(const uint8_t* data, size_t remaining, unsigned depth) override;
  size_t encoded_size() const override;
  void clear() override;

  const COpalDataAtom& name() const { return name_; }
  const COpalData* value() const { return value_.get(); }

 private:
  COpalDataAtom name_;
  std::unique_ptr<COpalData> value_;
};

class COpalMethodStatus : public COpalList {
 public:
  COpalMethodStatus();

  size_t decode_nested(const uint8_t* data, size_t remaining, unsigned depth) override;
  // Back to three zero atoms; the status code is kept.
  void clear() override;

  int32_t status() const { return status_; }
  void set_status(int32_t status) { status_ = status; }

 private:
  int32_t status_ = OPAL_STATUS_FAIL;
};

class COpalCmdPayload : public COpalData {
 public:
  COpalCmdPayload() = default;

  size_t encode(uint8_t* buf, size_t room) const override;
  size_t decode_nested(const uint8_t* data, size_t remaining, unsigned depth) override;
  size_t encoded_size() const override;
  // Empties both UIDs and the arguments; the status list stays.
  void clear() override;

  COpalDataAtom& invoking_uid() { return invoking_uid_; }
  COpalDataAtom& method_uid() { return method_uid_; }
  COpalList& arguments() { return arguments_; }
  const COpalDataAtom& invoking_uid() const { return invoking_uid_; }
  const COpalDataAtom& method_uid() const { return method_uid_; }
  const COpalList& arguments() const { return arguments_; }
  const COpalMethodStatus& method_status() const { return status_; }

 private:
  COpalDataAtom invoking_uid_;
  COpalDataAtom method_uid_;
  COpalList arguments_;
  COpalMethodStatus status_;
};

// Deep copy by dynamic kind: atom -> atom, list (a method status too) -> list,
// name pair -> name pair; anything else -> nullptr.
std::unique_ptr<COpalData> clone_opal_data(const COpalData& token);

}  // namespace kavro
