#pragma once
// Identifiers and versions carried by configuration entries.
//
// generate_id(kind): 64-bit id = ms since 2021-01-01 local standard time << 22
//   | (8 pseudo-random bits) << 6 | kind (0 drive, 1 group, 2 virtual drive).
//   Calls are serialised by a process-wide mutex and never share a millisecond.
// random_uuid_half(): one half of the configuration UUID, in [2^61, 2^62].
// uuid_string(low, high): 36-character text of the configuration UUID.
// Packed version: major << 40 | minor << 32 | patch << 16 | build.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace kavro::storage {

constexpr uint32_t ID_KIND_PD = 0;
constexpr uint32_t ID_KIND_DG = 1;
constexpr uint32_t ID_KIND_VD = 2;

// Time sources of the identifier generator; tests replace them so that no
// test waits for the wall clock.
struct IdClock {
  std::function<int64_t()> now_100ns;        // system time, 100-ns units since 1970 UTC
  std::function<void()> sleep_1ms;           // wait about one millisecond
  std::function<uint64_t()> counter_ns;      // high-resolution counter in ns
};

// One generator; `generate_id` uses the process-wide one with the real clock.
class IdGenerator {
 public:
  explicit IdGenerator(IdClock clock);
  uint64_t next(uint32_t kind);
  // Seconds since 1970 UTC of local 2021-01-01 00:00:00, daylight saving off.
  static int64_t epoch_seconds();

 private:
  IdClock clock_;
  std::mutex mu_;
  int64_t prev_ms_ = 0;
  int64_t epoch_;
};

IdClock real_id_clock();
uint64_t generate_id(uint32_t kind);

uint64_t random_uuid_half();
std::string uuid_string(uint64_t uuid_low, uint64_t uuid_high);

// The version this build reports ("major.minor.patch[text]-build[text]").
const char* kavro_version_text();
// Packed version of a version text, -1 (all ones) when the text does not parse.
int64_t parse_version(const std::string& text);
// Packed version of this build, -1 when its text does not parse.
int64_t running_version();
// Packs the parts; a part out of range is a bug: logged, process exits with 999.
uint64_t pack_version(uint64_t major, uint64_t minor, uint64_t patch, uint64_t build);
std::string version_string(uint64_t packed);
void bugcheck(const char* fmt_text, const char* name, int number);
std::string product_name();

}  // namespace kavro::storage
