/*
 * Makes time-based 64-bit ids and random UUID halves, and converts version text to and from one
 * packed number. generate_id sends every call through one process-wide IdGenerator, whose mutex
 * and last-used millisecond keep successive ids apart. On the version side, parse_version splits
 * the text and pack_version checks each range before shifting the parts together; version_string
 * reverses that.
 */
#include "kavro/storage/identifiers.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <random>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "kavro/storage/storage_log.h"

namespace kavro::storage {

namespace {
constexpr int64_t NS_PER_SEC = 1000000000;
// The built-in version of this build; running_version() parses it.
constexpr const char* KAVRO_VERSION_TEXT = "1.0.0-1";
}  // namespace

// Midnight on 1 January 2021 in the host's local time zone, because mktime reads the fields as
// local time.
int64_t IdGenerator::epoch_seconds() {
  std::tm tm{};
  tm.tm_year = 2021 - 1900;
  tm.tm_mon = 0;
  tm.tm_mday = 1;
  tm.tm_isdst = 0;
  return static_cast<int64_t>(std::mktime(&tm));
}

IdGenerator::IdGenerator(IdClock clock) : clock_(std::move(clock)), epoch_(epoch_seconds()) {}

uint64_t IdGenerator::next(uint32_t kind) {
  std::scoped_lock lock(mu_);
  // One second is 10000000 units of 100 ns, and 10000 such units make a millisecond.
  auto millis = [&] { return (clock_.now_100ns() - epoch_ * 10000000) / 10000; };
  int64_t m = millis();
  // Waits, with the lock held, until the millisecond differs from the previous id's; one generator
  // therefore yields at most one id per millisecond.
  while (m == prev_ms_) {
    clock_.sleep_1ms();
    m = millis();
  }
  prev_ms_ = m;
  // The pseudo-random byte only tells apart ids made on different hosts in
  // the same millisecond; the counter's sub-second part is a good enough seed.
  const uint64_t f = NS_PER_SEC;
  const uint64_t c = clock_.counter_ns();
  // With f equal to NS_PER_SEC this comes to c % f: a counter of 5000000123 gives 123. The product
  // stays below 10^18 and fits 64 bits.
  uint64_t seed = ((c % f) * NS_PER_SEC + f / 2) / f;
  if (seed >= static_cast<uint64_t>(NS_PER_SEC)) seed -= NS_PER_SEC;
  std::srand(static_cast<unsigned>(seed));
  const uint64_t r = static_cast<uint64_t>(std::rand());
  // Milliseconds start at bit 22, the random byte fills bits 6 to 13 and kind the low six. For m =
  // 1, r = 0xAB and kind = 3 the id is 4194304 + 10944 + 3 = 4205251. A kind above 63 loses its
  // upper bits.
  return (static_cast<uint64_t>(m) << 22) | ((r & 0xFF) << 6) | (kind & 0x3F);
}

IdClock real_id_clock() {
  IdClock c;
  c.now_100ns = [] {
    using namespace std::chrono;
    return static_cast<int64_t>(
        duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() / 100);
  };
  c.sleep_1ms = [] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); };
  c.counter_ns = [] {
    using namespace std::chrono;
    return static_cast<uint64_t>(
        duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count());
  };
  return c;
}

uint64_t generate_id(uint32_t kind) {
  static IdGenerator gen(real_id_clock());
  return gen.next(kind);
}

uint64_t random_uuid_half() {
  std::random_device rd;
  std::mt19937_64 eng(static_cast<uint32_t>(rd()));
  // Both bounds are included, so a half is never zero and its top bit is always clear.
  std::uniform_int_distribution<uint64_t> dist(uint64_t{1} << 61, uint64_t{1} << 62);
  return dist(eng);
}

// Prints each half from its lowest byte up: a low half of 0x0807060504030201 starts the text with
// 01020304-0506-0708-.
std::string uuid_string(uint64_t uuid_low, uint64_t uuid_high) {
  std::string out;
  out.reserve(36);
  const uint64_t halves[2] = {uuid_low, uuid_high};
  int idx = 0;
  for (uint64_t half : halves) {
    for (int b = 0; b < 8; ++b, ++idx) {
      out += fmt::format("{:02x}", static_cast<unsigned>((half >> (8 * b)) & 0xFF));
      if (idx == 3 || idx == 5 || idx == 7 || idx == 9) out += '-';
    }
  }
  return out;
}

const char* kavro_version_text() { return KAVRO_VERSION_TEXT; }

namespace {
// Decimal digits to a number; values beyond 64 bits saturate so that the range
// checks below see them as too large.
uint64_t to_u64(const std::string& digits) {
  uint64_t v = 0;
  for (char ch : digits) {
    const uint64_t d = static_cast<uint64_t>(ch - '0');
    // Tests before multiplying, so v * 10 + d cannot wrap; 18446744073709551615 still converts
    // exactly.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::numeric_limits<uint64_t>::max();
    v = v * 10 + d;
  }
  return v;
}
}  // namespace

int64_t parse_version(const std::string& text) {
  // The fourth group is greedy, so the build number follows the last hyphen that has a digit after
  // it: "1.2.3-rc-45" gives "-rc" and build 45. Text after the build digits is ignored.
  static const std::regex re(R"(^([0-9]+)\.([0-9]+)\.([0-9]+)(.*)-([0-9]+)(.*)$)");
  std::smatch m;
  if (!std::regex_match(text, m, re)) {
    slog()->error("Faile to parse Kavro version string: {}", text);
    return -1;
  }
  const uint64_t major = to_u64(m[1].str());
  const uint64_t minor = to_u64(m[2].str());
  const uint64_t patch = to_u64(m[3].str());
  uint64_t build = to_u64(m[5].str());
  slog()->debug("Kavro running version: {}.{}.{}{}-{}", major, minor, patch, m[4].str(), build);
  // Only the build number is clamped; an oversized major, minor or patch ends the process in
  // pack_version.
  if (build > 65535) {
    slog()->warn("Local build number {} detected; Build number set to {}", build, 65535);
    build = 65535;
  }
  return static_cast<int64_t>(pack_version(major, minor, patch, build));
}

int64_t running_version() { return parse_version(KAVRO_VERSION_TEXT); }

void bugcheck(const char* fmt_text, const char* name, int number) {
  slog()->error(fmt::runtime(fmt_text), name, number);
}

// Each part has its own bit field, so packed values compare in version order: 1.0.0-1 becomes 2^40
// + 1 = 1099511627777. The result uses 48 bits, so it stays positive as int64_t and cannot be
// mistaken for parse_version's -1.
uint64_t pack_version(uint64_t major, uint64_t minor, uint64_t patch, uint64_t build) {
  int failed = 0;
  if (major >= 256) failed = 35;
  else if (minor >= 256) failed = 36;
  else if (patch >= 65536) failed = 37;
  else if (build >= 65536) failed = 38;
  if (failed) {
    bugcheck("BUGCHECK FAILED: {} : {}", "kavro_version", failed);
    // Flushed first so that the message is out before the process ends.
    slog()->flush();
    std::exit(999);
  }
  return major << 40 | minor << 32 | patch << 16 | build;
}

std::string version_string(uint64_t packed) {
  return fmt::format("{}.{}.{}-{}", (packed >> 40) & 0xFF, (packed >> 32) & 0xFF,
                     (packed >> 16) & 0xFFFF, packed & 0xFFFF);
}

std::string product_name() { return "Stellamarch"; }

}  // namespace kavro::storage
