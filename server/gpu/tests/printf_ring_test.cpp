// Records of the GPU's printf ring, built byte by byte as the GPU program
// writes them: magic 0xC811, format offset, block, thread, 16-byte argument
// slots, then the format slot (8-byte head and the text).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kavro/gpu/printf_ring.h"

namespace {

struct Arg {
  uint32_t size;
  uint64_t value;
};

std::vector<uint8_t> record(const char* fmt, const std::vector<Arg>& args, uint16_t magic = 0xC811) {
  std::vector<uint8_t> r(256, 0);
  size_t off = 8;
  for (const Arg& a : args) {
    std::memcpy(&r[off], &a.size, 4);
    std::memcpy(&r[off + 8], &a.value, 8);
    off += 16;
  }
  const uint16_t fmt_off = static_cast<uint16_t>(off);
  const uint32_t len = static_cast<uint32_t>(std::strlen(fmt) + 1);
  std::memcpy(&r[off], &len, 4);
  std::memcpy(&r[off + 8], fmt, len);
  std::memcpy(&r[0], &magic, 2);
  std::memcpy(&r[2], &fmt_off, 2);
  return r;
}

uint64_t bits_of(double d) {
  uint64_t b;
  std::memcpy(&b, &d, 8);
  return b;
}
uint64_t bits_of(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

TEST(PrintfRing, FormatsTheGpuMessages) {
  struct Case {
    const char* fmt;
    std::vector<Arg> args;
    const char* want;
  };
  const Case cases[] = {
      {"Assert[%u,%u]: %d cnt=%u\n", {{4, 2}, {4, 352}, {4, 0xFFFFFFFFull}, {4, 1}}, "Assert[2,352]: -1 cnt=1\n"},
      {"Queue full submit_nr=%u, free_number=%u, sq_tail=%u, sq_head=%u\n",
       {{4, 8}, {4, 0}, {4, 511}, {4, 0}},
       "Queue full submit_nr=8, free_number=0, sq_tail=511, sq_head=0\n"},
      {"[%u,%u]: qbit=%08x, pending_bits=%08x\n", {{4, 1}, {4, 2}, {4, 0xAB}, {4, 0x12345678}},
       "[1,2]: qbit=000000ab, pending_bits=12345678\n"},
      // 32-bit conversions take the low 32 bits of the slot.
      {"%u", {{8, 0x1'0000'0005ull}}, "5"},
      // A 64-bit conversion shows the whole value of an address.
      {"prp1=%llx", {{8, 0x1'2345'6789ull}}, "prp1=123456789"},
      {"%d%%", {{4, 50}, {4, 0}}, "50%"},
      {"f=%.1f d=%.2f", {{4, bits_of(1.5f)}, {8, bits_of(2.25)}}, "f=1.5 d=2.25"},
      {"PD%d returned %s", {{4, 3}, {7, 0x4C554E5F4D56ull /* bytes "VM_NUL" and a NUL */}},
       "PD3 returned VM_NUL"},
      {"count %n here", {{4, 1}}, "count %n here"},
      {"no conversions", {}, "no conversions"},
  };
  for (const Case& c : cases) {
    auto r = record(c.fmt, c.args);
    std::string out;
    EXPECT_EQ(format_printf_record(r.data(), out), PrintfRecord::text) << c.fmt;
    EXPECT_EQ(out, c.want) << c.fmt;
  }
}

TEST(PrintfRing, HostileConversionsAreCopiedNeverFormatted) {
  // Records come from GPU memory: a conversion that would make the formatter
  // read arguments it was not given, or a field wider than a record, stays text.
  struct Case {
    const char* fmt;
    std::vector<Arg> args;
    const char* want;
  };
  const Case cases[] = {
      {"a%*sb", {{4, 5}, {4, 0}}, "a%*sb"},
      {"%.*s", {{4, 3}}, "%.*s"},
      {"%1$s|%d", {{4, 0x41}, {4, 7}}, "%1$s|7"},
      {"%*d", {{4, 9}}, "%*d"},
      {"%99999s", {{4, 0x41}}, "%99999s"},
      {"%300d", {{4, 1}}, "%300d"},
      {"%-.9999f", {{8, bits_of(1.0)}}, "%-.9999f"},
      {"%lc%c", {{4, 0x41}, {4, 0x42}}, "AB"},
      // A value whose slot cannot hold it: no integer in 0 or 9 bytes, no float in 2.
      {"%d,%u", {{0, 5}, {9, 6}}, "%d,%u"},
      {"%f", {{2, 0}}, "%f"},
      // Plain flags, width and precision still format.
      {"%-4d|%+.2f|%08.3x", {{4, 7}, {8, bits_of(0.5)}, {4, 0xAB}}, "7   |+0.50|     0ab"},
  };
  for (const Case& c : cases) {
    auto r = record(c.fmt, c.args);
    std::string out;
    EXPECT_EQ(format_printf_record(r.data(), out), PrintfRecord::text) << c.fmt;
    EXPECT_EQ(out, c.want) << c.fmt;
  }
  auto wide = record("%256u", {{4, 1}});
  std::string out;
  EXPECT_EQ(format_printf_record(wide.data(), out), PrintfRecord::text);
  EXPECT_EQ(out, std::string(255, ' ') + "1");
}

TEST(PrintfRing, OverflowedRecordGivesItsLine) {
  auto r = record("x", {});
  r[2] = r[3] = 0;
  std::string out;
  EXPECT_EQ(format_printf_record(r.data(), out), PrintfRecord::overflow);
  EXPECT_EQ(out, "Printf buffer overflow");
}

TEST(PrintfRing, CorruptRecordsEndThePass) {
  std::string out;
  auto bad_magic = record("text", {}, 0xC812);
  EXPECT_EQ(format_printf_record(bad_magic.data(), out), PrintfRecord::end);

  auto far_format = record("text", {});
  const uint16_t off = 256;
  std::memcpy(&far_format[2], &off, 2);
  EXPECT_EQ(format_printf_record(far_format.data(), out), PrintfRecord::end);

  auto big_arg = record("%u", {{257, 1}});
  EXPECT_EQ(format_printf_record(big_arg.data(), out), PrintfRecord::end);

  auto ok_arg = record("%u", {{256, 1}});
  EXPECT_EQ(format_printf_record(ok_arg.data(), out), PrintfRecord::text);

  // More conversions than slots: the reader never takes the format slot for a value.
  auto missing_arg = record("%u %u", {{4, 1}});
  EXPECT_EQ(format_printf_record(missing_arg.data(), out), PrintfRecord::end);

  // A format text that runs to the end of the record without a terminator.
  auto unterminated = record("x", {});
  std::memset(&unterminated[16], 'A', 240);
  EXPECT_EQ(format_printf_record(unterminated.data(), out), PrintfRecord::end);

  // A text argument without its terminator inside the record.
  auto open_text = record("%s", {{8, 0x4141414141414141ull}});
  std::memset(&open_text[16], 'A', 8);  // overwrite the format slot's head too
  EXPECT_EQ(format_printf_record(open_text.data(), out), PrintfRecord::end);
}

TEST(PrintfRing, PositionsAreReducedIntoTheRing) {
  const uint64_t start = 0x10000;
  const uint64_t len = 65536;
  EXPECT_EQ(reduce_ring_position(start, start, len), start);
  EXPECT_EQ(reduce_ring_position(start + 256 * 3, start, len), start + 256 * 3);
  EXPECT_EQ(reduce_ring_position(start + len + 512, start, len), start + 512);  // one lap on
  EXPECT_EQ(reduce_ring_position(start + 300, start, len), start + 256);        // onto a record start
  const uint64_t below = reduce_ring_position(start - 256, start, len);          // garbage from the GPU
  EXPECT_GE(below, start);
  EXPECT_LE(below + 256, start + len);
}

}  // namespace
