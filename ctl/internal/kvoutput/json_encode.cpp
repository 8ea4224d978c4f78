/*
 * Converts protobuf messages to JSON by reflection and renders JSON as text. proto_to_json walks
 * the fields in declared order, and nested messages recurse through single_value and
 * repeated_value, so no message type needs code of its own. Empty fields are left out, and
 * ordered_json keeps the order of insertion. encode_json is a separate step that indents the value
 * and escapes characters with a meaning in HTML or JavaScript.
 */
#include "internal/kvoutput/json_encode.h"

#include <google/protobuf/descriptor.h>

#include <map>

namespace kavroctl::kvoutput {

namespace gp = google::protobuf;
using json = nlohmann::ordered_json;

namespace {

// Standard base64 with padding. Three bytes form a 24-bit number that is cut into four 6-bit table
// indexes: "Man" is 0x4D616E, indexes 19, 22, 5, 46, giving "TWFu".
std::string base64(const std::string& bytes) {
  static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 because size() - 2 would wrap around for inputs shorter than two bytes.
  while (i + 2 < bytes.size()) {
    uint32_t n = (static_cast<uint8_t>(bytes[i]) << 16) | (static_cast<uint8_t>(bytes[i + 1]) << 8) |
                 static_cast<uint8_t>(bytes[i + 2]);
    out += table[(n >> 18) & 63];
    out += table[(n >> 12) & 63];
    out += table[(n >> 6) & 63];
    out += table[n & 63];
    i += 3;
  }
  size_t rest = bytes.size() - i;
  // One byte left fills two symbols, the low four bits being zero: "M" gives "TQ==".
  if (rest == 1) {
    uint32_t n = static_cast<uint8_t>(bytes[i]) << 16;
    out += table[(n >> 18) & 63];
    out += table[(n >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    // Two bytes left fill three symbols: "Ma" gives "TWE=".
    uint32_t n = (static_cast<uint8_t>(bytes[i]) << 16) | (static_cast<uint8_t>(bytes[i + 1]) << 8);
    out += table[(n >> 18) & 63];
    out += table[(n >> 12) & 63];
    out += table[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

// Reads a field that is not repeated. The getter must match the field's C++ type, as protobuf
// aborts on a mismatch. Enums come out as their number, not their name.
json single_value(const gp::Message& m, const gp::FieldDescriptor* f) {
  const gp::Reflection* r = m.GetReflection();
  switch (f->cpp_type()) {
    case gp::FieldDescriptor::CPPTYPE_INT32:
      return r->GetInt32(m, f);
    case gp::FieldDescriptor::CPPTYPE_INT64:
      return r->GetInt64(m, f);
    case gp::FieldDescriptor::CPPTYPE_UINT32:
      return r->GetUInt32(m, f);
    case gp::FieldDescriptor::CPPTYPE_UINT64:
      return r->GetUInt64(m, f);
    case gp::FieldDescriptor::CPPTYPE_DOUBLE:
      return r->GetDouble(m, f);
    case gp::FieldDescriptor::CPPTYPE_FLOAT:
      return r->GetFloat(m, f);
    case gp::FieldDescriptor::CPPTYPE_BOOL:
      return r->GetBool(m, f);
    case gp::FieldDescriptor::CPPTYPE_ENUM:
      return r->GetEnumValue(m, f);
    case gp::FieldDescriptor::CPPTYPE_STRING:
      // Protobuf gives bytes and string the same C++ type, but bytes need not be valid UTF-8 and
      // so cannot go into JSON directly.
      if (f->type() == gp::FieldDescriptor::TYPE_BYTES) return base64(r->GetString(m, f));
      return r->GetString(m, f);
    case gp::FieldDescriptor::CPPTYPE_MESSAGE:
      return proto_to_json(r->GetMessage(m, f));
  }
  return nullptr;
}

// The counterpart of single_value for element i of a repeated field, with i below FieldSize;
// reflection has separate getters for the two kinds.
json repeated_value(const gp::Message& m, const gp::FieldDescriptor* f, int i) {
  const gp::Reflection* r = m.GetReflection();
  switch (f->cpp_type()) {
    case gp::FieldDescriptor::CPPTYPE_INT32:
      return r->GetRepeatedInt32(m, f, i);
    case gp::FieldDescriptor::CPPTYPE_INT64:
      return r->GetRepeatedInt64(m, f, i);
    case gp::FieldDescriptor::CPPTYPE_UINT32:
      return r->GetRepeatedUInt32(m, f, i);
    case gp::FieldDescriptor::CPPTYPE_UINT64:
      return r->GetRepeatedUInt64(m, f, i);
    case gp::FieldDescriptor::CPPTYPE_DOUBLE:
      return r->GetRepeatedDouble(m, f, i);
    case gp::FieldDescriptor::CPPTYPE_FLOAT:
      return r->GetRepeatedFloat(m, f, i);
    case gp::FieldDescriptor::CPPTYPE_BOOL:
      return r->GetRepeatedBool(m, f, i);
    case gp::FieldDescriptor::CPPTYPE_ENUM:
      return r->GetRepeatedEnumValue(m, f, i);
    case gp::FieldDescriptor::CPPTYPE_STRING:
      if (f->type() == gp::FieldDescriptor::TYPE_BYTES) return base64(r->GetRepeatedString(m, f, i));
      return r->GetRepeatedString(m, f, i);
    case gp::FieldDescriptor::CPPTYPE_MESSAGE:
      return proto_to_json(r->GetRepeatedMessage(m, f, i));
  }
  return nullptr;
}

// Decides which scalars proto_to_json drops: false, 0, 0.0 and "". Empty bytes count too, since
// their base64 text is empty. Objects and arrays are not zero here, even when empty.
bool is_zero(const json& v) {
  if (v.is_null()) return true;
  if (v.is_boolean()) return !v.get<bool>();
  // Tested before the signed case because is_number_integer is also true for unsigned values.
  if (v.is_number_unsigned()) return v.get<uint64_t>() == 0;
  if (v.is_number_integer()) return v.get<int64_t>() == 0;
  if (v.is_number_float()) return v.get<double>() == 0.0;
  if (v.is_string()) return v.get<std::string>().empty();
  return false;
}

// JSON object keys must be strings, so the integer key 7 becomes "7".
std::string key_text(const json& key) {
  if (key.is_string()) return key.get<std::string>();
  if (key.is_boolean()) return key.get<bool>() ? "true" : "false";
  return key.dump();
}

}  // namespace

std::string encode_json(const json& value) {
  // Non-ASCII text stays as UTF-8. The replace handler puts U+FFFD in place of invalid bytes; the
  // default handler would throw.
  std::string text = value.dump(4, ' ', false, json::error_handler_t::replace);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (static_cast<uint8_t>(c) == 0xE2 && i + 2 < text.size() && static_cast<uint8_t>(text[i + 1]) == 0x80 &&
               (static_cast<uint8_t>(text[i + 2]) == 0xA8 || static_cast<uint8_t>(text[i + 2]) == 0xA9)) {
      // Line and paragraph separators break JavaScript readers of the record.
      out += static_cast<uint8_t>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      // Skips the other two bytes of the three-byte UTF-8 sequence.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

json proto_to_json(const gp::Message& message) {
  json out = json::object();
  const gp::Descriptor* d = message.GetDescriptor();
  const gp::Reflection* r = message.GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const gp::FieldDescriptor* f = d->field(i);
    // Must come before the repeated test: protobuf also reports a map as repeated, and it would
    // otherwise turn into an array of entries.
    if (f->is_map()) {
      int n = r->FieldSize(message, f);
      if (n == 0) continue;
      // Protobuf does not promise an order for map entries, so sorting keeps the output stable.
      // Keys sort as text, "10" before "2".
      std::map<std::string, json> sorted;
      const gp::FieldDescriptor* kf = f->message_type()->map_key();
      const gp::FieldDescriptor* vf = f->message_type()->map_value();
      for (int k = 0; k < n; ++k) {
        const gp::Message& entry = r->GetRepeatedMessage(message, f, k);
        // Zero values inside a map are kept; only whole fields are dropped.
        sorted[key_text(single_value(entry, kf))] = single_value(entry, vf);
      }
      json obj = json::object();
      for (auto& [k, v] : sorted) obj[k] = v;
      out[f->name()] = obj;
    } else if (f->is_repeated()) {
      int n = r->FieldSize(message, f);
      if (n == 0) continue;
      json arr = json::array();
      // Elements are kept even when zero, so 0, 5 stays [0, 5] and positions hold.
      for (int k = 0; k < n; ++k) arr.push_back(repeated_value(message, f, k));
      out[f->name()] = arr;
    } else if (f->cpp_type() == gp::FieldDescriptor::CPPTYPE_MESSAGE) {
      // Goes by presence, not content: a message that is set but has only zero fields appears as
      // {}.
      if (!r->HasField(message, f)) continue;
      out[f->name()] = proto_to_json(r->GetMessage(message, f));
    } else {
      json v = single_value(message, f);
      // Goes by value, so a scalar set to 0 looks the same as one that was not set.
      if (is_zero(v)) continue;
      out[f->name()] = v;
    }
  }
  return out;
}

}  // namespace kavroctl::kvoutput
