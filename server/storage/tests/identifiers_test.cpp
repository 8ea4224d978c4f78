/*
 * Checks the helpers that make and print identifiers and versions. Most id tests drive IdGenerator
 * with a hand-moved clock, so the time part of an id can be computed exactly; one uses the real
 * clock. The other tests cover the bounds of random uuid halves, the byte order of uuid text, and
 * the packing, printing and parsing of versions, including the inputs that end the process.
 */
#include "kavro/storage/identifiers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <set>
#include <string>

namespace kavro::storage {
namespace {

// A clock that only moves when the generator sleeps or the test moves it.
struct ManualClock {
  int64_t now = 0;  // 100-ns units since 1970
  int sleeps = 0;
  IdClock clock() {
    IdClock c;
    c.now_100ns = [this] { return now; };
    c.sleep_1ms = [this] {
      ++sleeps;
      now += 10000;
    };
    c.counter_ns = [] { return uint64_t{123456789}; };
    return c;
  }
};

TEST(GenerateId, LayoutOfMillisecondsRandomAndKind) {
  ManualClock mc;
  const int64_t epoch = IdGenerator::epoch_seconds();
  // 3600 s and 5 ms make 3600005 ms; the odd 7 units fall away in the division by 10000.
  mc.now = (epoch + 3600) * 10000000LL + 5 * 10000 + 7;  // one hour and 5 ms past the epoch
  IdGenerator gen(mc.clock());
  for (uint32_t kind : {ID_KIND_PD, ID_KIND_DG, ID_KIND_VD}) {
    // Two ms ahead for each kind, so the generator finds a new millisecond and need not sleep.
    mc.now += 20000;
    const uint64_t id = gen.next(kind);
    const int64_t ms = (mc.now - epoch * 10000000LL) / 10000;
    EXPECT_EQ(id >> 22, static_cast<uint64_t>(ms));
    EXPECT_EQ((id >> 14) & 0xFF, 0u) << "bits 21..14 stay zero";
    EXPECT_EQ(id & 0x3F, kind);
  }
  EXPECT_EQ(mc.sleeps, 0);
}

TEST(GenerateId, SameMillisecondWaitsForTheNext) {
  ManualClock mc;
  mc.now = (IdGenerator::epoch_seconds() + 10) * 10000000LL;
  IdGenerator gen(mc.clock());
  const uint64_t a = gen.next(ID_KIND_PD);
  const uint64_t b = gen.next(ID_KIND_PD);  // clock did not move
  // One sleep adds 10000 units, exactly 1 ms, so b carries the next millisecond.
  EXPECT_EQ(mc.sleeps, 1);
  EXPECT_EQ((b >> 22), (a >> 22) + 1);
}

TEST(GenerateId, EpochIsNewYear2021InLocalStandardTime) {
  struct Case {
    const char* tz;
    int64_t epoch;  // 2021-01-01T00:00:00Z is 1609459200
  };
  // POSIX writes offsets east of UTC as negative: JST-9 is UTC+9, where midnight comes 32400 s
  // earlier.
  const Case cases[] = {
      {"UTC0", 1609459200},
      {"JST-9", 1609459200 - 9 * 3600},
      {"EST5EDT", 1609459200 + 5 * 3600},
      // Summer time is on at new year here; the epoch still counts standard time (UTC+10).
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", 1609459200 - 10 * 3600},
  };
  const char* old = std::getenv("TZ");
  // Copied, because setenv may invalidate the pointer that getenv returned.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  for (const auto& c : cases) {
    setenv("TZ", c.tz, 1);
    tzset();
    EXPECT_EQ(IdGenerator::epoch_seconds(), c.epoch) << c.tz;
  }
  if (saved) {
    setenv("TZ", saved->c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(GenerateId, RealGeneratorNeverRepeats) {
  std::set<uint64_t> ms;
  // The shift leaves just the milliseconds, so differing random bits cannot hide a repeated one.
  for (int i = 0; i < 3; ++i) ms.insert(generate_id(ID_KIND_VD) >> 22);
  EXPECT_EQ(ms.size(), 3u);
}

TEST(RandomUuidHalf, StaysWithinTwoToThe61And62) {
  for (int i = 0; i < 200; ++i) {
    const uint64_t v = random_uuid_half();
    EXPECT_GE(v, uint64_t{1} << 61);
    EXPECT_LE(v, uint64_t{1} << 62);
  }
}

TEST(UuidString, BytesLeastSignificantFirstWithHyphens) {
  // The low byte 01 of the first half is printed first; the second half starts with its own low
  // byte, 09.
  EXPECT_EQ(uuid_string(0x0807060504030201ULL, 0x100F0E0D0C0B0A09ULL),
            "01020304-0506-0708-090a-0b0c0d0e0f10");
  EXPECT_EQ(uuid_string(0, 0), "00000000-0000-0000-0000-000000000000");
}

TEST(Version, PackAndText) {
  const uint64_t v = pack_version(2, 0, 1, 3);
  EXPECT_EQ(v, (uint64_t{2} << 40) | (uint64_t{1} << 16) | 3);
  EXPECT_EQ(version_string(v), "2.0.1-3");
  EXPECT_EQ(version_string(pack_version(255, 255, 65535, 65535)), "255.255.65535-65535");
  // Major sits at bit 40, minor at 32, the third part at 16 and the last at 0, so plain integer
  // comparison orders versions.
  EXPECT_LT(pack_version(1, 9, 9, 9), pack_version(2, 0, 0, 0));
  EXPECT_LT(pack_version(2, 0, 0, 9), pack_version(2, 0, 1, 0));
}

TEST(Version, ParseTable) {
  struct Case {
    const char* text;
    int64_t want;
  } cases[] = {
      {"2.0.1-3", static_cast<int64_t>((uint64_t{2} << 40) | (uint64_t{1} << 16) | 3)},
      {"1.2.3rc1-45-g1234", static_cast<int64_t>((uint64_t{1} << 40) | (uint64_t{2} << 32) |
                                                 (uint64_t{3} << 16) | 45)},
      {"1.2.3-70000", static_cast<int64_t>((uint64_t{1} << 40) | (uint64_t{2} << 32) |
                                           (uint64_t{3} << 16) | 65535)},
      {"1.2.3", -1},
      {"1.2-3", -1},
      {"", -1},
  };
  // A last part above 65535 is capped, extra text after a number is ignored, and text lacking a
  // part gives -1.
  for (const auto& c : cases) EXPECT_EQ(parse_version(c.text), c.want) << c.text;
  EXPECT_GT(running_version(), 0);
  EXPECT_EQ(product_name(), "Stellamarch");
}

// POSIX keeps only the low 8 bits of an exit status (999 reads back as 231).
constexpr int EXIT_999 = 999 & 0xFF;

TEST(VersionDeathTest, PartOutOfRangeEndsProcessWith999) {
  EXPECT_EXIT(pack_version(256, 0, 0, 0), ::testing::ExitedWithCode(EXIT_999), "");
  EXPECT_EXIT(pack_version(0, 256, 0, 0), ::testing::ExitedWithCode(EXIT_999), "");
  EXPECT_EXIT(pack_version(0, 0, 65536, 0), ::testing::ExitedWithCode(EXIT_999), "");
  EXPECT_EXIT(pack_version(0, 0, 0, 65536), ::testing::ExitedWithCode(EXIT_999), "");
  // Parsing caps the last part, but a major of 256 still ends the process.
  EXPECT_EXIT(parse_version("256.0.0-1"), ::testing::ExitedWithCode(EXIT_999), "");
}

}  // namespace
}  // namespace kavro::storage
