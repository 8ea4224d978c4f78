#include "kavro/gpu/printf_ring.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "printf_record.h"

namespace {

constexpr std::string_view CONVERSIONS = "%cdiouxXeEfgGaAnps";
constexpr std::string_view INT_CONVERSIONS = "cdiouxXp";
constexpr std::string_view FLOAT_CONVERSIONS = "aAeEfgG";

uint32_t read_u32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

constexpr unsigned MAX_FIELD = PRINTF_RECORD_BYTES;  // no width or precision beyond a record

// Whether the C formatter may be given this conversion: flags, a width and a
// precision of plain digits, length modifiers and the conversion character,
// nothing else. A '*' would make it read a width from arguments that are not
// there, a '$' an argument by position, so such a conversion (like any the
// GPU program cannot have written) is copied as it stands.
bool formatter_safe(std::string_view spec) {
  size_t i = 1;  // past the '%'
  while (i < spec.size() && std::string_view("-+ #0").find(spec[i]) != std::string_view::npos) ++i;
  auto number = [&](unsigned& value) {
    value = 0;
    size_t digits = 0;
    while (i < spec.size() && spec[i] >= '0' && spec[i] <= '9') {
      value = value * 10 + static_cast<unsigned>(spec[i] - '0');
      if (++digits > 3) return false;
      ++i;
    }
    return value <= MAX_FIELD;
  };
  unsigned width, precision;
  if (!number(width)) return false;
  if (i < spec.size() && spec[i] == '.') {
    ++i;
    if (!number(precision)) return false;
  }
  while (i + 1 < spec.size() && std::string_view("hlLqjzt").find(spec[i]) != std::string_view::npos) ++i;
  return i + 1 == spec.size();
}

// The conversion's printf spec without length modifiers, ended by `conv`.
std::string plain_spec(std::string_view spec, bool& wide) {
  std::string out;
  wide = false;
  for (char c : spec) {
    if (c == 'l' || c == 'j' || c == 'z' || c == 't' || c == 'q') {
      wide = true;
      continue;
    }
    if (c == 'h' || c == 'L') continue;
    out += c;
  }
  return out;
}

}  // namespace

PrintfRecord format_printf_record(const uint8_t* rec, std::string& out) {
  out.clear();
  PrintfRecordHead head;
  std::memcpy(&head, rec, sizeof(head));
  if (head.magic != PRINTF_RECORD_MAGIC) return PrintfRecord::end;
  if (head.fmt_offset == 0) {
    out = "Printf buffer overflow";
    return PrintfRecord::overflow;
  }
  if (head.fmt_offset >= PRINTF_RECORD_BYTES || head.fmt_offset + PRINTF_HEAD_BYTES >= PRINTF_RECORD_BYTES)
    return PrintfRecord::end;
  const char* text = reinterpret_cast<const char*>(rec + head.fmt_offset + PRINTF_HEAD_BYTES);
  const size_t room = PRINTF_RECORD_BYTES - head.fmt_offset - PRINTF_HEAD_BYTES;
  const size_t text_len = strnlen(text, room);
  if (text_len == room) return PrintfRecord::end;  // unterminated format: corrupt
  std::string_view fmt(text, text_len);

  uint32_t slot = PRINTF_HEAD_BYTES;
  size_t pos = 0;
  std::string result;
  while (pos < fmt.size()) {
    size_t pct = fmt.find('%', pos);
    if (pct == std::string_view::npos) {
      result.append(fmt.substr(pos));
      break;
    }
    result.append(fmt.substr(pos, pct - pos));
    size_t conv = fmt.find_first_of(CONVERSIONS, pct + 1);
    if (conv == std::string_view::npos) {  // a trailing lone '%': copy it as it is
      result.append(fmt.substr(pct));
      break;
    }
    const std::string_view spec = fmt.substr(pct, conv - pct + 1);
    const char c = fmt[conv];
    pos = conv + 1;
    if (c == '%') {  // takes a slot like every conversion, but reads nothing
      result += '%';
      slot += PRINTF_SLOT_BYTES;
      continue;
    }
    const bool safe = formatter_safe(spec);
    // Every conversion, "%%" included, takes the next argument slot; the slot
    // must lie inside the record before the format slot.
    if (slot + PRINTF_SLOT_BYTES > head.fmt_offset) return PrintfRecord::end;
    const uint8_t* arg = rec + slot;
    const uint32_t size = read_u32(arg);
    if (size > PRINTF_MAX_ARG_BYTES) return PrintfRecord::end;
    const uint8_t* value = arg + 8;
    uint64_t bits;
    std::memcpy(&bits, value, 8);
    if (c == 's' && safe) {
      const size_t max = rec + head.fmt_offset - value;
      const size_t n = strnlen(reinterpret_cast<const char*>(value), max);
      if (n == max) return PrintfRecord::end;
      const std::string s(reinterpret_cast<const char*>(value), n);
      bool wide;
      const std::string p = plain_spec(spec, wide);
      const int len = std::snprintf(nullptr, 0, p.c_str(), s.c_str());
      std::string buf(len > 0 ? len : 0, '\0');
      std::snprintf(buf.data(), buf.size() + 1, p.c_str(), s.c_str());
      result += buf;
      slot += PRINTF_HEAD_BYTES + (std::max<uint32_t>(size, 8) + 7) / 8 * 8;
      continue;
    }
    slot += PRINTF_SLOT_BYTES;
    bool wide;
    std::string p = plain_spec(spec, wide);
    char buf[512];
    // A value whose slot cannot hold it is not handed over either.
    const bool int_slot = size >= 1 && size <= 8;
    const bool float_slot = size == 4 || size == 8;
    if (!safe) {
      result.append(spec);
      continue;
    }
    if (INT_CONVERSIONS.find(c) != std::string_view::npos && int_slot) {
      if (c == 'p') {
        std::snprintf(buf, sizeof(buf), p.c_str(), reinterpret_cast<void*>(static_cast<uintptr_t>(bits)));
      } else if (wide && c != 'c') {
        // A 64-bit conversion (%llx of an address) shows the whole value.
        p.insert(p.size() - 1, "ll");
        std::snprintf(buf, sizeof(buf), p.c_str(), static_cast<unsigned long long>(bits));
      } else if (c == 'd' || c == 'i') {
        std::snprintf(buf, sizeof(buf), p.c_str(), static_cast<int32_t>(static_cast<uint32_t>(bits)));
      } else {
        std::snprintf(buf, sizeof(buf), p.c_str(), static_cast<uint32_t>(bits));
      }
    } else if (FLOAT_CONVERSIONS.find(c) != std::string_view::npos && float_slot) {
      double d;
      if (size == 4) {
        float f;
        const uint32_t low = static_cast<uint32_t>(bits);
        std::memcpy(&f, &low, 4);
        d = f;
      } else {
        std::memcpy(&d, &bits, 8);
      }
      std::snprintf(buf, sizeof(buf), p.c_str(), d);
    } else {
      result.append(spec);  // a conversion without a value rule is copied unchanged
      continue;
    }
    result += buf;
  }
  out = std::move(result);
  return PrintfRecord::text;
}

uint64_t reduce_ring_position(uint64_t position, uint64_t start, uint64_t length) {
  if (length < PRINTF_RECORD_BYTES) return start;
  const uint64_t records = length / PRINTF_RECORD_BYTES;
  return start + ((position - start) / PRINTF_RECORD_BYTES % records) * PRINTF_RECORD_BYTES;
}
